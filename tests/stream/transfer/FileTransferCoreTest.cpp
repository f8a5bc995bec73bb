// The protocol of file transfer driven step by step: two cores joined by a
// fake transport, with the clock in the test's hand.
#include "stream/transfer/FileTransferCore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "stream/transfer/TransferNames.h"
#include "tests/stream/transfer/TransferTestUtil.h"

namespace pl::stream {
namespace {

namespace fs = std::filesystem;
using test::Pattern;
using test::ReadFile;
using test::RecordingLink;
using test::WriteFile;

// One side of a simulated session. reports gathers everything that cycle() and feed() take from
// core.takeReports(), so tests inspect the history instead of draining the core themselves.
struct End {
  RecordingLink link;
  FileTransferCore core;
  std::vector<TransferInfo> reports;
  // Messages this end sent that the other has not been given yet.
  std::vector<RecordingLink::Sent> inFlight;
};

// Turns reports into their state names, in order, so a sequence can be compared with a plain
// string vector such as {"cancelled", "cancelled"}.
std::vector<std::string> States(const std::vector<TransferInfo>& reports) {
  std::vector<std::string> out;
  for (const TransferInfo& r : reports) out.push_back(TransferStateName(r.state));
  return out;
}

// Builds the caps a side with options o advertises. Accepting needs both acceptIncoming and a
// non-empty incomingDir, so clearing the folder alone turns accepts off, as the end of
// ReceiverRefusalsTable checks. The two limits pass through unchanged.
msg::FileCaps CapsOf(const FileTransferOptions& o) {
  return {o.acceptIncoming && !o.incomingDir.empty(), o.maxIncoming, o.maxFileSize};
}

// Path() and the directory it roots come from TransferDirTest. SetUp adds "in" for the receiver
// and "src" for the files to send.
class FileTransferCoreTest : public test::TransferDirTest {
 public:
  void SetUp() override {
    TransferDirTest::SetUp();
    fs::create_directories(Path("in"));
    fs::create_directories(Path("src"));
    // Only the fields set here differ from a default FileTransferOptions. Tests change them before
    // configure() or connect() reads them.
    senderOptions.allowSend = true;
    receiverOptions.incomingDir = Path("in").string();
    receiverOptions.acceptIncoming = true;
    // Four incoming slots: FinishedListKeepsFifty relies on this to see 56 of its 60 offers
    // refused.
    receiverOptions.maxIncoming = 4;
  }

  void configure() {
    // Binds each core to its own recording link with the current options. Tests call this again
    // after changing options, and the stats counters carry across, as the 64 failures counted in
    // FinishedListKeepsFifty show.
    host.core.configure(&host.link, Role::Host, senderOptions);
    viewer.core.configure(&viewer.link, Role::Viewer, receiverOptions);
  }

  // Configured, connected, and each side knows the other's caps.
  void connect() {
    // Caps are handed to each core directly rather than exchanged as messages, each side getting
    // what CapsOf derives from the other's options. Without setPeerCaps the host gives up three
    // seconds after connecting.
    configure();
    host.core.setConnected(true, now);
    viewer.core.setConnected(true, now);
    host.core.setPeerCaps(true, CapsOf(receiverOptions));
    viewer.core.setPeerCaps(true, CapsOf(senderOptions));
  }

  // One worker cycle of `e`: the other's messages delivered, then the
  // sender's and receiver's periodic steps.
  void cycle(End& e, End& other) {
    // Everything the other side has sent so far moves out of its link into its inFlight list. The
    // list is then swapped out, leaving other.inFlight empty, and every message is delivered at
    // this cycle's now.
    for (auto& m : other.link.take()) other.inFlight.push_back(std::move(m));
    std::vector<RecordingLink::Sent> deliver;
    deliver.swap(other.inFlight);
    for (const auto& m : deliver) {
      // Only bulk-channel messages reach handleEvent; anything sent on another channel is dropped
      // here.
      if (m.channel == kBulkChannel) e.core.handleEvent(m.bytes.data(), m.bytes.size(), now);
    }
    // After delivery the core sends what it can, then the acks that have fallen due, then samples
    // the rate. The reports made by all of these are moved to e.reports.
    e.core.pumpOutgoing(now);
    e.core.sendDueAcks(now);
    e.core.sampleRate(now);
    for (auto& r : e.core.takeReports()) e.reports.push_back(r);
  }

  // Both sides cycle, 4 ms apart, until `done` holds or the budget ends.
  bool run(const std::function<bool()>& done, int cycles = 20000) {
    // The host goes first and then the viewer, so in one iteration the viewer already sees what
    // the host just sent, while the host sees the viewer's answers on the next. done is tested
    // only after both halves and the clock step. The default 20000 cycles give 80 s of simulated
    // time.
    for (int i = 0; i < cycles; ++i) {
      cycle(host, viewer);
      cycle(viewer, host);
      // The clock counts microseconds: 4000 is 4 ms, and 3000000 elsewhere is the three seconds of
      // the caps wait.
      now += 4000;
      if (done()) return true;
    }
    return false;
  }

  // Counts terminal reports (done, failed or cancelled), not distinct transfers. With count 6 in
  // the first test, the six entries must all end: one.bin, empty.txt, Photos/x.jpg,
  // Photos/sub/y.jpg, Photos/blank and run.sh.
  bool finished(const End& e, size_t count) {
    size_t n = 0;
    for (const TransferInfo& r : e.reports) {
      if (r.state == TransferState::done || r.state == TransferState::failed || r.state == TransferState::cancelled) {
        ++n;
      }
    }
    return n >= count;
  }

  // Returns the latest report for name, or a default TransferInfo when there is none.
  TransferInfo lastOf(const End& e, const std::string& name) {
    TransferInfo out;
    for (const TransferInfo& r : e.reports) {
      if (r.name == name) out = r;
    }
    return out;
  }

  // Feeds one message straight into `e`.
  template <typename M>
  void feed(End& e, const M& m) {
    // Bypasses link and channel: the message is encoded and handled at the current now, and its
    // reports are collected at once. This lets a test drive one side without the other.
    const std::vector<uint8_t> bytes = msg::Encode(m);
    e.core.handleEvent(bytes.data(), bytes.size(), now);
    for (auto& r : e.core.takeReports()) e.reports.push_back(r);
  }

