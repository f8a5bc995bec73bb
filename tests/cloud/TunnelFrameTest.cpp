/*
 * Tests the tunnel frame codec and the link-code generator. The frame layout under test is a
 * four-byte little-endian stream id, one type byte, then a payload. Window and Close payloads have
 * fixed sizes. Open and Extension payloads carry a LEB128 length. Data takes the rest of the
 * buffer. DecodeFrames splits a buffer into Frame views that point into it, and DecodeOpen,
 * DecodeClose and DecodeWindow then check and parse those views, so tests build buffers with
 * AppendFrame and the Encode helpers and feed them back through the decoders.
 */
#include "cloud/TunnelFrame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/LinkCode.h"
#include "stream/ByteWriter.h"
#include "stream/Reader.h"
#include "tests/stream/HexUtil.h"

namespace {

using pl::cloud::AppendFrame;
using pl::cloud::DecodeFrames;
using pl::cloud::Frame;
using pl::cloud::FrameType;
using pl::cloud::OpenPayload;
using pl::stream::test::Unhex;

// Copies the frame's view (data pointer plus size) into a vector so payloads compare with
// EXPECT_EQ; the buffer the frame points into must still be alive.
std::vector<uint8_t> Bytes(const Frame& f) { return std::vector<uint8_t>(f.data, f.data + f.size); }

// The payload goes in already in wire form, so Open and Extension payloads must bring their own
// length prefix: EncodeOpen adds it, and hand-built Extension hex spells it out.
void Append(std::vector<uint8_t>& out, uint32_t id, FrameType type, const std::vector<uint8_t>& payload) {
  AppendFrame(out, id, type, payload.data(), payload.size());
}

// The extra bytes include 0x00 and 0xFF so zero and high bytes must survive a round trip; kind 2
// is the highest kind DecodeOpen accepts.
OpenPayload SampleOpen() {
  OpenPayload open;
  open.kind = 2;
  open.host = "db.internal.example";
  open.port = 5432;
  open.extra = {0x00, 0xFF, 0x10};
  return open;
}

// A buffer of every frame kind but Data, so each frame ends where the next
// begins; the byte offsets of the frame ends are returned in `ends`.
std::vector<uint8_t> MixedBuffer(std::vector<size_t>& ends) {
  std::vector<uint8_t> buf;
  Append(buf, 7, FrameType::Open, pl::cloud::EncodeOpen(SampleOpen()));
  ends.push_back(buf.size());
  Append(buf, 1, FrameType::Close, pl::cloud::EncodeClose(2));
  ends.push_back(buf.size());
  // Stream id 0xFFFFFFFF checks that all 32 bits of the id survive.
  Append(buf, 0xFFFFFFFFu, FrameType::Window, pl::cloud::EncodeWindow(0x01020304u));
  ends.push_back(buf.size());
  // Hand-built Extension payload: length 3, then the three opaque bytes.
  Append(buf, 9, FrameType::Extension, Unhex("03 aa bb cc"));
  ends.push_back(buf.size());
  // A zero-length Extension: only its length byte, decoded as a frame of size 0.
  Append(buf, 10, FrameType::Extension, Unhex("00"));
  ends.push_back(buf.size());
  return buf;
}

TEST(TunnelFrameTest, WireLayoutMatchesHandBuiltBytes) {
  // Stream id least significant byte first, then the type, then the payload.
  std::vector<uint8_t> buf;
  // 0x11223344 is written as 44 33 22 11, type Window is 04, and the window value follows as d4 c3
  // b2 a1 with no length prefix, since a Window payload is always four bytes.
  Append(buf, 0x11223344u, FrameType::Window, pl::cloud::EncodeWindow(0xA1B2C3D4u));
  EXPECT_EQ(buf, Unhex("44332211 04 d4c3b2a1"));

  OpenPayload open;
  open.kind = 2;
  open.host = "h";
  open.port = 0x1234;
  open.extra = {0xAA};
  // kind, host length + "h", port little-endian, extra length + byte, all
  // behind the payload's own length (7).
  EXPECT_EQ(pl::cloud::EncodeOpen(open), Unhex("07 02 01 68 3412 01 aa"));

  // A 200-byte extra needs a two-byte LEB128 length (200 = 0xc8 -> c8 01);
  // the whole payload is 1 + 1 + 2 + 2 + 200 = 206 bytes (ce 01).
  open.host.clear();
  open.extra.assign(200, 0x5A);
  const std::vector<uint8_t> encoded = pl::cloud::EncodeOpen(open);
  // Two prefix bytes (ce 01) plus the 206-byte payload; 206 is at least 128, so its low seven bits
  // 0x4e get the continuation bit (0xce) and the remaining 1 follows.
  ASSERT_EQ(encoded.size(), 2u + 206u);
  EXPECT_EQ(std::vector<uint8_t>(encoded.begin(), encoded.begin() + 8), Unhex("ce01 02 00 3412 c801"));

  // A Close payload is the bare code byte, with no length.
  EXPECT_EQ(pl::cloud::EncodeClose(1), Unhex("01"));
}

TEST(TunnelFrameTest, EncodersRoundTripThroughDecoders) {
  std::vector<size_t> ends;
  std::vector<uint8_t> buf = MixedBuffer(ends);
  const std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o', 0, 1, 2};
  // The Data frame goes last: it has no length, so anything after it would become part of its
  // payload.
  Append(buf, 42, FrameType::Data, data);

  std::vector<Frame> frames;
  // Frames come back in buffer order, one per frame appended.
  ASSERT_TRUE(DecodeFrames(buf.data(), buf.size(), frames));
  ASSERT_EQ(frames.size(), 6u);

  EXPECT_EQ(frames[0].streamId, 7u);
  EXPECT_EQ(frames[0].type, FrameType::Open);
  OpenPayload open;
  ASSERT_TRUE(pl::cloud::DecodeOpen(frames[0].data, frames[0].size, open));
  const OpenPayload sample = SampleOpen();
  EXPECT_EQ(open.kind, sample.kind);
  EXPECT_EQ(open.host, sample.host);
  EXPECT_EQ(open.port, sample.port);
  EXPECT_EQ(open.extra, sample.extra);

  EXPECT_EQ(frames[1].streamId, 1u);
  EXPECT_EQ(frames[1].type, FrameType::Close);
  pl::cloud::CloseCode code = 0;
  ASSERT_TRUE(pl::cloud::DecodeClose(frames[1].data, frames[1].size, code));
  EXPECT_EQ(code, 2);

  EXPECT_EQ(frames[2].streamId, 0xFFFFFFFFu);
  EXPECT_EQ(frames[2].type, FrameType::Window);
  uint32_t window = 0;
  ASSERT_TRUE(pl::cloud::DecodeWindow(frames[2].data, frames[2].size, window));
  EXPECT_EQ(window, 0x01020304u);

  // Type 5 payloads arrive without their length prefix, opaque.
  EXPECT_EQ(frames[3].type, FrameType::Extension);
  EXPECT_EQ(Bytes(frames[3]), Unhex("aabbcc"));
  EXPECT_EQ(frames[4].type, FrameType::Extension);
  EXPECT_EQ(frames[4].size, 0u);

  EXPECT_EQ(frames[5].streamId, 42u);
  EXPECT_EQ(frames[5].type, FrameType::Data);
  EXPECT_EQ(Bytes(frames[5]), data);
  // A view into the buffer, not a copy.
  EXPECT_EQ(frames[5].data, buf.data() + buf.size() - data.size());
}

// A relay end builds its send buffer frame by frame: each append must not
// copy the whole buffer again, or sending n frames costs n^2 bytes moved.
TEST(TunnelFrameTest, BufferBuiltFrameByFrameGrowsGeometrically) {
  constexpr int kFrames = 10000;
  std::vector<uint8_t> buf;
  int reallocations = 0;
  const uint8_t code = 1;
  for (int i = 0; i < kFrames; ++i) {
    // Capacity is sampled before each append, and any change counts as one reallocation.
    const size_t capacity = buf.capacity();
    // Each Close frame is 4 + 1 + 1 = 6 bytes, so 10,000 frames make 60,000 bytes; growth by 1.5
    // would still take only about 27 steps, inside the bound of 40.
    AppendFrame(buf, static_cast<uint32_t>(i), FrameType::Close, &code, 1);
    if (buf.capacity() != capacity) ++reallocations;
  }
  // Doubling reaches 60,000 bytes in well under 40 steps.
  EXPECT_LT(reallocations, 40);
  std::vector<Frame> frames;
  ASSERT_TRUE(DecodeFrames(buf.data(), buf.size(), frames));
  ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(frames.back().streamId, static_cast<uint32_t>(kFrames - 1));
}

// An append that cannot get its memory throws and leaves the frames already
// in the buffer where they were.
TEST(TunnelFrameTest, FailedAppendKeepsTheBuffer) {
  std::vector<uint8_t> buf;
  Append(buf, 1, FrameType::Window, pl::cloud::EncodeWindow(7));
  const std::vector<uint8_t> before = buf;
  // A size no vector can hold: the reservation fails before any byte is read.
  EXPECT_THROW(AppendFrame(buf, 2, FrameType::Data, buf.data(), buf.max_size()), std::length_error);
  // Equal byte for byte, so neither a partial header nor a size change may survive the throw.
  EXPECT_EQ(buf, before);
  // Here the payload size plus the five header bytes overflows size_t; the call must still throw
  // length_error, not reserve a wrapped small size.
  EXPECT_THROW(AppendFrame(buf, 2, FrameType::Data, buf.data(), SIZE_MAX - 2), std::length_error);
  EXPECT_EQ(buf, before);
}

TEST(TunnelFrameTest, DataFrameSwallowsWhatFollows) {
  std::vector<uint8_t> openFirst;
  Append(openFirst, 3, FrameType::Open, pl::cloud::EncodeOpen(SampleOpen()));
  // Offset where the Data frame begins, so its header is 5 of the following bytes.
  const size_t openSize = openFirst.size();
  Append(openFirst, 3, FrameType::Data, Unhex("0102"));
  std::vector<Frame> frames;
  ASSERT_TRUE(DecodeFrames(openFirst.data(), openFirst.size(), frames));
  ASSERT_EQ(frames.size(), 2u);

  std::vector<uint8_t> dataFirst;
  Append(dataFirst, 3, FrameType::Data, Unhex("0102"));
  Append(dataFirst, 3, FrameType::Open, pl::cloud::EncodeOpen(SampleOpen()));
  ASSERT_TRUE(DecodeFrames(dataFirst.data(), dataFirst.size(), frames));
  // The Data frame claims every byte after its header, so the Open frame behind it is read as
  // payload, giving 2 + openSize bytes and no second frame.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, FrameType::Data);
  EXPECT_EQ(frames[0].size, 2u + openSize);

  // An empty Data frame at the very end is still a frame.
  std::vector<uint8_t> empty;
  // Just the five header bytes; a Data frame needs no payload.
  Append(empty, 5, FrameType::Data, {});
  ASSERT_TRUE(DecodeFrames(empty.data(), empty.size(), frames));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].size, 0u);

  // A null pointer with length 0 counts as an empty buffer: success, no frames, and the frames
  // left by the previous call are cleared.
  ASSERT_TRUE(DecodeFrames(nullptr, 0, frames));
  EXPECT_TRUE(frames.empty());
}

