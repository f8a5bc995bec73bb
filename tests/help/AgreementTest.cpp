/*
 * Tests a two-party key agreement in which the master first sends a commitment that is the SHA-256
 * of its P-256 point. The helped party then sends its own point and address candidates, and only
 * after that does the master reveal its point. RunExchange drives this commit, helped key, master
 * key order, and Carry passes each message through a JSON text round trip. The tests check that
 * both roles derive the same check text, connection id and direction keys from labelled digests.
 * They also check that swapped or reflected keys either fail the commitment or leave different
 * check numbers, that out-of-order or malformed messages are refused without losing state, and
 * that no key bytes remain in freed memory.
 */
#include "help/Agreement.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Json.h"
#include "stream/PacketCipher.h"
#include "tests/support/FreedMemoryWatch.h"

namespace {

using pl::json::Value;
using pl::stream::SessionKeys;
using pl::stream::help::Agreement;
using pl::stream::help::kHelpedParty;
using pl::stream::help::kMaster;
using Bytes = std::vector<uint8_t>;

// Each message as the page carries it: written as text and read back.
Value Carry(const Value& message) {
  Value out;
  // If parsing fails, the test is marked failed but the empty Value is still returned, so later
  // steps see missing fields.
  EXPECT_TRUE(Value::tryParse(message.dump(), out)) << message.dump();
  return out;
}

// Decodes the Base64 text under "pub" of a pub message into the raw point bytes. A decode failure
// is recorded as a test failure.
Bytes PointOf(const Value& pub) {
  Bytes point;
  EXPECT_TRUE(pl::Base64Decode(pub.get("pub").asString(), point));
  return point;
}

// Key and salt must match in both directions. The tests use this to prove the two roles agree and
// also to prove that two separate exchanges differ.
bool SameKeys(const SessionKeys& a, const SessionKeys& b) {
  return a.hostToViewer.key == b.hostToViewer.key && a.hostToViewer.salt == b.hostToViewer.salt &&
         a.viewerToHost.key == b.viewerToHost.key && a.viewerToHost.salt == b.viewerToHost.salt;
}

// SHA-256 over label || A || B, computed here with OpenSSL's one-shot call.
Bytes Digest(const char* label, const Bytes& a, const Bytes& b) {
  // strlen stops before the terminating zero, so the label is hashed without it.
  Bytes input(label, label + std::strlen(label));
  input.insert(input.end(), a.begin(), a.end());
  input.insert(input.end(), b.begin(), b.end());
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), d.data());
  return d;
}

// Holds both roles and the three messages as carried, so a test can inspect wire fields after the
// run.
struct Exchange {
  Agreement master{kMaster};
  Agreement helped{kHelpedParty};
  Value commit, helpedPub, masterPub;
};

// The regular order: commit, helped party's key, master's key.
void RunExchange(Exchange& x, const std::vector<std::string>& helpedCandidates = {},
                 const std::vector<std::string>& masterCandidates = {}) {
  // ASSERT_TRUE inside a void helper only returns from RunExchange, so the caller keeps going. The
  // done() checks that follow catch an exchange that stopped early.
  std::string error;
  ASSERT_TRUE(x.master.begin(error)) << error;
  ASSERT_TRUE(x.helped.begin(error)) << error;
  x.commit = Carry(x.master.commitMessage());
  ASSERT_TRUE(x.helped.onCommit(x.commit, error)) << error;
  x.helpedPub = Carry(x.helped.pubMessage(helpedCandidates));
  ASSERT_TRUE(x.master.onPeerPub(x.helpedPub, error)) << error;
  x.masterPub = Carry(x.master.pubMessage(masterCandidates));
  ASSERT_TRUE(x.helped.onPeerPub(x.masterPub, error)) << error;
}

