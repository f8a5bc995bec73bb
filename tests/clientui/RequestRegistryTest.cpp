// The request registry: gathering the families' tables, refusing a name
// routed twice, finding a route by its exact name.
#include "clientui/RequestRegistry.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/Error.h"

namespace pl::clientui {
namespace {

void First(App&, const Req&, pl::json::Value&, const std::string&) {}
void Second(App&, const Req&, pl::json::Value&, const std::string&) {}

constexpr RequestRoute kOne[] = {{"a.x", &First, false}, {"a.y", &First, true}};
constexpr RequestRoute kOther[] = {{"b.x", &Second, false}, {"A.x", &Second, true}};
constexpr RequestRoute kSharing[] = {{"b.z", &Second, false}, {"a.y", &Second, false}};
constexpr RequestRoute kTwiceInOne[] = {{"c.x", &Second, false}, {"c.x", &Second, true}};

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
      EXPECT_EQ(route->whileLocked, locked);
      EXPECT_EQ(route->name, name);
    }
  }
}

}  // namespace
}  // namespace pl::clientui
