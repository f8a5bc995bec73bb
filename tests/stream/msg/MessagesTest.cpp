/*
 * Tests a message codec in which each message is a leading type byte followed by little-endian
 * fields. One table holds a sample and its expected length for every message type. Every row is
 * encoded, checked against that length and type byte, decoded back to equal fields, and then
 * refused when cut short, extended, retyped or null. Further tests pin exact bytes for chosen
 * layouts, probe each decoder range check at its bound, cover what the encoder clips or passes
 * through, and sweep all 256 type bytes through `KnownType`.
 */
#include "stream/msg/Messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/stream/HexUtil.h"
#include "tests/support/Hex.h"

namespace pl::stream::msg {
namespace {

using pl::stream::test::Unhex;

// Renders bytes as hex so a failed comparison prints the two encodings side by side instead of raw
// vectors.
std::string Hex(const std::vector<uint8_t>& v) { return pl::test::ToHex(v.data(), v.size()); }

// One row per message type: a sample with every field set to a distinct
// value, the length the wire layout gives it, and its decoder.
struct Row {
  std::string name;
  uint8_t type;
  // Computed in the table by summing field widths, so a layout change in the codec shows up as a
  // length mismatch before any decoding is tried.
  size_t length;
  std::vector<uint8_t> bytes;
  std::function<bool(const uint8_t*, size_t)> decodes;       // the decoder's answer only
  std::function<bool(const uint8_t*, size_t)> decodesSample;  // and the fields equal the sample
};

template <typename T>
Row MakeRow(const std::string& name, const T& sample, size_t length) {
  // The type byte comes from `T::kType` and the bytes from encoding the sample once; the two
  // decoders are filled in afterwards because each must name `T`.
  Row r{name, T::kType, length, Encode(sample), {}, {}};
  // Builds a fresh `T` on every call, so earlier calls leave nothing behind; used where only
  // refusal matters and fields are never compared.
  r.decodes = [](const uint8_t* d, size_t n) {
    T out;
    return Decode(d, n, out);
  };
  // Captures the sample by value, so the row stays usable after `MakeRow` returns; a FileData
  // sample still points at `FileBytes`, which is static.
  r.decodesSample = [sample](const uint8_t* d, size_t n) {
    T out;
    if (!Decode(d, n, out)) return false;
    // A decoded FileData's `data` points into the buffer it was read from (the view test below
    // checks this), so the payload bytes are compared with `memcmp` instead of comparing pointers.
    if constexpr (std::is_same_v<T, FileData>) {
      return out.id == sample.id && out.offset == sample.offset && out.size == sample.size &&
             std::memcmp(out.data, sample.data, sample.size) == 0;
    } else {
      return out == sample;
    }
  };
  return r;
}

// Static storage, so every FileData sample and fixture that points here stays valid for the whole
// test run.
const std::vector<uint8_t>& FileBytes() {
  static const std::vector<uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  return bytes;
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  // 19 bytes: type, codec, five 2-byte fields, three single bytes, then a one-byte length and the
  // 3 text bytes.
  rows.push_back(MakeRow("StreamConfig", StreamConfig{2, 1920, 1080, 60, 0x1112, 0x1314, 0x15, true, false, "cfg"},
                         1 + 1 + 2 * 5 + 1 + 1 + 1 + 1 + 3));
  // A 2 by 1 cursor at 4 bytes a pixel gives 8 pixel bytes; after type, 4-byte id and four 2-byte
  // fields comes a one-byte length before them.
  rows.push_back(MakeRow("CursorShape", CursorShape{0x01020304, 3, 4, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}},
                         1 + 4 + 2 * 4 + 1 + 8));
  // Type, 4-byte signed value (-2 is `fe ff ff ff`), 4-byte value, flag byte and 4-byte value:
  // 1+4+4+1+4 = 14.
  rows.push_back(MakeRow("CursorPosition", CursorPosition{-2, 0x01020304, true, 7}, 14));
  rows.push_back(MakeRow("HostStats", HostStats{1, 2, 3, 4, 5, 6, 0xFFFFFFFF}, 27));
  rows.push_back(MakeRow("GamepadRumble", GamepadRumble{3, 200, 100}, 4));
  rows.push_back(MakeRow("StreamConfigEx", StreamConfigEx{3, 9, 0x0A0B0C0D, 2, true, true, 0x1122, 0x3344}, 13));
  rows.push_back(MakeRow("HostStatsEx", HostStatsEx{1, 2, 3, 4, 5, 6, 7, 8}, 20));
  rows.push_back(MakeRow("SetQuality", SetQuality{77, true, 144, 20000000}, 9));
  rows.push_back(MakeRow("ViewerStats", ViewerStats{1, 2, 3, 4, 5, 6}, 23));
  rows.push_back(MakeRow("ViewerInfo", ViewerInfo{10, 20, 30, true, false, true}, 8));
  rows.push_back(MakeRow("ViewerInfoEx",
                         ViewerInfoEx{{true, false, true, false, false, true, false, true, true}, 0x01020304, 0x0506, 2},
                         10));
  rows.push_back(MakeRow("ViewerStatsEx", ViewerStatsEx{1, 2, 3, 4, 5, 6}, 19));
  rows.push_back(MakeRow("FitDisplay", FitDisplay{1280, 800, true}, 6));
  // Each entry is a 4-byte id, role byte, relay byte, label length byte and label, so "alice"
  // takes 12 and "bob" 10, after a header of type, two 4-byte ids and a count byte.
  rows.push_back(MakeRow("Participants",
                         Participants{5, 9, {{5, 1, 0, "alice"}, {9, 2, 1, "bob"}}},
                         1 + 4 + 4 + 1 + (4 + 1 + 1 + 1 + 5) + (4 + 1 + 1 + 1 + 3)));
  rows.push_back(MakeRow("ControlOffer", ControlOffer{0x0A0B0C0D}, 5));
  rows.push_back(MakeRow("ControlAsk", ControlAsk{42, "carol"}, 1 + 4 + 1 + 5));
  rows.push_back(MakeRow("ControlDeny", ControlDeny{43}, 5));
  rows.push_back(MakeRow("ControlChanged", ControlChanged{44, 6}, 6));
  rows.push_back(MakeRow("Pointer", Pointer{100, 200, true}, 6));
  // A count byte after the type, then 9 bytes per pointer entry.
  rows.push_back(MakeRow("Pointers", Pointers{{{1, 2, 3, true}, {4, 5, 6, false}}}, 2 + 9 * 2));
  rows.push_back(MakeRow("Key", Key{0x1E, 3}, 4));
  rows.push_back(MakeRow("MouseMove", MouseMove{-5, 300}, 5));
  rows.push_back(MakeRow("MouseAbsolute", MouseAbsolute{65535, 1}, 5));
  rows.push_back(MakeRow("MouseButton", MouseButton{5, true}, 3));
  rows.push_back(MakeRow("MouseWheel", MouseWheel{-120, true}, 4));
  rows.push_back(MakeRow("Gamepad", Gamepad{3, 0xF00F, 10, 20, -32768, 32767, -1, 1}, 14));
  rows.push_back(MakeRow("GamepadRemoved", GamepadRemoved{2}, 2));
  rows.push_back(MakeRow("InputMark", InputMark{0xBEEF}, 3));
  // The one-byte prefix holds the length 16; longer texts need more prefix bytes.
  rows.push_back(MakeRow("ClipboardText", ClipboardText{"hello, clipboard"}, 1 + 1 + 16));
  rows.push_back(MakeRow("FileCaps", FileCaps{true, 4, 1ull << 40}, 14));
  rows.push_back(MakeRow("FileOffer", FileOffer{7, 1ull << 33, 1700000000, 2, "dir/file.bin"}, 1 + 4 + 8 + 8 + 1 + 1 + 12));
  rows.push_back(MakeRow("FileAccept", FileAccept{7, 4096}, 13));
  rows.push_back(MakeRow("FileReject", FileReject{7, 7}, 6));
  // A 13-byte header (type, 4-byte id, 8-byte offset) and then the payload with no length prefix,
  // running to the end of the message.
  rows.push_back(MakeRow("FileData", FileData{7, 65536, FileBytes().data(), FileBytes().size()}, 13 + 6));
  rows.push_back(MakeRow("FileAck", FileAck{7, 262144}, 13));
  rows.push_back(MakeRow("FileDone", FileDone{7, 1ull << 33}, 13));
  rows.push_back(MakeRow("FileComplete", FileComplete{7, true, 5}, 7));
  rows.push_back(MakeRow("FileCancel", FileCancel{7, 1}, 6));
  return rows;
}

TEST(MessagesTest, EveryTypeEncodesToItsLengthAndDecodesBack) {
  const std::vector<Row> rows = AllRows();
  // Every record of the codec has a row.
  size_t records = 0;
// Counts the codec's own record list through its X-macro, so a new record type without a row here
// fails the size check.
#define PL_COUNT(T) ++records;
  PL_STREAM_MESSAGE_RECORDS(PL_COUNT)
#undef PL_COUNT
  EXPECT_EQ(rows.size(), records);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // ASSERT rather than EXPECT, so an empty encoding never reaches the `bytes[0]` read below.
    ASSERT_EQ(r.bytes.size(), r.length) << Hex(r.bytes);
    EXPECT_EQ(r.bytes[0], r.type);
    EXPECT_TRUE(r.decodesSample(r.bytes.data(), r.bytes.size()));

    // Every truncation, and one byte more, is refused. FileData's data runs
    // to the end of the message, so there a cut that keeps a data byte is
    // another, shorter FileData; it must not read as the sample.
    const bool openEnded = r.type == FileData::kType;
    for (size_t n = 0; n < r.bytes.size(); ++n) {
      if (openEnded && n > 13) {
        EXPECT_FALSE(r.decodesSample(r.bytes.data(), n)) << "cut to " << n;
      } else {
        EXPECT_FALSE(r.decodes(r.bytes.data(), n)) << "cut to " << n;
      }
    }
    // For FileData the extra zero byte is a seventh payload byte, a valid but different message,
    // so only the sample match is required to fail.
    std::vector<uint8_t> longer = r.bytes;
    longer.push_back(0);
    if (openEnded) {
      EXPECT_FALSE(r.decodesSample(longer.data(), longer.size()));
    } else {
      EXPECT_FALSE(r.decodes(longer.data(), longer.size()));
    }

    // Any other first byte is refused, known type or not.
    for (int t = 0; t < 256; ++t) {
      if (t == r.type) continue;
      std::vector<uint8_t> other = r.bytes;
      other[0] = static_cast<uint8_t>(t);
      ASSERT_FALSE(r.decodes(other.data(), other.size())) << "type " << t;
    }
    // An empty input must be refused without reading through the null pointer.
    EXPECT_FALSE(r.decodes(nullptr, 0));
  }
}

