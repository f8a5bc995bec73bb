#include "cloud/TunnelTicket.h"

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Json.h"

namespace pl::cloud {

namespace {

// One id or key field: hexadecimal when the text has exactly twice the
// wanted length and decodes to it, otherwise Base64url of exactly `size`.
bool DecodeField(const std::string& text, size_t size, std::vector<uint8_t>& out) {
  pl::SecureClear(out);
  if (text.empty()) return false;
  if (text.size() == 2 * size && pl::HexDecode(text, out) && out.size() == size) return true;
  pl::SecureClear(out);
  if (pl::Base64UrlDecode(text, out) && out.size() == size) return true;
  pl::SecureClear(out);
  return false;
}

}  // namespace

void TunnelTicket::clear() {
  id.clear();
  secret.clear();
  host.clear();
  port = 0;
  expiresAt = 0;
}

bool ParseTunnelTicket(const pl::json::Value& tunnel, TunnelTicket& ticket) {
  ticket.clear();
  if (!tunnel.isObject()) return false;
  std::string secretText = tunnel.get("secret").asString("");
  std::vector<uint8_t> secretBytes;  // the decoders reserve their whole size up front
  const bool fieldsOk = DecodeField(tunnel.get("id").asString(""), 16, ticket.id) &&
                        DecodeField(secretText, 32, secretBytes);
  ticket.secret = pl::SecretBytes::TakeFrom(secretBytes);
  pl::SecureClear(secretText);
  if (!fieldsOk) {
    ticket.clear();
    return false;
  }
  ticket.host = tunnel.get("host").asString("");
  // Range-checked in 64 bits before narrowing: 70000 is refused, never cut
  // to 16 bits.
  const int64_t port = tunnel.has("port") ? tunnel.get("port").asInt64(0) : 443;
  if (port < 1 || port > 65535) {
    ticket.clear();
    return false;
  }
  ticket.port = static_cast<uint16_t>(port);
  ticket.expiresAt = tunnel.get("expiresAt").asInt64(0);
  if (ticket.id.size() != 16 || ticket.secret.size() != 32 || ticket.host.empty() || ticket.port == 0) {
    ticket.clear();
    return false;
  }
  return true;
}

}  // namespace pl::cloud
