// A software FIDO2 library for tests: the libfido2 functions the client
// binds, with the published prototypes (checked against <fido.h>) and
// semantics, over configurable simulated keys. See README.md.
//
// Built as three shared objects from this file: the full library, one
// without fido_dev_set_timeout (SOFTFIDO2_NO_SET_TIMEOUT) and one without
// fido_cred_set_uv and fido_assert_set_uv (SOFTFIDO2_NO_SET_UV).
//
// Thread-safe: one mutex guards the configuration and the key state; a key
// waiting for a touch holds only its own handle's lock, so fido_dev_cancel
// from another thread reaches it.
#include <fido.h>

#include <fcntl.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Hex.h"

// Marks each libfido2 entry point for export, so it stays visible however the rest of the object's
// symbols are built.
#define SF_API __attribute__((visibility("default")))

using Bytes = std::vector<unsigned char>;

// The library's opaque types, completed here.
struct fido_dev_info {
  // Each string comes from strdup and is owned by the list entry: fido_dev_info_manifest frees and
  // replaces it, fido_dev_info_free frees it, and a null stands for a configured "-".
  char* path;
  char* manufacturer;
  char* product;
};

// mutex guards open, path, waiting and cancelled; wake is notified by fido_dev_cancel so a waiting
// operation rechecks cancelled at once.
struct fido_dev {
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  bool waiting = false;    // an operation waits for a touch
  bool cancelled = false;  // fido_dev_cancel reached the waiting operation
  std::string path;
  int timeoutMs = -1;  // -1: no limit
};

// type 0 means unset; fido_cred_set_type accepts only one setting, and fido_dev_make_cred refuses
// a credential still at 0.
struct fido_cred {
  int type = 0;
  Bytes cdh;
  std::string rpId, rpName;
  bool hasRp = false;
  Bytes userId;
  std::string userName, userDisplayName;
  fido_opt_t rk = FIDO_OPT_OMIT;
  fido_opt_t uv = FIDO_OPT_OMIT;
  std::vector<Bytes> excluded;
  // Results of fido_dev_make_cred.
  Bytes authdataCbor, id;
  std::string fmt;
  bool hasFmt = false;
};

// count is 0 or 1, and the per-statement getters answer only for indexes below it.
struct fido_assert {
  Bytes cdh;
  std::string rpId;
  bool hasRp = false;
  std::vector<Bytes> allowed;
  fido_opt_t up = FIDO_OPT_OMIT;
  fido_opt_t uv = FIDO_OPT_OMIT;
  // Results of fido_dev_get_assert (at most one statement).
  size_t count = 0;
  Bytes authdataCbor, sig, id, userId;
};

namespace {

// ---- configuration -------------------------------------------------------

enum class Touch { Immediate, Delay, Never };

// One simulated key. A fresh entry comes from a "device" or "devices" line, and each later setting
// line applies to the most recently added entry.
struct DeviceConfig {
  std::string path;
  std::string manufacturer = "SoftFIDO";
  std::string product = "Software Key";
  std::string pin;  // empty: the key has no PIN
  int retries = 8;
  bool builtinUv = false;
  bool alwaysUv = false;
  Touch touch = Touch::Immediate;
  int touchDelayMs = 0;
  bool hold = false;  // requests stop before their wait until released
  int timeoutCode = FIDO_ERR_USER_ACTION_TIMEOUT;
  int cancelCode = FIDO_ERR_KEEPALIVE_CANCEL;
  bool openFails = false;
  std::string fmt = "packed";  // "null" for none reported
  std::string head = "auto";   // auto, 1, 2, 4, 8, raw
  bool omitId = false;
  bool returnUserId = false;
  bool noAssertion = false;
  bool frozenCounter = false;
  bool badSignature = false;
  // Return codes handed out one per make_cred or get_assert call, in order; 0 lets the request
  // proceed.
  std::vector<int> script;
};

struct Config {
  bool manifestFails = false;
  std::vector<DeviceConfig> devices;
};

// Every reader of the configuration or g_state takes this lock; touch waits run with it released.
std::mutex g_mutex;  // configuration, script positions, key state, counters
std::string g_configText;
bool g_configLoaded = false;
Config g_config;
std::map<std::string, size_t> g_scriptPos;    // device path -> next entry
std::map<std::string, int> g_failedInARow;    // device path -> wrong PINs since "plug-in"
// Kept for the process lifetime: a configuration reload clears only g_scriptPos.
std::map<std::string, int> g_live;             // object kind -> live count

// A string of only whitespace gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Base 0 accepts decimal, hexadecimal and octal: "0x2C" gives 44, "010" gives 8, and text that is
// not a number gives 0.
int ParseInt(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 0)); }

// Any other value, including "0" and "false", is false.
bool ParseBool(const std::string& s) { return s == "1" || s == "true" || s == "yes"; }

// Reads "key = value" lines, dropping anything after '#'; lines without '=' are skipped, as are
// setting lines that come before any key.
Config ParseConfig(const std::string& text) {
  Config c;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = Trim(line.substr(0, eq));
    std::string value = Trim(line.substr(eq + 1));
    if (key == "manifest") {
      c.manifestFails = value == "fail";
    } else if (key == "devices") {
      // Names come from the running count: after one key, "devices = 2" adds softfido2:1 and
      // softfido2:2.
      int n = ParseInt(value);
      for (int i = 0; i < n; ++i) {
        DeviceConfig d;
        d.path = "softfido2:" + std::to_string(c.devices.size());
        c.devices.push_back(d);
      }
    } else if (key == "device") {
      DeviceConfig d;
      d.path = value;
      c.devices.push_back(d);
    } else if (!c.devices.empty()) {
      DeviceConfig& d = c.devices.back();
      if (key == "manufacturer") d.manufacturer = value;
      else if (key == "product") d.product = value;
      else if (key == "pin") d.pin = value;
      else if (key == "retries") d.retries = ParseInt(value);
      else if (key == "uv") d.builtinUv = ParseBool(value);
      else if (key == "always_uv") d.alwaysUv = ParseBool(value);
      else if (key == "touch") {
        if (value == "never") d.touch = Touch::Never;
        else if (value.rfind("delay", 0) == 0) {
          d.touch = Touch::Delay;
          d.touchDelayMs = ParseInt(Trim(value.substr(5)));
        } else d.touch = Touch::Immediate;
      } else if (key == "hold") d.hold = ParseBool(value);
      else if (key == "timeout_code") d.timeoutCode = ParseInt(value);
      else if (key == "cancel_code") d.cancelCode = ParseInt(value);
      else if (key == "open") d.openFails = value == "fail";
      else if (key == "fmt") d.fmt = value;
      else if (key == "head") d.head = value;
      else if (key == "omit_id") d.omitId = ParseBool(value);
      else if (key == "user_id") d.returnUserId = ParseBool(value);
      else if (key == "no_assertion") d.noAssertion = ParseBool(value);
      else if (key == "counter") d.frozenCounter = value == "frozen";
      else if (key == "bad_signature") d.badSignature = ParseBool(value);
      else if (key == "script") {
        std::string item;
        std::istringstream items(value);
        // "0x31, 0, 0x36" becomes [49, 0, 54]; empty items between commas are skipped.
        while (std::getline(items, item, ',')) {
          item = Trim(item);
          if (!item.empty()) d.script.push_back(ParseInt(item));
        }
      }
    }
  }
  return c;
}

