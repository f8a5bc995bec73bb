// One HTTPS exchange with a gate: a JSON body POSTed over a TCP and TLS
// connection opened for that request alone, answered by one gate reply
// envelope.
//
// No certificate authority is consulted. The SHA-256 of the gate's leaf
// certificate is compared with the endpoint's pin after the handshake and
// before a single request byte is written; an endpoint without a pin accepts
// any certificate and the caller learns the digest from the result.
//
// Post blocks its caller and may run on any number of threads at once: the
// process-wide TLS context is made once and then only read, connections and
// buffers are per call, the bind address is per thread. No signal is raised
// when the gate vanishes during a write. An end signal (by default the
// calling thread's, see pl::EndSignal) cuts a call short in every phase but
// name resolution, which cannot be interrupted.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/EndSignal.h"
#include "foundation/Json.h"
#include "foundation/Reply.h"

namespace pl::lxc {

// The address of a gate. A plain copyable record.
struct Endpoint {
  // Host name, IPv4 literal or IPv6 literal (with or without brackets).
  std::string host;
  // TCP port of the gate's API.
  uint16_t port = 7440;
  // Pinned certificate digest: 64 hexadecimal digits (separators and lower
  // case are tolerated, see NormalizeThumbprint); empty when not yet pinned.
  std::string thumbprint;
};

// The limits of one call.
struct CallOptions {
  // Limit of one TCP connection attempt to one address, milliseconds.
  int connectTimeoutMs = 5000;
  // Limit of the whole call, counted from its start, milliseconds.
  int totalTimeoutMs = 30000;
  // Local source address (IPv4 or IPv6 literal); empty means the calling
  // thread's bind address (SetThreadBindAddress).
  std::string bindAddress;
  // The signal that cuts the call short: the one of the thread that made
  // these options (so options made on one thread and used on another carry
  // the first one's); null for a call nothing may cut short. It must
  // outlive the call.
  const pl::EndSignal* end = pl::EndSignal::Current();
};

// The outcome of one call. A plain copyable record returned by value. The
// call succeeded for its caller when transportOk and reply.ok are both true.
struct CallResult {
  // A reply arrived and is a well-formed envelope (also when the gate
  // refused the request).
  bool transportOk = false;
  // The gate's certificate differs from the endpoint's pin.
  bool pinMismatch = false;
  // SHA-256 of the DER of the certificate the gate presented, 64 upper-case
  // hexadecimal digits; empty when the call stopped before one was read.
  std::string certSha256;
  // Status code of the HTTP reply; 0 when none was read.
  int httpStatus = 0;
  // The parsed envelope; meaningful when transportOk is true.
  pl::proto::Reply reply;
  // Technical English text of the failure; empty on success.
  std::string message;
  // Stage at which the call stopped: "resolve", "connect", "tls", "pin",
  // "send", "receive", "parse", "gate" or "cancelled"; empty on success.
  std::string stage;
  // The end signal fired before the call completed (stage "cancelled"): it
  // stopped within half a second wherever it was, and sent nothing more;
  // one that had fired before the call sends nothing at all.
  bool cancelled = false;
  // Milliseconds from the start of the call to its outcome (monotonic).
  int elapsedMs = 0;
  // Numeric address (no port) of the gate address that accepted the
  // connection; empty when none did.
  std::string peer;
};

// Performs one exchange: POST `path` with the compact JSON of `body`. Never
// throws for network, TLS or reply faults; all of them are in the result.
CallResult Post(const Endpoint& endpoint, const std::string& path, const pl::json::Value& body,
                const CallOptions& options);

// The characters 0-9, A-F and a-f of `text` in their order, a-f turned into
// A-F; everything else dropped. The one form the pin comparison uses.
std::string NormalizeThumbprint(const std::string& text);

// Sets the local source address of the calling thread's gate connections
// (used when CallOptions::bindAddress is empty). Empty means the system's
// choice.
void SetThreadBindAddress(const std::string& address);

}  // namespace pl::lxc
