// The client's worker threads: end() cancels their keys, releases what they
// wait for, cuts their pauses short and waits for them, within its bound.
#include "clientui/Workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "lxc/Authenticator.h"

namespace pl::clientui {
namespace {

// A key whose operation waits until it is cancelled.
class WaitingKey : public pl::lxc::Authenticator {
 public:
  bool makeCredential(const pl::lxc::MakeCredentialRequest&, pl::lxc::Registration&, pl::lxc::FidoError&) override {
    cancelled_.get_future().wait();
    return false;
  }
  bool getAssertion(const pl::lxc::GetAssertionRequest&, pl::lxc::Assertion&, pl::lxc::FidoError&) override {
    return false;
  }
  void cancel() override {
    if (!cancels_++) cancelled_.set_value();
  }
  bool askOneTimeCode(bool, pl::SecretString&) override { return false; }
  bool enrollOneTimeCode(const pl::SecretString&, const pl::SecretString&, const std::string&,
                         pl::SecretString&) override {
    return false;
  }
  int cancels() const { return cancels_.load(); }

 private:
  std::promise<void> cancelled_;
  std::atomic<int> cancels_{0};
};

// Long enough never to be reached by a thread that ends as it should.
constexpr int kGenerousMs = 600000;

TEST(WorkersTest, EndCancelsKeysReleasesWaitsCutsPausesAndWaitsForEveryThread) {
  auto workers = std::make_shared<Workers>();
  auto key = std::make_shared<WaitingKey>();
  workers->track(key);
  std::promise<void> released;
  std::future<void> waited = released.get_future();
  workers->onEnd([&released] { released.set_value(); });
  std::atomic<int> ended{0};
  std::promise<void> started[3];
  // A key waiting for its touch, a wait for the main thread, a long delay.
  ASSERT_TRUE(workers->start([&] {
    started[0].set_value();
    pl::lxc::MakeCredentialRequest request;
    pl::lxc::Registration out;
    pl::lxc::FidoError error;
    key->makeCredential(request, out, error);
    ++ended;
  }));
  ASSERT_TRUE(workers->start([&] {
    started[1].set_value();
    waited.wait();
    ++ended;
  }));
  ASSERT_TRUE(workers->start([&] {
    started[2].set_value();
    if (!workers->pause(kGenerousMs)) ++ended;
  }));
  for (auto& s : started) s.get_future().wait();

  EXPECT_TRUE(workers->end(kGenerousMs));
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(key->cancels(), 1);
}

TEST(WorkersTest, NothingStartsOrWaitsAfterTheEnd) {
  auto workers = std::make_shared<Workers>();
  ASSERT_TRUE(workers->end(kGenerousMs));
  bool ran = false;
  EXPECT_FALSE(workers->start([&ran] { ran = true; }));
  EXPECT_FALSE(workers->pause(kGenerousMs));
  auto key = std::make_shared<WaitingKey>();
  workers->track(key);
  EXPECT_EQ(key->cancels(), 1);
  bool released = false;
  EXPECT_EQ(workers->onEnd([&released] { released = true; }), 0u);
  EXPECT_TRUE(released);
  EXPECT_FALSE(ran);
}

TEST(WorkersTest, AForgottenWaitIsNotReleasedAndFinishedThreadsAreJoinedAsTheyGo) {
  auto workers = std::make_shared<Workers>();
  int releases = 0;
  const uint64_t token = workers->onEnd([&releases] { ++releases; });
  ASSERT_NE(token, 0u);
  workers->forget(token);
  for (int i = 0; i < 50; ++i) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    ASSERT_TRUE(workers->start([&done] { done.set_value(); }));
    finished.wait();
  }
  EXPECT_TRUE(workers->end(kGenerousMs));
  EXPECT_EQ(releases, 0);
}

TEST(WorkersTest, AThreadPastTheBoundIsLetGoAndEndsSafelyLater) {
  auto workers = std::make_shared<Workers>();
  std::promise<void> letGo;
  std::shared_future<void> go = letGo.get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  // Ignores the end: a call past its own time limit.
  ASSERT_TRUE(workers->start([go, finished] {
    go.wait();
    finished->set_value();
  }));
  EXPECT_FALSE(workers->end(1));
  // The set may go before the thread: the thread keeps what it reports to.
  std::weak_ptr<Workers> weak = workers;
  workers.reset();
  EXPECT_FALSE(weak.expired());
  letGo.set_value();
  done.wait();
}

}  // namespace
}  // namespace pl::clientui
