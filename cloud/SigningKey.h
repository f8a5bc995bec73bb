// The ES256 (ECDSA P-256, SHA-256) keys that sign gate manifests: generate a
// key pair, sign a canonical manifest text, protect a private key PEM with a
// passphrase, derive the public key text and its key id.
//
// Free functions without shared state; any thread may call (OpenSSL's error
// queue is per thread). Private keys are read with an explicit passphrase
// callback, so nothing ever prompts on a terminal; an encrypted key read
// with an empty password simply fails. The library writes an unencrypted
// private key only where the caller asks for one: GenerateSigningKey's
// result, and EncryptPrivateKeyPem with an empty passphrase.
#pragma once

#include <string>

namespace pl::cloud {

// A fresh key pair. The private PEM is unencrypted: protect it with
// EncryptPrivateKeyPem before storing it. The destructor and clear() wipe it.
struct SigningKeyPair {
  std::string keyId;       // KeyIdOf(publicKey): 16 lower-case hex digits
  std::string publicKey;   // pl::PublicKey text: alg -7, crv 1, 32-byte x and y
  std::string publicPem;   // SubjectPublicKeyInfo PEM
  std::string privatePem;  // unencrypted PKCS#8 PEM

  SigningKeyPair() = default;
  SigningKeyPair(const SigningKeyPair&) = default;
  SigningKeyPair(SigningKeyPair&&) = default;
  SigningKeyPair& operator=(const SigningKeyPair&) = default;
  SigningKeyPair& operator=(SigningKeyPair&&) = default;
  ~SigningKeyPair();

  void clear();
};

// Lower-case hex of the first 8 bytes of SHA-256 of the key's text form.
std::string KeyIdOf(const std::string& publicKeyText);

// Every operation below answers false with an English text in `error` and
// never throws.
bool GenerateSigningKey(SigningKeyPair& out, std::string& error);

// Signs the text's bytes with SHA-256 ECDSA under a P-256 private key PEM
// (encrypted or not; `password` empty for an unencrypted one). `signature`
// is Base64url (unpadded) of the DER signature.
bool SignManifest(const std::string& canonical, const std::string& privatePem, const std::string& password,
                  std::string& signature, std::string& error);

// Rewrites an unencrypted private key PEM as PKCS#8 PEM, encrypted with
// AES-256-CBC under `passphrase`, or unencrypted when the passphrase is empty.
// A passphrase over 1024 bytes (OpenSSL's PEM_BUFSIZE) is refused: the
// reader could not take it back.
bool EncryptPrivateKeyPem(const std::string& privatePem, const std::string& passphrase, std::string& out,
                          std::string& error);

// The pl::PublicKey text form of the private key's public half.
bool PublicKeyOfPrivatePem(const std::string& privatePem, const std::string& password,
                           std::string& publicKeyText, std::string& error);

}  // namespace pl::cloud
