// Linked into a GoogleTest program, gives it a private desktop for its whole
// run (see Desktop.h): a test cannot start without one.
#include <gtest/gtest.h>

#include "tests/support/desktop/Desktop.h"

namespace {

class DesktopEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(pl::test::StartDesktop(error)) << error;
  }
  void TearDown() override { pl::test::StopDesktop(); }
};

[[maybe_unused]] testing::Environment* const g_desktop = testing::AddGlobalTestEnvironment(new DesktopEnvironment);

}  // namespace
