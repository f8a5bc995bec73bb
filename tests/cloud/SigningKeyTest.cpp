#include "cloud/SigningKey.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cloud/Manifest.h"
#include "foundation/Base64.h"
#include "foundation/Process.h"
#include "foundation/PublicKey.h"

namespace {

using pl::cloud::SigningKeyPair;

const std::string kReadError = "the private key PEM could not be read (wrong password?)";
const std::string kText = R"({"v":1,"gateId":"0123456789abcdef0123456789abcdef","orgId":"o","version":1})";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

SigningKeyPair NewKey() {
  SigningKeyPair pair;
  std::string error;
  EXPECT_TRUE(pl::cloud::GenerateSigningKey(pair, error)) << error;
  return pair;
}

std::string Sign(const std::string& text, const std::string& pem, const std::string& password) {
  std::string signature;
  std::string error;
  EXPECT_TRUE(pl::cloud::SignManifest(text, pem, password, signature, error)) << error;
  return signature;
}

// PEM text of an OpenSSL key made here, for kinds the library must refuse.
std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  std::string text(mem->data, mem->length);
  BIO_free(bio);
  EVP_PKEY_free(key);
  return text;
}

// The public coordinates of a SubjectPublicKeyInfo PEM, read by OpenSSL
// directly.
void CoordinatesOfPublicPem(const std::string& pem, std::vector<uint8_t>& x, std::vector<uint8_t>& y) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  BIGNUM* bx = nullptr;
  BIGNUM* by = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by), 1);
  x.assign(32, 0);
  y.assign(32, 0);
  ASSERT_EQ(BN_bn2binpad(bx, x.data(), 32), 32);
  ASSERT_EQ(BN_bn2binpad(by, y.data(), 32), 32);
  BN_free(bx);
  BN_free(by);
  EVP_PKEY_free(key);
}

TEST(SigningKeyTest, GeneratedKeyPairIsConsistent) {
  const SigningKeyPair pair = NewKey();
  EXPECT_TRUE(StartsWith(pair.privatePem, "-----BEGIN PRIVATE KEY-----\n")) << "unencrypted PKCS#8";
  EXPECT_TRUE(StartsWith(pair.publicPem, "-----BEGIN PUBLIC KEY-----\n"));

  pl::PublicKey key;
  ASSERT_TRUE(pl::DeserializePublicKey(pair.publicKey, key));
  EXPECT_EQ(key.alg, -7);
  EXPECT_EQ(key.crv, 1);
  std::vector<uint8_t> x;
  std::vector<uint8_t> y;
  CoordinatesOfPublicPem(pair.publicPem, x, y);
  EXPECT_EQ(key.x, x);
  EXPECT_EQ(key.y, y);

  // Key id: the first 8 bytes of SHA-256 of the key text, in lower-case hex.
  unsigned char digest[32];
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(pair.publicKey.data(), pair.publicKey.size(), digest, &length, EVP_sha256(), nullptr), 1);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(pair.keyId, std::string(hex));
  EXPECT_EQ(pl::cloud::KeyIdOf(pair.publicKey), pair.keyId);
  EXPECT_EQ(pair.keyId.size(), 16u);

  std::string derived;
  std::string error;
  ASSERT_TRUE(pl::cloud::PublicKeyOfPrivatePem(pair.privatePem, "", derived, error)) << error;
  EXPECT_EQ(derived, pair.publicKey);

  const SigningKeyPair other = NewKey();
  EXPECT_NE(other.publicKey, pair.publicKey);
  EXPECT_NE(other.keyId, pair.keyId);

  SigningKeyPair copy = pair;
  copy.clear();
  EXPECT_TRUE(copy.privatePem.empty());
  EXPECT_TRUE(copy.keyId.empty());
}

TEST(SigningKeyTest, SignatureVerifiesAndAnyChangedByteBreaksIt) {
  const SigningKeyPair pair = NewKey();
  const std::string signature = Sign(kText, pair.privatePem, "");
  ASSERT_TRUE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, signature));

  for (size_t i = 0; i < kText.size(); ++i) {
    std::string changed = kText;
    changed[i] ^= 0x01;
    EXPECT_FALSE(pl::cloud::VerifyManifestSignature(changed, pair.publicKey, signature)) << "byte " << i;
  }
  EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText + " ", pair.publicKey, signature));

  std::vector<uint8_t> der;
  ASSERT_TRUE(pl::Base64UrlDecode(signature, der));
  for (size_t i = 0; i < der.size(); ++i) {
    std::vector<uint8_t> changed = der;
    changed[i] ^= 0x80;
    EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, pl::Base64UrlEncode(changed)))
        << "signature byte " << i;
  }

  // The raw r||s form of the same signature verifies too.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(sig, nullptr);
  std::vector<uint8_t> raw(64);
  ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32), 32);
  ASSERT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32), 32);
  ECDSA_SIG_free(sig);
  EXPECT_TRUE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, pl::Base64UrlEncode(raw)));

  // Another key, or no usable signature, never verifies.
  EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText, NewKey().publicKey, signature));
  EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, ""));
  EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, "@@@@"));
}