TEST(MessagesTest, WireLayoutIsLittleEndianInFieldOrder) {
  struct Fixture {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* hex;
  };
  // ViewerInfoEx packs its nine flags low bit first, so flags one and eight give `81` and the
  // ninth `01`. StreamConfigEx's two flags share one byte: false then true gives `02`.
  const Fixture fixtures[] = {
      {"CursorPosition", Encode(CursorPosition{-2, 0x01020304, true, 7}), "03feffffff040302010107000000"},
      {"Participants", Encode(Participants{5, 0, {{9, 2, 1, "ab"}}}), "1e0500000000000000010900000002010261 62"},
      {"ViewerInfoEx",
       Encode(ViewerInfoEx{{true, false, false, false, false, false, false, true, true}, 0x01020304, 0x0506, 2}),
       "1a81010403020106 0502"},
      {"StreamConfigEx", Encode(StreamConfigEx{3, 9, 0x0A0B0C0D, 2, false, true, 0x1122, 0x3344}),
       "0603090d0c0b0a0202 22114433"},
      {"Gamepad", Encode(Gamepad{3, 0xF00F, 10, 20, -32768, 32767, -1, 1}), "2d030ff00a140080ff7fffff0100"},
      {"FileData", Encode(FileData{1, 2, FileBytes().data(), 2}), "4a010000000200000000000000dead"},
      {"bodiless", EncodeRequestKeyframe(), "14"},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Hex(f.bytes), Hex(Unhex(f.hex)));
  }
  // Messages without a body encode as their type byte alone.
  EXPECT_EQ(EncodeSendSas(), std::vector<uint8_t>{28});
  EXPECT_EQ(EncodeReleaseAll(), std::vector<uint8_t>{46});
  EXPECT_EQ(EncodeControlRequest(), std::vector<uint8_t>{31});
}