  // Drains e's link and keeps only the messages of type M, matched on the first byte and then
  // decoded. Everything else taken is lost, so a second sentOf for another type after this one
  // sees nothing.
  template <typename M>
  std::vector<M> sentOf(End& e) {
    std::vector<M> out;
    for (const auto& s : e.link.take()) {
      M m;
      if (!s.bytes.empty() && s.bytes[0] == M::kType && msg::Decode(s.bytes.data(), s.bytes.size(), m)) {
        out.push_back(m);
      }
    }
    return out;
  }

  End host, viewer;  // the host sends, the viewer receives, unless a test says otherwise
  FileTransferOptions senderOptions, receiverOptions;
  // Tests move now themselves between calls to simulate waits; run() adds 4000 per iteration.
  int64_t now = 10000000;
};

TEST_F(FileTransferCoreTest, FilesAndFolderArriveByteExactWithTimeAndMode) {
  // There are six entries in all, hence finished(host, 6) below: two loose files, the folder's two
  // files, the empty folder blank, and run.sh.
  WriteFile(Path("src/one.bin"), Pattern(100000, 1));
  WriteFile(Path("src/empty.txt"), "");
  WriteFile(Path("src/Photos/x.jpg"), Pattern(70000, 2));
  WriteFile(Path("src/Photos/sub/y.jpg"), Pattern(32768, 3));
  fs::create_directories(Path("src/Photos/blank"));
  // "#!/bin/sh\n" is 10 bytes, the last term of the bytesSent sum; empty.txt adds nothing.
  WriteFile(Path("src/run.sh"), "#!/bin/sh\n");
  fs::permissions(Path("src/run.sh"), fs::perms(0700));
  // The access time is left as it is (UTIME_OMIT). The modification time gets whole seconds plus
  // 123 ns, and only the seconds survive on the receiver, as tv_nsec 0 below shows.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("src/one.bin").c_str(), times, 0), 0);
  // The finished files get the modes plain creation gives under this umask.
  const mode_t savedMask = ::umask(027);
  // Restores the saved umask when the test leaves scope, also when an ASSERT returns early.
  struct RestoreMask {
    mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restoreMask{savedMask};
  connect();
  host.core.enqueue(FileTransferCore::Collect(
      {Path("src/one.bin"), Path("src/empty.txt"), Path("src/Photos/"), Path("src/run.sh")}));
  ASSERT_TRUE(run([&] { return finished(host, 6); }));

  // The digests of the source and incoming trees must match, the empty folder included.
  std::map<std::string, std::string> expected = test::TreeDigest(Path("src"));
  EXPECT_EQ(test::TreeDigest(Path("in")), expected);
  struct stat st;
  ASSERT_EQ(::stat(Path("in/one.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  // Under umask 027, plain creation gives 0666 & ~027 = 0640 for a data file and 0777 & ~027 =
  // 0750 for run.sh. This shows the execute bit is carried over.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(Path("in/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // No part file may outlive a successful transfer.
  EXPECT_TRUE(test::PartFiles(Path("in")).empty());

  // Per file the sender reports offered, active and done; a folder entry
  // goes from offered to done; the receiver reports active and done.
  std::map<std::string, std::vector<std::string>> perName;
  for (const TransferInfo& r : host.reports) perName[r.name].push_back(TransferStateName(r.state));
  EXPECT_EQ(perName["one.bin"], (std::vector<std::string>{"offered", "active", "done"}));
  EXPECT_EQ(perName["Photos/sub/y.jpg"], (std::vector<std::string>{"offered", "active", "done"}));
  EXPECT_EQ(perName["Photos/blank"], (std::vector<std::string>{"offered", "done"}));
  std::map<std::string, std::vector<std::string>> received;
  for (const TransferInfo& r : viewer.reports) received[r.name].push_back(TransferStateName(r.state));
  EXPECT_EQ(received["Photos/x.jpg"], (std::vector<std::string>{"active", "done"}));
  // The folder entry is handled by the sender alone and yields no receiver report.
  EXPECT_EQ(received.count("Photos/blank"), 0u);
  const FileTransferStats hs = host.core.stats();
  const FileTransferStats vs = viewer.core.stats();
  EXPECT_EQ(hs.completed, 6u);
  // The sum is 100000 + 70000 + 32768 + 10; the empty file and the folder add nothing.
  EXPECT_EQ(hs.bytesSent, 100000u + 70000 + 32768 + 10);
  EXPECT_EQ(vs.bytesReceived, hs.bytesSent);
  EXPECT_EQ(vs.completed, 5u);  // the folder entry leaves no incoming transfer
}

TEST_F(FileTransferCoreTest, IdsCountUpPerSideAndTheHostSetsBit31) {
  // configure() alone is enough for ids. The host's ids carry bit 31 (0x80000000) and both sides
  // count from 1, so ids made by the two sides never coincide.
  configure();
  EXPECT_EQ(host.core.nextId(), 0x80000001u);
  EXPECT_EQ(host.core.nextId(), 0x80000002u);
  EXPECT_EQ(viewer.core.nextId(), 1u);
  EXPECT_EQ(viewer.core.nextId(), 2u);
}

TEST_F(FileTransferCoreTest, ReceiverRefusalsTable) {
  struct Row {
    const char* name;
    std::function<void(FileTransferOptions&)> set;
    msg::FileOffer offer;
    FileRejectReason reason;
  };
  // The second field of each offer is its size, 10 bytes, so maxFileSize 9 is one byte short. The
  // last three rows keep the options and differ only in the offered name.
  const Row rows[] = {
      {"not accepting", [](auto& o) { o.acceptIncoming = false; }, {7, 10, 0, 0, "a.txt"},
       FileRejectReason::notAccepting},
      {"no incoming folder", [](auto& o) { o.incomingDir.clear(); }, {7, 10, 0, 0, "a.txt"},
       FileRejectReason::notAccepting},
      {"no incoming slots", [](auto& o) { o.maxIncoming = 0; }, {7, 10, 0, 0, "a.txt"}, FileRejectReason::busy},
      {"too large", [](auto& o) { o.maxFileSize = 9; }, {7, 10, 0, 0, "a.txt"}, FileRejectReason::tooLarge},
      {"parent segment", [](auto&) {}, {7, 10, 0, 0, "../a.txt"}, FileRejectReason::badName},
      {"drive prefix", [](auto&) {}, {7, 10, 0, 0, "C:a.txt"}, FileRejectReason::badName},
      {"network path", [](auto&) {}, {7, 10, 0, 0, "//host/a.txt"}, FileRejectReason::badName},
  };
  // Each row must produce exactly one FileReject with the offer's id and the row's reason, no
  // report and nothing in "in".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileTransferOptions options = receiverOptions;
    row.set(options);
    // A fresh End per row, since every row offers the same id 7.
    End receiver;
    receiver.core.configure(&receiver.link, Role::Viewer, options);
    feed(receiver, row.offer);
    const auto rejects = sentOf<msg::FileReject>(receiver);
    ASSERT_EQ(rejects.size(), 1u);
    EXPECT_EQ(rejects[0].id, 7u);
    EXPECT_EQ(rejects[0].reason, uint8_t(row.reason));
    EXPECT_TRUE(receiver.reports.empty());
    EXPECT_TRUE(fs::is_empty(Path("in")));
  }
  // The caps follow the same options.
  FileTransferOptions noDir = receiverOptions;
  noDir.incomingDir.clear();
  EXPECT_FALSE(CapsOf(noDir).accepts);
}

TEST_F(FileTransferCoreTest, RefusalReachesTheSenderAsItsText) {
  WriteFile(Path("src/big.bin"), Pattern(1000, 4));
  // CapsOf still advertises acceptance with zero slots, so the offer goes out and the receiver's
  // busy answer comes back as the sender's error text.
  receiverOptions.maxIncoming = 0;  // every offer is answered busy
  connect();
  host.core.enqueue(FileTransferCore::Collect({Path("src/big.bin")}));
  ASSERT_TRUE(run([&] { return finished(host, 1); }));
  EXPECT_EQ(host.reports.back().state, TransferState::failed);
  EXPECT_EQ(host.reports.back().error, "the other side is busy with other transfers");
}

TEST_F(FileTransferCoreTest, DotSegmentIsDroppedAndDuplicateOfferIgnored) {
  configure();
  // The "." segment is dropped, so the name becomes "a/b" and the file lands in in/a/b.
  feed(viewer, msg::FileOffer{5, 3, 0, 0, "a/./b"});
  auto accepts = sentOf<msg::FileAccept>(viewer);
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(viewer.reports.at(0).name, "a/b");
  // An offer reusing id 5 gets no answer at all, and the transfer under way continues unaffected.
  feed(viewer, msg::FileOffer{5, 3, 0, 0, "other"});
  EXPECT_TRUE(viewer.link.take().empty());  // neither accepted nor rejected
  const uint8_t data[] = {'x', 'y', 'z'};
  // Data and done complete the first offer's transfer under its cleaned name.
  feed(viewer, msg::FileData{5, 0, data, 3});
  feed(viewer, msg::FileDone{5, 3});
  EXPECT_EQ(ReadFile(Path("in/a/b")), "xyz");
}

TEST_F(FileTransferCoreTest, ReceiverFailuresDeleteThePartFile) {
  struct Row {
    const char* name;
    std::function<void(FileTransferCoreTest&)> act;
    const char* error;
    uint8_t type;  // FileCancel or FileComplete
    FileRejectReason reason;
  };
  static const uint8_t kBytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  constexpr uint32_t kId = 0x80000009u;  // made by the host
  // Each row starts from a 10-byte offer of kId and makes the receiver fail differently. type
  // names the message that must go back (0: none) and reason what it must carry. In the first row,
  // data must start at offset 0, so offset 4 is out of order.
  const Row rows[] = {
      {"data at a wrong offset",
       [kId](auto& t) { t.feed(t.viewer, msg::FileData{kId, 4, kBytes, 4}); }, "data arrived out of order",
       msg::FileCancel::kType, FileRejectReason::sizeMismatch},
      {"data past the size",
       [kId](auto& t) {
         // The first 8 bytes fit; the second chunk, at offset 8, would end at 16, past the offered
         // 10.
         t.feed(t.viewer, msg::FileData{kId, 0, kBytes, 8});
         t.feed(t.viewer, msg::FileData{kId, 8, kBytes, 8});
       },
       "data arrived out of order", msg::FileCancel::kType, FileRejectReason::sizeMismatch},
      {"done before every byte",
       [kId](auto& t) {
         // Only 8 of the 10 offered bytes arrive before the done, which reports 8 as its total.
         t.feed(t.viewer, msg::FileData{kId, 0, kBytes, 8});
         t.feed(t.viewer, msg::FileDone{kId, 8});
       },
       "size mismatch", msg::FileComplete::kType, FileRejectReason::sizeMismatch},
      {"done with another total",
       [kId](auto& t) {
         // All 10 bytes arrive, but the done claims 12.
         t.feed(t.viewer, msg::FileData{kId, 0, kBytes, 8});
         t.feed(t.viewer, msg::FileData{kId, 8, kBytes, 2});
         t.feed(t.viewer, msg::FileDone{kId, 12});
       },
       "size mismatch", msg::FileComplete::kType, FileRejectReason::sizeMismatch},
      {"cancelled by the sender", [kId](auto& t) { t.feed(t.viewer, msg::FileCancel{kId, 6}); },
       "cancelled by the other side", 0, FileRejectReason::cancelled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    viewer.reports.clear();
    // Reconfigured per row; the part-file check right after the offer shows each row starts with
    // exactly one part file.
    configure();
    feed(viewer, msg::FileOffer{kId, 10, 0, 0, "f.bin"});
    ASSERT_EQ(test::PartFiles(Path("in")).size(), 1u);
    // Discards the accept, so only the answer to the row's act is examined.
    viewer.link.take();
    row.act(*this);
    // With type 0 nothing has to be sent back; otherwise told is set only by a message of the
    // expected kind.
    bool told = row.type == 0;
    for (const auto& s : viewer.link.take()) {
      // A cancel counts only for rows that expect one. A FileComplete is always checked: it must
      // be expected, not ok, and carry the row's reason.
      if (s.bytes[0] == msg::FileCancel::kType && row.type == msg::FileCancel::kType) {
        msg::FileCancel m;
        ASSERT_TRUE(msg::Decode(s.bytes.data(), s.bytes.size(), m));
        EXPECT_EQ(m.reason, uint8_t(row.reason));
        told = true;
      }
      if (s.bytes[0] == msg::FileComplete::kType) {
        msg::FileComplete m;
        ASSERT_TRUE(msg::Decode(s.bytes.data(), s.bytes.size(), m));
        EXPECT_EQ(row.type, msg::FileComplete::kType);
        EXPECT_FALSE(m.ok);
        EXPECT_EQ(m.reason, uint8_t(row.reason));
        told = true;
      }
    }
    EXPECT_TRUE(told);
    ASSERT_FALSE(viewer.reports.empty());
    EXPECT_EQ(viewer.reports.back().error, row.error);
    // The part file is deleted on every one of these failure paths.
    EXPECT_TRUE(fs::is_empty(Path("in"))) << "nothing left behind";
  }
}

TEST_F(FileTransferCoreTest, ExistingNamesAndPartFilesAreNeverReplaced) {
  WriteFile(Path("in/a.txt"), "mine");
  // The plain name is taken by a finished file and "a (2)" by another transfer's part file. So at
  // offer time the receiver picks "a (3)", as the first report's path shows.
  WriteFile(Path("in/a (2).txt.part"), "another transfer's part");
  configure();
  feed(viewer, msg::FileOffer{1, 3, 0, 0, "a.txt"});
  ASSERT_EQ(viewer.reports.size(), 1u);
  EXPECT_EQ(viewer.reports[0].path, Path("in/a (3).txt").string());
  const uint8_t data[] = {'n', 'e', 'w'};
  feed(viewer, msg::FileData{1, 0, data, 3});
  // Someone takes the chosen name while the transfer runs.
  WriteFile(Path("in/a (3).txt"), "late");
  // The name is chosen again at completion. a.txt is still taken and "a (3).txt" now is too, but
  // "a (2).txt" itself does not exist, only its .part does. So the finished file goes there and
  // the late file is untouched.
  feed(viewer, msg::FileDone{1, 3});
  EXPECT_EQ(viewer.reports.back().state, TransferState::done);
  EXPECT_EQ(viewer.reports.back().path, Path("in/a (2).txt").string());
  EXPECT_EQ(ReadFile(Path("in/a.txt")), "mine");
  EXPECT_EQ(ReadFile(Path("in/a (2).txt.part")), "another transfer's part");
  EXPECT_EQ(ReadFile(Path("in/a (3).txt")), "late");
  EXPECT_EQ(ReadFile(Path("in/a (2).txt")), "new");
}

TEST_F(FileTransferCoreTest, TwoOffersOfOneNameWriteSeparateParts) {
  configure();
  // Both offers are accepted under different part files, though they carry the same name.
  feed(viewer, msg::FileOffer{1, 1, 0, 0, "same.txt"});
  feed(viewer, msg::FileOffer{2, 1, 0, 0, "same.txt"});
  ASSERT_EQ(viewer.reports.size(), 2u);
  EXPECT_NE(viewer.reports[0].path, viewer.reports[1].path);
  const uint8_t one[] = {'1'}, two[] = {'2'};
  feed(viewer, msg::FileData{2, 0, two, 1});
  feed(viewer, msg::FileData{1, 0, one, 1});
  feed(viewer, msg::FileDone{2, 1});
  feed(viewer, msg::FileDone{1, 1});
  // The result "12" shows id 1 keeps same.txt and id 2 keeps "same (2).txt", even though id 2
  // finishes first. Each completion keeps its offer-time name while it is still free.
  EXPECT_EQ(ReadFile(Path("in/same.txt")) + ReadFile(Path("in/same (2).txt")), "12");
}

TEST_F(FileTransferCoreTest, UnwritableFolderIsRefusedAsWriteFailed) {
  WriteFile(Path("notafolder"), "x");
  // A regular file stands where the incoming folder should be. CapsOf still reports accepting,
  // because incomingDir is non-empty, yet the offer is refused as writeFailed rather than
  // notAccepting.
  receiverOptions.incomingDir = Path("notafolder").string();
  configure();
  feed(viewer, msg::FileOffer{3, 5, 0, 0, "f.txt"});
  const auto rejects = sentOf<msg::FileReject>(viewer);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].reason, uint8_t(FileRejectReason::writeFailed));
}

TEST_F(FileTransferCoreTest, SenderChecksTable) {
  WriteFile(Path("src/f.bin"), Pattern(5000, 5));
  struct Row {
    const char* name;
    std::function<void(FileTransferCoreTest&)> set;
    const char* error;
  };
  const Row rows[] = {
      {"sending disabled", [](auto& t) { t.senderOptions.allowSend = false; },
       "sending files is disabled on this side"},
      {"peer refuses", [](auto& t) { t.receiverOptions.acceptIncoming = false; },
       "the other side does not accept files"},
      {"too large for the peer", [](auto& t) { t.receiverOptions.maxFileSize = 4999; },
       "the file is larger than the other side allows"},
      {"session closed", [](auto& t) { t.host.link.closed = true; }, "the session is closed"},
      {"file vanished", [](auto& t) { fs::remove(t.Path("src/f.bin")); }, "cannot open the file for reading"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts over: the source is rewritten, the reports are cleared, the link is
    // reopened, the sender gets default options and the receiver accepts with no size limit.
    WriteFile(Path("src/f.bin"), Pattern(5000, 5));
    host.reports.clear();
    host.link.closed = false;
    senderOptions = FileTransferOptions{};
    receiverOptions.acceptIncoming = true;
    receiverOptions.maxFileSize = 0;
    // Enqueued before row.set and connect(). In "file vanished", the file is therefore removed
    // after Collect has listed it, and the failure comes when it is opened. connect() reconfigures
    // the host without losing this queue.
    host.core.enqueue(FileTransferCore::Collect({Path("src/f.bin")}));
    row.set(*this);
    connect();
    // 100 cycles, 400 ms of simulated time, are enough for every row to fail.
    ASSERT_TRUE(run([&] { return finished(host, 1); }, 100));
    EXPECT_EQ(host.reports.back().state, TransferState::failed);
    EXPECT_EQ(host.reports.back().error, row.error);
  }
}

TEST_F(FileTransferCoreTest, SenderWaitsForConnectionThenThreeSecondsForCaps) {
  WriteFile(Path("src/a"), "a");
  WriteFile(Path("src/b"), "b");
  configure();
  host.core.enqueue(FileTransferCore::Collect({Path("src/a"), Path("src/b")}));
  // 100 pumps 50 ms apart, 5 s in all, before setConnected: nothing is reported and both files
  // stay queued.
  for (int i = 0; i < 100; ++i, now += 50000) host.core.pumpOutgoing(now);
  EXPECT_TRUE(host.core.takeReports().empty()) << "nothing happens before the session connects";
  EXPECT_EQ(host.core.stats().queued, 2u);
  const int64_t connectedAt = now;
  host.core.setConnected(true, connectedAt);
  // Exactly 3 s after connecting without caps the host is still waiting; 1 µs later the wait is
  // over.
  now = connectedAt + 3000000;
  host.core.pumpOutgoing(now);
  EXPECT_TRUE(host.core.takeReports().empty()) << "3 s are still within the wait";
  now += 1;
  host.core.pumpOutgoing(now);
  // Two pumps and two reports: each queued file fails with the same error.
  host.core.pumpOutgoing(now);
  const auto reports = host.core.takeReports();
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.error, "the other side does not support file transfer (it needs Pellora 1.21 or newer)");
  }
}

TEST_F(FileTransferCoreTest, AcceptOffsetsAndAcksTable) {
  WriteFile(Path("src/f.bin"), Pattern(100, 6));
  connect();
  host.core.enqueue(FileTransferCore::Collect({Path("src/f.bin")}));
  // With caps known, one pump sends the offer for the 100-byte file.
  host.core.pumpOutgoing(now);
  const auto offers = sentOf<msg::FileOffer>(host);
  ASSERT_EQ(offers.size(), 1u);
  const uint32_t id = offers[0].id;
  EXPECT_EQ(offers[0].size, 100u);

  feed(host, msg::FileAccept{id + 1, 0});  // another id: nothing
  EXPECT_EQ(host.core.transfers().at(0).state, TransferState::offered);
  feed(host, msg::FileAccept{id, 100});  // at the end: straight to the done message
  host.core.pumpOutgoing(now);
  const auto dones = sentOf<msg::FileDone>(host);
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_EQ(dones[0].total, 100u);
  // Finishing: the done has gone out and the sender waits for FileComplete.
  EXPECT_EQ(host.core.transfers().at(0).state, TransferState::finishing);
  feed(host, msg::FileAck{id, 101});  // more than was sent: ignored
  EXPECT_EQ(host.core.transfers().at(0).bytes, 100u);
  feed(host, msg::FileComplete{id, true, 5});
  EXPECT_EQ(host.reports.back().state, TransferState::done);

  // A second run of the same file gets a new id. Accepting it at 101, one past the 100-byte size,
  // fails it.
  host.core.enqueue(FileTransferCore::Collect({Path("src/f.bin")}));
  host.core.pumpOutgoing(now);
  const uint32_t second = sentOf<msg::FileOffer>(host).at(0).id;
  feed(host, msg::FileAccept{second, 101});
  EXPECT_EQ(host.reports.back().error, "the other side asked to resume past the end");
}

TEST_F(FileTransferCoreTest, FileThatShrinksFailsAndOneThatGrowsSendsItsQueuedSize) {
  WriteFile(Path("src/grow.bin"), Pattern(50000, 7));
  WriteFile(Path("src/shrink.bin"), Pattern(50000, 8));
  connect();
  host.core.enqueue(FileTransferCore::Collect({Path("src/grow.bin"), Path("src/shrink.bin")}));
  // Rewritten after Collect: the 50000 bytes counted at enqueue are what is sent, namely the first
  // 50000 of the new content.
  WriteFile(Path("src/grow.bin"), Pattern(90000, 7));
  // Shrunk below its queued size, the file fails to read part way. The receiver is left with
  // neither the file nor a part.
  fs::resize_file(Path("src/shrink.bin"), 40000);
  ASSERT_TRUE(run([&] { return finished(host, 2); }));
  // shrink.bin reports last because it was queued second.
  EXPECT_EQ(host.reports.back().error, "read error (the file changed or vanished while sending)");
  EXPECT_EQ(ReadFile(Path("in/grow.bin")), Pattern(90000, 7).substr(0, 50000));
  EXPECT_FALSE(fs::exists(Path("in/shrink.bin")));
  EXPECT_TRUE(test::PartFiles(Path("in")).empty());
}

TEST_F(FileTransferCoreTest, SenderKeepsToItsWindowAndTheBacklogLimit) {
  WriteFile(Path("src/big.bin"), Pattern(8 << 20, 9));
  connect();
  host.core.enqueue(FileTransferCore::Collect({Path("src/big.bin")}));
  host.core.pumpOutgoing(now);
  const uint32_t id = sentOf<msg::FileOffer>(host).at(0).id;
  feed(host, msg::FileAccept{id, 0});
  // A backlog just over kMaxBacklog stops all data, even though the window is empty.
  host.link.backlog = FileTransferCore::kMaxBacklog + 1;
  host.core.pumpOutgoing(now);
  EXPECT_TRUE(sentOf<msg::FileData>(host).empty());
  host.link.backlog = 0;  // a transport that never fills: the window alone limits
  uint64_t sent = 0;
  // sent tracks the end of the last chunk seen; each sentOf call drains the link.
  for (int i = 0; i < 10; ++i) {
    host.core.pumpOutgoing(now);
    for (const auto& d : sentOf<msg::FileData>(host)) sent = d.offset + d.size;
  }
  // With nothing acked, the sender goes past kMaxUnacked by at most one chunk plus one byte.
  EXPECT_GT(sent, FileTransferCore::kMaxUnacked);
  EXPECT_LE(sent, FileTransferCore::kMaxUnacked + 1 + msg::kMaxFileDataBytes);
  // An ack for 1 MiB moves the window forward by exactly that, as the bounds below show.
  feed(host, msg::FileAck{id, 1 << 20});
  uint64_t after = sent;
  for (int i = 0; i < 10; ++i) {
    host.core.pumpOutgoing(now);
    for (const auto& d : sentOf<msg::FileData>(host)) after = d.offset + d.size;
  }
  EXPECT_GT(after, FileTransferCore::kMaxUnacked + (1 << 20));
  EXPECT_LE(after, FileTransferCore::kMaxUnacked + 1 + (1 << 20) + msg::kMaxFileDataBytes);
}

TEST_F(FileTransferCoreTest, ReceiverAcksEvery256KiBOrAfter100ms) {
  configure();
  // A 400000-byte offer; its accept is discarded.
  feed(viewer, msg::FileOffer{4, 400000, 0, 0, "a.bin"});
  viewer.link.take();
  const std::string bytes = Pattern(32768, 10);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Eight 32 KiB chunks, 8 × 32768 = 262144 = 256 KiB, trigger exactly one ack at the threshold.
  for (uint64_t offset = 0; offset < 8 * 32768; offset += 32768) feed(viewer, msg::FileData{4, offset, data, 32768});
  auto acks = sentOf<msg::FileAck>(viewer);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].bytes, 262144u);
  // 100 more bytes, below the threshold, are acked only once 100 ms have passed since they arrived
  // at now; the ack then covers 262144 + 100 = 262244.
  feed(viewer, msg::FileData{4, 262144, data, 100});
  viewer.core.sendDueAcks(now + 99999);
  EXPECT_TRUE(sentOf<msg::FileAck>(viewer).empty());
  viewer.core.sendDueAcks(now + 100000);
  acks = sentOf<msg::FileAck>(viewer);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].bytes, 262244u);
}