TEST(SigningKeyTest, OnlyEs256P256KeyTextsAreAccepted) {
  const SigningKeyPair pair = NewKey();
  const std::string signature = Sign(kText, pair.privatePem, "");
  pl::PublicKey key;
  ASSERT_TRUE(pl::DeserializePublicKey(pair.publicKey, key));

  struct Row {
    const char* name;
    int alg;
    int crv;
    bool rsa;
  };
  const std::vector<Row> rows = {
      {"RSA key, RS256", -257, 0, true},
      {"EC point labelled RS256", -257, 1, false},
      {"EC point labelled ES384", -35, 1, false},
      {"EC point on curve 2", -7, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pl::PublicKey changed = key;
    changed.alg = row.alg;
    changed.crv = row.crv;
    if (row.rsa) {
      changed.x.clear();
      changed.y.clear();
      changed.n.assign(256, 0xC5);
      changed.e = {0x01, 0x00, 0x01};
    }
    EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText, pl::SerializePublicKey(changed), signature));
  }
  EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText, "not json", signature));
  EXPECT_TRUE(pl::cloud::VerifyManifestSignature(kText, pl::SerializePublicKey(key), signature));
}

TEST(SigningKeyTest, PassphraseProtectedKeys) {
  const SigningKeyPair pair = NewKey();
  const std::string passphrase = "correct horse battery staple";
  std::string encrypted;
  std::string error;
  ASSERT_TRUE(pl::cloud::EncryptPrivateKeyPem(pair.privatePem, passphrase, encrypted, error)) << error;
  EXPECT_TRUE(StartsWith(encrypted, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
  EXPECT_EQ(encrypted.find(pair.privatePem.substr(28, 40)), std::string::npos);

  struct Row {
    const char* name;
    std::string password;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"right passphrase", passphrase, true},
      {"wrong passphrase", "correct horse battery stapler", false},
      {"empty passphrase", "", false},
      {"prefix of the passphrase", "correct horse", false},
      {"longer than OpenSSL's buffer", std::string(2000, 'p'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string signature;
    error.clear();
    EXPECT_EQ(pl::cloud::SignManifest(kText, encrypted, row.password, signature, error), row.ok);
    if (row.ok) {
      EXPECT_TRUE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, signature));
    } else {
      EXPECT_TRUE(StartsWith(error, kReadError)) << error;
      // The thread's error queue is left empty for the next operation.
      EXPECT_EQ(ERR_peek_error(), 0ul);
    }
    std::string derived;
    EXPECT_EQ(pl::cloud::PublicKeyOfPrivatePem(encrypted, row.password, derived, error), row.ok);
    if (row.ok) {
      EXPECT_EQ(derived, pair.publicKey);
    }
  }

  // An empty passphrase is the caller asking for an unencrypted key.
  std::string plain;
  ASSERT_TRUE(pl::cloud::EncryptPrivateKeyPem(pair.privatePem, "", plain, error)) << error;
  EXPECT_TRUE(StartsWith(plain, "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pl::cloud::VerifyManifestSignature(kText, pair.publicKey, Sign(kText, plain, "")));

  // Whatever passphrase protects a key must also open it again: a key locked
  // with one the reader cannot take would be lost. OpenSSL's PEM reader
  // hands the passphrase callback a buffer of PEM_BUFSIZE bytes, so that
  // length must still work both ways.
  for (const size_t length : {size_t{PEM_BUFSIZE} - 1, size_t{PEM_BUFSIZE}, size_t{PEM_BUFSIZE} + 1, size_t{4096}}) {
    SCOPED_TRACE("passphrase of " + std::to_string(length) + " bytes");
    const std::string longPassphrase(length, 'q');
    std::string locked = "previous";
    const bool protectedIt = pl::cloud::EncryptPrivateKeyPem(pair.privatePem, longPassphrase, locked, error);
    if (length <= PEM_BUFSIZE) {
      EXPECT_TRUE(protectedIt) << error;
    }
    if (protectedIt) {
      std::string signature;
      EXPECT_TRUE(pl::cloud::SignManifest(kText, locked, longPassphrase, signature, error)) << error;
    } else {
      EXPECT_TRUE(StartsWith(error, "PEM encrypt")) << error;
      EXPECT_EQ(locked, "previous");
    }
  }

  // Only an unencrypted key may be re-protected.
  std::string twice = "previous";
  EXPECT_FALSE(pl::cloud::EncryptPrivateKeyPem(encrypted, "other", twice, error));
  EXPECT_TRUE(StartsWith(error, kReadError)) << error;
}

TEST(SigningKeyTest, ForeignAndBrokenKeysAreRefused) {
  struct Row {
    const char* name;
    std::string pem;
    std::string error;  // exact, or a prefix when it ends in "?)"
  };
  const std::vector<Row> rows = {
      {"RSA key", PemOf(EVP_RSA_gen(2048)), "the key is not an EC key"},
      {"Ed25519 key", PemOf(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), "the key is not an EC key"},
      {"P-384 key", PemOf(EVP_EC_gen("secp384r1")), "the key is not a P-256 EC key"},
      {"not a PEM", "hello", kReadError},
      {"empty", "", kReadError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string signature;
    std::string error;
    EXPECT_FALSE(pl::cloud::SignManifest(kText, row.pem, "", signature, error));
    if (row.error == kReadError) {
      EXPECT_TRUE(StartsWith(error, kReadError)) << error;
    } else {
      EXPECT_EQ(error, row.error);
    }
    std::string text;
    EXPECT_FALSE(pl::cloud::PublicKeyOfPrivatePem(row.pem, "", text, error));
    EXPECT_FALSE(pl::cloud::EncryptPrivateKeyPem(row.pem, "x", text, error));
  }
}

// Cross-check with the openssl command line: each side verifies what the
// other signed, and each reads the other's passphrase-protected key.
// Passphrases go to openssl on standard input, never on its command line.
class OpensslCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pl::lx::FindProgram("openssl").empty()) << "the openssl program is required (package openssl)";
    char pattern[] = "/tmp/pl-signing-key-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  pl::lx::RunResult Openssl(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin(), "openssl");
    return pl::lx::Run(args, input, 30000);
  }

  std::string dir_;
};

TEST_F(OpensslCliTest, OpensslVerifiesOurSignatureAndReadsOurEncryptedKey) {
  const SigningKeyPair pair = NewKey();
  const std::string signature = Sign(kText, pair.privatePem, "");
  std::vector<uint8_t> der;
  ASSERT_TRUE(pl::Base64UrlDecode(signature, der));
  Write("text", kText);
  Write("sig.der", std::string(der.begin(), der.end()));
  Write("pub.pem", pair.publicPem);
  pl::lx::RunResult r = Openssl({"dgst", "-sha256", "-verify", Path("pub.pem"), "-signature", Path("sig.der"), Path("text")});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Verified OK"), std::string::npos) << r.output;

  Write("text", kText + "x");
  r = Openssl({"dgst", "-sha256", "-verify", Path("pub.pem"), "-signature", Path("sig.der"), Path("text")});
  EXPECT_NE(r.exitCode, 0) << "a changed text must not verify: " << r.output;

  std::string encrypted;
  std::string error;
  ASSERT_TRUE(pl::cloud::EncryptPrivateKeyPem(pair.privatePem, "s3cret pass", encrypted, error)) << error;
  Write("enc.pem", encrypted);
  r = Openssl({"pkey", "-in", Path("enc.pem"), "-passin", "stdin", "-pubout", "-out", Path("pub-cli.pem")},
              "s3cret pass\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Read("pub-cli.pem"), pair.publicPem);
  r = Openssl({"pkey", "-in", Path("enc.pem"), "-passin", "stdin", "-noout"}, "wrong\n");
  EXPECT_NE(r.exitCode, 0) << "openssl must refuse the wrong passphrase too";
  // The encryption is what was asked for: PBES2 with AES-256-CBC.
  r = Openssl({"asn1parse", "-in", Path("enc.pem")});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("PBES2"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("aes-256-cbc"), std::string::npos) << r.output;
}

TEST_F(OpensslCliTest, WeVerifyOpensslSignaturesAndReadItsEncryptedKey) {
  pl::lx::RunResult r = Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-aes-256-cbc",
                                 "-pass", "stdin", "-out", Path("key.pem")},
                                "cli passphrase\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  r = Openssl({"pkey", "-in", Path("key.pem"), "-passin", "stdin", "-pubout", "-out", Path("pub.pem")},
              "cli passphrase\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Write("text", kText);
  r = Openssl({"dgst", "-sha256", "-sign", Path("key.pem"), "-passin", "stdin", "-out", Path("sig.der"), Path("text")},
              "cli passphrase\n");
  ASSERT_EQ(r.exitCode, 0) << r.output;

  const std::string pem = Read("key.pem");
  std::string publicKeyText;
  std::string error;
  ASSERT_TRUE(pl::cloud::PublicKeyOfPrivatePem(pem, "cli passphrase", publicKeyText, error)) << error;
  pl::PublicKey key;
  ASSERT_TRUE(pl::DeserializePublicKey(publicKeyText, key));
  std::vector<uint8_t> x;
  std::vector<uint8_t> y;
  CoordinatesOfPublicPem(Read("pub.pem"), x, y);
  EXPECT_EQ(key.x, x);
  EXPECT_EQ(key.y, y);

  const std::string cliSignature = pl::Base64UrlEncode(Read("sig.der"));
  EXPECT_TRUE(pl::cloud::VerifyManifestSignature(kText, publicKeyText, cliSignature));
  EXPECT_FALSE(pl::cloud::VerifyManifestSignature(kText + "x", publicKeyText, cliSignature));

  // Our signature with openssl's key, checked by openssl.
  const std::string ours = Sign(kText, pem, "cli passphrase");
  std::vector<uint8_t> der;
  ASSERT_TRUE(pl::Base64UrlDecode(ours, der));
  Write("ours.der", std::string(der.begin(), der.end()));
  r = Openssl({"dgst", "-sha256", "-verify", Path("pub.pem"), "-signature", Path("ours.der"), Path("text")});
  EXPECT_EQ(r.exitCode, 0) << r.output;

  std::string signature;
  EXPECT_FALSE(pl::cloud::SignManifest(kText, pem, "cli passphrase!", signature, error));
  EXPECT_TRUE(StartsWith(error, kReadError)) << error;
}

// Runs `body` in a child whose controlling terminal is a fresh
// pseudo-terminal; returns what the child wrote to that terminal. `exited`
// says whether it ended on its own within the time limit (a child waiting
// for a typed passphrase does not). The child is stopped early once its
// output shows a passphrase prompt.
std::string RunOnTerminal(const std::function<int()>& body, bool& exited, int& exitCode) {
  exited = false;
  exitCode = -1;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return "posix_openpt failed";
  const std::string slaveName = ::ptsname(master);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(100);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::_exit(body());
  }
  std::string output;
  // A child that starts late on a loaded machine must not read as one that
  // waits for input; the loop ends at the exit or at the prompt.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char buffer[256];
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) output.append(buffer, static_cast<size_t>(n));
      if (output.find("pass phrase") != std::string::npos) break;
    }
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(master);
  return output;
}

