// File transfer end to end: two engines over a real host and viewer
// session pair on loopback, directly or through the lossy proxy.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "stream/transfer/FileTransfer.h"
#include "tests/stream/transfer/TransferTestUtil.h"
#include "tests/support/streamsession/SessionPair.h"

namespace pl::stream {
namespace {

namespace fs = std::filesystem;
using test::HasState;
using test::Pattern;
using test::ReadFile;
using test::Reports;
using test::WriteFile;

// Every wait below uses this limit in milliseconds (90 s), so a stalled transfer fails its
// assertion instead of hanging the run.
constexpr int kWaitMs = 90000;

// Counts only reports in a terminal state, so one file reported as offered, active and then done
// adds one; the test passes once at least count such reports exist.
bool Finished(const std::vector<TransferInfo>& all, size_t count) {
  size_t n = 0;
  for (const auto& r : all) {
    if (r.state == TransferState::done || r.state == TransferState::failed || r.state == TransferState::cancelled) ++n;
  }
  return n >= count;
}

// Scans every report and keeps the last one whose name matches, so it gives a file's latest state;
// with no match it returns a default TransferInfo, whose state and error the caller still
// compares.
TransferInfo LastOf(Reports& reports, const std::string& name) {
  TransferInfo out;
  for (const auto& r : reports.all()) {
    if (r.name == name) out = r;
  }
  return out;
}

// Each side gets its own incoming folder with incoming files accepted, and src holds what is sent;
// a test may change these options before connect(), since they are handed to start().
class FileTransferSessionTest : public test::TransferDirTest {
 protected:
  void SetUp() override {
    TransferDirTest::SetUp();
    for (const char* d : {"host-in", "viewer-in", "src"}) fs::create_directories(Path(d));
    hostOptions.incomingDir = Path("host-in").string();
    hostOptions.acceptIncoming = true;
    viewerOptions.incomingDir = Path("viewer-in").string();
    viewerOptions.acceptIncoming = true;
  }
  // The engines were handed raw session pointers in connect(), so they are stopped before
  // pair.reset() destroys those sessions.
  void TearDown() override {
    hostEngine.stop();
    viewerEngine.stop();
    pair.reset();
    TransferDirTest::TearDown();
  }

  // Engines started on the pair's sessions, then the sessions connected.
  void connect(const pl::test::SessionPair::Options& options) {
    // The hooks are wired and both engines started before the sessions connect, so the Connected
    // state reaches engines that are already running and onConnected() is not missed.
    pair = std::make_unique<pl::test::SessionPair>(options);
    wire(pair->hostEvents, hostEngine);
    wire(pair->viewerEvents, viewerEngine);
    ASSERT_TRUE(hostEngine.start(pair->host.get(), Role::Host, hostOptions, hostReports.callback()));
    ASSERT_TRUE(viewerEngine.start(pair->viewer.get(), Role::Viewer, viewerOptions, viewerReports.callback()));
    ASSERT_TRUE(pair->connect(kWaitMs)) << pair->error;
  }

  // The hooks capture the engine by reference and call straight into it from the session's
  // callbacks; engines are stopped and the pair is reset in TearDown while the engine members
  // still exist.
  static void wire(pl::test::SessionRecorder& events, FileTransfer& engine) {
    events.keepMessages = false;
    events.onMessageHook = [&engine](Channel channel, const uint8_t* data, size_t size) {
      engine.onMessage(channel, data, size);
    };
    events.onStateHook = [&engine](SessionState state, const std::string&) {
      if (state == SessionState::Connected) engine.onConnected();
    };
  }

