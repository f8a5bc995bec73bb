// Port text: the range edges, the digit-count limit and everything that is
// not plain decimal digits.
#include "foundation/Port.h"

#include <gtest/gtest.h>

#include <string>

namespace pl {
namespace {

TEST(Port, TakesOnlyOneToFiveDigitsFromOneTo65535) {
  struct Row {
    std::string text;
    bool ok;
    uint16_t port;  // 7 = untouched
  };
  const Row rows[] = {{"1", true, 1},      {"3389", true, 3389}, {"65535", true, 65535}, {"00080", true, 80},
                      {"0", false, 7},     {"65536", false, 7},  {"99999", false, 7},    {"000080", false, 7},
                      {"", false, 7},      {"+80", false, 7},    {"-1", false, 7},       {" 80", false, 7},
                      {"80 ", false, 7},   {"8o", false, 7},     {"0x50", false, 7}};
  for (const Row& row : rows) {
    uint16_t port = 7;
    EXPECT_EQ(ParsePort(row.text, port), row.ok) << row.text;
    EXPECT_EQ(port, row.port) << row.text;
  }
}

}  // namespace
}  // namespace pl