// Re-reads SOFTFIDO2_CONFIG; a changed text restarts the scripts. Without
// the variable there is one plain key. Caller holds g_mutex.
void LoadConfigLocked() {
  // Called at the start of each call that consults the configuration, so a test can rewrite the
  // file between calls.
  const char* path = std::getenv("SOFTFIDO2_CONFIG");
  std::string text = "devices = 1\n";
  if (path && *path) {
    std::ifstream f(path);
    std::stringstream ss;
    // A file that cannot be read yields an empty text, and so a configuration with no keys.
    ss << f.rdbuf();
    text = ss.str();
  }
  // Unchanged text keeps the parsed keys and the script positions.
  if (g_configLoaded && text == g_configText) return;
  g_configText = text;
  g_config = ParseConfig(text);
  g_configLoaded = true;
  // Script positions restart; PIN-failure counts are kept.
  g_scriptPos.clear();
}

// The pointer is into g_config.devices, which a reload replaces, so callers copy the entry before
// dropping g_mutex.
const DeviceConfig* FindDeviceLocked(const std::string& path) {
  for (const DeviceConfig& d : g_config.devices)
    if (d.path == path) return &d;
  return nullptr;
}

// ---- call log ------------------------------------------------------------

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Does nothing unless SOFTFIDO2_LOG names a file; the file is opened in append mode for each line.
void Log(const char* fmt, ...) {
  const char* path = std::getenv("SOFTFIDO2_LOG");
  if (!path || !*path) return;
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // The buffer size minus one bounds the output to 1022 characters, while n is the untruncated
  // length, hence the clamp below.
  int n = std::vsnprintf(line, sizeof(line) - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // After the clamp the newline lands at most at index 1022, leaving n at most 1023.
  if (n > static_cast<int>(sizeof(line)) - 2) n = sizeof(line) - 2;
  line[n++] = '\n';
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line keeps lines whole across threads and processes.
  ssize_t ignored = write(fd, line, static_cast<size_t>(n));
  (void)ignored;
  close(fd);
}

std::string Hex(const Bytes& b) { return pl::test::ToHex(b.data(), b.size()); }

// An odd length fails, and an empty string gives empty bytes with success; used for the state
// file's fields.
bool Unhex(const std::string& s, Bytes& out) {
  out.clear();
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

const char* OptName(fido_opt_t o) {
  return o == FIDO_OPT_TRUE ? "true" : o == FIDO_OPT_FALSE ? "false" : "omit";
}

// Takes g_mutex itself, so no caller may hold it.
void Live(const char* kind, int delta) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_live[kind] += delta;
}

// ---- key state (credentials, counters, PIN retries) ----------------------

struct Credential {
  // device and rpId scope the credential; id is the 32 random bytes handed out as its id and
  // keyDer is the private key it signs with.
  std::string device, rpId;
  Bytes id, userId, keyDer;
};

struct DeviceState {
  // Persisted in the state file together with the signature counter.
  int retries = -1;  // -1: not yet set from the configuration
  uint32_t counter = 0;
};

struct State {
  std::map<std::string, DeviceState> devices;
  std::vector<Credential> creds;
};

// With SOFTFIDO2_STATE set, each StateScope reloads this from the file and writes it back when
// touched.
State g_state;  // in memory when SOFTFIDO2_STATE is not set

// Holds the state file's lock (across processes) while it is read, used and
// written back. Caller holds g_mutex.
class StateScope {
 public:
  // Without SOFTFIDO2_STATE nothing happens and g_state stays in memory; with it, the lock is
  // taken before load so another process cannot write between this read and the write-back.
  StateScope() {
    const char* path = std::getenv("SOFTFIDO2_STATE");
    if (!path || !*path) return;
    path_ = path;
    lockFd_ = open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // If the lock file cannot be opened the scope goes on without a lock.
    if (lockFd_ >= 0) flock(lockFd_, LOCK_EX);
    load();
  }
  // Saves before closing, so the lock is released only after the new file is in place.
  ~StateScope() {
    if (!path_.empty() && dirty_) save();
    if (lockFd_ >= 0) close(lockFd_);  // releases the lock
  }
  StateScope(const StateScope&) = delete;
  StateScope& operator=(const StateScope&) = delete;
  void touched() { dirty_ = true; }

 private:
  void load() {
    // Starts empty, so a missing or unreadable file means no credentials and fresh counters.
    g_state = State();
    std::ifstream f(path_);
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string tag;
      in >> tag;
      // Expects "device <hex path> retries <n> counter <n>"; a line that fails to parse is
      // skipped, and the header line matches no tag.
      if (tag == "device") {
        std::string pathHex, k1, k2;
        int retries = -1;
        uint32_t counter = 0;
        in >> pathHex >> k1 >> retries >> k2 >> counter;
        Bytes p;
        if (!in.fail() && Unhex(pathHex, p)) g_state.devices[std::string(p.begin(), p.end())] = {retries, counter};
      } else if (tag == "cred") {
        std::string dev, rp, id, user, key;
        in >> dev >> rp >> id >> user >> key;
        Credential c;
        Bytes d, r;
        // "-" is written for a credential without a user id.
        if (user == "-") user.clear();
        if (!in.fail() && Unhex(dev, d) && Unhex(rp, r) && Unhex(id, c.id) && Unhex(user, c.userId) &&
            Unhex(key, c.keyDer)) {
          c.device.assign(d.begin(), d.end());
          c.rpId.assign(r.begin(), r.end());
          g_state.creds.push_back(c);
        }
      }
    }
  }
  // The same line forms that load reads, with paths and rp ids in hex so spaces cannot split a
  // field.
  void save() {
    std::string text = "softfido2-state 1\n";
    for (const auto& [path, d] : g_state.devices)
      text += "device " + Hex(Bytes(path.begin(), path.end())) + " retries " + std::to_string(d.retries) +
              " counter " + std::to_string(d.counter) + "\n";
    for (const Credential& c : g_state.creds)
      text += "cred " + Hex(Bytes(c.device.begin(), c.device.end())) + " " +
              Hex(Bytes(c.rpId.begin(), c.rpId.end())) + " " + Hex(c.id) + " " +
              (c.userId.empty() ? std::string("-") : Hex(c.userId)) + " " + Hex(c.keyDer) + "\n";
    // Writes a temporary file, syncs it and renames it over the old one, so a reader sees either
    // the old file or the new one whole.
    std::string tmp = path_ + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    close(fd);
    // On any failure the temporary file is removed and the previous state file stays.
    if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) unlink(tmp.c_str());
  }

  std::string path_;
  int lockFd_ = -1;
  bool dirty_ = false;
};

