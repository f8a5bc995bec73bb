// Steps shared by the gate operations (authorization, enrolment, stream
// opening): the limits of their calls, the reading of the members they all
// read the same way, and the wiping of bodies that carried secrets.
//
// Free functions without state; any thread may call them.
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

// Connect 5 s, whole call 30 s: the limits of every begin, finish and open.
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

}  // namespace pl::lxc
