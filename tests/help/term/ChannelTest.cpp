/*
 * Tests the encrypted terminal-record channel between a helped party's host end and a master's
 * viewer end, plus the helpers that pack window-size and exit-code bodies. The fixture runs a real
 * key agreement and gives each party's keys and connection id to one Channel. The tests then check
 * several things. Sealed records cross a datagram socket and open on the other side. Each
 * direction keeps its own sequence starting at 1. Any altered, replayed, foreign or oversized
 * record is refused without changing the receiver's state.
 */
#include "help/term/Channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/Json.h"
#include "help/Agreement.h"

namespace {

using pl::tessant::term::Channel;
using pl::tessant::term::Kind;
using pl::stream::help::Agreement;

// Kind values chosen for these tests; the channel carries them through seal and open unchanged.
constexpr Kind kData = 1;
constexpr Kind kSize = 2;
constexpr Kind kExit = 3;

// Reads bytes 5 through 12 of a record as one number, most significant byte first. A record
// carrying sequence 1 therefore has zeros in bytes 5 to 11 and 1 in byte 12.
uint64_t SequenceOf(const std::string& record) {
  uint64_t s = 0;
  for (int i = 12; i >= 5; --i) s = s << 8 | static_cast<uint8_t>(record[i]);
  return s;
}

// Both ends of a terminal session, keyed by a real agreement: the helped
// party's end (host side) and the master's console end (viewer side).
class ChannelTest : public ::testing::Test {
 protected:
  // Exchanges the agreement messages in a fixed order before any keys are read. The helped party
  // takes the master's commitment first, then each side takes the other's public message.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(master_.begin(error));
    ASSERT_TRUE(helped_.begin(error));
    ASSERT_TRUE(helped_.onCommit(master_.commitMessage(), error));
    ASSERT_TRUE(master_.onPeerPub(helped_.pubMessage({}), error));
    ASSERT_TRUE(helped_.onPeerPub(master_.pubMessage({}), error));
    // The helped party's end seals as host and the master's end as viewer, so each channel opens
    // only what the other seals.
    ASSERT_TRUE(host_.init(helped_.keys(), helped_.connId(), Channel::Side::kHost, error)) << error;
    ASSERT_TRUE(console_.init(master_.keys(), master_.connId(), Channel::Side::kViewer, error)) << error;
  }

  Agreement master_{pl::stream::help::kMaster};
  Agreement helped_{pl::stream::help::kHelpedParty};
  Channel host_, console_;
};

