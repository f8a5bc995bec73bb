// Fuzzes the authenticator-data parser (and, over the same bytes, the COSE
// key and attestation-object readers). Properties: a parse that succeeds is
// consistent with its flags, is repeatable, and no byte may follow it.
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/WebAuthn.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so the sanitizers catch any read past the end of the input.
  const std::vector<uint8_t> input(data, data + size);

  pl::webauthn::AuthenticatorData first;
  if (pl::webauthn::ParseAuthenticatorData(input, first)) {
    // The fixed part is 37 bytes: a 32-byte RP id hash, one flags byte and a 4-byte sign count.
    Check(size >= 37, "the fixed part is there");
    Check(first.rpIdHash.size() == 32, "a whole RP id hash");
    const bool attested = (first.flags & pl::webauthn::kFlagAttestedData) != 0;
    Check(first.hasPublicKey == attested, "a key exactly with attested data");
    if (attested) {
      // 55 is the 37 fixed bytes plus a 16-byte AAGUID and a 2-byte credential id length, followed
      // by the id itself.
      Check(size >= 55 + first.credentialId.size(), "attested data fits the input");
      Check(first.aaguid.size() == 16, "a whole AAGUID");
      Check(!first.credentialId.empty() && first.credentialId.size() <= 1023, "credential id length");
      Check(!first.publicKey.x.empty() || !first.publicKey.n.empty(), "a usable public key");
    } else {
      Check(first.aaguid.empty() && first.credentialId.empty(), "no credential without attested data");
      Check(first.publicKey == pl::PublicKey(), "no key without attested data");
    }
    // With neither data flag set, the parse may take nothing beyond byte 37, so any longer input
    // must already have been refused.
    if ((first.flags & (pl::webauthn::kFlagAttestedData | pl::webauthn::kFlagExtensions)) == 0) Check(size == 37, "nothing behind the fixed part without data flags");

    pl::webauthn::AuthenticatorData second;
    Check(pl::webauthn::ParseAuthenticatorData(input, second), "a second parse succeeds");
    Check(second.rpIdHash == first.rpIdHash && second.flags == first.flags && second.signCount == first.signCount &&
          second.aaguid == first.aaguid && second.credentialId == first.credentialId &&
          second.publicKey == first.publicKey,
        "a second parse gives the same fields");

    // The data ends exactly after its last part.
    std::vector<uint8_t> longer = input;
    // A single trailing zero byte is enough to test this, because the parser is required to use up
    // every byte.
    longer.push_back(0x00);
    pl::webauthn::AuthenticatorData third;
    Check(!pl::webauthn::ParseAuthenticatorData(longer, third), "no byte may follow");
  }

  pl::PublicKey key;
  if (pl::webauthn::ParseCoseKey(input, key)) {
    Check((!key.x.empty() && !key.y.empty()) || (!key.n.empty() && !key.e.empty()), "a COSE key has its parts");
  }

  std::vector<uint8_t> authData;
  std::string fmt;
  // The authenticator data is only part of a larger CBOR map, so it is always shorter than the
  // whole input.
  if (pl::webauthn::ParseAttestationObject(input, authData, &fmt)) Check(authData.size() < size, "the attestation holds its data");
  return 0;
}