// The first use of a key copies the configured retry count; later uses keep whatever was stored or
// persisted.
DeviceState& StateOf(const DeviceConfig& d) {
  DeviceState& s = g_state.devices[d.path];
  if (s.retries < 0) s.retries = d.retries;
  return s;
}

// ---- the simulated key's work ----------------------------------------------

int NextScripted(const DeviceConfig& d) {
  // Example: script 0x31, 0 makes the first request fail with 0x31, while the second and every
  // later one proceed.
  size_t& pos = g_scriptPos[d.path];
  if (pos >= d.script.size()) return 0;
  return d.script[pos++];
}

// The CTAP2 clientPIN rules: a wrong PIN costs a retry; three in a row block
// PIN use until the key is plugged in again (here: the next process); no
// retries left blocks the PIN for good. Caller holds g_mutex.
int CheckPin(const DeviceConfig& d, const char* pin, StateScope& scope, bool& uvDone) {
  // A PIN given to a key without one is refused rather than ignored.
  if (d.pin.empty()) return FIDO_ERR_PIN_NOT_SET;
  DeviceState& s = StateOf(d);
  if (s.retries <= 0) return FIDO_ERR_PIN_BLOCKED;
  int& inARow = g_failedInARow[d.path];
  // The in-a-row count is not persisted, so a new process clears this block.
  if (inARow >= 3) return FIDO_ERR_PIN_AUTH_BLOCKED;
  // Example with retries 8: three wrong PINs leave 5 retries and give PIN_INVALID, PIN_INVALID,
  // then PIN_AUTH_BLOCKED, after which even the right PIN is refused; with retries 2 the second
  // wrong PIN gives PIN_BLOCKED.
  if (d.pin != pin) {
    --s.retries;
    ++inARow;
    scope.touched();
    if (s.retries <= 0) return FIDO_ERR_PIN_BLOCKED;
    if (inARow >= 3) return FIDO_ERR_PIN_AUTH_BLOCKED;
    return FIDO_ERR_PIN_INVALID;
  }
  // A correct PIN restores the configured retry count and clears the run of failures, marking the
  // state dirty only if the count changed.
  if (s.retries != d.retries) scope.touched();
  s.retries = d.retries;
  inARow = 0;
  uvDone = true;
  return FIDO_OK;
}

// The user verification of one operation: the PIN when one is given, else
// the key's built-in verification when uv is asked for (0x2C without it);
// a PIN key that insists (`pinNeeded`) answers 0x36 to neither. Caller
// holds g_mutex.
int Verify(const DeviceConfig& d, const char* pin, fido_opt_t uv, bool pinNeeded, StateScope& scope,
           bool& uvDone) {
  if (pin) return CheckPin(d, pin, scope, uvDone);
  // FALSE and OMIT are treated alike: neither asks for the built-in verification.
  if (uv == FIDO_OPT_TRUE) {
    if (!d.builtinUv) return FIDO_ERR_INVALID_OPTION;
    uvDone = true;
    return FIDO_OK;
  }
  // fido_dev_make_cred always passes pinNeeded true, while fido_dev_get_assert passes the key's
  // always_uv setting.
  return pinNeeded && !d.pin.empty() ? FIDO_ERR_PIN_REQUIRED : FIDO_OK;
}

// Where requests are, as the test waits for them: held before their wait
// for a touch (with the releases the test has given), or waiting for it.
std::mutex g_holdMutex;
// One condition variable serves held, releases and waiting changes; notify_all lets each waiter
// recheck its own condition.
std::condition_variable g_holdChanged;
int g_held = 0;      // guarded by g_holdMutex
int g_releases = 0;  // guarded by g_holdMutex
int g_waiting = 0;   // guarded by g_holdMutex

// Counts a request in or out of its wait for a touch.
void CountWaiting(int change) {
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_waiting += change;
  }
  g_holdChanged.notify_all();
}

// Keeps a request that reached the key from waiting for its touch until the
// test releases it (giving up after 120 s), as a key still busy taking the
// request in: a cancel sent meanwhile finds nothing waiting.
void HoldBeforeWait(const std::string& path) {
  // Runs before dev->mutex is taken and before waiting is set, so fido_dev_cancel during the hold
  // reports that nothing was waiting.
  Log("hold path=%s", path.c_str());
  std::unique_lock<std::mutex> lock(g_holdMutex);
  ++g_held;
  g_holdChanged.notify_all();
  // Releases are banked: one given before this request arrives lets it pass at once, and each
  // release lets exactly one request through.
  g_holdChanged.wait_for(lock, std::chrono::seconds(120), [] { return g_releases > 0; });
  // After 120 s without a release the request goes on anyway, leaving the count as it was.
  if (g_releases > 0) --g_releases;
  --g_held;
}

// Waits for the simulated touch without holding g_mutex. Returns FIDO_OK,
// the cancel code or the time-out code.
int WaitForTouch(fido_dev* dev, const DeviceConfig& d) {
  if (d.hold) HoldBeforeWait(d.path);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // A key that is never touched still gives up, so no test hangs for good.
  auto touchAt = start + std::chrono::seconds(120);
  // Never keeps the 120 s point, so such a key ends with its timeout code.
  if (d.touch == Touch::Immediate) touchAt = start;
  if (d.touch == Touch::Delay) touchAt = start + std::chrono::milliseconds(d.touchDelayMs);
  std::unique_lock<std::mutex> lock(dev->mutex);
  // The handle's timeout counts from the start of the wait; -1 means no limit.
  auto limit = dev->timeoutMs >= 0 ? start + std::chrono::milliseconds(dev->timeoutMs) : Clock::time_point::max();
  dev->waiting = true;
  // A cancel that came before this wait does not count.
  dev->cancelled = false;
  // Counted while dev->mutex is held: a cancel sent once the test sees the
  // count finds the request waiting.
  CountWaiting(1);
  int rc = FIDO_OK;
  for (;;) {
    if (dev->cancelled) {
      rc = d.cancelCode;
      break;
    }
    auto now = Clock::now();
    // The timeout wins only when it comes strictly before the touch: timeout 500 ms with delay
    // 1000 ms gives the timeout code at 500 ms, while timeout 1000 ms with delay 1000 ms succeeds,
    // as does timeout 0 with an immediate touch.
    if (now >= limit && limit < touchAt) {
      rc = d.timeoutCode;
      break;
    }
    if (now >= touchAt) {
      rc = d.touch == Touch::Never ? d.timeoutCode : FIDO_OK;
      break;
    }
    // Wakes for a cancel, the limit or the touch, whichever is first; the loop rechecks
    // everything, so a spurious wake only waits again.
    dev->wake.wait_until(lock, std::min(limit, touchAt));
  }
  dev->waiting = false;
  dev->cancelled = false;
  CountWaiting(-1);
  return rc;
}

// Gives the rpIdHash that opens every authData built here.
Bytes Sha256(const std::string& s) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

