/*
 * Covers RecordChannel, the encrypted record layer keyed by a handshake between an Initiator and a
 * Responder. Each test first runs begin, respond, finish and verifyFinish, then initialises a
 * client channel and a hub channel from the two results with opposite direction flags. seal,
 * sealAll and sealInPlace each produce a record of 31 bytes of overhead around the payload. The
 * record is a 2-byte little-endian length, 13 header bytes (type 2, a 4-byte connection id and an
 * 8-byte sequence), AES-256-GCM ciphertext and a 16-byte tag. feed reassembles records from
 * arbitrary chunks, through the copying overload or the in-place one, and delivers each plaintext
 * to a callback. It refuses bad lengths, headers, replays and tags, and stays failed after the
 * first error.
 */
#include "cloud/RecordChannel.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cloud/Initiator.h"
#include "cloud/Responder.h"
#include "foundation/Hash.h"

namespace {

using pl::cloud::HandshakeResult;
using pl::cloud::RecordChannel;
using Bytes = std::vector<uint8_t>;

// Both handshake results are kept next to the channels: tests read connId and keys from them, or
// key a second channel alike.
struct Pair {
  HandshakeResult clientResult;
  HandshakeResult hubResult;
  RecordChannel client;
  RecordChannel hub;
};

// A new random id and secret on each call give every pair its own keys. The handshake steps must
// run in this order. The client channel gets false and the hub gets true for the direction flag,
// which makes each side seal with the keys the other opens with. A failing ASSERT returns from
// this void function, leaving the pair uninitialised.
void MakePair(Pair& pair) {
  const Bytes id = pl::RandomBytes(16);
  const Bytes secret = pl::RandomBytes(32);
  pl::cloud::Initiator initiator;
  pl::cloud::Responder responder;
  Bytes ch, sh, finish;
  std::string error;
  ASSERT_TRUE(initiator.begin(2, id, secret, ch, error)) << error;
  ASSERT_TRUE(responder.respond(ch.data(), secret, sh, error)) << error;
  ASSERT_TRUE(initiator.finish(sh.data(), finish, pair.clientResult, error)) << error;
  ASSERT_TRUE(responder.verifyFinish(finish.data(), pair.hubResult));
  ASSERT_TRUE(pair.client.init(pair.clientResult, false, error)) << error;
  ASSERT_TRUE(pair.hub.init(pair.hubResult, true, error)) << error;
}

// Little-endian: the bytes 0x1D 0x04 read as 0x041D = 1053, the length field of a 1024-byte
// payload (1024 + 29).
uint16_t LengthField(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The sequence starts 7 bytes into the record, after the 2 length bytes, the type byte and the
// 4-byte connection id. Its 8 bytes are read from the last to the first, so they are stored
// little-endian. The first record, 01 followed by seven zero bytes, reads as 1.
uint64_t SequenceOf(const Bytes& b, size_t at) {
  uint64_t s = 0;
  for (int i = 7; i >= 0; --i) s = s << 8 | b[at + 2 + 5 + i];
  return s;
}

// Feeds `wire` to `channel`, collecting the plaintexts.
bool Feed(RecordChannel& channel, const Bytes& wire, std::vector<Bytes>& got, std::string& error) {
  return channel.feed(wire.data(), wire.size(), [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); },
                      error);
}

class RecordChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { MakePair(pair); }
  Pair pair;
  std::string error;
};

// How received bytes are handed to the channel: the copying feed, the
// in-place feed, or the two alternating chunk by chunk.
enum class FeedMode { Copying, InPlace, Alternating };

// The copying overload takes the caller's const buffer. Any other case copies the chunk into a
// mutable scratch vector, so the non-const in-place overload is chosen instead. Alternating
// switches between the two by chunk index parity.
bool FeedChunk(RecordChannel& channel, FeedMode mode, size_t index, const uint8_t* data, size_t size,
               const std::function<void(const uint8_t*, size_t)>& onRecord, std::string& error) {
  if (mode == FeedMode::Copying || (mode == FeedMode::Alternating && index % 2 == 0))
    return channel.feed(data, size, onRecord, error);
  Bytes scratch(data, data + size);  // the in-place feed overwrites its input
  return channel.feed(scratch.data(), scratch.size(), onRecord, error);
}