TEST_F(FileTransferCoreTest, CancelFromEitherSide) {
  WriteFile(Path("src/a.bin"), Pattern(3 << 20, 11));
  WriteFile(Path("src/b.bin"), Pattern(1000, 12));
  connect();
  host.core.enqueue(FileTransferCore::Collect({Path("src/a.bin"), Path("src/b.bin")}));
  // Runs until the viewer has written part of a.bin, whose 3 MiB are still in progress.
  ASSERT_TRUE(run([&] { return viewer.core.stats().activeBytes > 0; }));
  // The receiver cancels: the sender records the other side's word.
  viewer.core.cancelAll(now);
  // cancelAll's reports are taken here because no cycle runs in between.
  for (auto& r : viewer.core.takeReports()) viewer.reports.push_back(r);
  EXPECT_EQ(viewer.reports.back().error, "cancelled");
  EXPECT_TRUE(test::PartFiles(Path("in")).empty());
  // Running on delivers the viewer's cancel to the host.
  ASSERT_TRUE(run([&] { return finished(host, 1); }));
  const TransferInfo a = lastOf(host, "a.bin");
  EXPECT_EQ(a.state, TransferState::cancelled);
  EXPECT_EQ(a.error, "cancelled by the other side");
  // b.bin goes next: the receiver takes the offer, and the sender cancels
  // before its answer arrives.
  for (int i = 0; i < 10 && host.core.transfers().at(0).state != TransferState::offered; ++i) cycle(host, viewer);
  ASSERT_EQ(host.core.transfers().at(0).state, TransferState::offered);
  // One viewer cycle takes the offer and becomes active. Its accept is then discarded from the
  // link, so the host never learns of it.
  cycle(viewer, host);
  ASSERT_EQ(viewer.core.stats().active, 1u);
  viewer.link.take();
  host.core.cancelAll(now);
  for (auto& r : host.core.takeReports()) host.reports.push_back(r);
  const auto cancels = sentOf<msg::FileCancel>(host);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].reason, 6);
  // Delivered by hand, the cancel makes the viewer remove its part, leaving "in" empty.
  feed(viewer, cancels[0]);
  EXPECT_EQ(viewer.reports.back().error, "cancelled by the other side");
  EXPECT_TRUE(fs::is_empty(Path("in")));
  EXPECT_EQ(lastOf(host, "b.bin").error, "cancelled");
}

