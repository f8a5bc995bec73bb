// The remote-help window built into a directory without the viewer and
// console programs: a missing or unusable program is a failed hand-off
// ("app-error"), never a start followed by "app-closed", and leaves no
// hand-off file behind.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "tests/clientui/HelpWindowTestUtil.h"

namespace pl::clientui::test {
namespace {

std::string Beside(const std::string& name) { return ToUtf8(GetModuleDirectory()) + "/" + name; }

TEST_F(HelpWindowTest, MissingOrUnusableProgramsAreAppErrors) {
  for (const char* system : {"/usr/bin/pellora-viewer", "/usr/local/bin/pellora-viewer",
                             "/usr/lib/pellora/pellora-console", "/usr/local/pellora/bin/pellora-console"}) {
    if (std::filesystem::exists(system)) GTEST_SKIP() << system << " is installed on this machine";
  }
  ASSERT_FALSE(std::filesystem::exists(Beside("pellora-viewer")));
  ASSERT_FALSE(std::filesystem::exists(Beside("pellora-console")));
  fake::FakeWindow* window = Open(Request());

  struct Row {
    const char* name;
    const char* kind;
    const char* file;  // placed beside this test, executable but not a program
  };
  for (const Row& r : std::vector<Row>{{"no viewer", "app", nullptr},
                                       {"no console", "term", nullptr},
                                       {"a viewer that cannot be executed", "app", "pellora-viewer"},
                                       {"a console that cannot be executed", "term", "pellora-console"}}) {
    if (r.file) {
      std::ofstream(Beside(r.file)) << "not a program\n";
      ASSERT_EQ(::chmod(Beside(r.file).c_str(), 0755), 0);
    }
    HelpedParty party;
    ASSERT_NO_FATAL_FAILURE(party.start(*window, Value(), r.kind, "pipe-1")) << r.name;
    ASSERT_NO_FATAL_FAILURE(party.offer(*window)) << r.name;
    EXPECT_EQ(Types(*window).back(), "app-error") << r.name;
    EXPECT_EQ(CountFiles("tessant-"), 0) << r.name;
    // Nothing was started, so nothing ends later.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fake::Drain();
    const std::vector<std::string> types = Types(*window);
    EXPECT_EQ(std::count(types.begin(), types.end(), "app-live"), 0) << r.name;
    EXPECT_EQ(std::count(types.begin(), types.end(), "app-closed"), 0) << r.name;
    if (r.file) std::filesystem::remove(Beside(r.file));
  }
}

}  // namespace
}  // namespace pl::clientui::test