// The fixed seed makes sizes and chunk lengths repeat across runs; the payload bytes come from
// RandomBytes. Every 17th payload (i = 0, 17, 34, ...) is empty, and the rest range up to 16384
// bytes.
TEST(RecordChannelChunkTest, RandomPayloadsSurviveRandomChunkingBothWays) {
  std::mt19937 rng(12345);
  for (FeedMode mode : {FeedMode::Copying, FeedMode::InPlace, FeedMode::Alternating}) {
    for (bool fromClient : {true, false}) {
      SCOPED_TRACE(std::string(fromClient ? "client to hub" : "hub to client") + ", mode " +
                   std::to_string(static_cast<int>(mode)));
      Pair pair;
      MakePair(pair);
      RecordChannel& sender = fromClient ? pair.client : pair.hub;
      RecordChannel& receiver = fromClient ? pair.hub : pair.client;
      std::vector<Bytes> sent;
      Bytes wire;
      // All 200 records go into one wire buffer back to back, as a sender would stream them.
      for (int i = 0; i < 200; ++i) {
        const size_t size = (i % 17 == 0) ? 0 : std::uniform_int_distribution<size_t>(1, 16384)(rng);
        Bytes payload = pl::RandomBytes(size);
        ASSERT_TRUE(sender.seal(payload.data(), payload.size(), wire));
        sent.push_back(std::move(payload));
      }
      std::vector<Bytes> got;
      const std::function<void(const uint8_t*, size_t)> collect = [&](const uint8_t* p, size_t n) {
        got.emplace_back(p, p + n);
      };
      size_t pos = 0;
      std::string error;
      for (size_t index = 0; pos < wire.size(); ++index) {
        // Mostly small chunks, so records straddle chunk ends often.
        const size_t limit = index % 5 == 0 ? 60000 : 3000;
        // The draw is clamped to what is left, so the last chunk ends exactly at the end of the
        // wire.
        const size_t chunk = std::min(wire.size() - pos, std::uniform_int_distribution<size_t>(1, limit)(rng));
        ASSERT_TRUE(FeedChunk(receiver, mode, index, wire.data() + pos, chunk, collect, error)) << error;
        pos += chunk;
      }
      // Equality of the vectors checks count, order and every byte.
      EXPECT_EQ(got, sent);
    }
  }
}

TEST_F(RecordChannelTest, SealedRecordMatchesAnIndependentAesGcm) {
  const Bytes payload = pl::RandomBytes(1000);
  Bytes wire;
  ASSERT_TRUE(pair.client.seal(payload.data(), payload.size(), wire));
  // 1000 payload bytes give 1031 on the wire. The length field, 1029, counts everything after
  // itself.
  ASSERT_EQ(wire.size(), payload.size() + 31);
  EXPECT_EQ(LengthField(wire, 0), payload.size() + 29);
  EXPECT_EQ(wire[2], 2);
  // Bytes 3..6 hold the connection id little-endian, and the first sequence is 1.
  uint32_t connId = wire[3] | wire[4] << 8 | wire[5] << 16 | static_cast<uint32_t>(wire[6]) << 24;
  EXPECT_EQ(connId, pair.clientResult.connId);
  EXPECT_EQ(SequenceOf(wire, 0), 1u);

  // The client seals with the viewer-to-host keys: nonce = salt || sequence
  // bytes, AAD = the 13 header bytes.
  const auto& keys = pair.clientResult.keys.viewerToHost;
  uint8_t nonce[12];
  std::memcpy(nonce, keys.salt.data(), 4);
  // The GCM nonce is the 4-byte salt followed by the 8 sequence bytes as they appear on the wire.
  std::memcpy(nonce + 4, wire.data() + 7, 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, keys.key.data(), nonce), 1);
  int len = 0;
  // The AAD is the 13 header bytes from offset 2, so type, connection id and sequence are
  // authenticated but the length field is not.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, wire.data() + 2, 13), 1);
  Bytes plain(payload.size());
  ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, wire.data() + 15, static_cast<int>(payload.size())), 1);
  // The tag is the last 16 bytes, right after the ciphertext.
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, wire.data() + 15 + payload.size()), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + len, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, payload);
}