TEST_F(FileTransferCoreTest, CancellingQueuedTransfersSendsNothing) {
  WriteFile(Path("src/a"), "a");
  configure();  // never connected: the transfer stays queued
  // The same path twice gives two separate entries.
  host.core.enqueue(FileTransferCore::Collect({Path("src/a"), Path("src/a")}));
  host.core.pumpOutgoing(now);
  const auto listed = host.core.transfers();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_NE(listed[0].id, 0u) << "the current one has its id";
  EXPECT_EQ(listed[1].id, 0u) << "a queued one has none yet";
  EXPECT_EQ(host.core.stats().queued, 2u);
  host.core.cancelAll(now);
  // Nothing was offered, so cancelling sends no message.
  EXPECT_TRUE(host.link.take().empty());
  EXPECT_EQ(States(host.core.takeReports()), (std::vector<std::string>{"cancelled", "cancelled"}));
  // Cancelled transfers count as failed in stats.
  EXPECT_EQ(host.core.stats().failed, 2u);
}

TEST_F(FileTransferCoreTest, ShutdownEndsEverythingWithoutReports) {
  WriteFile(Path("src/a.bin"), Pattern(2 << 20, 13));
  WriteFile(Path("src/b.bin"), "b");
  connect();
  host.core.enqueue(FileTransferCore::Collect({Path("src/a.bin"), Path("src/b.bin")}));
  ASSERT_TRUE(run([&] { return viewer.core.stats().activeBytes > 0; }));
  // Shutdown on both sides produces no reports. Each side sends one FileCancel for the transfer in
  // progress, and every listed host entry, the still-queued b.bin too, carries "the session
  // ended".
  host.core.shutdown(now);
  viewer.core.shutdown(now);
  EXPECT_TRUE(host.core.takeReports().empty());
  EXPECT_TRUE(viewer.core.takeReports().empty());
  EXPECT_EQ(sentOf<msg::FileCancel>(host).size(), 1u);
  EXPECT_EQ(sentOf<msg::FileCancel>(viewer).size(), 1u);
  const auto listed = host.core.transfers();
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& t : listed) EXPECT_EQ(t.error, "the session ended");
  EXPECT_TRUE(test::PartFiles(Path("in")).empty());
}

