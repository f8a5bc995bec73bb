// The engine with its worker thread: two engines joined by an in-memory
// transport, reports through the callback, stopping and destroying from a
// callback, and the end of a run.
#include "stream/transfer/FileTransfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/stream/transfer/TransferTestUtil.h"

namespace pl::stream {
namespace {

namespace fs = std::filesystem;
using test::HasState;
using test::Pattern;
using test::Reports;
using test::WriteFile;

// Hands every message straight to the other engine, as a session would.
class PairLink : public TransferLink {
 public:
  // Loses the receiver's acknowledgements: a sender then stops at its
  // window of unacknowledged bytes.
  std::atomic<bool> dropAcks{false};

  bool sendMessage(Channel channel, const uint8_t* data, size_t size) override {
    if (dropAcks && size > 0 && data[0] == msg::FileAck::kType) return true;
    std::lock_guard<std::mutex> hold(lock_);
    if (peer_) peer_->onMessage(channel, data, size);  // without a peer: lost on the way
    return true;
  }
  uint64_t fileBacklogBytes() const override { return 0; }
  void connect(FileTransfer* peer) {
    std::lock_guard<std::mutex> hold(lock_);
    peer_ = peer;
  }

 private:
  std::mutex lock_;
  FileTransfer* peer_ = nullptr;
};

class FileTransferTest : public test::TransferDirTest {
 protected:
  void SetUp() override {
    TransferDirTest::SetUp();
    fs::create_directories(Path("in"));
    receiving.incomingDir = Path("in").string();
    receiving.acceptIncoming = true;
    hostLink.connect(viewer.get());
    viewerLink.connect(host.get());
  }
  void TearDown() override {
    // Unlinked first: each engine's last cancels would reach the other.
    hostLink.connect(nullptr);
    viewerLink.connect(nullptr);
    host.reset();
    viewer.reset();
    TransferDirTest::TearDown();
  }

  // Both engines running and connected.
  void startBoth() {
    ASSERT_TRUE(viewer->start(&viewerLink, Role::Viewer, receiving, viewerReports.callback()));
    ASSERT_TRUE(host->start(&hostLink, Role::Host, sending, hostReports.callback()));
    viewer->onConnected();
    host->onConnected();
  }

  std::unique_ptr<FileTransfer> host = std::make_unique<FileTransfer>();
  std::unique_ptr<FileTransfer> viewer = std::make_unique<FileTransfer>();
  PairLink hostLink, viewerLink;
  FileTransferOptions sending, receiving;
  Reports hostReports, viewerReports;
};

TEST_F(FileTransferTest, StartStopAndMessageIntake) {
  const std::vector<uint8_t> caps = msg::Encode(msg::FileCaps{true, 2, 0});
  const uint8_t other[] = {60, 0};
  // Idle: bulk messages are taken and dropped, nothing else is.
  EXPECT_TRUE(host->onMessage(kBulkChannel, other, 1));
  EXPECT_FALSE(host->onMessage(0, caps.data(), caps.size()));
  host->stop();  // nothing to stop
  EXPECT_FALSE(host->start(static_cast<TransferLink*>(nullptr), Role::Host, sending, nullptr));
  EXPECT_FALSE(host->start(static_cast<Session*>(nullptr), Role::Host, sending, nullptr));
  ASSERT_TRUE(host->start(&hostLink, Role::Host, sending, nullptr));
  EXPECT_FALSE(host->start(&hostLink, Role::Host, sending, nullptr));
  const uint8_t badCaps[] = {70, 1};
  EXPECT_TRUE(host->onMessage(0, badCaps, sizeof badCaps));
  EXPECT_FALSE(host->stats().capsKnown);
  EXPECT_FALSE(host->onMessage(0, other, sizeof other));
  EXPECT_FALSE(host->onMessage(1, caps.data(), caps.size()));
  EXPECT_TRUE(host->onMessage(0, caps.data(), caps.size()));
  EXPECT_TRUE(host->onMessage(kBulkChannel, other, 1));
  // The worker copies the caps in at its next cycle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!host->stats().capsKnown && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(host->stats().capsKnown);
  EXPECT_TRUE(host->stats().peerAccepts);
  host->stop();
  host->stop();
  ASSERT_TRUE(host->start(&hostLink, Role::Host, sending, nullptr)) << "a stopped engine starts again";
}

TEST_F(FileTransferTest, CallbackSeesEachStepOfBothSides) {
  WriteFile(Path("src/a.bin"), Pattern(300000, 1));
  startBoth();
  host->send({Path("src/a.bin")});
  ASSERT_TRUE(hostReports.waitFor([](const auto& all) { return HasState(all, TransferState::done); }));
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return HasState(all, TransferState::done); }));
  EXPECT_EQ(hostReports.states("a.bin"), (std::vector<std::string>{"offered", "active", "done"}));
  EXPECT_EQ(viewerReports.states("a.bin"), (std::vector<std::string>{"active", "done"}));
  EXPECT_EQ(test::ReadFile(Path("in/a.bin")), Pattern(300000, 1));
  const FileTransferStats s = host->stats();
  EXPECT_EQ(s.completed, 1u);
  EXPECT_EQ(s.bytesSent, 300000u);
  ASSERT_TRUE(s.hasLast);
  EXPECT_EQ(s.last.state, TransferState::done);
  EXPECT_EQ(viewer->transfers().back().path, Path("in/a.bin").string());
}