TEST_F(RecordChannelTest, SizeLimits) {
  Bytes big(16384, 0xAB);
  Bytes out = {1, 2, 3};
  // seal appends, so the 3 bytes already in out stay in front and the length field sits at offset
  // 3. 16384 is the largest payload, giving 16415 wire bytes and a length of 16413.
  ASSERT_TRUE(pair.client.seal(big.data(), big.size(), out));
  EXPECT_EQ(out.size(), 3u + 16415u);
  EXPECT_EQ(LengthField(out, 3), 16413);

  Bytes tooBig(16385, 0xAB);
  Bytes before = out;
  // One byte over the limit is refused, and out is left untouched.
  EXPECT_FALSE(pair.client.seal(tooBig.data(), tooBig.size(), out));
  EXPECT_EQ(out, before);

  Bytes all;
  Bytes data = pl::RandomBytes(40000);
  // sealAll splits 40000 bytes into 16384 + 16384 + 7232, each record carrying 31 bytes of
  // overhead and the next sequence number.
  ASSERT_TRUE(pair.client.sealAll(data.data(), data.size(), all));
  ASSERT_EQ(all.size(), 40000u + 3 * 31);
  size_t at = 0;
  const size_t expected[] = {16384, 16384, 7232};
  uint64_t seq = SequenceOf(all, 0);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(LengthField(all, at), expected[i] + 29);
    EXPECT_EQ(SequenceOf(all, at), seq + i);
    at += expected[i] + 31;
  }
  std::vector<Bytes> got;
  // The 3 prefix bytes are skipped, so only the record reaches the hub.
  ASSERT_TRUE(Feed(pair.hub, Bytes(out.begin() + 3, out.end()), got, error)) << error;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], big);
  got.clear();
  ASSERT_TRUE(Feed(pair.hub, all, got, error)) << error;
  ASSERT_EQ(got.size(), 3u);
  Bytes joined;
  for (const Bytes& g : got) joined.insert(joined.end(), g.begin(), g.end());
  EXPECT_EQ(joined, data);

  Bytes empty;
  // Even with no data, sealAll emits one 31-byte record, which arrives as one empty plaintext.
  ASSERT_TRUE(pair.client.sealAll(nullptr, 0, empty));
  EXPECT_EQ(empty.size(), 31u);
  got.clear();
  ASSERT_TRUE(Feed(pair.hub, empty, got, error));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].empty());
}

// A record sealed where its plaintext was received equals the one seal
// appends: two channels keyed alike seal the same inputs both ways.
TEST(RecordChannelInPlaceTest, SealInPlaceMatchesSeal) {
  Pair pair;
  MakePair(pair);
  RecordChannel twin;
  std::string error;
  // twin starts from the same client result, so it has the same keys and sequence as pair.client.
  // The two channels seal each length in step.
  ASSERT_TRUE(twin.init(pair.clientResult, false, error)) << error;
  for (const size_t length : {size_t{0}, size_t{1}, size_t{1000}, pl::cloud::kMaxRecordPayload}) {
    SCOPED_TRACE(length);
    const Bytes payload = pl::RandomBytes(length);
    Bytes appended;
    ASSERT_TRUE(pair.client.seal(payload.data(), payload.size(), appended));
    // The slot is filled with 0xEE, so any byte sealInPlace fails to write shows up in the
    // comparison. The payload sits at kRecordPayloadOffset and the slot is kRecordOverhead bytes
    // larger.
    Bytes slot(length + pl::cloud::kRecordOverhead, 0xEE);
    std::copy(payload.begin(), payload.end(), slot.begin() + pl::cloud::kRecordPayloadOffset);
    ASSERT_TRUE(twin.sealInPlace(slot.data(), length));
    EXPECT_EQ(slot, appended);
  }
  Bytes slot(pl::cloud::kMaxRecordWire + 1);
  // One byte over kMaxRecordPayload is refused, and so is sealing on a channel that was never
  // initialised.
  EXPECT_FALSE(twin.sealInPlace(slot.data(), pl::cloud::kMaxRecordPayload + 1));
  EXPECT_FALSE(RecordChannel().sealInPlace(slot.data(), 1));
}

