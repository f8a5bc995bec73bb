// The request registry: gathering the families' tables, refusing a name
// routed twice, finding a route by its exact name; the program's routes
// against what its pages send, both ways.
#include "clientui/RequestRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"

namespace pl::clientui {
namespace {

void First(App&, const Req&, pl::json::Value&, const std::string&) {}
void Second(App&, const Req&, pl::json::Value&, const std::string&) {}

constexpr RequestRoute kOne[] = {{"a.x", &First, kOnceOpen}, {"a.y", &First, kWhileLocked}};
constexpr RequestRoute kOther[] = {{"b.x", &Second, kOnceOpen}, {"A.x", &Second, kWhileLocked}};
constexpr RequestRoute kSharing[] = {{"b.z", &Second, kOnceOpen}, {"a.y", &Second, kOnceOpen}};
constexpr RequestRoute kTwiceInOne[] = {{"c.x", &Second, kOnceOpen}, {"c.x", &Second, kWhileLocked}};

// The text of the pl::Error that building throws; empty when it builds.
std::string BuildError(std::initializer_list<RequestTable> tables) {
  try {
    RequestRegistry registry(tables);
  } catch (const pl::Error& e) {
    return e.what();
  }
  return {};
}

TEST(RequestRegistryTest, ANameRoutedTwiceIsRefusedAtBuild) {
  struct Row {
    const char* name;
    std::initializer_list<RequestTable> tables;
    const char* error;
  };
  const Row rows[] = {
      {"no table", {}, ""},
      {"names differing in case only", {kOne, kOther}, ""},
      {"two tables sharing a name", {kOne, kOther, kSharing}, "page request \"a.y\" is routed twice"},
      {"one table naming it twice", {kTwiceInOne}, "page request \"c.x\" is routed twice"},
      {"the same table given twice", {kOne, kOne}, "page request \"a.x\" is routed twice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(BuildError(row.tables), row.error);
  }
}

TEST(RequestRegistryTest, RoutesAreFoundByTheirExactName) {
  const RequestRegistry registry({kOne, kOther});
  EXPECT_EQ(registry.find("a.x"), &kOne[0]);
  EXPECT_EQ(registry.find("a.y"), &kOne[1]);
  EXPECT_EQ(registry.find("b.x"), &kOther[0]);
  EXPECT_EQ(registry.find("A.x"), &kOther[1]);
  for (const char* unknown : {"", "a", "a.x ", " a.x", "a.X", "b.z"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(registry.find(unknown), nullptr);
  }
}

TEST(RequestRegistryTest, TheProgramRoutesEveryRequestAndServesTheLockDialogsWhileLocked) {
  const RequestRegistry registry = ProgramRequests();
  const std::vector<std::string> whileLocked = {
      "app.init", "window.title", "window.resize", "settings.get", "dialog.open", "dialog.args", "dialog.close",
      "app.quit", "dialog.result", "qr.matrix", "fido.available", "lock.cancel", "lock.state", "lock.unlock",
      "lock.unlockKey", "lock.bindKey", "lock.setPassword", "lock.remove", "lock.reset",
  };
  const std::vector<std::string> onceOpen = {
      "app.ready", "file.pick", "gate.hello", "settings.set", "sessions.list", "session.get", "session.save",
      "session.delete", "session.rename", "session.duplicate", "session.move", "session.clearThumb",
      "session.pickPicture", "session.capture", "session.connect", "session.console", "enroll.run", "enroll.gate",
      "enroll.cancel", "machine.name", "user.name", "clipboard.write", "open.url", "help.list", "help.get",
      "help.save", "help.delete", "help.connect", "help.move", "update.check",
  };
  const std::pair<const std::vector<std::string>*, bool> groups[] = {{&whileLocked, true}, {&onceOpen, false}};
  for (const auto& [names, locked] : groups) {
    for (const std::string& name : *names) {
      SCOPED_TRACE(name);
      const RequestRoute* route = registry.find(name);
      ASSERT_NE(route, nullptr);
      EXPECT_EQ(route->whileLocked(), locked);
      EXPECT_EQ(route->name, name);
    }
  }
}

// The tour passes the entry lock by: only these reads may run during it.
TEST(RequestRegistryTest, TheTourServesThePagesReadsOnly) {
  const std::set<std::string> reads = {
      "app.init",      "app.ready",   "app.quit",     "window.title", "window.resize", "settings.get",
      "sessions.list", "session.get", "help.list",    "help.get",     "lock.state",    "machine.name",
      "user.name",     "fido.available", "qr.matrix", "dialog.open",  "dialog.args",   "dialog.result",
      "dialog.close",
  };
  std::set<std::string> served;
  for (const RequestRoute* route : ProgramRequests().all()) {
    if (route->tourRead()) served.insert(route->name);
  }
  EXPECT_EQ(served, reads);
}

// The request names the pages' scripts hold: the first argument of every
// Pellora.call given as a text, and every other text of the form
// "family.name" whose family such a call names (a name the page picks at
// run time: a ternary, a variable, the key wait's cancel request).
struct PageRequests {
  std::set<std::string> called;
  std::set<std::string> named;
};

PageRequests ReadPageRequests() {
  PageRequests pages;
  std::string scripts;
  for (const auto& entry : std::filesystem::directory_iterator(PL_SOURCE_PAGES)) {
    if (entry.path().extension() != ".js") continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    scripts += text.str();
    scripts += '\n';
  }
  const std::regex call(R"re(Pellora\.call\(\s*"([^"]*)")re");
  for (std::sregex_iterator it(scripts.begin(), scripts.end(), call), end; it != end; ++it) {
    pages.called.insert((*it)[1]);
  }
  std::set<std::string> families;
  for (const std::string& name : pages.called) families.insert(name.substr(0, name.find('.')));
  const std::regex text(R"re("([a-z]+)\.([A-Za-z]+)")re");
  for (std::sregex_iterator it(scripts.begin(), scripts.end(), text), end; it != end; ++it) {
    if (families.count((*it)[1]) != 0) pages.named.insert((*it)[1].str() + "." + (*it)[2].str());
  }
  pages.named.insert(pages.called.begin(), pages.called.end());
  return pages;
}

TEST(RequestRegistryTest, EveryRequestAPageSendsIsRoutedAndEveryRouteIsSentOrTheProgramsOwn) {
  const PageRequests pages = ReadPageRequests();
  // The scan found the pages: the main page's first request is among them.
  ASSERT_EQ(pages.called.count("app.init"), 1u);
  const RequestRegistry registry = ProgramRequests();
  for (const std::string& name : pages.named) {
    SCOPED_TRACE(name);
    EXPECT_NE(registry.find(name), nullptr) << "a page sends a request no route serves";
  }
  for (const RequestRoute* route : registry.all()) {
    SCOPED_TRACE(route->name);
    // A route the program keeps of its own accord is one no page sends.
    EXPECT_NE(pages.named.count(route->name) != 0, route->programOwn())
        << "no page sends it, or it is marked as the program's own while a page does";
  }
}

}  // namespace
}  // namespace pl::clientui