TEST(TunnelFrameTest, MalformedBuffersAreRefused) {
  struct Row {
    const char* name;
    std::string hex;
    size_t framesBeforeFault;
  };
  // A complete Close frame (stream 1, type 3, code 0), so a fault placed after it should leave
  // exactly one frame decoded.
  const std::string close = "01000000 03 00";
  const std::vector<Row> rows = {
      {"one stray byte", close + "ff", 1},
      {"two stray bytes", close + "ffff", 1},
      {"three stray bytes", close + "ffffff", 1},
      {"four stray bytes", close + "ffffffff", 1},
      {"close without its code", "01000000 03", 0},
      {"window with three bytes", "01000000 04 010203", 0},
      {"type 0", "01000000 00 00", 0},
      {"type 6", close + "01000000 06 00", 1},
      {"type 255", "01000000 ff", 0},
      {"open without a length", "01000000 01", 0},
      {"open length beyond the buffer", "01000000 01 05 01020304", 0},
      {"open length 2^64-1 (must not wrap)", "01000000 01 ffffffffffffffffff01 00", 0},
      {"open length 2^63 (must not wrap)", "01000000 01 80808080808080808001 00", 0},
      {"extension length 2^64-6 (pos + n wraps)", "01000000 05 faffffffffffffffff01 0000000000", 0},
      {"varint longer than ten bytes", "01000000 05 8080808080808080808000", 0},
      {"varint that never ends", "01000000 01 8080", 0},
      {"extension length one short", "01000000 05 02 aa", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> buf = Unhex(row.hex);
    // Three default frames go in first, so the test can tell whether DecodeFrames clears its
    // output or appends to it.
    std::vector<Frame> frames(3);  // stale content must be cleared
    EXPECT_FALSE(DecodeFrames(buf.data(), buf.size(), frames));
    // On failure the output keeps the whole frames decoded before the fault, neither more nor
    // fewer.
    EXPECT_EQ(frames.size(), row.framesBeforeFault);
    // Even on failure, every kept view must lie inside the input buffer.
    for (const Frame& f : frames) {
      EXPECT_GE(f.data, buf.data());
      EXPECT_LE(f.data + f.size, buf.data() + buf.size());
    }
  }
}

TEST(TunnelFrameTest, TruncationAtEveryLengthFailsExceptAtFrameEnds) {
  std::vector<size_t> ends;
  // Frame ends here are 33, 39, 48, 57 and 63: the Open frame is a 5-byte header plus a 28-byte
  // payload (1 length + 1 kind + 1 + 19 host + 2 port + 1 + 3 extra).
  const std::vector<uint8_t> buf = MixedBuffer(ends);
  for (size_t cut = 0; cut <= buf.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    // A copy of exactly `cut` bytes, so a sanitizer sees any read past it.
    const std::vector<uint8_t> prefix(buf.begin(), buf.begin() + cut);
    std::vector<Frame> frames;
    const bool ok = DecodeFrames(prefix.data(), prefix.size(), frames);
    size_t whole = 0;
    // A cut of zero bytes is an empty buffer, which decodes without error.
    bool boundary = cut == 0;
    for (size_t end : ends) {
      // For example, a cut at 40 counts the ends at 33 and 39, giving two whole frames. It is not
      // a boundary, so decoding fails but keeps those two frames.
      if (end <= cut) ++whole;
      if (end == cut) boundary = true;
    }
    EXPECT_EQ(ok, boundary);
    EXPECT_EQ(frames.size(), whole);
  }
}

TEST(TunnelFrameTest, DecodeOpenChecksLimitsAndLength) {
  // Strips the varint length that EncodeOpen puts in front, after checking it equals the bytes
  // left, giving the bare payload DecodeOpen takes.
  const auto inner = [](const OpenPayload& open) {
    std::vector<uint8_t> framed = pl::cloud::EncodeOpen(open);
    pl::stream::Reader r(framed.data(), framed.size());
    const uint64_t n = r.varint();
    EXPECT_EQ(n, r.remaining());
    // r.pos is the offset just past the varint.
    return std::vector<uint8_t>(framed.begin() + static_cast<std::ptrdiff_t>(r.pos), framed.end());
  };
  struct Row {
    const char* name;
    std::string host;
    size_t extraSize;
    uint8_t kind;
    bool ok;
  };
  // The rows probe each limit from both sides: host at most 64 bytes, extra at most 255 bytes,
  // kind only 1 or 2.
  const std::vector<Row> rows = {
      {"empty host and extra", "", 0, 1, true},
      {"64-byte host", std::string(64, 'h'), 0, 1, true},
      {"65-byte host", std::string(65, 'h'), 0, 1, false},
      {"255 extra bytes", "a", 255, 2, true},
      {"256 extra bytes", "a", 256, 2, false},
      {"kind 0", "a", 1, 0, false},
      {"kind 3", "a", 1, 3, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OpenPayload open;
    open.kind = row.kind;
    open.host = row.host;
    open.port = 65535;
    open.extra.assign(row.extraSize, 0x42);
    const std::vector<uint8_t> bytes = inner(open);
    OpenPayload out;
    // A sentinel host: a refused payload must leave the output untouched.
    out.host = "untouched";
    EXPECT_EQ(pl::cloud::DecodeOpen(bytes.data(), bytes.size(), out), row.ok);
    if (row.ok) {
      EXPECT_EQ(out.kind, open.kind);
      EXPECT_EQ(out.host, open.host);
      EXPECT_EQ(out.port, open.port);
      EXPECT_EQ(out.extra, open.extra);
    } else {
      EXPECT_EQ(out.host, "untouched");
    }
  }

  // All or nothing: every truncation and one appended byte fail, leaving
  // the output as it was.
  std::vector<uint8_t> bytes = inner(SampleOpen());
  // cut stays below the size, so every strict prefix is tried, the empty one included.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
    OpenPayload out;
    out.port = 7;
    EXPECT_FALSE(pl::cloud::DecodeOpen(prefix.data(), prefix.size(), out));
    // Port 7 and an empty host show that nothing was written before the failure.
    EXPECT_EQ(out.port, 7);
    EXPECT_TRUE(out.host.empty());
  }
  // One trailing byte is refused, so DecodeOpen must use the payload exactly, not just a prefix of
  // it.
  bytes.push_back(0);
  OpenPayload out;
  EXPECT_FALSE(pl::cloud::DecodeOpen(bytes.data(), bytes.size(), out));

  // A host length near 2^64 must not wrap the bounds check.
  const std::vector<uint8_t> huge = Unhex("01 ffffffffffffffffff01 0000 00");
  EXPECT_FALSE(pl::cloud::DecodeOpen(huge.data(), huge.size(), out));
}

TEST(TunnelFrameTest, CloseAndWindowNeedExactSizes) {
  struct Row {
    const char* name;
    std::string hex;
    bool closeOk;
    bool windowOk;
  };
  const std::vector<Row> rows = {
      {"empty", "", false, false},
      {"code 0", "00", true, false},
      {"code 2", "02", true, false},
      {"code 3", "03", false, false},
      {"two bytes", "0000", false, false},
      {"three bytes", "000000", false, false},
      {"four bytes", "78563412", false, true},
      {"five bytes", "7856341200", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> b = Unhex(row.hex);
    // Sentinel code; it is checked only when decoding succeeds.
    pl::cloud::CloseCode code = 9;
    EXPECT_EQ(pl::cloud::DecodeClose(b.data(), b.size(), code), row.closeOk);
    if (row.closeOk) {
      // The decoded code is the raw byte: 0 to 2 are accepted and 3 is refused.
      EXPECT_EQ(code, b[0]);
    }
    uint32_t window = 0;
    EXPECT_EQ(pl::cloud::DecodeWindow(b.data(), b.size(), window), row.windowOk);
    if (row.windowOk) {
      // 78 56 34 12 read little-endian is 0x12345678.
      EXPECT_EQ(window, 0x12345678u);
    }
  }
}

// Random buffers, biased towards valid heads, with a fixed seed so a failure
// repeats. Every accepted buffer must give in-bounds views that re-encode to
// a buffer decoding to the same frames.
TEST(TunnelFrameTest, SeededRandomInputsKeepInvariants) {
  // A fixed seed makes every run produce the same 20,000 buffers.
  std::mt19937 rng(0x5eed1234u);
  std::uniform_int_distribution<int> byte(0, 255);
  size_t accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> buf;
    // Between zero and three frame heads per buffer, so empty input is generated too.
    const int frameCount = byte(rng) % 4;
    for (int i = 0; i < frameCount; ++i) {
      for (int k = 0; k < 4; ++k) buf.push_back(static_cast<uint8_t>(byte(rng)));
      // Types 0 and 6 are included so invalid type bytes appear beside the valid 1 to 5.
      buf.push_back(static_cast<uint8_t>(byte(rng) % 7));  // types 0..6
      const int extra = byte(rng) % 12;
      // Bytes below 16 have the high bit clear, so each ends a varint at once and gives small
      // lengths. Length-prefixed frames then often fit inside the buffer.
      for (int k = 0; k < extra; ++k) buf.push_back(static_cast<uint8_t>(byte(rng) % 16));
    }
    // Exact-size copy so the sanitizers catch any over-read.
    const std::vector<uint8_t> input(buf);
    std::vector<Frame> frames;
    const bool ok = DecodeFrames(input.data(), input.size(), frames);
    // These checks run even when decoding fails, because the frames kept before a fault must also
    // be in bounds.
    for (const Frame& f : frames) {
      ASSERT_GE(f.data, input.data());
      // Size is compared against the bytes left after data, not by forming data + size, so a bad
      // size cannot overflow the pointer arithmetic.
      ASSERT_LE(f.size, static_cast<size_t>(input.data() + input.size() - f.data));
      ASSERT_GE(static_cast<int>(f.type), 1);
      ASSERT_LE(static_cast<int>(f.type), 5);
      OpenPayload open;
      // Any Open payload that decodes must re-encode, reframe and decode to the same host and
      // extra.
      if (f.type == FrameType::Open && pl::cloud::DecodeOpen(f.data, f.size, open)) {
        const std::vector<uint8_t> again = pl::cloud::EncodeOpen(open);
        OpenPayload back;
        std::vector<Frame> one;
        std::vector<uint8_t> wrapped;
        Append(wrapped, 0, FrameType::Open, again);
        ASSERT_TRUE(DecodeFrames(wrapped.data(), wrapped.size(), one));
        ASSERT_TRUE(pl::cloud::DecodeOpen(one[0].data, one[0].size, back));
        ASSERT_EQ(back.host, open.host);
        ASSERT_EQ(back.extra, open.extra);
      }
    }
    if (!ok) continue;
    ++accepted;
    std::vector<uint8_t> rebuilt;
    for (const Frame& f : frames) {
      std::vector<uint8_t> payload;
      // Views for Open and Extension leave out their length prefix, so blob must put one back for
      // the rebuilt frame to parse.
      if (f.type == FrameType::Open || f.type == FrameType::Extension) {
        pl::stream::ByteWriter w;
        w.blob(f.data, f.size);
        payload = std::move(w.bytes);
      } else {
        // Close, Window and Data views are raw payload bytes and are copied as they are.
        payload.assign(f.data, f.data + f.size);
      }
      Append(rebuilt, f.streamId, f.type, payload);
    }
    std::vector<Frame> again;
    ASSERT_TRUE(DecodeFrames(rebuilt.data(), rebuilt.size(), again));
    ASSERT_EQ(again.size(), frames.size());
    // Rebuilding writes each length in its shortest form and nothing else, so it cannot outgrow
    // the input.
    ASSERT_LE(rebuilt.size(), input.size());  // canonical lengths are never longer
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_EQ(again[i].streamId, frames[i].streamId);
      ASSERT_EQ(again[i].type, frames[i].type);
      ASSERT_EQ(Bytes(again[i]), Bytes(frames[i]));
    }
  }
  // The generator must reach the accepting paths, or the loop proves little.
  EXPECT_GT(accepted, 1000u);
}

TEST(TunnelFrameTest, LinkCodesHaveTheirFormAndUseTheWholeAlphabet) {
  // Thirty-two characters; I, O, 0 and 1 are left out.
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 2000; ++i) {
    const std::string code = pl::cloud::NewLinkCode();
    ASSERT_EQ(code.size(), 14u) << code;
    for (size_t k = 0; k < code.size(); ++k) {
      // Dashes at positions 4 and 9 split the 14 characters into three groups of four. Twelve
      // characters at five bits each make the 60 bits cited below.
      if (k == 4 || k == 9) {
        ASSERT_EQ(code[k], '-') << code;
      } else {
        ASSERT_NE(alphabet.find(code[k]), std::string::npos) << code;
        used.insert(code[k]);
      }
    }
    seen.insert(code);
  }
  // 24,000 uniform draws from 32 characters reach every one; 60-bit codes
  // do not repeat in 2,000 draws.
  EXPECT_EQ(used.size(), 32u);
  EXPECT_EQ(seen.size(), 2000u);
  // The left-out characters must never appear in any generated code.
  for (char c : std::string("IO01")) EXPECT_EQ(used.count(c), 0u);
}

}  // namespace
