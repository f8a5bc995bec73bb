// Fuzzes the hub's reading of a ClientHello (parseClientHello, respond) and
// of the ClientFinish behind it (verifyFinish), checking properties:
//   - parseClientHello accepts exactly 102 or more bytes with "PLC1" and a
//     kind of 1..3, and then reports the kind and the id of the hello;
//   - respond refuses a hello that parseClientHello refuses with "malformed
//     ClientHello"; when it answers, the ServerHello is 113 bytes and carries
//     the server MAC of this hello;
//   - verifyFinish accepts only the client MAC of this transcript, and leaves
//     the result untouched when it refuses.
// Input: the bytes the hub received; a 32-byte ClientFinish may follow the
// first 102.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/RelayHandshake.h"
#include "cloud/Responder.h"
#include "foundation/Common.h"
#include "tests/support/FuzzCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pl::cloud;

using pl::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the end is seen by the sanitizers.
  const Bytes input(data, data + size);
  const bool wellFormed = size >= kClientHelloSize && std::memcmp(input.data(), "PLC1", 4) == 0 &&
                          input[kHelloKindOffset] >= 1 && input[kHelloKindOffset] <= 3;
  Kind kind = 0;
  Bytes id;
  const bool parsed = Responder::parseClientHello(input.data(), input.size(), kind, id);
  Check(parsed == wellFormed, "parseClientHello accepts exactly the well-formed hellos");
  if (size < kClientHelloSize) return 0;
  if (parsed) {
    Check(kind == input[kHelloKindOffset], "kind");
    Check(id == Bytes(input.begin() + kHelloIdOffset, input.begin() + kHelloIdOffset + kTicketIdSize), "id");
  }

  // respond reads exactly the 102 bytes it is given.
  const Bytes hello(input.begin(), input.begin() + kClientHelloSize);
  const Bytes secret(32, 0x5A);
  Responder responder;
  Bytes serverHello;
  std::string error;
  const bool answered = responder.respond(hello.data(), secret, serverHello, error);
  if (!parsed) Check(!answered && error == "malformed ClientHello", "respond refuses what parse refuses");
  if (parsed && !answered) Check(!error.empty() && error != "malformed ClientHello", "respond's own text");
  if (!answered) {
    HandshakeResult untouched;
    Check(!responder.verifyFinish(hello.data(), untouched), "no finish without an answer");
    return 0;
  }
  Check(serverHello.size() == kServerHelloSize, "ServerHello size");
  const Bytes mac = ServerMac(secret, hello.data(), serverHello.data(), serverHello.data() + kServerNonceOffset);
  Check(std::memcmp(mac.data(), serverHello.data() + kServerMacOffset, kMacSize) == 0, "server MAC");

  const Bytes expected = ClientMac(secret, hello.data(), serverHello.data());
  if (size >= kClientHelloSize + kClientFinishSize) {
    const Bytes finish(input.begin() + kClientHelloSize, input.begin() + kClientHelloSize + kClientFinishSize);
    HandshakeResult result;
    result.connId = 0xDEADBEEF;
    const bool accepted = responder.verifyFinish(finish.data(), result);
    Check(accepted == (finish == expected), "verifyFinish accepts only the client MAC");
    if (!accepted) Check(result.connId == 0xDEADBEEF && result.id.empty(), "refused finish leaves the result");
  }
  HandshakeResult result;
  Check(responder.verifyFinish(expected.data(), result), "the client MAC is accepted");
  Check(result.kind == kind && result.id == id, "result carries the hello's kind and id");
  return 0;
}
