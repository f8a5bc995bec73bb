/*
 * Helpers the gate flows share: fixed call limits, clamping of numbers a gate supplies, strict
 * reading of ports and credential lists, and the WipedCall guard. WipedCall sends a body, wipes
 * it, and wipes the reply body in its destructor.
 */
#include "lxc/GateOperation.h"

#include <algorithm>
#include <climits>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/JsonWipe.h"

namespace pl::lxc {

CallOptions GateCallOptions() {
  CallOptions options;
  options.connectTimeoutMs = 5000;
  options.totalTimeoutMs = 30000;
  return options;
}

int ClampGateKeyTimeout(int64_t timeoutMs) {
  // For example, 0 gives 1000, 120000 stays, and 3600000 gives 600000.
  return static_cast<int>(std::clamp<int64_t>(timeoutMs, kGateKeyTimeoutMinMs, kGateKeyTimeoutMaxMs));
}

std::vector<std::vector<uint8_t>> CredentialIdList(const pl::json::Value& list) {
  std::vector<std::vector<uint8_t>> ids;
  if (!list.isArray() && !list.isObject()) return ids;
  for (size_t i = 0; i < list.size(); ++i) {
    std::vector<uint8_t> id;
    if (Base64UrlDecode(list.at(i).asString(""), id) && !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

int ClampedInt(const pl::json::Value& value, int def) {
  return static_cast<int>(std::clamp<int64_t>(value.asInt64(def), INT_MIN, INT_MAX));
}

bool ReplyPort(const pl::json::Value& body, std::string_view key, int def, int& port) {
  const pl::json::Value& member = body.get(key);
  // A non-numeric member reads as 0 and is refused, so only absent or null takes the default.
  if (member.isNull()) {
    port = def;
    return true;
  }
  int64_t value = member.asInt64(0);
  if (value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

void SetFailure(FlowError& error, const std::string& message, const std::string& detail) {
  error.message = message;
  error.detail = detail;
}

void WipeJson(pl::json::Value& value) {
  pl::json::SecureClearTexts(value);
  value = pl::json::Value();
}

WipedCall::WipedCall(const Endpoint& endpoint, const std::string& path, pl::json::Value& body,
                     const CallOptions& options)
    : call_(Post(endpoint, path, body, options)) {
  WipeJson(body);
}

WipedCall::~WipedCall() { wipeReply(); }

void WipedCall::wipeReply() { WipeJson(call_.reply.body); }

}  // namespace pl::lxc
