// Steps shared by the gate operations (authorization, enrolment, stream
// opening): the limits of their calls, the reading of the members they all
// read the same way, and the wiping of bodies that carried secrets.
//
// Free functions without state and the WipedCall guard (owned by the flow
// that makes the call, on its own thread); any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Json.h"
#include "lxc/GateFailure.h"
#include "lxc/GateTransport.h"

namespace pl::lxc {

// Bounds of the key-touch time a gate may ask for, milliseconds. A gate's
// value is clamped into them, so no gate can make the key wait forever or
// pass the library a value it reads as "no limit".
inline constexpr int kGateKeyTimeoutMinMs = 1000;
inline constexpr int kGateKeyTimeoutMaxMs = 600000;

// Connect 5 s, whole call 30 s, cut short by the calling thread's end
// signal: the limits of every begin, finish and open.
CallOptions GateCallOptions();

// A gate's key-touch time (default 120000 ms) clamped to the bounds above.
int ClampGateKeyTimeout(int64_t timeoutMs);

// Credential ids from a gate's list (array elements, or an object's member
// values, in order), each read as text and Base64url-decoded; elements that
// do not decode or decode to nothing are skipped.
std::vector<std::vector<uint8_t>> CredentialIdList(const pl::json::Value& list);

// The integer of `value` (def when it has none), clamped to the int range.
int ClampedInt(const pl::json::Value& value, int def);

// The port member `key` of a gate's reply: `def` when absent or null,
// otherwise its integer, which must lie in 1..65535. False for any other
// value: a port is refused, never cut to 16 bits.
bool ReplyPort(const pl::json::Value& body, std::string_view key, int def, int& port);

// Fills the message and the detail of a flow's failure.
void SetFailure(FlowError& error, const std::string& message, const std::string& detail);

// Overwrites every text (and member name) inside `value`, then empties it:
// request and reply bodies that carried codes, secrets or tokens.
void WipeJson(pl::json::Value& value);

// One gate call of a flow: posts `body` (wiped as soon as it is sent, since
// request bodies carry codes and tokens) and holds the result, whose reply
// body is wiped when the WipedCall goes out of scope, on every way out of
// the flow. Neither copied nor moved: the result stays where it was made.
class WipedCall {
 public:
  WipedCall(const Endpoint& endpoint, const std::string& path, pl::json::Value& body,
            const CallOptions& options = GateCallOptions());
  ~WipedCall();
  WipedCall(const WipedCall&) = delete;
  WipedCall& operator=(const WipedCall&) = delete;

  // Transport and envelope both fine: the gate answered and agreed.
  bool ok() const { return call_.transportOk && call_.reply.ok; }
  const CallResult& result() const { return call_; }
  const CallResult* operator->() const { return &call_; }
  // Wipes the reply body now, before the scope ends (for example once its
  // secrets have been taken out and the flow waits for the user).
  void wipeReply();

 private:
  CallResult call_;
};

}  // namespace pl::lxc
