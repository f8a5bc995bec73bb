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

namespace pl::stream {

namespace {

struct PkeyCtx {
  EVP_PKEY_CTX* ctx = nullptr;
  ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};

struct Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

}  // namespace

EcdhKeyPair::~EcdhKeyPair() { reset(); }

EcdhKeyPair::EcdhKeyPair(EcdhKeyPair&& other) noexcept
    : publicPoint(std::move(other.publicPoint)), pkey_(std::exchange(other.pkey_, nullptr)) {
  other.publicPoint.clear();
}

EcdhKeyPair& EcdhKeyPair::operator=(EcdhKeyPair&& other) noexcept {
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
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    error = "EC P-256 key generation failed";
    return false;
  }
  pkey_ = key;
  uint8_t point[65];
  size_t size = 0;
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
  if (scalar.size() != 32) {
    error = "not a valid P-256 private key";
    return false;
  }
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* priv = BN_secure_new();
  EC_POINT* pub = group != nullptr ? EC_POINT_new(group) : nullptr;
  uint8_t point[65];
  bool ok = group != nullptr && priv != nullptr && pub != nullptr &&
            BN_bin2bn(scalar.data(), 32, priv) != nullptr && !BN_is_zero(priv) &&
            BN_cmp(priv, EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, pub, priv, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point), nullptr) == 65;
  EC_POINT_free(pub);
  EC_GROUP_free(group);
  Pkey key;
  if (ok) {
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM* params = nullptr;
    char name[] = "prime256v1";
    ok = build != nullptr && OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, name, 0) == 1 &&
         OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1 &&
         OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point)) == 1 &&
         (params = OSSL_PARAM_BLD_to_param(build)) != nullptr;
    PkeyCtx from;
    from.ctx = ok ? EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr) : nullptr;
    ok = ok && from.ctx != nullptr && EVP_PKEY_fromdata_init(from.ctx) == 1 &&
         EVP_PKEY_fromdata(from.ctx, &key.key, EVP_PKEY_KEYPAIR, params) == 1 && key.key != nullptr;
    OSSL_PARAM_free(params);  // the private part sits in secure memory, wiped on free
    OSSL_PARAM_BLD_free(build);
  }
  BN_clear_free(priv);
  if (!ok) {
    error = "not a valid P-256 private key";
    return false;
  }
  pkey_ = std::exchange(key.key, nullptr);
  publicPoint.assign(point, point + 65);
  return true;
}

bool EcdhKeyPair::agree(const std::vector<uint8_t>& peerPoint, std::vector<uint8_t>& secret,
                        std::string& error) const {
  if (pkey_ == nullptr) {
    error = "ECDH key pair was not generated";
    return false;
  }
  if (peerPoint.size() != 65 || peerPoint[0] != 0x04) {
    error = "peer public key is not an uncompressed P-256 point";
    return false;
  }
  Pkey peer;
  {
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(peerPoint.data()), 65),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtx from;
    from.ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (from.ctx == nullptr || EVP_PKEY_fromdata_init(from.ctx) != 1 ||
        EVP_PKEY_fromdata(from.ctx, &peer.key, EVP_PKEY_PUBLIC_KEY, params) != 1 || peer.key == nullptr) {
      error = "peer public key is not a valid P-256 point";
      return false;
    }
  }
  {
    PkeyCtx check;
    check.ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, peer.key, nullptr);
    if (check.ctx == nullptr || EVP_PKEY_public_check(check.ctx) != 1) {
      error = "peer public key is not on the P-256 curve";
      return false;
    }
  }
  uint8_t shared[32];
  size_t size = sizeof(shared);
  PkeyCtx derive;
  derive.ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey_, nullptr);
  bool ok = derive.ctx != nullptr && EVP_PKEY_derive_init(derive.ctx) == 1 &&
            EVP_PKEY_derive_set_peer(derive.ctx, peer.key) == 1 &&
            EVP_PKEY_derive(derive.ctx, shared, &size) == 1 && size == 32;
  if (!ok) {
    pl::SecureZero(shared, sizeof(shared));
    error = "ECDH derivation failed";
    return false;
  }
  // Wipe what the output held before, then hand over the new secret.
  pl::SecureClear(secret);
  secret.assign(shared, shared + 32);
  pl::SecureZero(shared, sizeof(shared));
  return true;
}

}  // namespace pl::stream