TEST_F(FileTransferCoreTest, FinishedListKeepsFifty) {
  configure();
  // The offers are numbered with bit 31 set, like ids made by the host.
  for (uint32_t id = 1; id <= 60; ++id) feed(viewer, msg::FileOffer{id | 0x80000000u, 1, 0, 0, "n" + std::to_string(id)});
  for (uint32_t id = 1; id <= 60; ++id) feed(viewer, msg::FileCancel{id | 0x80000000u, 6});
  const auto listed = viewer.core.transfers();
  // maxIncoming 4: 56 offers were refused and left no trace.
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& t : listed) EXPECT_EQ(t.error, "cancelled by the other side");
  // Reconfigured with 100 slots; the counters and the finished list continue from the first round.
  receiverOptions.maxIncoming = 100;
  configure();
  for (uint32_t id = 100; id < 160; ++id) feed(viewer, msg::FileOffer{id | 0x80000000u, 1, 0, 0, "m" + std::to_string(id)});
  for (uint32_t id = 100; id < 160; ++id) feed(viewer, msg::FileCancel{id | 0x80000000u, 6});
  const auto again = viewer.core.transfers();
  // 4 + 60 = 64 finished entries are trimmed to the newest 50, with m159 last; failed still counts
  // all 64.
  ASSERT_EQ(again.size(), 50u);
  EXPECT_EQ(again.back().name, "m159");
  EXPECT_EQ(viewer.core.stats().failed, 64u);
}