TEST(AgreementTest, BothRolesAgreeWithDirectionsRight) {
  Exchange x;
  RunExchange(x);
  ASSERT_TRUE(x.master.done());
  ASSERT_TRUE(x.helped.done());

  // Field order is compared, so the parsed object keeps insertion order. The commit carries only
  // its kind and the hash.
  EXPECT_EQ(x.commit.keys, (std::vector<std::string>{"k", "h"}));
  EXPECT_EQ(x.commit.get("k").asString(), "commit");
  EXPECT_EQ(x.helpedPub.keys, (std::vector<std::string>{"k", "pub", "cand"}));
  const Bytes a = PointOf(x.helpedPub);
  const Bytes b = PointOf(x.masterPub);
  // 65 bytes is the uncompressed form: a prefix byte followed by two 32-byte coordinates.
  ASSERT_EQ(a.size(), 65u);
  Bytes h;
  ASSERT_TRUE(pl::Base64Decode(x.commit.get("h").asString(), h));
  Bytes expectedH(SHA256_DIGEST_LENGTH);
  // The commitment must be the plain SHA-256 of the master's point B, with no label. This lets the
  // helped party check B once it arrives.
  SHA256(b.data(), b.size(), expectedH.data());
  EXPECT_EQ(h, expectedH);

  EXPECT_EQ(x.master.check(), x.helped.check());
  EXPECT_EQ(x.master.connId(), x.helped.connId());
  EXPECT_TRUE(SameKeys(x.master.keys(), x.helped.keys()));
  // The two directions must not share a key.
  EXPECT_NE(x.master.keys().hostToViewer.key, x.master.keys().viewerToHost.key);

  // A is the helped party's point, B the master's, on both sides.
  const Bytes check = Digest("tessant check v1", a, b);
  // Takes the first four digest bytes big-endian, keeps the low six decimal digits and prints them
  // as two zero-padded groups. For example, 0x0001E240 = 123456 prints as "123 456".
  const uint32_t checkValue = uint32_t(check[0]) << 24 | uint32_t(check[1]) << 16 | uint32_t(check[2]) << 8 | check[3];
  // Seven characters plus the terminator fit, because each group is below 1000.
  char text[8];
  std::snprintf(text, sizeof text, "%03u %03u", checkValue % 1000000 / 1000, checkValue % 1000);
  EXPECT_EQ(x.master.check(), text);
  const Bytes conn = Digest("tessant conn v1", a, b);
  // Unlike the check number, the connection id reads the first four bytes of its own digest
  // little-endian.
  EXPECT_EQ(x.master.connId(), uint32_t(conn[3]) << 24 | uint32_t(conn[2]) << 16 | uint32_t(conn[1]) << 8 | conn[0]);

  // What the helped party (the host) seals with host-to-viewer opens at the
  // master (the viewer), and the other way round; never with the wrong one.
  struct Direction {
    const char* name;
    const Agreement* sender;
    bool hostToViewer;
  };
  const Direction directions[] = {{"host to viewer", &x.helped, true}, {"viewer to host", &x.master, false}};
  for (const Direction& d : directions) {
    SCOPED_TRACE(d.name);
    const Agreement* receiver = d.sender == &x.helped ? &x.master : &x.helped;
    pl::stream::PacketCipher seal, open, wrong;
    std::string error;
    const auto& sendKeys = d.hostToViewer ? d.sender->keys().hostToViewer : d.sender->keys().viewerToHost;
    const auto& recvKeys = d.hostToViewer ? receiver->keys().hostToViewer : receiver->keys().viewerToHost;
    // otherKeys is the receiver's key set for the opposite direction. It must refuse the packet.
    const auto& otherKeys = d.hostToViewer ? receiver->keys().viewerToHost : receiver->keys().hostToViewer;
    ASSERT_TRUE(seal.init(sendKeys, error));
    ASSERT_TRUE(open.init(recvKeys, error));
    ASSERT_TRUE(wrong.init(otherKeys, error));
    // The eight bytes of "terminal" go at offset 13, after the leading bytes. Sealing those 8
    // bytes within the 64-byte buffer must give 8 + 29 bytes.
    uint8_t unit[64] = {2, 1, 2, 3, 4, 9};
    std::memcpy(unit + 13, "terminal", 8);
    ASSERT_EQ(seal.seal(unit, 8, sizeof unit), 8u + 29);
    uint8_t copy[64];
    // The wrong cipher works on a copy, so its failed attempt cannot disturb the bytes the right
    // cipher opens next.
    std::memcpy(copy, unit, sizeof unit);
    const uint8_t* plain = nullptr;
    EXPECT_EQ(wrong.open(copy, 8 + 29, &plain), -1);
    // open returns the plaintext length and points plain into the buffer.
    ASSERT_EQ(open.open(unit, 8 + 29, &plain), 8);
    EXPECT_EQ(std::memcmp(plain, "terminal", 8), 0);
  }

  // Fresh keys every time.
  Exchange y;
  RunExchange(y);
  // A second exchange must give different keys, so the keys do not come from fixed inputs alone.
  EXPECT_FALSE(SameKeys(x.master.keys(), y.master.keys()));
}

