// The update check of the pages: the signed manifest of the account server,
// fetched on a worker.
#include "clientui/UpdateCheck.h"

#include <future>

#include "clientui/App.h"
#include "clientui/RequestRegistry.h"
#include "help/Account.h"
#include "lxc/GateHello.h"

namespace pl::clientui {

pl::json::Value UpdateReply(bool ok, const std::string& latest, const std::string& error) {
  pl::json::Value r = pl::json::Value::Object();
  r.set("current", pl::lxc::kClientVersion);
  r.set("latest", ok ? latest : std::string());
  r.set("url", kDownloadUrl);
  r.set("error", ok ? std::string() : error);
  return r;
}

namespace {

void UpdateCheck(App& app, const Req& req, pl::json::Value&, const std::string&) {
  app.worker(req, [ready = app.accountReady()] {
    // The account client's state must be loaded before it is used.
    if (ready.valid()) ready.wait();
    std::string latest, error;
    const bool ok = account::CheckUpdate(latest, error);
    return Answer::Ok(UpdateReply(ok, latest, error));
  });
}

constexpr RequestRoute kRoutes[] = {
    {"update.check", &UpdateCheck, kOnceOpen},
};

}  // namespace

RequestTable UpdateRequestTable() { return kRoutes; }

}  // namespace pl::clientui
