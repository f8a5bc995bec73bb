#include "cloud/SigningKey.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/Manifest.h"
#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "foundation/OpenSslPtr.h"
#include "foundation/PublicKey.h"

namespace pl::cloud {

namespace {

constexpr size_t kCoordinateSize = 32;

using ossl::Bio;
using ossl::Bn;
using ossl::MdCtx;
using ossl::Pkey;

// The oldest queued OpenSSL error after `context`; the queue is emptied so
// the next operation starts clean.
std::string OpenSslError(const char* context) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = context;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

// Hands the caller's password to OpenSSL's PEM reader. Without a callback
// OpenSSL would prompt on the terminal for an encrypted key; this one answers
// at once. An empty password, or one longer than OpenSSL's buffer, is a
// refusal (-1), never a truncated guess.
int PassphraseCallback(char* buffer, int size, int /*rwflag*/, void* user) {
  const std::string* password = static_cast<const std::string*>(user);
  if (password == nullptr || password->empty() || size <= 0 ||
      password->size() > static_cast<size_t>(size)) {
    return -1;
  }
  std::memcpy(buffer, password->data(), password->size());
  return static_cast<int>(password->size());
}

// The PEM text of a memory BIO, moved into `out` without stray copies.
// OpenSSL clears the BIO's own buffer when it is freed.
bool TakeBioText(BIO* bio, std::string& out) {
  BUF_MEM* mem = nullptr;
  if (BIO_get_mem_ptr(bio, &mem) != 1 || mem == nullptr) return false;
  pl::SecureClear(out);
  out.reserve(mem->length);
  out.assign(mem->data, mem->length);
  return true;
}

Pkey LoadPrivatePem(const std::string& privatePem, const std::string& password, std::string& error) {
  if (privatePem.size() > static_cast<size_t>(INT_MAX)) {
    error = "BIO_new_mem_buf";
    return nullptr;
  }
  // Reads straight from the caller's text: no copy of the key is made.
  Bio bio(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
  if (!bio) {
    error = "BIO_new_mem_buf";
    return nullptr;
  }
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, PassphraseCallback,
                                   const_cast<std::string*>(&password)));
  if (!key) {
    error = OpenSslError("the private key PEM could not be read (wrong password?)");
    return nullptr;
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
    error = "the key is not an EC key";
    return nullptr;
  }
  // Another curve would sign with a key that no manifest key text can name
  // (the text form is always curve 1), so its signatures could never verify.
  char group[64] = {0};
  size_t groupLength = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
      std::strcmp(group, "prime256v1") != 0) {
    ERR_clear_error();
    error = "the key is not a P-256 EC key";
    return nullptr;
  }
  return key;
}

bool SerializePublicOf(EVP_PKEY* key, std::string& publicKeyText, std::string& error) {
  BIGNUM* rawX = nullptr;
  BIGNUM* rawY = nullptr;
  const bool got = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX) == 1 &&
                   EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) == 1;
  Bn x(rawX);
  Bn y(rawY);
  pl::PublicKey pub;
  pub.alg = kManifestKeyAlg;
  pub.crv = kManifestKeyCurve;
  pub.x.assign(kCoordinateSize, 0);
  pub.y.assign(kCoordinateSize, 0);
  if (!got || BN_bn2binpad(x.get(), pub.x.data(), kCoordinateSize) != static_cast<int>(kCoordinateSize) ||
      BN_bn2binpad(y.get(), pub.y.data(), kCoordinateSize) != static_cast<int>(kCoordinateSize)) {
    error = OpenSslError("public point");
    return false;
  }
  publicKeyText = pl::SerializePublicKey(pub);
  return true;
}

}  // namespace

SigningKeyPair::~SigningKeyPair() { pl::SecureClear(privatePem); }

void SigningKeyPair::clear() {
  keyId.clear();
  publicKey.clear();
  publicPem.clear();
  pl::SecureClear(privatePem);
}

std::string KeyIdOf(const std::string& publicKeyText) {
  const std::vector<uint8_t> digest = pl::Sha256(publicKeyText);
  return pl::HexEncode(digest.data(), 8);
}

bool GenerateSigningKey(SigningKeyPair& out, std::string& error) {
  ERR_clear_error();
  out.clear();
  Pkey key(EVP_EC_gen("prime256v1"));
  if (!key) {
    error = OpenSslError("EVP_EC_gen");
    return false;
  }
  if (!SerializePublicOf(key.get(), out.publicKey, error)) return false;

  Bio privateBio(BIO_new(BIO_s_mem()));
  const bool privateOk = privateBio &&
                         PEM_write_bio_PKCS8PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0,
                                                       nullptr, nullptr) == 1 &&
                         TakeBioText(privateBio.get(), out.privatePem);
  Bio publicBio(BIO_new(BIO_s_mem()));
  const bool publicOk = publicBio && PEM_write_bio_PUBKEY(publicBio.get(), key.get()) == 1 &&
                        TakeBioText(publicBio.get(), out.publicPem);
  if (!privateOk || !publicOk) {
    error = OpenSslError("PEM write");
    return false;
  }
  out.keyId = KeyIdOf(out.publicKey);
  return true;
}

bool SignManifest(const std::string& canonical, const std::string& privatePem, const std::string& password,
                  std::string& signature, std::string& error) {
  ERR_clear_error();
  Pkey key = LoadPrivatePem(privatePem, password, error);
  if (!key) return false;

  MdCtx ctx(EVP_MD_CTX_new());
  const auto* message = reinterpret_cast<const unsigned char*>(canonical.data());
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, message, canonical.size()) != 1) {
    error = OpenSslError("ECDSA sign");
    return false;
  }
  std::vector<uint8_t> der(length);
  if (EVP_DigestSign(ctx.get(), der.data(), &length, message, canonical.size()) != 1) {
    error = OpenSslError("ECDSA sign");
    return false;
  }
  der.resize(length);
  signature = pl::Base64UrlEncode(der);
  return true;
}

bool EncryptPrivateKeyPem(const std::string& privatePem, const std::string& passphrase, std::string& out,
                          std::string& error) {
  ERR_clear_error();
  // The input must be unencrypted: an encrypted one fails to load here.
  Pkey key = LoadPrivatePem(privatePem, std::string(), error);
  if (!key) return false;
  // OpenSSL's PEM reader gives the passphrase callback PEM_BUFSIZE bytes: a
  // key locked with a longer passphrase could never be opened again.
  if (passphrase.size() > static_cast<size_t>(PEM_BUFSIZE)) {
    error = "PEM encrypt: the passphrase is longer than " + std::to_string(PEM_BUFSIZE) + " bytes";
    return false;
  }
  // An unencrypted key is written only when the caller asked for it with an
  // empty passphrase.
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), cipher, passphrase.empty() ? nullptr : passphrase.data(),
                                    static_cast<int>(passphrase.size()), nullptr, nullptr) != 1 ||
      !TakeBioText(bio.get(), out)) {
    error = OpenSslError("PEM encrypt");
    return false;
  }
  return true;
}

bool PublicKeyOfPrivatePem(const std::string& privatePem, const std::string& password,
                           std::string& publicKeyText, std::string& error) {
  ERR_clear_error();
  Pkey key = LoadPrivatePem(privatePem, password, error);
  if (!key) return false;
  return SerializePublicOf(key.get(), publicKeyText, error);
}

}  // namespace pl::cloud
