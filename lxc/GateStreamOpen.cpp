/*
 * Sends one stream-open request to a gate and turns its reply into a StreamOpenResult. The request
 * fields, plus fixed values the viewer does not choose, go into a fresh JSON object that WipedCall
 * posts. A failed call is mapped into the FlowError by FromCall. The ticket, host key and port are
 * checked first, and a fault there refuses the whole reply. The later lists and participant
 * details are filtered entry by entry, with bad entries dropped.
 */
#include "lxc/GateStreamOpen.h"

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "lxc/GateOperation.h"
#include "lxc/Strings.h"

namespace pl::lxc {

namespace {

constexpr size_t kTicketBytes = 32;
constexpr size_t kHostKeyBytes = 65;

}  // namespace

bool OpenStream(const Endpoint& endpoint, const StreamOpenRequest& request, StreamOpenResult& result,
                FlowError& error) {
  // Its own body, not the base request object: no client version.
  pl::json::Value body = pl::json::Value::Object();
  body.set("token", request.token.view());
  body.set("viewerKey", Base64UrlEncode(request.viewerKey));
  pl::json::Value candidates = pl::json::Value::Array();
  for (const std::string& c : request.candidates) candidates.push(c);
  body.set("candidates", std::move(candidates));
  body.set("viewerPort", static_cast<int>(request.viewerPort));
  body.set("direction", 0);
  body.set("bias", request.bias);
  body.set("automatic", request.automatic);
  body.set("maxFps", 0);
  body.set("audio", request.audio);
  body.set("microphone", request.microphone);
  body.set("opus", true);
  body.set("encoder", "auto");
  body.set("codec", "auto");
  body.set("color", "auto");
  body.set("credentialLabel", request.credentialLabel);
  body.set("share", request.share);
  body.set("role", request.role);

  // The body holds the stream token, the reply the ticket and relay tokens.
  WipedCall call(endpoint, "/v1/stream/open", body);
  if (!call.ok()) {
    FromCall(call.result(), error);
    return false;
  }

  const pl::json::Value& r = call->reply.body;
  bool ok = true;
  // The operands run in order, so a missing ticket leaves the host key unread; the lengths must be
  // exactly 32 and 65 bytes.
  if (!call->reply.secretBytesField("ticket", result.ticket) || !call->reply.bytesField("hostKey", result.hostKey) ||
      result.ticket.size() != kTicketBytes || result.hostKey.size() != kHostKeyBytes) {
    SetFailure(error, Tr().gateRejected, "stream/open: no ticket or host key");
    ok = false;
  }
  // A port outside the range would be cut to another port; refuse instead.
  int port = 0;
  // Runs only once the keys passed, so the first failure's message is never overwritten.
  if (ok && !ReplyPort(r, "port", 0, port)) {
    SetFailure(error, Tr().gateRejected, "stream/open: port out of range");
    ok = false;
  }
  // Whatever the key check already wrote is cleared, so a refused reply leaves the caller no
  // ticket or host key.
  if (!ok) {
    result.ticket.clear();
    result.hostKey.clear();
    return false;
  }

  // Keeps the low 32 bits of the number: 4294967297 becomes 1 and -1 becomes 4294967295.
  result.connId = static_cast<uint32_t>(static_cast<uint64_t>(r.get("connId").asInt64(0)));
  result.hostPort = static_cast<uint16_t>(port);

  const pl::json::Value& hosts = r.get("hostCandidates");
  if (hosts.isArray() || hosts.isObject()) {
    // The cap counts elements looked at, not kept: texts that come out empty are skipped but still
    // use up one of the 32.
    for (size_t i = 0; i < hosts.size() && i < kStreamHostCandidatesMax; ++i) {
      std::string text = hosts.at(i).asString("");
      if (!text.empty()) result.hostCandidates.push_back(std::move(text));
    }
  }
  const pl::json::Value& relays = r.get("relays");
  if (relays.isArray() || relays.isObject()) {
    for (size_t i = 0; i < relays.size() && i < kStreamRelaysMax; ++i) {
      const pl::json::Value& item = relays.at(i);
      StreamOpenResult::Relay relay;
      relay.address = item.get("address").asString("");
      const pl::json::Value& token = item.get("token");
      if (token.isString()) relay.token.assign(token.text);
      relay.name = item.get("name").asString("");
      // A relay without an address, or whose token is not exactly 32 characters, is dropped
      // silently; only the first 8 listed elements are ever tried.
      if (!relay.address.empty() && relay.token.size() == kStreamRelayTokenLength)
        result.relays.push_back(std::move(relay));
    }
  }
  const pl::json::Value& participant = r.get("participant");
  // Without a participant object these fields keep the result record's defaults.
  if (participant.isObject()) {
    result.participantId = ClampedInt(participant.get("id"), 0);
    result.participantShared = participant.get("shared").asBool(false);
    result.participantCount = ClampedInt(participant.get("count"), 0);
    result.participantRole = participant.get("role").asString("");
  }
  result.inviteToken = r.get("inviteToken").asString("");
  return true;
}

}  // namespace pl::lxc
