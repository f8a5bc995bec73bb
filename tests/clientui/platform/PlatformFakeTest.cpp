// The headless platform services: a file pick answered by the test through
// the main queue, the recorded clipboard and the generated captures.
#include "clientui/platform/fake/PlatformFake.h"

#include <gtest/gtest.h>

#include "clientui/platform/Platform.h"
#include "webui/fake/FakeShell.h"

namespace pl::clientui::platform {
namespace {

// Both resets clear fake state that earlier tests may have left behind.
TEST(PlatformFake, PickAnsweredLaterAndCapturesConfigurable) {
  fake::Reset();
  pl::webui::fake::Reset();
  std::vector<std::string> picked;
  PickFile(nullptr, "Choose a picture", "~/Pictures", true, [&picked](const std::string& p) { picked.push_back(p); });
  PickFile(nullptr, "", "", false, [&picked](const std::string& p) { picked.push_back(p); });
  ASSERT_EQ(fake::PendingPicks().size(), 2u);
  EXPECT_TRUE(fake::PendingPicks()[0].imagesOnly);
  EXPECT_EQ(fake::PendingPicks()[0].directory, "~/Pictures");
  // Answers go to the pending picks in the order the picks were made. An empty answer still
  // counts, and a third answer fails because no pick is left.
  EXPECT_TRUE(fake::AnswerPick("/tmp/a.png"));
  EXPECT_TRUE(fake::AnswerPick(""));
  EXPECT_FALSE(fake::AnswerPick("/tmp/b.png"));
  EXPECT_TRUE(picked.empty()) << "answers arrive from the main queue";
  // Runs the queued main-queue tasks, which delivers both answers to their callbacks.
  pl::webui::fake::Drain();
  EXPECT_EQ(picked, (std::vector<std::string>{"/tmp/a.png", ""}));

  ClipboardWrite("copied");
  EXPECT_EQ(fake::Clipboard(), "copied");

  std::string jpeg;
  std::string error;
  ASSERT_TRUE(ScreenToJpeg(1280, jpeg, error)) << error;
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // Makes window capture fail with this text. The failed call leaves its output as it was, yet
  // still records the process id it was asked for.
  fake::SetWindowError("no visible window");
  std::string untouched = "x";
  EXPECT_FALSE(WindowToJpeg(42, 1280, untouched, error));
  EXPECT_EQ(error, "no visible window");
  EXPECT_EQ(untouched, "x");
  EXPECT_EQ(fake::WindowCaptures(), std::vector<int>{42});
}

}  // namespace
}  // namespace pl::clientui::platform