// Big-endian: 258 becomes 00 00 01 02.
void PutBe32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// authData as one CBOR byte string, in the head form the key is set to.
Bytes Wrap(const Bytes& data, const std::string& head) {
  Bytes out;
  const uint64_t n = data.size();
  auto be = [&out](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  if (head == "raw") return data;
  if (head == "8") {
    out.push_back(0x5B);
    be(n, 8);
  } else if (head == "4" || (head == "auto" && n > 0xFFFF)) {
    out.push_back(0x5A);
    be(n, 4);
  } else if (head == "2" || (head == "auto" && n > 0xFF)) {
    out.push_back(0x59);
    be(n, 2);
  } else if (head == "1" || (head == "auto" && n > 23)) {
    out.push_back(0x58);
    be(n, 1);
  } else {
    out.push_back(static_cast<unsigned char>(0x40 | n));
  }
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Makes a P-256 key and returns its public point split into x and y and its private key as DER for
// the state file; the caller frees the returned key.
EVP_PKEY* NewKey(Bytes& der, Bytes& x, Bytes& y) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return nullptr;
  unsigned char pub[65];
  size_t publen = 0;
  // The uncompressed SEC1 point is 65 bytes: a 0x04 prefix, then 32 bytes of x and 32 of y.
  if (!EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", pub, sizeof(pub), &publen) || publen != 65) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  x.assign(pub + 1, pub + 33);
  y.assign(pub + 33, pub + 65);
  unsigned char* buf = nullptr;
  int n = i2d_PrivateKey(key, &buf);
  if (n <= 0) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  der.assign(buf, buf + n);
  OPENSSL_free(buf);
  return key;
}

// ECDSA with SHA-256 over message, giving a DER signature; the key is rebuilt from the stored DER
// each time.
bool Sign(const Bytes& keyDer, const Bytes& message, Bytes& sig) {
  const unsigned char* p = keyDer.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyDer.size()));
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1;
  if (ok) {
    // The first call reports the largest possible length; the second gives the actual one, which
    // can be shorter, hence the second resize.
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The 16 AAGUID bytes placed in each new credential's attested data.
const unsigned char kAaguid[16] = {'s', 'o', 'f', 't', 'f', 'i', 'd', 'o', '2', '-', 'a', 'a', 'g', 'u', 'i', 'd'};

// The copy comes from malloc, so the free calls in the device-list functions release it.
char* Dup(const std::string& s) { return strdup(s.c_str()); }

}  // namespace

// ---- the library interface ---------------------------------------------------

extern "C" {

// Only logs; it sets up nothing.
SF_API void fido_init(int flags) { Log("fido_init flags=%d", flags); }

// Returns static names; any code not listed gives "FIDO_ERR_UNKNOWN".
SF_API const char* fido_strerr(int n) {
  switch (n) {
    case FIDO_ERR_SUCCESS: return "FIDO_ERR_SUCCESS";
    case FIDO_ERR_INVALID_COMMAND: return "FIDO_ERR_INVALID_COMMAND";
    case FIDO_ERR_INVALID_PARAMETER: return "FIDO_ERR_INVALID_PARAMETER";
    case FIDO_ERR_INVALID_LENGTH: return "FIDO_ERR_INVALID_LENGTH";
    case FIDO_ERR_INVALID_SEQ: return "FIDO_ERR_INVALID_SEQ";
    case FIDO_ERR_TIMEOUT: return "FIDO_ERR_TIMEOUT";
    case FIDO_ERR_CHANNEL_BUSY: return "FIDO_ERR_CHANNEL_BUSY";
    case FIDO_ERR_LOCK_REQUIRED: return "FIDO_ERR_LOCK_REQUIRED";
    case FIDO_ERR_INVALID_CHANNEL: return "FIDO_ERR_INVALID_CHANNEL";
    case FIDO_ERR_CBOR_UNEXPECTED_TYPE: return "FIDO_ERR_CBOR_UNEXPECTED_TYPE";
    case FIDO_ERR_INVALID_CBOR: return "FIDO_ERR_INVALID_CBOR";
    case FIDO_ERR_MISSING_PARAMETER: return "FIDO_ERR_MISSING_PARAMETER";
    case FIDO_ERR_LIMIT_EXCEEDED: return "FIDO_ERR_LIMIT_EXCEEDED";
    case FIDO_ERR_UNSUPPORTED_EXTENSION: return "FIDO_ERR_UNSUPPORTED_EXTENSION";
    case FIDO_ERR_FP_DATABASE_FULL: return "FIDO_ERR_FP_DATABASE_FULL";
    case FIDO_ERR_LARGEBLOB_STORAGE_FULL: return "FIDO_ERR_LARGEBLOB_STORAGE_FULL";
    case FIDO_ERR_CREDENTIAL_EXCLUDED: return "FIDO_ERR_CREDENTIAL_EXCLUDED";
    case FIDO_ERR_PROCESSING: return "FIDO_ERR_PROCESSING";
    case FIDO_ERR_INVALID_CREDENTIAL: return "FIDO_ERR_INVALID_CREDENTIAL";
    case FIDO_ERR_USER_ACTION_PENDING: return "FIDO_ERR_USER_ACTION_PENDING";
    case FIDO_ERR_OPERATION_PENDING: return "FIDO_ERR_OPERATION_PENDING";
    case FIDO_ERR_NO_OPERATIONS: return "FIDO_ERR_NO_OPERATIONS";
    case FIDO_ERR_UNSUPPORTED_ALGORITHM: return "FIDO_ERR_UNSUPPORTED_ALGORITHM";
    case FIDO_ERR_OPERATION_DENIED: return "FIDO_ERR_OPERATION_DENIED";
    case FIDO_ERR_KEY_STORE_FULL: return "FIDO_ERR_KEY_STORE_FULL";
    case FIDO_ERR_NOT_BUSY: return "FIDO_ERR_NOT_BUSY";
    case FIDO_ERR_NO_OPERATION_PENDING: return "FIDO_ERR_NO_OPERATION_PENDING";
    case FIDO_ERR_UNSUPPORTED_OPTION: return "FIDO_ERR_UNSUPPORTED_OPTION";
    case FIDO_ERR_INVALID_OPTION: return "FIDO_ERR_INVALID_OPTION";
    case FIDO_ERR_KEEPALIVE_CANCEL: return "FIDO_ERR_KEEPALIVE_CANCEL";
    case FIDO_ERR_NO_CREDENTIALS: return "FIDO_ERR_NO_CREDENTIALS";
    case FIDO_ERR_USER_ACTION_TIMEOUT: return "FIDO_ERR_USER_ACTION_TIMEOUT";
    case FIDO_ERR_NOT_ALLOWED: return "FIDO_ERR_NOT_ALLOWED";
    case FIDO_ERR_PIN_INVALID: return "FIDO_ERR_PIN_INVALID";
    case FIDO_ERR_PIN_BLOCKED: return "FIDO_ERR_PIN_BLOCKED";
    case FIDO_ERR_PIN_AUTH_INVALID: return "FIDO_ERR_PIN_AUTH_INVALID";
    case FIDO_ERR_PIN_AUTH_BLOCKED: return "FIDO_ERR_PIN_AUTH_BLOCKED";
    case FIDO_ERR_PIN_NOT_SET: return "FIDO_ERR_PIN_NOT_SET";
    case FIDO_ERR_PIN_REQUIRED: return "FIDO_ERR_PIN_REQUIRED";
    case FIDO_ERR_PIN_POLICY_VIOLATION: return "FIDO_ERR_PIN_POLICY_VIOLATION";
    case FIDO_ERR_PIN_TOKEN_EXPIRED: return "FIDO_ERR_PIN_TOKEN_EXPIRED";
    case FIDO_ERR_REQUEST_TOO_LARGE: return "FIDO_ERR_REQUEST_TOO_LARGE";
    case FIDO_ERR_ACTION_TIMEOUT: return "FIDO_ERR_ACTION_TIMEOUT";
    case FIDO_ERR_UP_REQUIRED: return "FIDO_ERR_UP_REQUIRED";
    case FIDO_ERR_UV_BLOCKED: return "FIDO_ERR_UV_BLOCKED";
    case FIDO_ERR_UV_INVALID: return "FIDO_ERR_UV_INVALID";
    case FIDO_ERR_UNAUTHORIZED_PERM: return "FIDO_ERR_UNAUTHORIZED_PERM";
    case FIDO_ERR_ERR_OTHER: return "FIDO_ERR_ERR_OTHER";
    case FIDO_ERR_SPEC_LAST: return "FIDO_ERR_SPEC_LAST";
    case FIDO_ERR_TX: return "FIDO_ERR_TX";
    case FIDO_ERR_RX: return "FIDO_ERR_RX";
    case FIDO_ERR_RX_NOT_CBOR: return "FIDO_ERR_RX_NOT_CBOR";
    case FIDO_ERR_RX_INVALID_CBOR: return "FIDO_ERR_RX_INVALID_CBOR";
    case FIDO_ERR_INVALID_PARAM: return "FIDO_ERR_INVALID_PARAM";
    case FIDO_ERR_INVALID_SIG: return "FIDO_ERR_INVALID_SIG";
    case FIDO_ERR_INVALID_ARGUMENT: return "FIDO_ERR_INVALID_ARGUMENT";
    case FIDO_ERR_USER_PRESENCE_REQUIRED: return "FIDO_ERR_USER_PRESENCE_REQUIRED";
    case FIDO_ERR_INTERNAL: return "FIDO_ERR_INTERNAL";
    case FIDO_ERR_NOTFOUND: return "FIDO_ERR_NOTFOUND";
    case FIDO_ERR_COMPRESS: return "FIDO_ERR_COMPRESS";
    default: return "FIDO_ERR_UNKNOWN";
  }
}

// -- device listing

SF_API fido_dev_info_t* fido_dev_info_new(size_t n) {
  // A zero-length list gives null.
  if (n == 0) return nullptr;
  // calloc leaves every pointer null, so the first manifest can free the entries unconditionally.
  auto* list = static_cast<fido_dev_info_t*>(calloc(n, sizeof(fido_dev_info_t)));
  // "info" counts lists, not entries.
  if (list) Live("info", 1);
  return list;
}

SF_API int fido_dev_info_manifest(fido_dev_info_t* devlist, size_t ilen, size_t* olen) {
  if (!olen) return FIDO_ERR_INVALID_ARGUMENT;
  *olen = 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  LoadConfigLocked();
  if (!devlist || g_config.manifestFails) {
    Log("fido_dev_info_manifest ilen=%zu -> %d", ilen, FIDO_ERR_INTERNAL);
    return FIDO_ERR_INTERNAL;
  }
  size_t n = 0;
  for (const DeviceConfig& d : g_config.devices) {
    // At most ilen entries are filled; keys beyond that are left out, and entries past olen are
    // untouched.
    if (n == ilen) break;
    fido_dev_info_t& e = devlist[n++];
    // A list filled twice frees the previous strings before replacing them.
    free(e.path);
    free(e.manufacturer);
    free(e.product);
    // A configured "-" leaves the field null, so tests can present keys with a missing path or
    // name.
    e.path = d.path == "-" ? nullptr : Dup(d.path);
    e.manufacturer = d.manufacturer == "-" ? nullptr : Dup(d.manufacturer);
    e.product = d.product == "-" ? nullptr : Dup(d.product);
  }
  *olen = n;
  Log("fido_dev_info_manifest ilen=%zu -> 0 olen=%zu", ilen, n);
  return FIDO_OK;
}

// The getters return pointers owned by the list; they stay valid until the entry is refilled or
// the list is freed.
SF_API const fido_dev_info_t* fido_dev_info_ptr(const fido_dev_info_t* devlist, size_t i) { return &devlist[i]; }
SF_API const char* fido_dev_info_path(const fido_dev_info_t* di) { return di->path; }
SF_API const char* fido_dev_info_product_string(const fido_dev_info_t* di) { return di->product; }
SF_API const char* fido_dev_info_manufacturer_string(const fido_dev_info_t* di) { return di->manufacturer; }

SF_API void fido_dev_info_free(fido_dev_info_t** devlist_p, size_t n) {
  // A null list returns without touching the live count.
  if (!devlist_p || !*devlist_p) return;
  // Frees the strings of the first n entries, then the array, and nulls the caller's pointer.
  for (size_t i = 0; i < n; ++i) {
    free((*devlist_p)[i].path);
    free((*devlist_p)[i].manufacturer);
    free((*devlist_p)[i].product);
  }
  free(*devlist_p);
  *devlist_p = nullptr;
  Live("info", -1);
}

// -- devices

SF_API fido_dev_t* fido_dev_new(void) {
  // An allocation failure gives null and leaves the live count unchanged.
  auto* dev = new (std::nothrow) fido_dev();
  if (dev) Live("dev", 1);
  return dev;
}

SF_API int fido_dev_open(fido_dev_t* dev, const char* path) {
  // A handle that is already open is refused rather than reopened.
  if (!dev || !path || dev->open) return FIDO_ERR_INVALID_ARGUMENT;
  int rc = FIDO_OK;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    LoadConfigLocked();
    const DeviceConfig* d = FindDeviceLocked(path);
    // An unknown path or a key configured with "open = fail" gives FIDO_ERR_INTERNAL and leaves
    // the handle closed.
    if (!d || d->openFails) rc = FIDO_ERR_INTERNAL;
  }
  if (rc == FIDO_OK) {
    std::lock_guard<std::mutex> lock(dev->mutex);
    dev->open = true;
    dev->path = path;
    Live("open", 1);
  }
  Log("fido_dev_open path=%s -> %d", path, rc);
  return rc;
}

SF_API int fido_dev_close(fido_dev_t* dev) {
  if (!dev || !dev->open) return FIDO_ERR_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    // Does not wait for or cancel an operation in progress on this handle.
    dev->open = false;
  }
  Live("open", -1);
  Log("fido_dev_close path=%s", dev->path.c_str());
  return FIDO_OK;
}