TEST_F(FileTransferCoreTest, RateNeedsTwoSamples) {
  configure();
  viewer.core.sampleRate(now);
  // A single sample gives no rate.
  EXPECT_EQ(viewer.core.stats().rateBps, 0);
  feed(viewer, msg::FileOffer{4, 1000, 0, 0, "a.bin"});
  const std::string bytes = Pattern(1000, 14);
  feed(viewer, msg::FileData{4, 0, reinterpret_cast<const uint8_t*>(bytes.data()), 1000});
  viewer.core.sampleRate(now + 1000000);
  // 1000 bytes over 1000000 µs (1 s) give 8000, so the rate is in bits per second.
  EXPECT_DOUBLE_EQ(viewer.core.stats().rateBps, 8000);
}

TEST_F(FileTransferCoreTest, OutboxSendsSettledFilesAndFilesThemUnderSent) {
  const fs::path box = Path("box");
  // Each file holds its own name as content. Only a.txt and sub/b.txt are sent. Hidden names,
  // names starting with "~$", .part, .tmp and .crdownload names, and anything under Sent are left
  // alone.
  for (const char* name : {"a.txt", ".hidden", "~$lock.docx", "x.part", "y.tmp", "z.crdownload", "Sent/old.txt",
                           "sub/b.txt"}) {
    WriteFile(box / name, name);
  }
  // An earlier a.txt in Sent forces the next one there to "a (2).txt".
  WriteFile(box / "Sent/a.txt", "an earlier a.txt");
  // A symlink inside the outbox; completed stays 2 below, so it sends nothing.
  fs::create_symlink(Path("src"), box / "link");
  senderOptions.outboxDir = box.string();
  connect();
  // With false as the second argument, the poll picks nothing up.
  host.core.pollOutbox(now, false);
  host.core.pumpOutgoing(now);
  EXPECT_TRUE(host.core.transfers().empty()) << "off: nothing is picked up";
  host.core.pollOutbox(now, true);  // first sight: still changing
  now += 1000000;
  WriteFile(box / "sub/b.txt", "sub/b.txt grown");  // changed again: its settling starts over
  host.core.pollOutbox(now, true);
  EXPECT_TRUE(host.core.transfers().empty());
  now += 1000000;
  // Under the default settle time, a.txt, unchanged since it was first seen 2 s ago, is queued.
  // sub/b.txt restarted at its rewrite and is only 1 s old.
  host.core.pollOutbox(now, true);  // a.txt has been unchanged for 2 s
  std::vector<std::string> names;
  for (const auto& t : host.core.transfers()) names.push_back(t.name);
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});
  now += 1000000;
  // Now sub/b.txt has also been unchanged for 2 s.
  host.core.pollOutbox(now, true);
  ASSERT_TRUE(run([&] { return finished(host, 2); }));
  EXPECT_EQ(ReadFile(Path("in/a.txt")), "a.txt");
  EXPECT_EQ(ReadFile(Path("in/sub/b.txt")), "sub/b.txt grown");
  // Sent files are moved into Sent: a.txt gets the next free suffix, sub/b.txt keeps its relative
  // path, and the originals leave the outbox.
  EXPECT_EQ(ReadFile(box / "Sent/a (2).txt"), "a.txt");
  EXPECT_EQ(ReadFile(box / "Sent/a.txt"), "an earlier a.txt");
  EXPECT_EQ(ReadFile(box / "Sent/sub/b.txt"), "sub/b.txt grown");
  EXPECT_FALSE(fs::exists(box / "a.txt"));
  for (const char* kept : {".hidden", "~$lock.docx", "x.part", "y.tmp", "z.crdownload", "Sent/old.txt"}) {
    EXPECT_TRUE(fs::exists(box / kept)) << kept;
  }
  EXPECT_EQ(host.core.stats().completed, 2u);
}

