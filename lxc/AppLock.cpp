/*
 * Reads and writes the entry lock's JSON file and supplies the key-derivation helpers the lock
 * methods share. load sorts a file into missing, valid or damaged, dispatching on "method" to a
 * strict reader for the password or key shape. save writes the matching shape whole with mode
 * 0600. keyMatches ties them together by loading the record and comparing checkValue of a
 * candidate key with the stored check bytes.
 */
#include "lxc/AppLock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/Hash.h"
#include "foundation/PublicKey.h"
#include "foundation/StateFile.h"

namespace pl::lxc {
namespace {

constexpr std::string_view kFileName = "applock.json";
constexpr std::string_view kCheckLabel = "pellora.client.applock.keycheck.v1";
// Iteration counts outside 1000..100000000 make load report the file as damaged.
constexpr uint64_t kMinIterations = 1000;
constexpr uint64_t kMaxIterations = 100000000;
// The wrap and the check must have exactly these decoded sizes; the salt only has to be non-empty.
constexpr size_t kWrapSize = 60;
constexpr size_t kCheckSize = 16;

// An integer member as the lock file's readers take it: any integral JSON
// number (or numeric text), 0 when missing.
int64_t Int64Of(const json::Value& root, std::string_view key) { return root.get(key).asInt64(0); }

// The method is set first, so a record that fails later still names the password method.
bool ReadPassword(const json::Value& root, AppLock::Record& r) {
  r.method = AppLock::kPassword;
  const int64_t iterations = Int64Of(root, "iterations");
  // Narrowed only after clamping: a huge count must not wrap into range.
  const int64_t failed = Int64Of(root, "failed");
  // For example, 5000000000 clamps to 1000 and -3 to 0 before the cast to int.
  r.failed = static_cast<int>(std::clamp<int64_t>(failed, 0, 1000));
  r.retryAt = Int64Of(root, "retryAt");
  // Any kdf other than this exact name rejects the record.
  if (root.get("kdf").asString() != "pbkdf2_sha256") return false;
  if (iterations < static_cast<int64_t>(kMinIterations) || iterations > static_cast<int64_t>(kMaxIterations)) {
    return false;
  }
  r.iterations = static_cast<uint64_t>(iterations);
  if (!HexDecode(root.get("salt").asString(), r.salt) || r.salt.empty()) return false;
  if (!Base64UrlDecode(root.get("wrap").asString(), r.wrap) || r.wrap.size() != kWrapSize) return false;
  if (!HexDecode(root.get("check").asString(), r.check) || r.check.size() != kCheckSize) return false;
  return true;
}

// The public key is parsed only to prove it is well formed; the record keeps its text form.
bool ReadKey(const json::Value& root, AppLock::Record& r) {
  r.method = AppLock::kKey;
  r.publicKey = root.get("publicKey").asString();
  r.label = root.get("label").asString();
  if (!Base64UrlDecode(root.get("credentialId").asString(), r.credentialId) || r.credentialId.empty()) {
    return false;
  }
  PublicKey key;
  return DeserializePublicKey(r.publicKey, key);
}

}  // namespace

AppLock::AppLock(std::string directory) : dir_(std::move(directory)) {}

AppLock::AppLock(std::string directory, Options options) : dir_(std::move(directory)), options_(options) {}

// The test clock from Options is used when one is set, otherwise the system clock.
int64_t AppLock::now() const { return options_.now ? options_.now() : UnixNow(); }

// An empty ClientDataDirectory yields a lock whose load reports it as damaged.
AppLock AppLock::forClient() { return AppLock(ToUtf8(ClientDataDirectory())); }

// A function-local static is created once, thread-safely, on first use.
pl::Mutex& AppLock::ChangeMutex() {
  static pl::Mutex mutex;
  return mutex;
}

std::string AppLock::path() const { return dir_ + "/" + std::string(kFileName); }

bool AppLock::load(Record& out, bool& damaged) const {
  out = Record();
  damaged = false;
  // Without a usable data directory the lock cannot be read, and "no lock"
  // would open the program: report it as damaged instead.
  if (dir_.empty()) {
    damaged = true;
    return false;
  }
  json::Value root;
  const StateRead read = ReadStateFile(ToWide(path()), root);
  // A missing file is the only case that returns true without reading anything.
  if (read == StateRead::kMissing) return true;
  // Set before any parsing, so each later failure leaves it true; only a fully valid record clears
  // it.
  damaged = true;
  if (read != StateRead::kOk) return false;
  const std::string method = root.get("method").asString();
  bool ok = false;
  if (method == "password") {
    ok = ReadPassword(root, out);
  } else if (method == "key") {
    ok = ReadKey(root, out);
  }
  if (ok) damaged = false;
  return ok;
}

bool AppLock::save(const Record& record) const {
  if (record.method != kPassword && record.method != kKey) return false;
  if (dir_.empty()) return false;
  json::Value root = json::Value::Object();
  // Format number 2; load does not read it.
  root.set("v", 2);
  if (record.method == kKey) {
    root.set("method", "key");
    root.set("credentialId", Base64UrlEncode(record.credentialId));
    root.set("publicKey", record.publicKey);
    root.set("label", record.label);
  } else {
    root.set("method", "password");
    root.set("kdf", "pbkdf2_sha256");
    root.set("iterations", record.iterations);
    root.set("salt", HexEncode(record.salt));
    root.set("wrap", Base64UrlEncode(record.wrap));
    root.set("check", HexEncode(record.check));
    root.set("failed", record.failed);
    root.set("retryAt", record.retryAt);
  }
  const std::wstring dir = ToWide(dir_);
  // The directory is created first, so the first save in a fresh directory succeeds.
  if (!EnsureDirectory(dir)) return false;
  return WriteStateFile(ToWide(path()), root, 0600);
}

bool AppLock::removeFile() const {
  if (dir_.empty()) return false;
  return RemoveFileW(ToWide(path()));
}

// load's return value is ignored; damaged alone decides. A missing file therefore gives kind
// kNone, and a password lock gives an empty label.
AppLock::Info AppLock::info() const {
  Record record;
  Info info;
  load(record, info.damaged);
  if (!info.damaged) {
    info.kind = record.method;
    info.label = record.label;
  }
  return info;
}

std::vector<uint8_t> AppLock::deriveKey(std::string_view password, const std::vector<uint8_t>& salt,
                                        unsigned long long iterations) {
  return Pbkdf2Sha256(password, salt, iterations, 32);
}

std::vector<uint8_t> AppLock::checkValue(std::span<const uint8_t> masterKey) {
  std::vector<uint8_t> mac = HmacSha256(masterKey, kCheckLabel);
  // Keeps the first 16 of the 32 HMAC bytes.
  mac.resize(kCheckSize);
  return mac;
}

bool AppLock::keyMatches(std::span<const uint8_t> key) const {
  // A wrong-length key is refused before the file is read.
  if (key.size() != 32) return false;
  Record record;
  bool damaged = false;
  if (!load(record, damaged) || record.method != kPassword) return false;
  return ConstantTimeEquals(checkValue(key), record.check);
}

}  // namespace pl::lxc