SF_API void fido_dev_free(fido_dev_t** dev_p) {
  if (!dev_p || !*dev_p) return;
  // Like libfido2, freeing does not close: a key still open stays counted
  // under "open", as the descriptor the real library would leak.
  delete *dev_p;
  *dev_p = nullptr;
  Live("dev", -1);
  Log("fido_dev_free");
}

SF_API int fido_dev_cancel(fido_dev_t* dev) {
  // Succeeds on an open handle whether or not an operation was waiting; only the log tells the two
  // apart.
  if (!dev) return FIDO_ERR_INVALID_ARGUMENT;
  bool reached = false;
  {
    std::lock_guard<std::mutex> lock(dev->mutex);
    if (!dev->open) {
      Log("fido_dev_cancel refused: not open");
      return FIDO_ERR_INVALID_ARGUMENT;
    }
    // Like CTAPHID_CANCEL: only an operation that is waiting is affected.
    if (dev->waiting) {
      dev->cancelled = true;
      reached = true;
    }
  }
  // Notifies after the lock is dropped; the waiter sees cancelled when it takes dev->mutex.
  dev->wake.notify_all();
  Log("fido_dev_cancel path=%s waiting=%d", dev->path.c_str(), reached ? 1 : 0);
  return FIDO_OK;
}

