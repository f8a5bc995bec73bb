// The page requests the App's dispatcher serves: each request family keeps
// its table of routes in its own file, and one registry, built when the App
// is made, gathers them and refuses a name that two routes share.
//
// The registry is owned by the App and read-only once built; the handlers
// run on the main thread, as part of the dispatcher.
#pragma once

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.h"

namespace pl::clientui {

class App;
struct Req;

// Serves one request: `p` is its parameters and `id` their shared "id"
// member as text. The parameters belong to the dispatcher, which wipes them
// once the handler returns; a handler may take a secret out of them
// (pl::json::TakeSecretText).
using RequestHandler = void (*)(App& app, const Req& req, pl::json::Value& p, const std::string& id);

// What a route says of its request beyond its handler, as bits; a route
// with none is served once the entry lock is open, refused during the
// documentation tour and sent by some page.
enum RouteFlag : unsigned {
  kOnceOpen = 0,
  // Served before the entry lock is open.
  kWhileLocked = 1u << 0,
  // Served during the documentation tour, which passes the entry lock by:
  // a read of what the pages show, using no secret, reaching no network and
  // changing no file.
  kTourRead = 1u << 1,
  // Sent by none of the program's pages: a part of the page protocol the
  // program keeps of its own accord.
  kProgramOwn = 1u << 2,
};

struct RequestRoute {
  const char* name;
  RequestHandler handler;
  unsigned flags;

  bool whileLocked() const { return (flags & kWhileLocked) != 0; }
  bool tourRead() const { return (flags & kTourRead) != 0; }
  bool programOwn() const { return (flags & kProgramOwn) != 0; }
};

using RequestTable = std::span<const RequestRoute>;

// The request families, each table in its family's file.
// The app, its windows, settings, platform services, dialogs, QR codes, key
// availability, the gate hello and the session list (Requests.cpp).
RequestTable AppRequestTable();
// Saved sessions (SessionRequests.cpp).
RequestTable SessionRequestTable();
// Key enrolment (Enrolment.cpp).
RequestTable EnrolmentRequestTable();
// The help book (HelpRequests.cpp).
RequestTable HelpBookRequestTable();
// The entry lock (LockRequests.cpp).
RequestTable LockRequestTable();
// The update check (UpdateCheck.cpp).
RequestTable UpdateRequestTable();

class RequestRegistry {
 public:
  // Every route of the tables. A name given twice is a fault of the program:
  // throws pl::Error naming it.
  explicit RequestRegistry(std::initializer_list<RequestTable> tables);

  // The route of exactly this name (byte for byte), or null.
  const RequestRoute* find(std::string_view name) const;
  // Every route, in the order of their names.
  std::vector<const RequestRoute*> all() const;

 private:
  std::map<std::string_view, const RequestRoute*> routes_;
};

// The registry of every page request of the program.
RequestRegistry ProgramRequests();

}  // namespace pl::clientui