// Encodes `m` and decodes it back as T: whether the decoder accepts it.
template <typename T>
bool RoundTrips(const T& m) {
  const std::vector<uint8_t> b = Encode(m);
  T out;
  return Decode(b.data(), b.size(), out);
}

template <typename T>
bool Accepts(const std::string& hex) {
  const std::vector<uint8_t> b = Unhex(hex);
  T out;
  return Decode(b.data(), b.size(), out);
}

TEST(MessagesTest, RangeChecksAtTheirBounds) {
  auto pixels = [](size_t n) { return std::vector<uint8_t>(n, 0x7F); };
  struct Case {
    const char* name;
    bool accepted;
    bool expected;
  };
  // One byte past the FileData payload limit, backing the case just above the bound.
  std::vector<uint8_t> big(kMaxFileDataBytes + 1, 0x55);
  // Blob lengths use seven bits a byte, low group first, a set top bit meaning more follow. Nine
  // `80` bytes then `01` are 2^63, and `ffffffff0f` is 2^32-1. Ten prefix bytes are the most
  // accepted even when the value is 0. Cursor pixel counts are width x height x 4, so 256 x 256
  // needs 262144.
  const Case cases[] = {
      {"config text 128", RoundTrips(StreamConfig{1, 1, 1, 1, 0, 0, 0, false, false, std::string(128, 'x')}), true},
      {"config text 129", RoundTrips(StreamConfig{1, 1, 1, 1, 0, 0, 0, false, false, std::string(129, 'x')}), false},
      {"config fps 0", RoundTrips(StreamConfig{1, 1, 1, 0, 0, 0, 0, false, false, ""}), false},
      {"config width 0", RoundTrips(StreamConfig{1, 0, 1, 1, 0, 0, 0, false, false, ""}), false},
      {"config codec 3", RoundTrips(StreamConfig{3, 1, 1, 1, 0, 0, 0, false, false, ""}), false},
      {"cursor 256x256", RoundTrips(CursorShape{1, 0, 0, 256, 256, pixels(262144)}), true},
      {"cursor 257 wide", RoundTrips(CursorShape{1, 0, 0, 257, 1, pixels(257 * 4)}), false},
      {"cursor 0x0 empty", RoundTrips(CursorShape{1, 0, 0, 0, 0, {}}), true},
      {"cursor 0 wide with pixels", RoundTrips(CursorShape{1, 0, 0, 0, 5, pixels(4)}), false},
      {"cursor pixels one short", RoundTrips(CursorShape{1, 0, 0, 2, 2, pixels(15)}), false},
      {"rumble index 4", RoundTrips(GamepadRumble{4, 0, 0}), false},
      {"gamepad index 4", RoundTrips(Gamepad{4, 0, 0, 0, 0, 0, 0, 0}), false},
      {"removed index 3", RoundTrips(GamepadRemoved{3}), true},
      {"removed index 4", RoundTrips(GamepadRemoved{4}), false},
      {"config ex codec 4", RoundTrips(StreamConfigEx{4, 0, 1, 1, false, false, 0, 0}), false},
      {"config ex aux3 0", RoundTrips(StreamConfigEx{1, 0, 1, 0, false, false, 0, 0}), false},
      {"config ex aux3 4", RoundTrips(StreamConfigEx{1, 0, 1, 4, false, false, 0, 0}), false},
      {"config ex aux2 0", RoundTrips(StreamConfigEx{1, 0, 0, 1, false, false, 0, 0}), false},
      {"quality bias 100", RoundTrips(SetQuality{100, false, 0, 0}), true},
      {"quality bias 101", RoundTrips(SetQuality{101, false, 0, 0}), false},
      {"viewer info ex last 3", RoundTrips(ViewerInfoEx{{}, 0, 0, 3}), false},
      {"participant role 3", RoundTrips(Participants{1, 0, {{1, 3, 0, "x"}}}), false},
      {"participant via relay 2", RoundTrips(Participants{1, 0, {{1, 1, 2, "x"}}}), false},
      {"changed reason 0", RoundTrips(ControlChanged{1, 0}), false},
      {"changed reason 7", RoundTrips(ControlChanged{1, 7}), false},
      {"button 0", RoundTrips(MouseButton{0, true}), false},
      {"button 6", RoundTrips(MouseButton{6, true}), false},
      {"mark 0", RoundTrips(InputMark{0}), false},
      {"clipboard empty", RoundTrips(ClipboardText{""}), true},
      {"clipboard 512 KiB", RoundTrips(ClipboardText{std::string(kMaxClipboardBytes, 'c')}), true},
      {"clipboard one more", RoundTrips(ClipboardText{std::string(kMaxClipboardBytes + 1, 'c')}), false},
      {"offer empty name", RoundTrips(FileOffer{1, 0, 0, 0, ""}), false},
      {"offer 1024-byte name", RoundTrips(FileOffer{1, 0, 0, 0, std::string(1024, 'n')}), true},
      {"offer 1025-byte name", RoundTrips(FileOffer{1, 0, 0, 0, std::string(1025, 'n')}), false},
      {"reject reason 8", RoundTrips(FileReject{1, 8}), false},
      {"cancel reason 0", RoundTrips(FileCancel{1, 0}), false},
      {"complete ok reason 0", RoundTrips(FileComplete{1, true, 0}), false},
      {"complete ok reason 5", RoundTrips(FileComplete{1, true, 5}), true},
      {"data 32768", RoundTrips(FileData{1, 0, big.data(), kMaxFileDataBytes}), true},
      {"data 32769", RoundTrips(FileData{1, 0, big.data(), kMaxFileDataBytes + 1}), false},
      {"data none", RoundTrips(FileData{1, 0, big.data(), 0}), false},
      // Hand-built: what an encoder would never write.
      {"participants count 9", Accepts<Participants>("1e 01000000 00000000 09" + std::string(9 * 14, '0')), false},
      {"pointers count 9", Accepts<Pointers>("25 09" + std::string(9 * 18, '0')), false},
      {"ask label 65", Accepts<ControlAsk>("21 01000000 41" + std::string(130, '6')), false},
      {"ask label 64", Accepts<ControlAsk>("21 01000000 40" + std::string(128, '6')), true},
      {"pointer visible 2 is true", Accepts<Pointer>("24 0100 0200 02"), true},
      {"blob length in eleven bytes", Accepts<ClipboardText>("3c 8080808080808080808000"), false},
      {"blob length in ten bytes, value 0", Accepts<ClipboardText>("3c 80808080808080808000"), true},
      {"blob length past the end", Accepts<ClipboardText>("3c 05 61626364"), false},
      {"blob length of 2^63", Accepts<ClipboardText>("3c 80808080808080808001"), false},
      {"config text length huge", Accepts<StreamConfig>("01 01 0100 0100 0100 0000 0000 00 00 00 ffffffff0f"), false},
  };
  // Each verdict was computed when the array was built; the loop only compares, and the case name
  // labels any mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(c.accepted, c.expected) << c.name;
  }
}

