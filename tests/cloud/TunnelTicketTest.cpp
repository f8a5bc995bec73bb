/*
 * Tests the parsing of a JSON tunnel ticket into pl::cloud::TunnelTicket, and its clear method.
 * Fixed id and secret bytes are encoded as hex and as Base64url, and Ticket splices them into
 * ticket JSON. The JSON is parsed with pl::json and then handed to ParseTunnelTicket. A table
 * covers the accepted encodings, the port and expiry forms and the refused inputs, and it checks
 * that a refusal leaves every field empty or zero. Two more tests pin the length check on a
 * non-hex secret and check that clear zeroes the secret's storage.
 */
#include "cloud/TunnelTicket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Json.h"

namespace {

// Each byte is start + 7*i cut to 8 bits, so Seq(16, 1) begins 1, 8, 15, and Seq(32, 100) wraps
// past 255 partway. Using distinct patterns makes an id and a secret that were swapped or mixed up
// show in the comparisons.
std::vector<uint8_t> Seq(size_t n, uint8_t start) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i * 7);
  return v;
}

const std::vector<uint8_t> kId = Seq(16, 1);
const std::vector<uint8_t> kSecret = Seq(32, 100);
const std::string kIdHex = pl::HexEncode(kId);
const std::string kIdB64 = pl::Base64UrlEncode(kId);
const std::string kSecretHex = pl::HexEncode(kSecret);
const std::string kSecretB64 = pl::Base64UrlEncode(kSecret);

// The rest text goes between the secret and the closing brace, so it must start with a comma. An
// empty rest gives a ticket with only id and secret.
std::string Ticket(const std::string& id, const std::string& secret, const std::string& rest) {
  return "{\"id\":\"" + id + "\",\"secret\":\"" + secret + "\"" + rest + "}";
}

TEST(TunnelTicketTest, ParsesTable) {
  struct Row {
    const char* name;
    std::string json;
    bool ok;
    uint16_t port;
    int64_t expiresAt;
  };
  // 32 characters that are not hexadecimal but are Base64url of 24 bytes.
  const std::string notHex32(32, 'z');
  // Success rows expect port 443 when no port is given and expiresAt 0 when no expiry is given.
  const std::vector<Row> rows = {
      {"hex id, base64url secret, port absent", Ticket(kIdHex, kSecretB64, ",\"host\":\"hub.example\""), true, 443, 0},
      {"upper-case hex", Ticket(pl::HexEncode(kId, true), kSecretHex, ",\"host\":\"h\",\"port\":8443"), true, 8443, 0},
      {"base64url id, hex secret", Ticket(kIdB64, kSecretHex, ",\"host\":\"h\",\"port\":1,\"expiresAt\":1700000000"),
       true, 1, 1700000000},
      {"port as decimal text", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"port\":\"65535\""), true, 65535, 0},
      {"expiresAt as text", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"expiresAt\":\"42\""), true, 443, 42},
      {"port 0", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"port\":0"), false, 0, 0},
      {"port 70000 is not cut to 16 bits", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"port\":70000"), false, 0, 0},
      {"port 65536", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"port\":65536"), false, 0, 0},
      {"negative port", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"port\":-443"), false, 0, 0},
      {"port null", Ticket(kIdHex, kSecretHex, ",\"host\":\"h\",\"port\":null"), false, 0, 0},
      {"empty host", Ticket(kIdHex, kSecretHex, ",\"host\":\"\""), false, 0, 0},
      {"missing host", Ticket(kIdHex, kSecretHex, ""), false, 0, 0},
      {"15-byte id", Ticket(pl::HexEncode(Seq(15, 1)), kSecretHex, ",\"host\":\"h\""), false, 0, 0},
      {"17-byte id", Ticket(pl::HexEncode(Seq(17, 1)), kSecretHex, ",\"host\":\"h\""), false, 0, 0},
      {"31-byte secret", Ticket(kIdHex, pl::Base64UrlEncode(Seq(31, 1)), ",\"host\":\"h\""), false, 0, 0},
      {"empty id", Ticket("", kSecretHex, ",\"host\":\"h\""), false, 0, 0},
      {"32 non-hex characters decode to 24 bytes", Ticket(notHex32, kSecretHex, ",\"host\":\"h\""), false, 0, 0},
      {"not Base64 either", Ticket("!!!!", kSecretHex, ",\"host\":\"h\""), false, 0, 0},
      {"missing secret", "{\"id\":\"" + kIdHex + "\",\"host\":\"h\"}", false, 0, 0},
      {"array", "[1,2]", false, 0, 0},
      {"string", "\"ticket\"", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pl::json::Value value;
    // Every row must be valid JSON, so a refusal below comes from the ticket rules and not from
    // the JSON parser.
    ASSERT_TRUE(pl::json::Value::tryParse(row.json, value)) << row.json;
    pl::cloud::TunnelTicket ticket;
    // Seeding a stale host and port shows that a refused parse resets fields that already held
    // values before the call.
    ticket.host = "stale";
    ticket.port = 9;
    EXPECT_EQ(pl::cloud::ParseTunnelTicket(value, ticket), row.ok);
    if (row.ok) {
      EXPECT_EQ(ticket.id, kId);
      // The secret is copied into a vector through its data and size so that it can be compared
      // with kSecret.
      EXPECT_EQ(std::vector<uint8_t>(ticket.secret.data(), ticket.secret.data() + ticket.secret.size()), kSecret);
      EXPECT_FALSE(ticket.host.empty());
      EXPECT_EQ(ticket.port, row.port);
      EXPECT_EQ(ticket.expiresAt, row.expiresAt);
    } else {
      // A refused ticket leaves nothing half-filled behind.
      EXPECT_TRUE(ticket.id.empty());
      EXPECT_TRUE(ticket.secret.empty());
      EXPECT_TRUE(ticket.host.empty());
      EXPECT_EQ(ticket.port, 0);
      EXPECT_EQ(ticket.expiresAt, 0);
    }
  }
}