TEST(SigningKeyTest, EncryptedKeyWithoutPasswordNeverPromptsOnTheTerminal) {
  const SigningKeyPair pair = NewKey();
  std::string encrypted;
  std::string error;
  ASSERT_TRUE(pl::cloud::EncryptPrivateKeyPem(pair.privatePem, "secret", encrypted, error)) << error;

  // Control: OpenSSL's own default does prompt on the terminal, so the
  // harness can see a prompt when there is one.
  bool exited = false;
  int exitCode = -1;
  std::string output = RunOnTerminal(
      [&] {
        BIO* bio = BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        return key == nullptr ? 3 : 4;
      },
      exited, exitCode);
  EXPECT_FALSE(exited && exitCode != 3 && exitCode != 4) << "harness child failed: " << exitCode;
  EXPECT_NE(output.find("pass phrase"), std::string::npos) << "control saw no prompt: " << output;

  output = RunOnTerminal(
      [&] {
        std::string signature;
        std::string text;
        const bool signedIt = pl::cloud::SignManifest(kText, encrypted, "", signature, text);
        return !signedIt && text.rfind(kReadError, 0) == 0 ? 0 : 1;
      },
      exited, exitCode);
  EXPECT_TRUE(exited) << "the library waited for input on the terminal: " << output;
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(output.find("pass phrase"), std::string::npos) << output;
}

}  // namespace