// Answers from the configuration each time, so a rewritten file changes the answer; a key no
// longer configured reports no PIN.
SF_API bool fido_dev_has_pin(const fido_dev_t* dev) {
  if (!dev || !dev->open) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  LoadConfigLocked();
  const DeviceConfig* d = FindDeviceLocked(dev->path);
  return d && !d->pin.empty();
}

#ifndef SOFTFIDO2_NO_SET_TIMEOUT
SF_API int fido_dev_set_timeout(fido_dev_t* dev, int ms) {
  // -1 removes the limit and 0 is accepted; the value applies to waits that start afterwards.
  if (!dev || ms < -1) return FIDO_ERR_INVALID_ARGUMENT;
  dev->timeoutMs = ms;
  Log("fido_dev_set_timeout ms=%d", ms);
  return FIDO_OK;
}
#endif

// -- credentials

SF_API fido_cred_t* fido_cred_new(void) {
  auto* cred = new (std::nothrow) fido_cred();
  if (cred) Live("cred", 1);
  return cred;
}

SF_API void fido_cred_free(fido_cred_t** cred_p) {
  if (!cred_p || !*cred_p) return;
  delete *cred_p;
  *cred_p = nullptr;
  Live("cred", -1);
}

SF_API int fido_cred_set_type(fido_cred_t* cred, int cose_alg) {
  Log("fido_cred_set_type %d", cose_alg);
  // The type can be set only once per credential object.
  if (!cred || cred->type != 0) return FIDO_ERR_INVALID_ARGUMENT;
  // Four algorithms are accepted here, but fido_dev_make_cred supports only ES256 and answers
  // FIDO_ERR_UNSUPPORTED_ALGORITHM for the rest.
  if (cose_alg != COSE_ES256 && cose_alg != COSE_ES384 && cose_alg != COSE_RS256 && cose_alg != COSE_EDDSA)
    return FIDO_ERR_INVALID_ARGUMENT;
  cred->type = cose_alg;
  return FIDO_OK;
}

SF_API int fido_cred_set_clientdata_hash(fido_cred_t* cred, const unsigned char* hash, size_t hash_len) {
  Log("fido_cred_set_clientdata_hash len=%zu", hash_len);
  // Any non-empty hash is taken; its length is not checked.
  if (!cred || !hash || hash_len == 0) return FIDO_ERR_INVALID_ARGUMENT;
  cred->cdh.assign(hash, hash + hash_len);
  return FIDO_OK;
}

SF_API int fido_cred_set_rp(fido_cred_t* cred, const char* id, const char* name) {
  Log("fido_cred_set_rp id=%s name=%s", id ? id : "(null)", name ? name : "(null)");
  if (!cred) return FIDO_ERR_INVALID_ARGUMENT;
  // A null id returns FIDO_OK but leaves hasRp false, so fido_dev_make_cred then refuses the
  // credential.
  cred->hasRp = id != nullptr;
  cred->rpId = id ? id : "";
  cred->rpName = name ? name : "";
  return FIDO_OK;
}

SF_API int fido_cred_set_user(fido_cred_t* cred, const unsigned char* user_id, size_t user_id_len,
                              const char* name, const char* display_name, const char* icon) {
  Log("fido_cred_set_user id=%s name=%s display=%s icon=%s", user_id ? Hex(Bytes(user_id, user_id + user_id_len)).c_str() : "(null)",
      name ? name : "(null)", display_name ? display_name : "(null)", icon ? icon : "(null)");
  if (!cred) return FIDO_ERR_INVALID_ARGUMENT;
  // A null user id keeps whatever id was set before; a non-null one must not be empty.
  if (user_id) {
    if (user_id_len == 0) return FIDO_ERR_INVALID_ARGUMENT;
    cred->userId.assign(user_id, user_id + user_id_len);
  }
  cred->userName = name ? name : "";
  cred->userDisplayName = display_name ? display_name : "";
  return FIDO_OK;
}

SF_API int fido_cred_set_rk(fido_cred_t* cred, fido_opt_t rk) {
  Log("fido_cred_set_rk %s", OptName(rk));
  if (!cred) return FIDO_ERR_INVALID_ARGUMENT;
  // rk is only logged; no resident credentials are made.
  cred->rk = rk;
  return FIDO_OK;
}

#ifndef SOFTFIDO2_NO_SET_UV
SF_API int fido_cred_set_uv(fido_cred_t* cred, fido_opt_t uv) {
  Log("fido_cred_set_uv %s", OptName(uv));
  if (!cred) return FIDO_ERR_INVALID_ARGUMENT;
  cred->uv = uv;
  return FIDO_OK;
}
#endif

SF_API int fido_cred_exclude(fido_cred_t* cred, const unsigned char* id_ptr, size_t id_len) {
  Log("fido_cred_exclude %s", id_ptr ? Hex(Bytes(id_ptr, id_ptr + id_len)).c_str() : "(null)");
  if (!cred || !id_ptr || id_len == 0) return FIDO_ERR_INVALID_ARGUMENT;
  // Ids are appended without removing duplicates; only the exclusion check in fido_dev_make_cred
  // uses them.
  cred->excluded.emplace_back(id_ptr, id_ptr + id_len);
  return FIDO_OK;
}