TEST(AgreementTest, CheckNumberKeepsLeadingZeros) {
  struct Row {
    uint32_t value;
    const char* text;
  };
  // Only value % 1000000 is kept, so 1000007 and 7 both give "000 007", and 4294967295 gives "967
  // 295".
  const Row rows[] = {{7, "000 007"}, {1000007, "000 007"}, {0, "000 000"}, {999999, "999 999"},
                      {123456, "123 456"}, {4294967295u, "967 295"}, {1000, "001 000"}};
  for (const Row& row : rows) EXPECT_EQ(pl::stream::help::FormatCheck(row.value), row.text) << row.value;

  // CheckNumber itself keeps them: search inputs until the digest leads to a
  // value below 100000 (about one in ten), then compare with its digits.
  Bytes a(65, 4), b(65, 4);
  int found = 0;
  // At about one hit in ten, 2000 tries easily find three, and found stops the search after the
  // third.
  for (int i = 0; i < 2000 && found < 3; ++i) {
    a[1] = static_cast<uint8_t>(i);
    a[2] = static_cast<uint8_t>(i >> 8);
    const Bytes d = Digest("tessant check v1", a, b);
    const uint32_t v = (uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]) % 1000000;
    if (v >= 100000) continue;
    ++found;
    // Adding 1000000 and dropping the leading 1 pads v to six digits, so 4321 becomes "004321".
    const std::string digits = std::to_string(1000000 + v).substr(1);
    EXPECT_EQ(pl::stream::help::CheckNumber(a, b), digits.substr(0, 3) + " " + digits.substr(3));
  }
  EXPECT_EQ(found, 3);
}

TEST(AgreementTest, ManInTheMiddleIsCaught) {
  // The relay swaps keys in the ways open to it; each attempt either fails
  // the commitment or leaves the two users with different check numbers.
  enum Swap { kMasterPubReplaced, kBothSidesReplaced, kHelpedPubReplaced, kHelpedPubReflected, kOldCommitment };
  struct Row {
    const char* name;
    Swap swap;
  };
  const Row rows[] = {
      {"master's key replaced", kMasterPubReplaced},
      {"relay commits and reveals its own key to the helped party, its own to the master", kBothSidesReplaced},
      {"helped party's key replaced towards the master", kHelpedPubReplaced},
      {"helped party's own key reflected back to it", kHelpedPubReflected},
      {"commitment from an earlier exchange", kOldCommitment},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Agreement master(kMaster), helped(kHelpedParty);
    // toHelped acts as master towards the helped party, toMaster acts as helped party towards the
    // master, and earlier stands for a separate, older exchange.
    Agreement toHelped(kMaster), toMaster(kHelpedParty), earlier(kMaster);  // the relay's own
    std::string error;
    for (Agreement* a : {&master, &helped, &toHelped, &toMaster, &earlier}) ASSERT_TRUE(a->begin(error));

    Value commit = master.commitMessage();
    if (row.swap == kBothSidesReplaced) commit = toHelped.commitMessage();
    if (row.swap == kOldCommitment) commit = earlier.commitMessage();
    // Any well-formed commitment is taken here, so a swap can only show once the master's key
    // arrives.
    ASSERT_TRUE(helped.onCommit(Carry(commit), error)) << error;

    Value helpedPub = helped.pubMessage({});
    if (row.swap == kBothSidesReplaced || row.swap == kHelpedPubReplaced) helpedPub = toMaster.pubMessage({});
    ASSERT_TRUE(master.onPeerPub(Carry(helpedPub), error)) << error;

    Value masterPub = master.pubMessage({});
    if (row.swap == kMasterPubReplaced) masterPub = toHelped.pubMessage({});
    if (row.swap == kBothSidesReplaced) {
      // In the two-sided swap, the relay completes its own exchange with the helped party, so
      // toHelped reveals the point it committed to.
      ASSERT_TRUE(toHelped.onPeerPub(Carry(helped.pubMessage({})), error));
      masterPub = toHelped.pubMessage({});
    }
    // The helped party's own point cannot match a commitment made over the master's point.
    if (row.swap == kHelpedPubReflected) masterPub = helped.pubMessage({});

    error.clear();
    const bool accepted = helped.onPeerPub(Carry(masterPub), error);
    // A refusal must carry exactly the commitment error and leave the helped side unfinished with
    // an empty check. An accepted swap must leave the real parties on different keys and check
    // numbers.
    if (!accepted) {
      EXPECT_EQ(error, "the master's key does not match its commitment");
      EXPECT_FALSE(helped.done());
      EXPECT_EQ(helped.check(), "");
      continue;
    }
    ASSERT_TRUE(master.done());
    EXPECT_FALSE(SameKeys(master.keys(), helped.keys()));
    EXPECT_NE(master.check(), helped.check());
  }
}

