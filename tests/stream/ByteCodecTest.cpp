// ByteWriter, Writer and Reader: the byte codecs shared by the message
// encoders and decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "stream/ByteWriter.h"
#include "stream/Reader.h"
#include "stream/Writer.h"
#include "tests/stream/HexUtil.h"

namespace pl::stream {
namespace {

using test::Hex;
using test::Unhex;

// ByteWriter::le appends the low count bytes of the value, least significant first, so a count of
// 4 keeps only 0x05060708 and writes 08 07 06 05. Counts of 0, below 0 or above 8 append nothing
// at all.
TEST(ByteWriterTest, LittleEndianAndCountLimits) {
  ByteWriter w;
  w.le(0x0102030405060708ULL, 4);
  EXPECT_EQ(Hex(w.bytes), "08070605");
  w.bytes.clear();
  w.le(0x0102030405060708ULL, 8);
  EXPECT_EQ(Hex(w.bytes), "0807060504030201");
  w.bytes.clear();
  for (int count : {0, -1, 9, 64}) w.le(~0ULL, count);  // refused: nothing appended
  EXPECT_TRUE(w.bytes.empty());
}

// Each row pairs a payload length with the hex of the varint prefix blob must write first. For
// 300, the low seven bits 0x2c get the continuation bit and become 0xac, and the rest, 300 >> 7 =
// 2, follows as 0x02. The payload must then follow unchanged.
TEST(ByteWriterTest, BlobPrefix) {
  struct Row {
    const char* name;
    size_t length;
    const char* prefix;
  };
  const Row rows[] = {{"empty", 0, "00"}, {"127", 127, "7f"}, {"128", 128, "8001"}, {"300", 300, "ac02"},
                      {"16384", 16384, "808001"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> data(row.length, 0x42);
    ByteWriter w;
    w.blob(data.data(), data.size());
    const std::string prefix = row.prefix;
    // Each prefix byte is two hex characters, so prefix.size() / 2 is the prefix length in bytes.
    ASSERT_EQ(w.bytes.size(), prefix.size() / 2 + row.length);
    EXPECT_EQ(Hex(w.bytes.data(), prefix.size() / 2), prefix);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), w.bytes.begin() + prefix.size() / 2));
  }
}

// Each row fixes the value, the failed flag and pos after one varint read. Bytes after a
// terminated varint stay unread. Empty or unterminated input yields 0 with failed set. A tenth
// byte with its continuation bit set fails after ten bytes. A tenth byte of 0x02, whose bit would
// land above bit 63, is dropped, leaving the nine all-ones groups as (1 << 63) - 1.
TEST(ReaderTest, VarintTable) {
  struct Row {
    const char* name;
    const char* input;
    uint64_t value;
    bool failed;
    size_t pos;
  };
  const Row rows[] = {
      {"zero", "00", 0, false, 1},
      {"300", "ac02", 300, false, 2},
      {"trailing bytes stay", "ac0299", 300, false, 2},
      {"unterminated", "80", 0, true, 1},
      {"empty", "", 0, true, 0},
      {"max", "ffffffffffffffffff01", ~0ULL, false, 10},
      {"tenth byte only bit 63", "ffffffffffffffffff02", (1ULL << 63) - 1, false, 10},
      {"tenth byte continues", "ffffffffffffffffff81", 0, true, 10},
      {"eleven bytes", "ffffffffffffffffffff01", 0, true, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> in = Unhex(row.input);
    Reader r(in.data(), in.size());
    EXPECT_EQ(r.varint(), row.value);
    EXPECT_EQ(r.failed, row.failed);
    EXPECT_EQ(r.pos, row.pos);
  }
}

TEST(ReaderTest, FailureIsSticky) {
  // 80 05 is 640, but cut after its first byte it is malformed; the
  // reader then stays failed even where the bytes would read well.
  const std::vector<uint8_t> in = Unhex("80 05 01");
  Reader bad(in.data(), 1);
  EXPECT_EQ(bad.varint(), 0u);
  EXPECT_TRUE(bad.failed);
  // Widening size does not clear failed: later reads return 0 and pos stays at the one byte
  // consumed before the failure.
  bad.size = in.size();
  EXPECT_EQ(bad.varint(), 0u);
  EXPECT_EQ(bad.u8(), 0u);
  EXPECT_EQ(bad.pos, 1u);
  // A fresh reader over the same bytes shows they are valid on their own: 0x80 0x05 is 0 + (5 <<
  // 7), then the trailing 01.
  Reader good(in.data(), in.size());
  EXPECT_EQ(good.varint(), 640u);
  EXPECT_EQ(good.u8(), 1u);
}

// Fixture bytes are least significant first, and each read starts where the previous one stopped.
// The spaces only group the fixture by field width.
TEST(ReaderTest, FixedWidthReads) {
  const std::vector<uint8_t> in = Unhex("01 0302 07060504 0f0e0d0c0b0a0908 aa");
  Reader r(in.data(), in.size());
  EXPECT_EQ(r.u8(), 0x01);
  EXPECT_EQ(r.u16(), 0x0203);
  EXPECT_EQ(r.u32(), 0x04050607u);
  EXPECT_EQ(r.u64(), 0x08090a0b0c0d0e0fULL);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.u16(), 0u);  // one byte left: fails without consuming it
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.pos, in.size() - 1);
  EXPECT_EQ(r.u8(), 0u);  // sticky
  EXPECT_EQ(r.pos, in.size() - 1);
}