// Checks the arguments and the key under g_mutex, waits for the touch with no global lock, then
// creates and stores the credential under g_mutex again.
SF_API int fido_dev_make_cred(fido_dev_t* dev, fido_cred_t* cred, const char* pin) {
  int rc = FIDO_OK;
  DeviceConfig d;
  bool uvDone = false;
  bool excluded = false;
  // A credential without a user id is refused here, before any script entry is used.
  if (!dev || !cred || !dev->open || cred->type == 0 || cred->cdh.empty() || !cred->hasRp || cred->userId.empty()) {
    rc = FIDO_ERR_INVALID_ARGUMENT;
  } else {
    // Results of an earlier call are cleared, so a failure leaves empty results.
    cred->authdataCbor.clear();
    cred->id.clear();
    cred->hasFmt = false;
    std::lock_guard<std::mutex> lock(g_mutex);
    // Opened before LoadConfigLocked so that Verify's retry changes are saved when this block
    // ends.
    StateScope scope;
    LoadConfigLocked();
    const DeviceConfig* found = FindDeviceLocked(dev->path);
    if (!found) {
      rc = FIDO_ERR_RX;  // the key went away
    } else {
      d = *found;
      // A scripted nonzero code is returned before any verification or touch.
      rc = NextScripted(d);
      if (rc == FIDO_OK && cred->type != COSE_ES256) rc = FIDO_ERR_UNSUPPORTED_ALGORITHM;
      // A PIN-protected key makes no credential without its PIN.
      if (rc == FIDO_OK) rc = Verify(d, pin, cred->uv, true, scope, uvDone);
      // Excluded ids match only credentials of this key and this rp.
      if (rc == FIDO_OK)
        for (const Credential& c : g_state.creds)
          for (const Bytes& id : cred->excluded)
            if (c.device == d.path && c.rpId == cred->rpId && c.id == id) excluded = true;
    }
  }
  // Run with g_mutex released, so other handles and fido_dev_cancel are not blocked during the
  // wait.
  if (rc == FIDO_OK) rc = WaitForTouch(dev, d);
  // An excluded credential is reported only after the touch has happened.
  if (rc == FIDO_OK && excluded) rc = FIDO_ERR_CREDENTIAL_EXCLUDED;
  if (rc == FIDO_OK) {
    Bytes der, x, y, id(32);
    EVP_PKEY* key = NewKey(der, x, y);
    if (!key || RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
      rc = FIDO_ERR_INTERNAL;
    } else {
      std::lock_guard<std::mutex> lock(g_mutex);
      // A second scope reloads the state file, since another process may have written it during
      // the touch.
      StateScope scope;
      DeviceState& s = StateOf(d);
      // The counter rises before it is written: a fresh key's first credential carries counter 1,
      // while a frozen counter keeps its value.
      if (!d.frozenCounter) ++s.counter;
      // The credential is stored with the current rp and user id for later assertions.
      g_state.creds.push_back({d.path, cred->rpId, id, cred->userId, der});
      scope.touched();
      Bytes ad = Sha256(cred->rpId);
      ad.push_back(static_cast<unsigned char>(0x01 | 0x40 | (uvDone ? 0x04 : 0)));  // UP, AT, UV
      PutBe32(ad, s.counter);
      ad.insert(ad.end(), kAaguid, kAaguid + 16);
      // The credential id length as two big-endian bytes: 32 gives 00 20.
      ad.push_back(static_cast<unsigned char>(id.size() >> 8));
      ad.push_back(static_cast<unsigned char>(id.size()));
      ad.insert(ad.end(), id.begin(), id.end());
      // COSE_Key {1: 2 (EC2), 3: -7 (ES256), -1: 1 (P-256), -2: x, -3: y}
      const unsigned char coseHead[] = {0xA5, 0x01, 0x02, 0x03, 0x26, 0x20, 0x01, 0x21, 0x58, 0x20};
      ad.insert(ad.end(), coseHead, coseHead + sizeof(coseHead));
      ad.insert(ad.end(), x.begin(), x.end());
      // Key -3 and a 32-byte string head, the same form as x above.
      ad.push_back(0x22);
      ad.push_back(0x58);
      ad.push_back(0x20);
      ad.insert(ad.end(), y.begin(), y.end());
      cred->authdataCbor = Wrap(ad, d.head);
      cred->id = id;
      // fmt "null" makes fido_cred_fmt return a null pointer.
      cred->hasFmt = d.fmt != "null";
      cred->fmt = d.fmt;
    }
    // Freeing a null key is a no-op, so this also covers a failed NewKey.
    EVP_PKEY_free(key);
  }
  Log("fido_dev_make_cred path=%s pin=%s rk=%s uv=%s -> %d", dev ? dev->path.c_str() : "(null)",
      pin ? "set" : "none", cred ? OptName(cred->rk) : "-", cred ? OptName(cred->uv) : "-", rc);
  return rc;
}

// Each getter reads the last make_cred result; empty data gives a null pointer and length 0.
SF_API const unsigned char* fido_cred_id_ptr(const fido_cred_t* cred) {
  return cred->id.empty() ? nullptr : cred->id.data();
}
SF_API size_t fido_cred_id_len(const fido_cred_t* cred) { return cred->id.size(); }
SF_API const unsigned char* fido_cred_authdata_ptr(const fido_cred_t* cred) {
  return cred->authdataCbor.empty() ? nullptr : cred->authdataCbor.data();
}
SF_API size_t fido_cred_authdata_len(const fido_cred_t* cred) { return cred->authdataCbor.size(); }
SF_API const char* fido_cred_fmt(const fido_cred_t* cred) { return cred->hasFmt ? cred->fmt.c_str() : nullptr; }

// -- assertions

SF_API fido_assert_t* fido_assert_new(void) {
  auto* a = new (std::nothrow) fido_assert();
  if (a) Live("assert", 1);
  return a;
}

SF_API void fido_assert_free(fido_assert_t** assert_p) {
  if (!assert_p || !*assert_p) return;
  delete *assert_p;
  *assert_p = nullptr;
  Live("assert", -1);
}

SF_API int fido_assert_set_clientdata_hash(fido_assert_t* assert, const unsigned char* hash, size_t hash_len) {
  Log("fido_assert_set_clientdata_hash len=%zu", hash_len);
  if (!assert || !hash || hash_len == 0) return FIDO_ERR_INVALID_ARGUMENT;
  assert->cdh.assign(hash, hash + hash_len);
  return FIDO_OK;
}

SF_API int fido_assert_set_rp(fido_assert_t* assert, const char* id) {
  Log("fido_assert_set_rp id=%s", id ? id : "(null)");
  // Unlike fido_cred_set_rp, a null rp id is refused here.
  if (!assert || !id) return FIDO_ERR_INVALID_ARGUMENT;
  assert->rpId = id;
  assert->hasRp = true;
  return FIDO_OK;
}

SF_API int fido_assert_allow_cred(fido_assert_t* assert, const unsigned char* ptr, size_t len) {
  Log("fido_assert_allow_cred %s", ptr ? Hex(Bytes(ptr, ptr + len)).c_str() : "(null)");
  // The allow list keeps its order; fido_dev_get_assert uses the first id that matches a stored
  // credential.
  if (!assert || !ptr || len == 0) return FIDO_ERR_INVALID_ARGUMENT;
  assert->allowed.emplace_back(ptr, ptr + len);
  return FIDO_OK;
}