TEST(AgreementTest, OutOfOrderMessagesAreRefused) {
  std::string error;
  Agreement master(kMaster), helped(kHelpedParty), notBegun(kMaster);
  ASSERT_TRUE(master.begin(error));
  ASSERT_TRUE(helped.begin(error));
  const Value commit = Carry(master.commitMessage());

  // A side that has not begun refuses any key.
  EXPECT_FALSE(notBegun.onPeerPub(Carry(helped.pubMessage({})), error));
  EXPECT_EQ(error, "an unexpected key");
  // The master only sends a commitment and never takes one.
  EXPECT_FALSE(master.onCommit(commit, error));
  EXPECT_EQ(error, "an unexpected commitment");
  // The helped party needs the commitment before any key.
  EXPECT_FALSE(helped.onPeerPub(Carry(master.pubMessage({})), error));
  EXPECT_EQ(error, "a key without a commitment");

  ASSERT_TRUE(helped.onCommit(commit, error));
  // A second commitment is refused once the first has been taken.
  EXPECT_FALSE(helped.onCommit(commit, error));
  EXPECT_EQ(error, "an unexpected commitment");

  ASSERT_TRUE(master.onPeerPub(Carry(helped.pubMessage({})), error)) << error;
  ASSERT_TRUE(helped.onPeerPub(Carry(master.pubMessage({})), error)) << error;
  const std::string check = master.check();
  // Once a side is done, a further key is refused and its agreed check stays unchanged.
  for (Agreement* side : {&master, &helped}) {
    error.clear();
    EXPECT_FALSE(side->onPeerPub(Carry(side == &master ? helped.pubMessage({}) : master.pubMessage({})), error));
    EXPECT_EQ(error, "an unexpected key");
    EXPECT_TRUE(side->done());
    EXPECT_EQ(side->check(), check);
  }
  EXPECT_FALSE(helped.onCommit(commit, error));
  EXPECT_EQ(error, "an unexpected commitment");
}

TEST(AgreementTest, MalformedCommitmentsAndKeys) {
  std::string error;
  Agreement master(kMaster);
  ASSERT_TRUE(master.begin(error));
  const Bytes good = PointOf(master.pubMessage({}));

  struct CommitRow {
    const char* name;
    Value h;
  };
  // h must decode from Base64 to exactly 32 bytes, so 31 and 33 bytes are both refused, as are a
  // missing field and a number.
  const CommitRow commits[] = {
      {"not Base64", Value("@@@@")},        {"31 bytes", Value(pl::Base64Encode(Bytes(31, 1)))},
      {"33 bytes", Value(pl::Base64Encode(Bytes(33, 1)))}, {"missing", Value()},
      {"a number", Value(12345)},
  };
  Agreement helped(kHelpedParty);
  ASSERT_TRUE(helped.begin(error));
  for (const CommitRow& row : commits) {
    SCOPED_TRACE(row.name);
    Value m = Value::Object();
    m.set("k", "commit");
    // A null Value marks the missing row, so h is left out of the message.
    if (!row.h.isNull()) m.set("h", row.h);
    error.clear();
    EXPECT_FALSE(helped.onCommit(m, error));
    EXPECT_EQ(error, "a malformed commitment");
  }
  // Each refusal leaves the helped party still waiting, so a real commitment is accepted
  // afterwards.
  ASSERT_TRUE(helped.onCommit(Carry(master.commitMessage()), error)) << error;  // nothing was kept

  // Builds a 33-byte form with prefix 02 from the good point, a 66-byte copy and a copy with
  // prefix 05.
  Bytes compressed(good.begin(), good.begin() + 33);
  compressed[0] = 0x02;
  Bytes withExtra = good;
  withExtra.push_back(0);
  Bytes wrongPrefix = good;
  wrongPrefix[0] = 0x05;
  // Prefix 04 with x and y both 1 has the right shape, so only the point check can refuse it.
  // Either of two messages is allowed.
  Bytes offCurve(65, 0);
  offCurve[0] = 0x04;
  offCurve[32] = 1;
  offCurve[64] = 1;
  struct KeyRow {
    const char* name;
    std::string pub;
    std::vector<std::string> errors;
    Agreement* side;
  };
  Agreement other(kMaster);
  ASSERT_TRUE(other.begin(error));
  const std::vector<KeyRow> keys = {
      {"not Base64", "!!" + pl::Base64Encode(good), {"a malformed key"}, &other},
      {"64 bytes", pl::Base64Encode(Bytes(good.begin(), good.end() - 1)), {"a malformed key"}, &other},
      {"66 bytes", pl::Base64Encode(withExtra), {"a malformed key"}, &other},
      {"compressed point", pl::Base64Encode(compressed), {"a malformed key"}, &other},
      {"prefix 05", pl::Base64Encode(wrongPrefix), {"a malformed key"}, &other},
      {"empty", "", {"a malformed key"}, &other},
      {"off the curve",
       pl::Base64Encode(offCurve),
       {"peer public key is not a valid P-256 point", "peer public key is not on the P-256 curve"},
       &other},
  };
  for (const KeyRow& row : keys) {
    SCOPED_TRACE(row.name);
    Value m = Value::Object();
    m.set("k", "pub");
    m.set("pub", row.pub);
    error.clear();
    EXPECT_FALSE(row.side->onPeerPub(m, error));
    // The error must be one of the row's allowed texts.
    EXPECT_NE(std::find(row.errors.begin(), row.errors.end(), error), row.errors.end()) << error;
    EXPECT_FALSE(row.side->done());
  }
  // After all that the real key still goes through.
  ASSERT_TRUE(other.onPeerPub(Carry(master.pubMessage({})), error)) << error;
  EXPECT_TRUE(other.done());
}

