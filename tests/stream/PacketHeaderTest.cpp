/*
 * Checks the 13-byte header: WriteHeader writes the type, then connId and sequence in
 * little-endian order. ReadHeader accepts types 1 and 2 at lengths 29 and 1500 but refuses 28
 * bytes or any other type. On refusal it leaves its output untouched.
 */
#include "stream/PacketHeader.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/stream/HexUtil.h"

namespace pl::stream {
namespace {

using test::Hex;

TEST(PacketHeaderTest, WritesLittleEndian) {
  uint8_t out[13];
  WriteHeader(out, {2, 0x01020304, 0x1122334455667788ULL});
  EXPECT_EQ(Hex(out, 13), "02040302018877665544332211");
}

TEST(PacketHeaderTest, ReadChecksLengthAndType) {
  std::vector<uint8_t> unit(29, 0);
  WriteHeader(unit.data(), {1, 0xDEADBEEF, ~0ULL});
  PacketHeader header;
  ASSERT_TRUE(ReadHeader(unit.data(), unit.size(), header));
  EXPECT_EQ(header.type, 1);
  EXPECT_EQ(header.connId, 0xDEADBEEFu);
  EXPECT_EQ(header.sequence, ~0ULL);

  struct Row {
    const char* name;
    uint8_t type;
    size_t length;
    bool ok;
  };
  const Row rows[] = {
      {"handshake", 1, 29, true}, {"data", 2, 1500, true}, {"28 bytes", 2, 28, false},
      {"type 0", 0, 29, false},   {"type 3", 3, 29, false}, {"terminal type", 0x54, 29, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The buffer always has at least 29 bytes so WriteHeader has room; only the length given to
    // ReadHeader is short.
    std::vector<uint8_t> data(row.length < 29 ? 29 : row.length, 0);
    WriteHeader(data.data(), {row.type, 7, 9});
    PacketHeader out{0xFF, 1, 1};
    EXPECT_EQ(ReadHeader(data.data(), row.length, out), row.ok);
    if (!row.ok) {
      EXPECT_EQ(out.type, 0xFF);  // untouched on failure
    }
  }
}

}  // namespace
}  // namespace pl::stream