TEST(RecordChannelChunkTest, OneByteAtATimeDeliversOnceAtTheLastByte) {
  for (FeedMode mode : {FeedMode::Copying, FeedMode::InPlace}) {
    SCOPED_TRACE(mode == FeedMode::Copying ? "copying" : "in place");
    Pair pair;
    MakePair(pair);
    Bytes wire;
    const Bytes payload = pl::RandomBytes(300);
    ASSERT_TRUE(pair.hub.seal(payload.data(), payload.size(), wire));
    std::vector<Bytes> got;
    std::string error;
    for (size_t i = 0; i < wire.size(); ++i) {
      // Index 1 is passed, though only Alternating looks at the index.
      ASSERT_TRUE(FeedChunk(pair.client, mode, 1, &wire[i], 1,
                            [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); }, error));
      // Nothing is delivered until the final byte arrives, and then exactly one record is
      // delivered.
      EXPECT_EQ(got.size(), i + 1 == wire.size() ? 1u : 0u) << i;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
  }
}

TEST_F(RecordChannelTest, RecordAndAHalfKeepsTheHalf) {
  Bytes wire;
  const Bytes a = pl::RandomBytes(100), b = pl::RandomBytes(200);
  ASSERT_TRUE(pair.client.seal(a.data(), a.size(), wire));
  ASSERT_TRUE(pair.client.seal(b.data(), b.size(), wire));
  // cut covers all of the first record (100 + 31) plus 50 bytes of the second. The first record
  // must come out, and the 50 bytes must be kept for the next call.
  const size_t cut = a.size() + 31 + 50;
  std::vector<Bytes> got;
  ASSERT_TRUE(pair.hub.feed(wire.data(), cut, [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); },
                            error));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], a);
  ASSERT_TRUE(pair.hub.feed(wire.data() + cut, wire.size() - cut,
                            [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); }, error));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], b);
}