  // These options are read by start(), so changes made after connect() have no effect until the
  // next connect().
  FileTransferOptions hostOptions, viewerOptions;
  Reports hostReports, viewerReports;
  FileTransfer hostEngine, viewerEngine;
  std::unique_ptr<pl::test::SessionPair> pair;
};

TEST_F(FileTransferSessionTest, FilesAndAFolderArriveByteExactBothWays) {
  WriteFile(Path("src/report.pdf"), Pattern(200000, 1));
  WriteFile(Path("src/one.txt"), "1");
  WriteFile(Path("src/empty"), "");
  WriteFile(Path("src/Фото/отпуск.jpg"), Pattern(40000, 2));
  WriteFile(Path("src/Фото/sub/y.raw"), Pattern(33000, 3));
  fs::create_directories(Path("src/Фото/пусто"));
  // Placed outside src, so the reply does not take part in the digest of src that is compared with
  // viewer-in.
  WriteFile(Path("back/reply.txt"), Pattern(5000, 4));
  connect({});
  hostEngine.send({Path("src/report.pdf"), Path("src/one.txt"), Path("src/empty"), Path("src/Фото")});
  viewerEngine.send({Path("back/reply.txt")});
  // Seven host reports: five files and the folder entry going out, plus reply.txt coming in.
  ASSERT_TRUE(hostReports.waitFor([](const auto& all) { return Finished(all, 7); }, kWaitMs));
  // Five files in and one out: the folder entry leaves no incoming transfer.
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return Finished(all, 6); }, kWaitMs));
  for (const auto& r : hostReports.all()) EXPECT_NE(r.state, TransferState::failed) << r.name << ": " << r.error;
  EXPECT_EQ(test::TreeDigest(Path("viewer-in")), test::TreeDigest(Path("src")));
  EXPECT_EQ(ReadFile(Path("host-in/reply.txt")), Pattern(5000, 4));
  // PartFiles searches the whole test folder, so neither side may leave a part file behind.
  EXPECT_TRUE(test::PartFiles(dir_).empty());
  // 200000 + 1 + 40000 + 33000 = 273001 bytes; the empty file adds nothing.
  EXPECT_EQ(hostEngine.stats().bytesSent, 200000u + 1 + 40000 + 33000);
  EXPECT_EQ(viewerEngine.stats().bytesReceived, hostEngine.stats().bytesSent);
  EXPECT_EQ(hostEngine.stats().bytesReceived, 5000u);
}

TEST_F(FileTransferSessionTest, LossAndReorderingThroughTheProxy) {
  WriteFile(Path("src/a.bin"), Pattern(150000, 5));
  WriteFile(Path("src/b.bin"), Pattern(70000, 6));
  connect({.proxy = true, .seed = 28});
  pair->proxy->setLogging(false);
  pl::test::Impairments lossy;
  // Loss is set in both directions, so acknowledgements are lost as well as data.
  lossy.loss = 0.03;
  lossy.jitterUs = 4000;  // copies overtake each other
  pair->proxy->set(pl::test::Direction::ToHost, lossy);
  pair->proxy->set(pl::test::Direction::ToViewer, lossy);
  hostEngine.send({Path("src/a.bin"), Path("src/b.bin")});
  ASSERT_TRUE(hostReports.waitFor([](const auto& all) { return Finished(all, 2); }, kWaitMs));
  EXPECT_EQ(LastOf(hostReports, "a.bin").state, TransferState::done);
  EXPECT_EQ(LastOf(hostReports, "b.bin").state, TransferState::done);
  EXPECT_EQ(test::Sha256Hex(ReadFile(Path("viewer-in/a.bin"))), test::Sha256Hex(Pattern(150000, 5)));
  EXPECT_EQ(test::Sha256Hex(ReadFile(Path("viewer-in/b.bin"))), test::Sha256Hex(Pattern(70000, 6)));
  // A nonzero retransmit count shows that the loss actually reached the bulk channel, so the
  // byte-exact checks above are not the result of a clean path.
  EXPECT_GT(pair->host->stats().bulkRetransmits, 0u) << "the loss did hit the bulk channel";
}

TEST_F(FileTransferSessionTest, CancelFromEitherSide) {
  // 3 << 20 is 3,145,728 bytes, about 25.2 Mbit.
  WriteFile(Path("src/big.bin"), Pattern(3 << 20, 7));
  WriteFile(Path("src/big2.bin"), Pattern(3 << 20, 8));
  connect({});
  // Held at the starting 2 Mbit/s, a file takes over twelve seconds: it
  // cannot finish before the cancel, however late this thread runs.
  pair->host->setBulkRateCap(2000000);
  hostEngine.send({Path("src/big.bin")});
  // The test waits for the receiver to report active, so the cancel arrives in the middle of a
  // transfer and not before the offer is taken.
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return HasState(all, TransferState::active); }, kWaitMs));
  viewerEngine.cancelAll();
  // Each side reports after it has told the other, so both are awaited.
  ASSERT_TRUE(hostReports.waitFor([](const auto& all) { return Finished(all, 1); }, kWaitMs));
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return Finished(all, 1); }, kWaitMs));
  EXPECT_EQ(LastOf(hostReports, "big.bin").error, "cancelled by the other side");
  EXPECT_EQ(LastOf(viewerReports, "big.bin").error, "cancelled");

  // The same connection is reused. The wait below checks only the newest viewer report, because
  // big.bin's earlier active report is still in the list.
  hostEngine.send({Path("src/big2.bin")});
  ASSERT_TRUE(viewerReports.waitFor(
      [](const auto& all) { return !all.empty() && all.back().name == "big2.bin" && all.back().state == TransferState::active; },
      kWaitMs));
  hostEngine.cancelAll();
  // Two terminal reports per side: big.bin's cancel from the first round and big2.bin's from this
  // one.
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return Finished(all, 2); }, kWaitMs));
  ASSERT_TRUE(hostReports.waitFor([](const auto& all) { return Finished(all, 2); }, kWaitMs));
  EXPECT_EQ(LastOf(viewerReports, "big2.bin").error, "cancelled by the other side");
  EXPECT_EQ(LastOf(hostReports, "big2.bin").error, "cancelled");
  EXPECT_TRUE(fs::is_empty(Path("viewer-in")));
}