// SOCK_SEQPACKET keeps record boundaries, so each recv returns exactly one sealed record and the
// receiver sees it whole.
TEST_F(ChannelTest, RecordsCrossASocketPairBothWays) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  auto send = [](int fd, const std::string& record) {
    ASSERT_FALSE(record.empty());
    ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
  };
  auto receive = [](int fd) {
    // The largest record is kMaxBody plus 30 bytes of framing, so this buffer always holds one
    // whole record.
    std::string buffer(pl::tessant::term::kMaxBody + 64, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    EXPECT_GT(n, 0);
    buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buffer;
  };

  struct Message {
    bool fromHost;
    Kind kind;
    std::string body;
  };
  // Covers a size message, ordinary text, a body of exactly kMaxBody bytes, an empty body, bytes
  // including NUL and 0xff, and a closing exit record.
  const std::vector<Message> script = {
      {false, kSize, pl::tessant::term::SizeBody(120, 40)},
      {true, kData, "login: "},
      {false, kData, "ann\r"},
      {true, kData, std::string(pl::tessant::term::kMaxBody, 'x')},
      {true, kData, ""},
      {false, kData, std::string("\0\xff\x1b[A", 5)},
      {true, kExit, pl::tessant::term::ExitBody(3)},
  };
  // Each direction numbers its own records from 1, so the host's and the console's counters
  // advance independently.
  uint64_t hostSeq = 0, consoleSeq = 0;
  for (const Message& m : script) {
    Channel& sender = m.fromHost ? host_ : console_;
    Channel& receiver = m.fromHost ? console_ : host_;
    const std::string record = sender.seal(m.kind, m.body);
    // Every record adds 30 bytes to its body, whatever its kind or length, including for an empty
    // body.
    EXPECT_EQ(record.size(), 30 + m.body.size());
    EXPECT_EQ(SequenceOf(record), m.fromHost ? ++hostSeq : ++consoleSeq);
    EXPECT_EQ(static_cast<uint8_t>(record[0]), 0x54);
    // Very short bodies could turn up inside the ciphertext by chance, so the plaintext search
    // runs only for bodies over 4 bytes.
    if (m.body.size() > 4) {
      EXPECT_EQ(record.find(m.body), std::string::npos);  // never in the clear
    }
    send(m.fromHost ? fds[0] : fds[1], record);
    const std::string got = receive(m.fromHost ? fds[1] : fds[0]);
    Kind kind = 0;
    // Pre-filled so an empty body proves that open overwrote it.
    std::string body = "stale";
    ASSERT_TRUE(receiver.open(got, kind, body));
    EXPECT_EQ(kind, m.kind);
    EXPECT_EQ(body, m.body);
  }
  // The first and last script bodies must still parse after the trip: 120 columns, 40 rows and
  // exit code 3.
  int columns = 0, rows = 0;
  EXPECT_TRUE(pl::tessant::term::ParseSize(script[0].body, columns, rows));
  EXPECT_EQ(columns, 120);
  EXPECT_EQ(rows, 40);
  EXPECT_EQ(pl::tessant::term::ParseExit(script.back().body), 3);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The host seals two records but the console opens neither until the end. Every refusal below
// therefore happens while the console still expects sequence 1.
TEST_F(ChannelTest, TamperedRecordsAreRefusedAndChangeNothing) {
  const std::string first = host_.seal(kData, "ls -la");
  const std::string second = host_.seal(kData, "exit");
  ASSERT_EQ(SequenceOf(first), 1u);
  ASSERT_EQ(SequenceOf(second), 2u);

  // The same keys under another connection id: authentic, but not ours.
  Channel foreign;
  std::string error;
  // XOR with 0x100 changes one bit of the connection id and keeps the keys the same.
  ASSERT_TRUE(foreign.init(helped_.keys(), helped_.connId() ^ 0x100, Channel::Side::kHost, error));
  const std::string otherSession = foreign.seal(kData, "ls -la");

  // The host's own direction opened with the viewer's keys.
  Channel mirror;
  ASSERT_TRUE(mirror.init(helped_.keys(), helped_.connId(), Channel::Side::kHost, error));

  // Each flip changes one bit in a copy of the first record, so exactly one byte differs from a
  // valid record.
  auto flipped = [&](size_t at) {
    std::string r = first;
    r[at] = static_cast<char>(r[at] ^ 0x01);
    return r;
  };
  struct Row {
    std::string name;
    std::string record;
  };
  // The named rows pick the type byte, connection id, sequence, kind, body and tag positions. The
  // loop below then flips every byte of the record in turn.
  std::vector<Row> rows = {
      {"type byte", flipped(0)},
      {"connection id", flipped(3)},
      {"sequence", flipped(5)},
      {"kind", flipped(13)},
      {"body", flipped(15)},
      {"tag", flipped(first.size() - 1)},
      {"one byte short", first.substr(0, first.size() - 1)},
      {"one byte more", first + '\0'},
      {"29 bytes", first.substr(0, 29)},
      {"empty", ""},
      {"sequence 2 before 1", second},
      {"another session", otherSession},
  };
  for (size_t i = 0; i < first.size(); ++i) rows.push_back({"flip at " + std::to_string(i), flipped(i)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 77 is a sentinel: a refused open must leave kind as it was.
    Kind kind = 77;
    std::string body;
    EXPECT_FALSE(console_.open(row.record, kind, body));
    EXPECT_EQ(kind, 77);
  }
  {
    Kind kind;
    std::string body;
    // A second host-side channel with the same keys cannot open a record the host sealed.
    EXPECT_FALSE(mirror.open(first, kind, body));  // its own direction never opens
  }

  // Nothing above moved the expected number: 1, then 2, then no replay.
  Kind kind = 0;
  std::string body;
  // The first record opens only now, showing the refusals above left the expected sequence at 1.
  // Each record opens once; after that, both it and any older record are refused.
  ASSERT_TRUE(console_.open(first, kind, body));
  EXPECT_EQ(body, "ls -la");
  EXPECT_FALSE(console_.open(first, kind, body));
  ASSERT_TRUE(console_.open(second, kind, body));
  EXPECT_EQ(body, "exit");
  EXPECT_FALSE(console_.open(second, kind, body));
  EXPECT_FALSE(console_.open(first, kind, body));
}

// Bodies from empty up to kMaxBody seal. Longer ones make seal return an empty string.
TEST_F(ChannelTest, BodyLimits) {
  struct Row {
    const char* name;
    size_t body;
    bool seals;
  };
  const Row rows[] = {
      {"empty", 0, true}, {"one byte", 1, true}, {"largest", pl::tessant::term::kMaxBody, true},
      {"one over", pl::tessant::term::kMaxBody + 1, false}, {"far over", 1 << 20, false},
  };
  // Only the three accepted rows use numbers, so the records sealed here carry 1, 2 and 3.
  uint64_t expectedSeq = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body(row.body, 'b');
    // kExit is used only as a kind value; seal does not check the body against the exit layout.
    const std::string record = host_.seal(kExit, body);
    if (!row.seals) {
      EXPECT_TRUE(record.empty());
      continue;
    }
    ASSERT_EQ(record.size(), 30 + row.body);
    // A refused body uses up no number: the receiver sees no gap.
    EXPECT_EQ(SequenceOf(record), ++expectedSeq);
    Kind kind = 0;
    std::string got = "stale";
    ASSERT_TRUE(console_.open(record, kind, got));
    EXPECT_EQ(kind, kExit);
    EXPECT_EQ(got, body);
  }
  // Sealing exit-kind records does not by itself make the host channel report ended().
  EXPECT_FALSE(host_.ended());

  // A record one byte longer than the largest is refused by its length alone.
  std::string tooLong = host_.seal(kData, std::string(pl::tessant::term::kMaxBody, 'c'));
  // Appending one byte gives kMaxBody plus 31 bytes, which open refuses before checking the tag.
  tooLong.push_back('\0');
  Kind kind;
  std::string body;
  EXPECT_FALSE(console_.open(tooLong, kind, body));
}

// A default-constructed Channel has no keys, so seal returns nothing.
TEST(ChannelNoKeysTest, UnkeyedChannelSealsAndOpensNothing) {
  Channel channel;
  EXPECT_TRUE(channel.seal(1, "x").empty());
  // A 40-byte record with the right type byte and a nonzero sequence byte is still refused without
  // keys.
  std::string record(40, '\0');
  record[0] = 0x54;
  record[5] = 1;
  Kind kind;
  std::string body;
  EXPECT_FALSE(channel.open(record, kind, body));
}

TEST(ChannelBodiesTest, SizeAndExit) {
  struct SizeRow {
    int columns, rows;
    std::string bytes;
    int readColumns, readRows;
  };
  // Each row has the requested size, the exact four bytes SizeBody writes, and what ParseSize
  // reads back. Out-of-range values are clamped on writing: 0 and negatives become 1, values above
  // 65535 become 65535.
  const SizeRow sizes[] = {
      {80, 24, std::string("\x50\x00\x18\x00", 4), 80, 24},
      {0, 70000, std::string("\x01\x00\xff\xff", 4), 1, 65535},
      {-5, 1, std::string("\x01\x00\x01\x00", 4), 1, 1},
      {65535, 65536, std::string("\xff\xff\xff\xff", 4), 65535, 65535},
      {300, 2, std::string("\x2c\x01\x02\x00", 4), 300, 2},
  };
  for (const SizeRow& row : sizes) {
    SCOPED_TRACE(std::to_string(row.columns) + "x" + std::to_string(row.rows));
    const std::string body = pl::tessant::term::SizeBody(row.columns, row.rows);
    EXPECT_EQ(body, row.bytes);
    int c = 0, r = 0;
    ASSERT_TRUE(pl::tessant::term::ParseSize(body, c, r));
    EXPECT_EQ(c, row.readColumns);
    EXPECT_EQ(r, row.readRows);
  }
  struct BadSize {
    const char* name;
    std::string body;
  };
  // Zero columns or rows, and any length other than 4 bytes, make ParseSize fail.
  const BadSize bad[] = {{"rows 0", std::string("\x50\x00\x00\x00", 4)},
                         {"columns 0", std::string("\x00\x00\x18\x00", 4)},
                         {"3 bytes", std::string("\x50\x00\x18", 3)},
                         {"5 bytes", std::string("\x50\x00\x18\x00\x00", 5)},
                         {"empty", ""}};
  for (const BadSize& row : bad) {
    SCOPED_TRACE(row.name);
    // The -7 starting values only give ParseSize something it could overwrite.
    int c = -7, r = -7;
    EXPECT_FALSE(pl::tessant::term::ParseSize(row.body, c, r));
  }

  struct ExitRow {
    int code;
    std::string bytes;
  };
  // Exit codes round-trip as four bytes, lowest byte first. So -1 is four 0xff bytes and INT32_MIN
  // ends in 0x80.
  const ExitRow exits[] = {{0, std::string(4, '\0')},
                           {-1, std::string(4, '\xff')},
                           {258, std::string("\x02\x01\x00\x00", 4)},
                           {INT32_MIN, std::string("\x00\x00\x00\x80", 4)}};
  for (const ExitRow& row : exits) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(pl::tessant::term::ExitBody(row.code), row.bytes);
    EXPECT_EQ(pl::tessant::term::ParseExit(row.bytes), row.code);
  }
  // A body that is not exactly 4 bytes long parses as -1.
  EXPECT_EQ(pl::tessant::term::ParseExit(std::string(3, '\0')), -1);
  EXPECT_EQ(pl::tessant::term::ParseExit(std::string(5, '\0')), -1);
  EXPECT_EQ(pl::tessant::term::ParseExit(""), -1);
}

}  // namespace