TEST_F(FileTransferTest, StopEndsTransfersWithoutFurtherReports) {
  WriteFile(Path("src/big.bin"), Pattern(8 << 20, 2));
  WriteFile(Path("src/next.bin"), "n");
  // big.bin cannot finish before the stop, however late this thread runs.
  viewerLink.dropAcks = true;
  startBoth();
  host->send({Path("src/big.bin"), Path("src/next.bin")});
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return HasState(all, TransferState::active); }));
  host->stop();
  const size_t seen = hostReports.all().size();
  const auto listed = host->transfers();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& t : listed) {
    EXPECT_EQ(t.state, TransferState::cancelled);
    EXPECT_EQ(t.error, "the session ended");
  }
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return HasState(all, TransferState::cancelled); }));
  EXPECT_EQ(viewerReports.all().back().error, "cancelled by the other side");
  EXPECT_EQ(hostReports.all().size(), seen);
  EXPECT_TRUE(fs::is_empty(Path("in")));
}

// A stop from another thread while a cycle's reports are delivered lets
// the rest of that cycle through: the sender's cycle that finishes a.bin
// also offers b.bin, and that offer is reported.
TEST_F(FileTransferTest, AStopFromAnotherThreadDeliversTheRestOfTheCycle) {
  WriteFile(Path("src/a.bin"), "a");
  WriteFile(Path("src/b.bin"), "b");
  const std::vector<uint8_t> caps = msg::Encode(msg::FileCaps{true, 4, 0});
  std::thread stopper;
  std::promise<void> stopping;
  hostReports.hook = [&](const TransferInfo& info) {
    if (info.name != "a.bin" || info.state != TransferState::done) return;
    stopper = std::thread([this] { host->stop(); });
    // The engine stops taking caps once the stop is under way.
    while (host->onMessage(0, caps.data(), caps.size())) std::this_thread::yield();
    stopping.set_value();
  };
  startBoth();
  host->send({Path("src/a.bin"), Path("src/b.bin")});
  ASSERT_EQ(stopping.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stopper.join();
  EXPECT_EQ(hostReports.states("a.bin"), (std::vector<std::string>{"offered", "active", "done"}));
  EXPECT_EQ(hostReports.states("b.bin"), (std::vector<std::string>{"offered"}));
}

TEST_F(FileTransferTest, CancelAllFromTheCallback) {
  WriteFile(Path("src/big.bin"), Pattern(4 << 20, 3));
  startBoth();
  viewerReports.hook = [this](const TransferInfo& info) {
    if (info.state == TransferState::active) viewer->cancelAll();
  };
  host->send({Path("src/big.bin")});
  ASSERT_TRUE(hostReports.waitFor([](const auto& all) { return HasState(all, TransferState::cancelled); }));
  EXPECT_EQ(hostReports.all().back().error, "cancelled by the other side");
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return HasState(all, TransferState::cancelled); }));
  EXPECT_EQ(viewerReports.all().back().error, "cancelled");
}

// Stopping or destroying the receiving engine from its own callback ends
// the run at once: the sender hears of it, and no report follows.
TEST_F(FileTransferTest, StopAndDestroyFromTheCallback) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "stop");
    WriteFile(Path("src/big.bin"), Pattern(4 << 20, 4));
    Reports sender, receiver;
    auto a = std::make_unique<FileTransfer>();
    auto b = std::make_unique<FileTransfer>();
    PairLink aLink, bLink;
    aLink.connect(b.get());
    bLink.connect(a.get());
    std::atomic<int> afterStop{0};
    std::atomic<bool> stopped{false};
    // Set once the stop or destruction has returned: until then the
    // receiver's worker may still be inside `a` through the in-memory link,
    // so `a` and the links must stay.
    std::promise<void> ended;
    receiver.hook = [&](const TransferInfo& info) {
      if (stopped) ++afterStop;
      if (info.state != TransferState::active) return;
      stopped = true;
      if (destroy) {
        aLink.connect(nullptr);
        b.reset();
      } else {
        b->stop();
      }
      ended.set_value();
    };
    ASSERT_TRUE(b->start(&bLink, Role::Viewer, receiving, receiver.callback()));
    ASSERT_TRUE(a->start(&aLink, Role::Host, sending, sender.callback()));
    b->onConnected();
    a->onConnected();
    a->send({Path("src/big.bin")});
    ASSERT_TRUE(sender.waitFor([](const auto& all) { return HasState(all, TransferState::cancelled); }));
    EXPECT_EQ(sender.all().back().error, "cancelled by the other side");
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    a->stop();
    b.reset();
    EXPECT_EQ(afterStop.load(), 0);
    EXPECT_TRUE(test::PartFiles(Path("in")).empty());
  }
}

}  // namespace
}  // namespace pl::stream