TEST(TunnelTicketTest, HexLengthTextThatIsNotHexIsTriedAsBase64Url) {
  // 32 Base64url characters are 24 bytes, so a 16-byte id in Base64url is 22
  // characters; a 64-character secret text that is not hex must still give
  // exactly 32 bytes through Base64url, which 64 characters (48 bytes) do not.
  std::string secret64 = pl::Base64UrlEncode(Seq(48, 3));
  // 48 bytes are 16 groups of three, so the unpadded Base64url text is exactly 64 characters, the
  // same length as a 32-byte secret written in hex.
  ASSERT_EQ(secret64.size(), 64u);
  pl::json::Value value;
  ASSERT_TRUE(pl::json::Value::tryParse(Ticket(kIdHex, secret64, ",\"host\":\"h\""), value));
  pl::cloud::TunnelTicket ticket;
  // The expected refusal holds because the Base64url reading yields 48 bytes, not the 32 a secret
  // needs.
  EXPECT_FALSE(pl::cloud::ParseTunnelTicket(value, ticket));
}

TEST(TunnelTicketTest, ClearWipesTheSecret) {
  pl::cloud::TunnelTicket ticket;
  ticket.secret.assign(kSecret);
  ticket.host = "h";
  ticket.port = 1;
  // The pointer is taken before clear so the same storage can be read afterwards. Reading it is
  // only valid because the capacity assertion below passes first.
  const uint8_t* storage = ticket.secret.data();
  ticket.clear();
  EXPECT_TRUE(ticket.secret.empty());
  // Clearing keeps the capacity, now zeroed.
  ASSERT_GE(ticket.secret.capacity(), kSecret.size());
  for (size_t i = 0; i < kSecret.size(); ++i) EXPECT_EQ(storage[i], 0) << i;
}

}  // namespace
