// Fuzzes the authenticator-data parser (and, over the same bytes, the COSE
// key and attestation-object readers). Properties: a parse that succeeds is
// consistent with its flags, is repeatable, and no byte may follow it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundation/WebAuthn.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> input(data, data + size);

  pl::webauthn::AuthenticatorData first;
  if (pl::webauthn::ParseAuthenticatorData(input, first)) {
    Check(size >= 37);
    Check(first.rpIdHash.size() == 32);
    const bool attested = (first.flags & pl::webauthn::kFlagAttestedData) != 0;
    Check(first.hasPublicKey == attested);
    if (attested) {
      Check(size >= 55 + first.credentialId.size());
      Check(first.aaguid.size() == 16);
      Check(!first.credentialId.empty() && first.credentialId.size() <= 1023);
      Check(!first.publicKey.x.empty() || !first.publicKey.n.empty());
    } else {
      Check(first.aaguid.empty() && first.credentialId.empty());
      Check(first.publicKey == pl::PublicKey());
    }
    if ((first.flags & (pl::webauthn::kFlagAttestedData | pl::webauthn::kFlagExtensions)) == 0) Check(size == 37);

    pl::webauthn::AuthenticatorData second;
    Check(pl::webauthn::ParseAuthenticatorData(input, second));
    Check(second.rpIdHash == first.rpIdHash && second.flags == first.flags && second.signCount == first.signCount &&
          second.aaguid == first.aaguid && second.credentialId == first.credentialId &&
          second.publicKey == first.publicKey);

    // The data ends exactly after its last part.
    std::vector<uint8_t> longer = input;
    longer.push_back(0x00);
    pl::webauthn::AuthenticatorData third;
    Check(!pl::webauthn::ParseAuthenticatorData(longer, third));
  }

  pl::PublicKey key;
  if (pl::webauthn::ParseCoseKey(input, key)) {
    Check((!key.x.empty() && !key.y.empty()) || (!key.n.empty() && !key.e.empty()));
  }

  std::vector<uint8_t> authData;
  std::string fmt;
  if (pl::webauthn::ParseAttestationObject(input, authData, &fmt)) Check(authData.size() < size);
  return 0;
}