// Options are read at start(), so each row stops both engines and rebuilds the pair. In the busy
// row, maxFileSize is 0 and the error is still busy, not size: 0 sets no size limit, while 999
// refuses the 1000-byte file.
TEST_F(FileTransferSessionTest, ReceiverRefuses) {
  WriteFile(Path("src/a.bin"), Pattern(1000, 9));
  struct Row {
    const char* name;
    bool accept;
    uint64_t maxFileSize;
    uint32_t maxIncoming;
    const char* error;
  };
  const Row rows[] = {
      {"not accepting", false, 0, 4, "the other side does not accept files"},
      {"too large", true, 999, 4, "the file is larger than the other side allows"},
      {"busy", true, 0, 0, "the other side is busy with other transfers"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    hostEngine.stop();
    viewerEngine.stop();
    pair.reset();
    viewerOptions.acceptIncoming = row.accept;
    viewerOptions.maxFileSize = row.maxFileSize;
    viewerOptions.maxIncoming = row.maxIncoming;
    // hostReports collects reports across all rows, so the count taken here limits the wait to
    // reports from this row's run.
    const size_t before = hostReports.all().size();
    connect({});
    hostEngine.send({Path("src/a.bin")});
    ASSERT_TRUE(hostReports.waitFor(
        [&](const auto& all) { return all.size() > before && Finished({all.back()}, 1); }, kWaitMs));
    EXPECT_EQ(hostReports.all().back().error, row.error);
    EXPECT_TRUE(fs::is_empty(Path("viewer-in")));
  }
}

// a.txt is taken, and number 2 is passed over because its part name a (2).txt.part exists, so the
// file arrives as a (3).txt.
TEST_F(FileTransferSessionTest, ExistingNameIsNotReplaced) {
  WriteFile(Path("viewer-in/a.txt"), "already here");
  WriteFile(Path("viewer-in/a (2).txt.part"), "someone's part");
  WriteFile(Path("src/a.txt"), "arriving");
  connect({});
  hostEngine.send({Path("src/a.txt")});
  ASSERT_TRUE(viewerReports.waitFor([](const auto& all) { return Finished(all, 1); }, kWaitMs));
  EXPECT_EQ(viewerReports.all().back().path, Path("viewer-in/a (3).txt").string());
  EXPECT_EQ(ReadFile(Path("viewer-in/a.txt")), "already here");
  EXPECT_EQ(ReadFile(Path("viewer-in/a (2).txt.part")), "someone's part");
  EXPECT_EQ(ReadFile(Path("viewer-in/a (3).txt")), "arriving");
}

// A full disk, played by a 64 KiB limit on file size in a child process:
// both sides end the transfer with a clear error, and nothing is left
// under the final name or as a part file.
TEST_F(FileTransferSessionTest, DiskFullEndsTheTransferWithAClearError) {
  // 400000 bytes is far above the 65536-byte limit set in the child, so the receiver's writes fail
  // partway.
  WriteFile(Path("src/big.bin"), Pattern(400000, 10));
  const auto child = [&] {
    // SIGXFSZ is ignored, so a write past the limit fails with an error instead of killing the
    // child.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {65536, 65536};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
    // Each failed step exits with its own code (3 to 8), so EXPECT_EXIT shows which check failed;
    // _Exit skips destructors and exit handlers in the child.
    connect({});
    hostEngine.send({Path("src/big.bin")});
    if (!hostReports.waitFor([](const auto& all) { return Finished(all, 1); }, kWaitMs)) std::_Exit(4);
    if (!viewerReports.waitFor([](const auto& all) { return Finished(all, 1); }, kWaitMs)) std::_Exit(5);
    if (viewerReports.all().back().error != "write error (disk full?)") std::_Exit(6);
    if (hostReports.all().back().error != "the other side could not write the file") std::_Exit(7);
    if (!fs::is_empty(Path("viewer-in"))) std::_Exit(8);
    std::_Exit(0);
  };
  // EXPECT_EXIT runs child() in a separate process, so the file size limit never applies to the
  // test process itself.
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pl::stream