TEST_F(FileTransferCoreTest, OutboxWaitsForCapsAndRetriesAMinuteAfterAFailure) {
  const fs::path box = Path("box");
  WriteFile(box / "big.bin", Pattern(5000, 16));
  senderOptions.outboxDir = box.string();
  // No settle wait, so only missing caps can hold the file back here.
  senderOptions.outboxSettleMs = 0;
  configure();
  host.core.setConnected(true, now);
  host.core.pollOutbox(now, true);
  now += 1000000;
  host.core.pollOutbox(now, true);
  EXPECT_TRUE(host.core.transfers().empty()) << "no caps yet";
  // The 5000-byte file exceeds the receiver's limit of 100, so the sender fails it against the
  // peer's caps.
  receiverOptions.maxFileSize = 100;  // the receiver refuses it
  // connect() reconfigures both sides and hands over the caps.
  connect();
  now += 1000000;
  host.core.pollOutbox(now, true);
  ASSERT_TRUE(run([&] { return finished(host, 1); }, 10));
  EXPECT_EQ(host.reports.back().error, "the file is larger than the other side allows");
  const int64_t failedAt = now;
  // Polls every second up to 59 s after the failure: the file is not retried.
  while (now < failedAt + 59000000) {
    now += 1000000;
    host.core.pollOutbox(now, true);
  }
  EXPECT_EQ(host.core.transfers().size(), 1u) << "only the finished one";
  // At 60 s it is queued again; it stayed in the outbox because it was never sent.
  now = failedAt + 60000000;
  host.core.pollOutbox(now, true);
  EXPECT_EQ(host.core.stats().queued, 1u);
  EXPECT_TRUE(fs::exists(box / "big.bin"));
}