TEST_F(RecordChannelTest, EachErrorText) {
  const Bytes payload = pl::RandomBytes(64);
  struct Row {
    const char* name;
    std::function<void(Bytes&)> mutate;
    const char* error;
  };
  const auto setU16 = [](Bytes& w, size_t at, uint16_t v) {
    w[at] = static_cast<uint8_t>(v);
    w[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const std::vector<Row> rows = {
      {"length 28", [&](Bytes& w) { setU16(w, 0, 28); }, "malformed record length"},
      {"length 16414", [&](Bytes& w) { setU16(w, 0, 16414); }, "malformed record length"},
      {"length 0", [&](Bytes& w) { setU16(w, 0, 0); }, "malformed record length"},
      {"packet type 1", [](Bytes& w) { w[2] = 1; }, "record header rejected"},
      {"packet type 0", [](Bytes& w) { w[2] = 0; }, "record header rejected"},
      {"other connection id", [](Bytes& w) { w[3] ^= 0x01; }, "record header rejected"},
      {"flipped sequence bit", [](Bytes& w) { w[7] ^= 0x04; }, "record failed authentication"},
      {"flipped ciphertext bit", [](Bytes& w) { w[15 + 10] ^= 0x10; }, "record failed authentication"},
      {"flipped tag bit", [](Bytes& w) { w.back() ^= 0x01; }, "record failed authentication"},
      {"record shortened by one", [](Bytes& w) {
         w.pop_back();
         const uint16_t n = static_cast<uint16_t>(w.size() - 2);
         w[0] = static_cast<uint8_t>(n);
         w[1] = static_cast<uint8_t>(n >> 8);
       }, "record failed authentication"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (FeedMode mode : {FeedMode::Copying, FeedMode::InPlace}) {
      SCOPED_TRACE(mode == FeedMode::Copying ? "copying" : "in place");
      // A fresh pair per row and per mode, because a failed channel never recovers.
      Pair fresh;
      MakePair(fresh);
      Bytes wire;
      ASSERT_TRUE(fresh.client.seal(payload.data(), payload.size(), wire));
      row.mutate(wire);
      std::vector<Bytes> got;
      std::string err;
      EXPECT_FALSE(FeedChunk(fresh.hub, mode, 1, wire.data(), wire.size(),
                             [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); }, err));
      EXPECT_EQ(err, row.error);
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(RecordChannelTest, ReplaysAndTooOldRecordsAreRejected) {
  Bytes first;
  ASSERT_TRUE(pair.client.seal(nullptr, 0, first));
  std::vector<Bytes> got;
  ASSERT_TRUE(Feed(pair.hub, first, got, error));
  // The same record fed twice is refused at the header, before decryption, and nothing more is
  // delivered.
  EXPECT_FALSE(Feed(pair.hub, first, got, error));
  EXPECT_EQ(error, "record header rejected");
  EXPECT_EQ(got.size(), 1u);

  // Out of order within the window is fine; 1024 below the highest is not.
  Pair other;
  MakePair(other);
  // 1026 empty records with sequences 1..1026. Once 1026 has arrived, 1023 below it is still
  // inside the window but 1024 below is not.
  std::vector<Bytes> records(1026);
  for (auto& r : records) ASSERT_TRUE(other.client.seal(nullptr, 0, r));
  got.clear();
  ASSERT_TRUE(Feed(other.hub, records[1025], got, error));       // sequence 1026
  ASSERT_TRUE(Feed(other.hub, records[2], got, error)) << error;  // sequence 3: 1023 below
  EXPECT_EQ(got.size(), 2u);
  EXPECT_FALSE(Feed(other.hub, records[1], got, error));  // sequence 2: 1024 below
  EXPECT_EQ(error, "record header rejected");
  EXPECT_EQ(got.size(), 2u);
}

// After a bad record the channel refuses everything, also good records
// that follow in a later call: with the in-place feed nothing of the failed
// call is kept, so a channel that went on would parse the next bytes as if
// the stream had no hole.
TEST_F(RecordChannelTest, AFailedChannelStaysFailed) {
  for (FeedMode mode : {FeedMode::Copying, FeedMode::InPlace}) {
    SCOPED_TRACE(mode == FeedMode::Copying ? "copying" : "in place");
    Pair fresh;
    MakePair(fresh);
    Bytes bad, good;
    ASSERT_TRUE(fresh.client.seal(nullptr, 0, bad));
    bad.back() ^= 0x01;
    const Bytes payload = pl::RandomBytes(100);
    ASSERT_TRUE(fresh.client.seal(payload.data(), payload.size(), good));
    std::vector<Bytes> got;
    const auto collect = [&](const uint8_t* p, size_t n) { got.emplace_back(p, p + n); };
    std::string err;
    // The tag of an empty record has one bit flipped.
    EXPECT_FALSE(FeedChunk(fresh.hub, mode, 1, bad.data(), bad.size(), collect, err));
    EXPECT_EQ(err, "record failed authentication");
    // err is cleared, so the match below shows that the second call sets the same message again.
    err.clear();
    EXPECT_FALSE(FeedChunk(fresh.hub, mode, 1, good.data(), good.size(), collect, err));
    EXPECT_EQ(err, "record failed authentication");
    EXPECT_TRUE(got.empty());
  }
}

// Sealing record by record into one buffer grows it geometrically: an exact
// reserve per record would reallocate (and copy everything) on every call.
TEST_F(RecordChannelTest, SealingRecordByRecordDoesNotReallocateEachTime) {
  const Bytes payload = pl::RandomBytes(1000);
  Bytes out;
  int moves = 0;
  const uint8_t* last = nullptr;
  const int records = 1000;
  for (int i = 0; i < records; ++i) {
    ASSERT_TRUE(pair.client.seal(payload.data(), payload.size(), out));
    if (out.data() != last) ++moves;
    last = out.data();
  }
  // Fewer than 100 buffer moves over 1000 seals.
  EXPECT_LT(moves, records / 10);
  std::vector<Bytes> got;
  ASSERT_TRUE(Feed(pair.hub, out, got, error)) << error;
  ASSERT_EQ(got.size(), static_cast<size_t>(records));
  EXPECT_EQ(got.back(), payload);
}

TEST(RecordChannelFreshTest, NotInitialised) {
  RecordChannel channel;
  Bytes out = {5};
  const uint8_t byte = 1;
  // seal on an uninitialised channel fails without appending to out.
  EXPECT_FALSE(channel.seal(&byte, 1, out));
  EXPECT_EQ(out, Bytes{5});
  std::string error;
  // feed fails with its own message rather than trying to parse the byte.
  EXPECT_FALSE(channel.feed(&byte, 1, [](const uint8_t*, size_t) {}, error));
  EXPECT_EQ(error, "channel not initialised");
}

}  // namespace