SF_API int fido_assert_set_up(fido_assert_t* assert, fido_opt_t up) {
  Log("fido_assert_set_up %s", OptName(up));
  if (!assert) return FIDO_ERR_INVALID_ARGUMENT;
  // FIDO_OPT_FALSE skips the wait for a touch and clears the UP flag in the authData.
  assert->up = up;
  return FIDO_OK;
}

#ifndef SOFTFIDO2_NO_SET_UV
SF_API int fido_assert_set_uv(fido_assert_t* assert, fido_opt_t uv) {
  Log("fido_assert_set_uv %s", OptName(uv));
  if (!assert) return FIDO_ERR_INVALID_ARGUMENT;
  assert->uv = uv;
  return FIDO_OK;
}
#endif

// The same two-phase pattern as fido_dev_make_cred: lookups under g_mutex, the touch with no
// global lock, then the counter update and signature under g_mutex again.
SF_API int fido_dev_get_assert(fido_dev_t* dev, fido_assert_t* assert, const char* pin) {
  int rc = FIDO_OK;
  DeviceConfig d;
  bool uvDone = false;
  Credential cred;
  if (!dev || !assert || !dev->open || assert->cdh.empty() || !assert->hasRp) {
    rc = FIDO_ERR_INVALID_ARGUMENT;
  } else {
    // Earlier results are cleared, so every failure returns count 0.
    assert->count = 0;
    assert->authdataCbor.clear();
    assert->sig.clear();
    assert->id.clear();
    assert->userId.clear();
    std::lock_guard<std::mutex> lock(g_mutex);
    StateScope scope;
    LoadConfigLocked();
    const DeviceConfig* found = FindDeviceLocked(dev->path);
    if (!found) {
      rc = FIDO_ERR_RX;
    } else {
      d = *found;
      rc = NextScripted(d);
      // Whether a PIN is required depends only on the key's always_uv setting.
      if (rc == FIDO_OK) rc = Verify(d, pin, assert->uv, d.alwaysUv, scope, uvDone);
      if (rc == FIDO_OK) {
        // Only credentials named in the allow list: no resident keys here.
        bool have = false;
        for (const Bytes& id : assert->allowed) {
          for (const Credential& c : g_state.creds)
            if (c.device == d.path && c.rpId == assert->rpId && c.id == id) {
              cred = c;
              have = true;
              break;
            }
          if (have) break;
        }
        // An empty allow list, or one naming no credential of this key and rp, gives
        // FIDO_ERR_NO_CREDENTIALS.
        if (!have) rc = FIDO_ERR_NO_CREDENTIALS;
      }
    }
  }
  if (rc == FIDO_OK && assert->up != FIDO_OPT_FALSE) rc = WaitForTouch(dev, d);
  // no_assertion returns FIDO_OK with count 0 and leaves the counter unchanged.
  if (rc == FIDO_OK && !d.noAssertion) {
    std::lock_guard<std::mutex> lock(g_mutex);
    StateScope scope;
    DeviceState& s = StateOf(d);
    // Incremented before signing, so each assertion carries a fresh counter unless the key's
    // counter is frozen.
    if (!d.frozenCounter) ++s.counter;
    scope.touched();
    Bytes ad = Sha256(assert->rpId);
    ad.push_back(static_cast<unsigned char>((assert->up != FIDO_OPT_FALSE ? 0x01 : 0) | (uvDone ? 0x04 : 0)));
    PutBe32(ad, s.counter);
    Bytes message = ad;
    // The signature covers authData followed by the client data hash.
    message.insert(message.end(), assert->cdh.begin(), assert->cdh.end());
    if (!Sign(cred.keyDer, message, assert->sig)) {
      rc = FIDO_ERR_INTERNAL;
    } else {
      // Flips the lowest bit of the signature's last byte, keeping its length.
      if (d.badSignature) assert->sig.back() ^= 0x01;
      assert->authdataCbor = Wrap(ad, d.head);
      // omit_id leaves the id empty, so fido_assert_id_ptr returns null.
      if (!d.omitId) assert->id = cred.id;
      if (d.returnUserId) assert->userId = cred.userId;
      assert->count = 1;
    }
  }
  Log("fido_dev_get_assert path=%s pin=%s up=%s uv=%s -> %d count=%zu", dev ? dev->path.c_str() : "(null)",
      pin ? "set" : "none", assert ? OptName(assert->up) : "-", assert ? OptName(assert->uv) : "-", rc,
      assert ? assert->count : 0);
  return rc;
}

// 0 or 1, taken from the last fido_dev_get_assert.
SF_API size_t fido_assert_count(const fido_assert_t* assert) { return assert->count; }

// Index 0 is the only valid one; any index at or past count gives null and 0, as does an empty
// field.
#define SF_STMT_GETTER(name, field)                                                          \
  SF_API const unsigned char* fido_assert_##name##_ptr(const fido_assert_t* assert, size_t idx) { \
    return idx < assert->count && !assert->field.empty() ? assert->field.data() : nullptr;   \
  }                                                                                           \
  SF_API size_t fido_assert_##name##_len(const fido_assert_t* assert, size_t idx) {          \
    return idx < assert->count ? assert->field.size() : 0;                                    \
  }
SF_STMT_GETTER(authdata, authdataCbor)
SF_STMT_GETTER(sig, sig)
SF_STMT_GETTER(id, id)
SF_STMT_GETTER(user_id, userId)
#undef SF_STMT_GETTER

// -- test control (not part of libfido2)

// Live objects of one kind: "dev", "open", "cred", "assert" or "info".
SF_API int softfido2_live(const char* kind) {
  // An unknown kind is created at 0 and reported as 0.
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_live[kind];
}

// Waits up to `ms` for `count` requests held before their wait (config
// `hold`); returns how many are held.
SF_API int softfido2_wait_held(int ms, int count) {
  std::unique_lock<std::mutex> lock(g_holdMutex);
  // Returns the current count even when the time runs out first, so a caller compares it with the
  // count it asked for.
  g_holdChanged.wait_for(lock, std::chrono::milliseconds(ms), [count] { return g_held >= count; });
  return g_held;
}

// Waits up to `ms` for `count` requests waiting for a touch; how many wait.
SF_API int softfido2_wait_waiting(int ms, int count) {
  std::unique_lock<std::mutex> lock(g_holdMutex);
  // Counted by WaitForTouch while dev->mutex is held, so a cancel sent once this returns reaches
  // the request.
  g_holdChanged.wait_for(lock, std::chrono::milliseconds(ms), [count] { return g_waiting >= count; });
  return g_waiting;
}

// Lets one held request (the next one to be held, when none is) go on to
// its wait for a touch.
SF_API void softfido2_release(void) {
  {
    std::lock_guard<std::mutex> lock(g_holdMutex);
    // A release with nothing held is banked for the next request that holds.
    ++g_releases;
  }
  g_holdChanged.notify_all();
}

}  // extern "C"
