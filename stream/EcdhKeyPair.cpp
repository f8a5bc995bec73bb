/*
 * Wraps one OpenSSL EVP_PKEY for P-256 ECDH. generate and setPrivateKey fill pkey_ and the 65-byte
 * uncompressed publicPoint together, and on failure both leave pkey_ null and publicPoint empty,
 * so generated() and a filled publicPoint go together. agree turns the peer's point into an
 * OpenSSL public key, runs the public-key check on it, and derives the 32-byte secret with the own
 * key. Moves hand over the raw pointer and leave the source empty; the destructor frees the key
 * through reset.
 */
#include "stream/EcdhKeyPair.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/bn.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <utility>

#include "foundation/Common.h"
#include "foundation/OpenSslPtr.h"

namespace pl::stream {

namespace {

// A key made by EVP_PKEY_fromdata; null when OpenSSL refuses the data.
ossl::Pkey KeyFromData(EVP_PKEY_CTX* ctx, int selection, OSSL_PARAM* params) {
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) {
    EVP_PKEY_free(key);  // null unless OpenSSL left one behind
    return nullptr;
  }
  return ossl::Pkey(key);
}

}  // namespace

EcdhKeyPair::~EcdhKeyPair() { reset(); }

EcdhKeyPair::EcdhKeyPair(EcdhKeyPair&& other) noexcept
    : publicPoint(std::move(other.publicPoint)), pkey_(std::exchange(other.pkey_, nullptr)) {
  // Clearing leaves the source's publicPoint empty, matching its now null pkey_.
  other.publicPoint.clear();
}

EcdhKeyPair& EcdhKeyPair::operator=(EcdhKeyPair&& other) noexcept {
  // Self-move is a no-op; without this check reset would free the key before it could be taken
  // over.
  if (this != &other) {
    reset();
    publicPoint = std::move(other.publicPoint);
    other.publicPoint.clear();
    pkey_ = std::exchange(other.pkey_, nullptr);
  }
  return *this;
}

void EcdhKeyPair::reset() {
  EVP_PKEY_free(pkey_);
  pkey_ = nullptr;
  pl::SecureClear(publicPoint);
}

bool EcdhKeyPair::generate(std::string& error) {
  reset();
  // A fresh random key on the named curve; null when OpenSSL cannot make one.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    error = "EC P-256 key generation failed";
    return false;
  }
  pkey_ = key;
  uint8_t point[65];
  size_t size = 0;
  // Uncompressed form is 0x04 then the 32-byte X and the 32-byte Y, 65 bytes in all; any other
  // size or first byte is refused.
  if (EVP_PKEY_get_octet_string_param(pkey_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &size) != 1 ||
      size != 65 || point[0] != 0x04) {
    // A pair without its public point is of no use to anyone.
    reset();
    error = "cannot export the ECDH public key";
    return false;
  }
  publicPoint.assign(point, point + 65);
  return true;
}

bool EcdhKeyPair::setPrivateKey(const std::vector<uint8_t>& scalar, std::string& error) {
  reset();
  // Exactly 32 bytes: a scalar whose leading zero bytes were stripped is refused as well.
  if (scalar.size() != 32) {
    error = "not a valid P-256 private key";
    return false;
  }
  ossl::EcGroup group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ossl::SecretBn priv(BN_secure_new());
  ossl::EcPoint pub(group ? EC_POINT_new(group.get()) : nullptr);
  uint8_t point[65];
  // The scalar must lie in 1..n-1, n being the group order. The public point is computed as the
  // scalar times the generator and exported uncompressed, which must give exactly 65 bytes.
  bool ok = group && priv && pub && BN_bin2bn(scalar.data(), 32, priv.get()) != nullptr && !BN_is_zero(priv.get()) &&
            BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) < 0 &&
            EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point),
                               nullptr) == 65;
  ossl::Pkey key;
  if (ok) {
    ossl::ParamBld build(OSSL_PARAM_BLD_new());
    char name[] = "prime256v1";
    // Length 0 lets OpenSSL take the string's own length. Group name, private scalar and the
    // computed public point together give OpenSSL a full key pair.
    ok = build && OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, name, 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) == 1;
    // The private part sits in secure memory, wiped on free.
    ossl::Params params(ok ? OSSL_PARAM_BLD_to_param(build.get()) : nullptr);
    ossl::PkeyCtx from(params ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr);
    // EVP_PKEY_KEYPAIR imports both the private and the public part.
    key = KeyFromData(from.get(), EVP_PKEY_KEYPAIR, params.get());
    ok = key != nullptr;
  }
  if (!ok) {
    error = "not a valid P-256 private key";
    return false;
  }
  // release hands ownership to pkey_, which reset frees later.
  pkey_ = key.release();
  publicPoint.assign(point, point + 65);
  return true;
}

bool EcdhKeyPair::agree(const std::vector<uint8_t>& peerPoint, std::vector<uint8_t>& secret,
                        std::string& error) const {
  // Refused before generate or setPrivateKey has succeeded.
  if (pkey_ == nullptr) {
    error = "ECDH key pair was not generated";
    return false;
  }
  if (peerPoint.size() != 65 || peerPoint[0] != 0x04) {
    error = "peer public key is not an uncompressed P-256 point";
    return false;
  }
  ossl::Pkey peer;
  {
    char group[] = "prime256v1";
    // The const_cast only satisfies OSSL_PARAM's non-const data field.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peerPoint.data()), 65),
        OSSL_PARAM_construct_end(),
    };
    ossl::PkeyCtx from(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    peer = KeyFromData(from.get(), EVP_PKEY_PUBLIC_KEY, params);
    if (!peer) {
      error = "peer public key is not a valid P-256 point";
      return false;
    }
  }
  {
    ossl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
    // An explicit public-key check on the peer point before it takes part in derivation.
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
      error = "peer public key is not on the P-256 curve";
      return false;
    }
  }
  uint8_t shared[32];
  size_t size = sizeof(shared);
  ossl::PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr));
  // The result must be exactly 32 bytes, the size of a P-256 coordinate.
  bool ok = derive && EVP_PKEY_derive_init(derive.get()) == 1 && EVP_PKEY_derive_set_peer(derive.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(derive.get(), shared, &size) == 1 && size == 32;
  if (!ok) {
    // The stack buffer is wiped on this path too, and `secret` stays as it was.
    pl::SecureZero(shared, sizeof(shared));
    error = "ECDH derivation failed";
    return false;
  }
  // Wipe what the output held before, then hand over the new secret.
  pl::SecureClear(secret);
  secret.assign(shared, shared + 32);
  // Once the vector holds the secret, the stack copy is wiped.
  pl::SecureZero(shared, sizeof(shared));
  return true;
}

}  // namespace pl::stream