TEST(AgreementTest, CandidatesKeepTheFirstSixteenUsable) {
  // These first five texts are an address without a port, port 0, junk, a port above 65535 and a
  // host name. None of them appear in expected.
  std::vector<std::string> sent = {"10.1.1.1", "10.1.1.2:0", "junk", "[2001:db8::1]:70000", "host.example:443"};
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) {
    // At i == 3, an uppercase, unshortened IPv6 form takes the fourth usable place, and the
    // receiver must rewrite it as "[2001:db8::5]:8443".
    if (i == 3) {
      sent.push_back("[2001:DB8:0:0::5]:8443");
      expected.push_back("[2001:db8::5]:8443");
      continue;
    }
    sent.push_back("192.0.2." + std::to_string(i) + ":" + std::to_string(5000 + i));
    expected.push_back(sent.back());
  }
  // Only the first kMaxCandidates usable entries survive, so expected keeps 16 of its 20.
  expected.resize(pl::stream::help::kMaxCandidates);

  Agreement helped(kHelpedParty), master(kMaster);
  std::string error;
  ASSERT_TRUE(helped.begin(error));
  ASSERT_TRUE(master.begin(error));
  ASSERT_TRUE(helped.onCommit(Carry(master.commitMessage()), error));

  // The sender sends only the first 16 texts, whatever they are.
  const Value pub = Carry(helped.pubMessage(sent));
  ASSERT_EQ(pub.get("cand").size(), 16u);
  // The sender passes its texts through unchanged, unusable ones included.
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(pub.get("cand").at(i).asString(), sent[i]);

  // A receiver walks what arrives: unusable entries do not count.
  Value crafted = pub;
  Value all = Value::Array();
  for (const std::string& s : sent) all.push(s);
  all.push(Value(42));
  crafted.set("cand", all);
  ASSERT_TRUE(master.onPeerPub(crafted, error)) << error;
  EXPECT_EQ(master.candidates(), expected);

  // A non-array gives none.
  Value noList = Carry(master.pubMessage({}));
  // A plain string under cand gives no candidates, but the key is still accepted.
  noList.set("cand", "10.0.0.1:5");
  ASSERT_TRUE(helped.onPeerPub(noList, error)) << error;
  EXPECT_TRUE(helped.candidates().empty());
}

TEST(AgreementTest, KeysAreWipedWhenDropped) {
  auto master = std::make_unique<Agreement>(kMaster);
  Agreement helped(kHelpedParty);
  std::string error;
  ASSERT_TRUE(master->begin(error));
  ASSERT_TRUE(helped.begin(error));
  ASSERT_TRUE(helped.onCommit(Carry(master->commitMessage()), error));
  ASSERT_TRUE(master->onPeerPub(Carry(helped.pubMessage({})), error));
  ASSERT_TRUE(helped.onPeerPub(Carry(master->pubMessage({})), error));
  // The master holds the same key, so a freed block still holding these 16 bytes after its reset
  // would be the master's.
  const auto& key = helped.keys().viewerToHost.key;
  const std::string needle(reinterpret_cast<const char*>(key.data()), 16);
  // The count taken over the master's destruction must be zero.
  const int copies = pl::test::FreedCopiesOf(needle, [&] { master.reset(); });
  EXPECT_EQ(copies, 0);
  // The watch does see a block that still holds the key.
  auto* copy = new std::string(needle);
  // Deleting a string that holds the needle must count once, which shows the zero above is a real
  // result.
  EXPECT_EQ(pl::test::FreedCopiesOf(needle, [&] { delete copy; }), 1);
}

}  // namespace