// The receiving process may write at most 64 KiB per file: the write that
// crosses the limit fails (EFBIG, as on a full disk).
TEST_F(FileTransferCoreTest, DiskFullEndsTheTransferCleanly) {
  WriteFile(Path("src/big.bin"), Pattern(1 << 20, 15));
  // Runs in a death-test child, so the file-size limit and the ignored signal never touch the test
  // runner.
  const auto child = [&]() {
        // With SIGXFSZ ignored, a write over the limit fails with EFBIG instead of ending the
        // process.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {65536, 65536};
        // Distinct exit codes tell apart a failed setup (3), running out of cycles (4) and a wrong
        // outcome (5); only 0 passes.
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
        connect();
        host.core.enqueue(FileTransferCore::Collect({Path("src/big.bin")}));
        if (!run([&] { return finished(host, 1); })) std::_Exit(4);
        const bool ok = viewer.reports.back().error == "write error (disk full?)" &&
                        host.reports.back().error == "the other side could not write the file" &&
                        fs::is_empty(Path("in"));
        std::_Exit(ok ? 0 : 5);
      };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// "Sent" on a tmpfs, the outbox in the data directory: the move is a copy
// then a delete, and the source goes only once the copy is complete; a
// copy cut short leaves no trace in "Sent".
TEST_F(FileTransferCoreTest, OutboxMovesAcrossFileSystemsByCopyingFirst) {
  // mkdtemp replaces the X's in place, so tmpl becomes the new directory's path.
  std::string tmpl = "/dev/shm/pl-sent-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path elsewhere = tmpl;
  const fs::path box = Path("box");
  const std::string data = Pattern(300000, 21);
  fs::create_directories(box);
  // "Sent" inside the outbox is a symlink to the tmpfs directory.
  fs::create_directory_symlink(elsewhere, box / "Sent");
  struct stat boxStat, sentStat;
  ASSERT_EQ(::stat(box.c_str(), &boxStat), 0);
  ASSERT_EQ(::stat(elsewhere.c_str(), &sentStat), 0);
  // If the devices were the same, a rename would do and the copy path would go untested.
  ASSERT_NE(boxStat.st_dev, sentStat.st_dev) << "the outbox and its Sent folder share a file system";
  senderOptions.outboxDir = box.string();
  senderOptions.outboxSettleMs = 0;

  // Each child runs in its own process, so its changes to the cores and the clock never reach the
  // next run.
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort ? "the copy is cut short" : "the copy completes");
    std::error_code ec;
    for (const fs::path& dir : {Path("in"), elsewhere}) {
      // Empties the incoming folder and the tmpfs directory between runs.
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path(), ec);
    }
    WriteFile(box / "a.bin", data);
    const auto child = [&]() {
      connect();
      host.core.pollOutbox(now, true);
      now += 1000000;
      host.core.pollOutbox(now, true);
      // Until the receiver has the file; the sender has not heard yet.
      for (int i = 0; i < 20000 && !finished(viewer, 1); ++i) {
        cycle(host, viewer);
        cycle(viewer, host);
        now += 4000;
      }
      // The receiver must already hold the full copy.
      if (ReadFile(Path("in/a.bin")) != data) std::_Exit(3);
      if (cutShort) {
        // Writes past 64 KiB fail, as on a full tmpfs.
        std::signal(SIGXFSZ, SIG_IGN);
        // A 64 KiB limit against the 300000-byte file makes the copy into Sent fail part way.
        struct rlimit limit = {65536, 65536};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(4);
      }
      // One more host cycle delivers the receiver's completion. The host must report done even
      // when the move fails afterwards.
      cycle(host, viewer);
      if (!finished(host, 1) || host.reports.back().state != TransferState::done) std::_Exit(5);
      if (!cutShort) {
        // After a complete copy, the source is gone and Sent holds the full data.
        std::_Exit(!fs::exists(box / "a.bin") && ReadFile(elsewhere / "a.bin") == data ? 0 : 6);
      }
      // Nothing in "Sent", not even a part of the copy under another name;
      // the file where it was, and offered again once it has settled.
      if (ReadFile(box / "a.bin") != data || !fs::is_empty(elsewhere)) std::_Exit(7);
      // Two polls 1 s apart, with no settle wait, queue the file again.
      for (int walk = 0; walk < 2; ++walk) {
        now += 1000000;
        host.core.pollOutbox(now, true);
      }
      std::_Exit(host.core.stats().queued == 1 ? 0 : 8);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
  // The parent removes the tmpfs directory after both runs.
  fs::remove_all(elsewhere);
}

#if defined(__x86_64__)
// The native audit architecture, compared with seccomp_data.arch so the call number is read in
// this architecture's numbering.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// From now on the system call `nr` fails with EIO in this process (a
// child of a death test), the way a failing disk fails it.
bool FailSystemCall(int nr) {
  // The program loads the arch and allows any call from another architecture. It then loads the
  // call number and fails a match with EIO; every other call is allowed.
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // PR_SET_NO_NEW_PRIVS must come first for an unprivileged process to install a filter. The
  // filter cannot be removed, which is why it is used only inside death-test children. Returns
  // false if either step fails.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Each step of a finished file's completion failing: the transfer fails
// towards the sender and no file is left, finished or partial.
TEST_F(FileTransferCoreTest, CompletionFailuresLeaveNoFile) {
  struct Row {
    const char* name;
    std::function<bool(const fs::path& part)> breakIt;  // false: could not set the fault up
    const char* error;
  };
  // The rows break the flush, fsync, close and rename of completion in turn. The three write-level
  // faults share one error text, and every row must answer FileComplete not ok with writeFailed.
  const Row rows[] = {
      {"the flush (the data is still in the buffer)",
       [](const fs::path&) {
         std::signal(SIGXFSZ, SIG_IGN);
         // A 4-byte limit set after the 10 bytes were handed over: they fail only when flushed at
         // completion.
         struct rlimit limit = {4, 4};
         return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       "write error (disk full?)"},
      {"the fsync", [](const fs::path&) { return FailSystemCall(SYS_fsync); }, "write error (disk full?)"},
      {"the close", [](const fs::path&) { return FailSystemCall(SYS_close); }, "write error (disk full?)"},
      {"the rename (the part file is gone)", [](const fs::path& part) { return fs::remove(part); },
       "cannot rename the finished file into place"},
  };
  static const uint8_t kBytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  constexpr uint32_t kId = 0x8000000Au;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto child = [&]() {
      configure();
      feed(viewer, msg::FileOffer{kId, 10, 0, 0, "f.bin"});
      feed(viewer, msg::FileData{kId, 0, kBytes, 10});
      const std::vector<std::string> parts = test::PartFiles(Path("in"));
      // Exits with 3 when there is not exactly one part file or the fault cannot be set up.
      if (parts.size() != 1 || !row.breakIt(Path("in") / parts[0])) std::_Exit(3);
      viewer.link.take();
      feed(viewer, msg::FileDone{kId, 10});
      bool toldFailed = false;
      for (const auto& sent : viewer.link.take()) {
        msg::FileComplete m;
        if (sent.bytes[0] == msg::FileComplete::kType && msg::Decode(sent.bytes.data(), sent.bytes.size(), m)) {
          // toldFailed reflects the last FileComplete taken from the link.
          toldFailed = !m.ok && m.reason == uint8_t(FileRejectReason::writeFailed);
        }
      }
      const TransferInfo last = viewer.reports.back();
      // Besides the message, the receiver's last report must be failed with the row's text, and no
      // finished or part file may remain.
      const bool ok = toldFailed && last.state == TransferState::failed && last.error == row.error &&
                      fs::is_empty(Path("in"));
      std::_Exit(ok ? 0 : 5);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace pl::stream