TEST(MessagesTest, EncoderLimitsAndDecodedDetails) {
  // Nine entries are written as eight; labels as their first 64 bytes.
  Participants many{1, 2, {}};
  // Labels are 70 copies of 'b' through 'j', past the 64-byte label limit.
  for (uint32_t i = 1; i <= 9; ++i) many.entries.push_back({i, 1, 0, std::string(70, static_cast<char>('a' + i))});
  const std::vector<uint8_t> b = Encode(many);
  // Offset 9 is the count byte after the type byte and two 4-byte ids; it reads 8 although nine
  // entries were given.
  EXPECT_EQ(b[9], 8);
  Participants back;
  back.entries.push_back({99, 1, 0, "stale"});  // a list decoder empties its output first
  ASSERT_TRUE(Decode(b.data(), b.size(), back));
  ASSERT_EQ(back.entries.size(), 8u);
  EXPECT_EQ(back.entries[0].id, 1u);
  // The eighth entry has i = 8, so its label is 64 copies of 'a' + 8, cut from 70.
  EXPECT_EQ(back.entries[7].label, std::string(64, 'a' + 8));

  ControlAsk ask{3, std::string(70, 'z')};
  ControlAsk askBack;
  const std::vector<uint8_t> a = Encode(ask);
  ASSERT_TRUE(Decode(a.data(), a.size(), askBack));
  EXPECT_EQ(askBack.label, std::string(64, 'z'));

  Pointers pointers;
  for (uint32_t i = 1; i <= 10; ++i) pointers.entries.push_back({i, 1, 1, true});
  // Ten entries are given, but only eight are written, at 9 bytes each after the type and count
  // bytes.
  EXPECT_EQ(Encode(pointers).size(), 2u + 9 * 8);

  // Texts other than those two are written whole, even past their decoder's limit.
  EXPECT_EQ(Encode(ClipboardText{std::string(kMaxClipboardBytes + 1, 'c')}).size(), 1 + 3 + kMaxClipboardBytes + 1);

  // FileData is a view into the caller's buffer.
  const std::vector<uint8_t> d = Encode(FileData{9, 10, FileBytes().data(), FileBytes().size()});
  FileData view;
  ASSERT_TRUE(Decode(d.data(), d.size(), view));
  // The decoded payload points 13 bytes into `d`, just past the header, so the view is valid only
  // while `d` lives.
  EXPECT_EQ(view.data, d.data() + 13);
  EXPECT_EQ(view.size, FileBytes().size());

  // Unnamed flag bits are ignored when read.
  ViewerInfo info;
  // 0xfd sets every bit but bit 1, so flags one and three read true and two false; the set higher
  // bits name no flag and are ignored.
  const std::vector<uint8_t> flags = Unhex("17 0100 0200 0300 fd");
  ASSERT_TRUE(Decode(flags.data(), flags.size(), info));
  EXPECT_TRUE(info.auxFlag1);
  EXPECT_FALSE(info.auxFlag2);
  EXPECT_TRUE(info.auxFlag3);
}

TEST(MessagesTest, KnownTypesAreExactlyTheTable) {
  // The 42 type values `KnownType` must accept; the loop checks every byte value 0 to 255 both
  // ways, so an extra accepted value fails as surely as a missing one.
  const std::vector<int> known = {1,  2,  3,  4,  5,  6,  7,  20, 21, 22, 23, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35,
                                  36, 37, 40, 41, 42, 43, 44, 45, 46, 47, 48, 60, 70, 71, 72, 73, 74, 75, 76, 77, 78};
  for (int t = 0; t < 256; ++t) {
    const bool expected = std::find(known.begin(), known.end(), t) != known.end();
    EXPECT_EQ(KnownType(static_cast<uint8_t>(t)), expected) << t;
  }
}

}  // namespace
}  // namespace pl::stream::msg