TEST(ReaderTest, TakeAndBytesNeverPassTheEnd) {
  const std::vector<uint8_t> in = Unhex("0102030405");
  Reader r(in.data(), in.size());
  uint8_t out[8];
  EXPECT_TRUE(r.bytes(out, 3));
  EXPECT_EQ(Hex(out, 3), "010203");
  // A huge length (as from a hostile LEB128 prefix) must not wrap.
  EXPECT_EQ(r.take(SIZE_MAX), nullptr);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.pos, 3u);
  Reader s(in.data(), in.size());
  // The 0xFF fill makes the failure behaviour visible: asking for six of five bytes fails and
  // zeroes all six destination bytes instead of copying the five that exist.
  std::memset(out, 0xFF, sizeof(out));
  EXPECT_FALSE(s.bytes(out, 6));
  EXPECT_EQ(Hex(out, 6), "000000000000");
  Reader t(in.data(), in.size());
  // skip may consume exactly the remaining bytes; one byte more fails.
  EXPECT_TRUE(t.skip(5));
  EXPECT_EQ(t.remaining(), 0u);
  EXPECT_FALSE(t.skip(1));
}

// Writer fills a caller-owned fixed buffer. The 0xEE fill shows which bytes were touched: 4 + 2
// bytes fit in 8, the next 4-byte write does not, and a write that fails leaves every byte it
// would have covered as it was.
TEST(WriterTest, FitsOrFailsWhole) {
  uint8_t buffer[8];
  std::memset(buffer, 0xEE, sizeof(buffer));
  Writer w(buffer, sizeof(buffer));
  w.u32(0x04030201);
  w.u16(0x0605);
  EXPECT_FALSE(w.failed);
  w.u32(0x0a090807);  // only 2 bytes left: nothing written
  EXPECT_TRUE(w.failed);
  EXPECT_EQ(w.pos, 6u);
  EXPECT_EQ(Hex(buffer, 8), "010203040506eeee");
  w.u8(0x42);  // sticky: even a fitting write is refused
  EXPECT_EQ(w.pos, 6u);
  EXPECT_EQ(buffer[6], 0xEE);
}

TEST(WriterTest, VarintBlobAndLimits) {
  uint8_t buffer[6];
  Writer w(buffer, sizeof(buffer));
  // varint(300) takes ac 02, and blob prefixes its 3 data bytes with 03, so the six-byte buffer is
  // filled exactly.
  w.varint(300);
  const uint8_t data[3] = {7, 8, 9};
  w.blob(data, 3);
  EXPECT_FALSE(w.failed);
  EXPECT_EQ(Hex(buffer, w.pos), "ac0203070809");

  Writer tight(buffer, 3);
  tight.blob(data, 3);  // prefix fits but the bytes do not: nothing written
  EXPECT_TRUE(tight.failed);
  EXPECT_EQ(tight.pos, 0u);

  Writer counts(buffer, sizeof(buffer));
  // Writer rejects a 9-byte count just as ByteWriter does, failing with nothing written.
  counts.le(1, 9);
  EXPECT_TRUE(counts.failed);
  EXPECT_EQ(counts.pos, 0u);

  Writer bytes(buffer, sizeof(buffer));
  // A SIZE_MAX length fails whole, with pos still 0.
  bytes.bytes(data, SIZE_MAX);
  EXPECT_TRUE(bytes.failed);
  EXPECT_EQ(bytes.pos, 0u);
}

// For the same call sequence, the growing ByteWriter and the fixed Writer must emit identical
// bytes, with Writer::u16 matching le(value, 2), and Reader must read them back. The blob is read
// as a varint length followed by take of that many bytes. The last check requires every byte to be
// consumed without failure.
TEST(ByteCodecTest, WriterAndReaderAgree) {
  ByteWriter bw;
  bw.u8(9);
  bw.le(0xBEEF, 2);
  // 1 << 40 needs 41 bits, so its varint takes six 7-bit groups.
  bw.varint(1ULL << 40);
  const char text[] = "pellora";
  bw.blob(text, 7);
  std::vector<uint8_t> fixed(bw.bytes.size());
  Writer w(fixed.data(), fixed.size());
  w.u8(9);
  w.u16(0xBEEF);
  w.varint(1ULL << 40);
  w.blob(text, 7);
  EXPECT_FALSE(w.failed);
  EXPECT_EQ(fixed, bw.bytes);

  Reader r(fixed.data(), fixed.size());
  EXPECT_EQ(r.u8(), 9);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.varint(), 1ULL << 40);
  const uint64_t length = r.varint();
  ASSERT_EQ(length, 7u);
  const uint8_t* p = r.take(length);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 7), "pellora");
  EXPECT_TRUE(!r.failed && r.pos == r.size);
}

}  // namespace
}  // namespace pl::stream
