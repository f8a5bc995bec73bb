#include "lxc/Fido2Authenticator.h"

#include <algorithm>
#include <new>
#include <utility>

#include "foundation/Common.h"

namespace pl::lxc {

namespace {

constexpr const char* kNoKey = "no FIDO2 security key is plugged in";
constexpr const char* kPinCancelled = "PIN entry cancelled";
constexpr const char* kCancelled = "cancelled";
constexpr const char* kBadAuthData = "unexpected authenticatorData encoding";
constexpr const char* kNoKeyHolds = "none of the keys holds a credential for this gate";
constexpr const char* kTouch = "touch your key";
constexpr const char* kPinTouch = "PIN accepted - touch your key";

// CTAP2 PINs are at most 63 bytes; more room costs nothing.
constexpr size_t kPinCapacity = 128;

// CTAP2 status codes the library passes through from the key.
constexpr int kPinRequiredCode = 0x36;

// A gate chooses the time limit; keep it within sane bounds so a bad value
// neither fails at once nor blocks a worker for hours.
constexpr int kMinTimeoutMs = 1000;
constexpr int kMaxTimeoutMs = 600000;

// Appends one CBOR head (major type and argument).
void CborHead(std::vector<uint8_t>& out, int major, uint64_t argument) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  auto be = [&out](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (argument <= 23) {
    out.push_back(static_cast<uint8_t>(m | argument));
  } else if (argument <= 0xFF) {
    out.push_back(m | 24);
    be(argument, 1);
  } else if (argument <= 0xFFFF) {
    out.push_back(m | 25);
    be(argument, 2);
  } else if (argument <= 0xFFFFFFFFu) {
    out.push_back(m | 26);
    be(argument, 4);
  } else {
    // Never cut a length to 32 bits: that would write a corrupt item.
    out.push_back(m | 27);
    be(argument, 8);
  }
}

// The library hands authenticator data over as one CBOR byte string; the
// content must fill the buffer exactly.
bool UnwrapAuthData(const unsigned char* p, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  if (!p || n == 0 || (p[0] >> 5) != 2) return false;
  const unsigned info = p[0] & 0x1F;
  size_t head = 0;
  uint64_t length = 0;
  if (info < 24) {
    head = 1;
    length = info;
  } else if (info == 24) {
    if (n <= 1) return false;
    head = 2;
    length = p[1];
  } else if (info == 25) {
    if (n <= 2) return false;
    head = 3;
    length = (uint64_t{p[1]} << 8) | p[2];
  } else if (info == 26) {
    if (n < 5) return false;
    head = 5;
    length = (uint64_t{p[1]} << 24) | (uint64_t{p[2]} << 16) | (uint64_t{p[3]} << 8) | p[4];
  } else {
    return false;  // the eight-byte form and the reserved/indefinite forms
  }
  if (length != n - head) return false;
  out.assign(p + head, p + n);
  return true;
}

int KindOf(int code, bool uvWithoutPin) {
  switch (code) {
    case 0x2B:
    case 0x2C:
      return uvWithoutPin ? FidoError::PinRequired : FidoError::Other;
    case 0x19:
      return FidoError::AlreadyEnrolled;
    case 0x27:
    case 0x2D:
    case 0x30:
      return FidoError::Cancelled;
    case 0x2E:
      return FidoError::NoCredential;
    case 0x2F:
    case 0x3A:
      return FidoError::Timeout;
    case 0x31:
    case 0x3F:
      return FidoError::PinInvalid;
    case 0x32:
    case 0x34:
    case 0x3C:
      return FidoError::PinBlocked;
    case 0x35:
    case 0x36:
      return FidoError::PinRequired;
    default:
      return FidoError::Other;
  }
}

std::string Strerr(const Api& api, int code) {
  const char* text = api.fido_strerr(code);
  return text ? text : "error " + std::to_string(code);
}

std::vector<uint8_t> Bytes(const unsigned char* p, size_t n) {
  if (!p || n == 0) return {};
  return std::vector<uint8_t>(p, p + n);
}

// One device handle: freed (and closed when it was opened) on scope exit.
class Device {
 public:
  explicit Device(const Api& api) : api_(api) {}
  ~Device() { reset(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // False when the handle cannot be made or the key cannot be opened.
  bool open(const std::string& path) {
    dev_ = api_.fido_dev_new();
    if (!dev_) return false;
    if (api_.fido_dev_open(dev_, path.c_str()) != 0) {
      api_.fido_dev_free(&dev_);
      dev_ = nullptr;
      return false;
    }
    opened_ = true;
    return true;
  }
  void setTimeout(int timeoutMs) {
    // Older libraries have no per-device limit; the key's own applies then.
    if (api_.fido_dev_set_timeout)
      api_.fido_dev_set_timeout(dev_, std::clamp(timeoutMs, kMinTimeoutMs, kMaxTimeoutMs));
  }
  void reset() {
    if (!dev_) return;
    if (opened_) api_.fido_dev_close(dev_);
    api_.fido_dev_free(&dev_);
    dev_ = nullptr;
    opened_ = false;
  }
  fido_dev* get() const { return dev_; }

 private:
  const Api& api_;
  fido_dev* dev_ = nullptr;
  bool opened_ = false;
};

// A credential or an assertion of the library: freed on scope exit.
template <typename T>
class LibObject {
 public:
  LibObject(T* (*make)(), void (*release)(T**)) : release_(release), object_(make()) {
    if (!object_) throw std::bad_alloc();
  }
  ~LibObject() { reset(); }
  LibObject(const LibObject&) = delete;
  LibObject& operator=(const LibObject&) = delete;
  void reset() {
    if (object_) release_(&object_);
    object_ = nullptr;
  }
  T* get() const { return object_; }

 private:
  void (*release_)(T**);
  T* object_;
};

// The PIN of one operation: asked at most once, handed to the key as given,
// and wiped on every way out (exceptions included).
class Pin {
 public:
  // Room up front, so a callback that fills it leaves no copies behind in
  // freed buffers.
  Pin() { text_.reserve(kPinCapacity); }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  // Asks the user; false when refused, which ends the operation.
  bool ask(const Fido2Authenticator::AskPinFn& askPin) {
    given_ = true;
    return askPin(text_);
  }
  bool given() const { return given_; }
  // What the key call takes: the PIN once given, otherwise none.
  const char* forKey() const { return given_ ? text_.c_str() : nullptr; }

 private:
  pl::SecretString text_;
  bool given_ = false;
};

// The start both key operations share: the library and the plugged keys.
// Null with `error` set when there is nothing to try.
const Api* Start(std::vector<std::string>& paths, FidoError& error) {
  const Api& api = Lib();
  if (!api.ok) {
    error = {FidoError::LibraryMissing, api.error};
    return nullptr;
  }
  paths = DevicePaths(nullptr);
  if (paths.empty()) {
    error = {FidoError::NoDevice, kNoKey};
    return nullptr;
  }
  return &api;
}

// What follows a failed key call, its objects already freed. True to try
// the same key again on a fresh handle: the key answered 0x36 to a first
// attempt without a PIN and the user has now given one. Otherwise false with
// `failure` set, in this order: a cancel asked for by now, no way to ask
// for the PIN, a refused PIN prompt, or the kind of the code. Code 0 (a call
// that returned no assertion) leaves `failure` as it was.
bool AfterFailure(const Api& api, int rc, const KeyCancel& cancel,
                  const Fido2Authenticator::AskPinFn& askPin, Pin& pin, bool& firstAttempt, bool uvWithoutPin,
                  FidoError& failure) {
  if (cancel.requested()) {
    failure = {FidoError::Cancelled, kCancelled};
    return false;
  }
  if (!pin.given() && rc == kPinRequiredCode && firstAttempt) {
    if (!askPin) {
      failure = {FidoError::PinRequired, Strerr(api, rc)};
      return false;
    }
    if (!pin.ask(askPin)) {
      failure = {FidoError::Cancelled, kPinCancelled};
      return false;
    }
    firstAttempt = false;
    return true;
  }
  if (rc != 0) failure = {KindOf(rc, uvWithoutPin), Strerr(api, rc)};
  return false;
}

std::string CannotOpen(const std::string& path) { return "cannot open " + path + " (permissions? udev rule)"; }

// How the start of one attempt on a key went.
enum class Opened { kReady, kNoDevice, kStopped };

// The start of one attempt on the key at `path`, the same for both
// operations: a cancel asked for by now stops it; a fresh handle is opened
// with the request's time limit; with `pinNow`, a key that has a PIN gets
// it asked for (when there is a way to ask). kNoDevice or kStopped with
// `error` set.
Opened OpenAttempt(const Api& api, const KeyCancel& cancel, const std::string& path, int timeoutMs, bool pinNow,
                   const Fido2Authenticator::AskPinFn& askPin, Pin& pin, Device& dev, FidoError& error) {
  if (cancel.requested()) {
    error = {FidoError::Cancelled, kCancelled};
    return Opened::kStopped;
  }
  if (!dev.open(path)) {
    error = {FidoError::NoDevice, CannotOpen(path)};
    return Opened::kNoDevice;
  }
  dev.setTimeout(timeoutMs);
  if (pinNow && api.fido_dev_has_pin(dev.get()) && askPin && !pin.ask(askPin)) {
    error = {FidoError::Cancelled, kPinCancelled};
    return Opened::kStopped;
  }
  return Opened::kReady;
}

// Makes one key call (`call`, its code in `rc`) under the cancel, after
// telling the user which touch it waits for. False with `error` set when a
// cancel came first: the call is then not made.
template <typename KeyCall>
bool CallKey(KeyCancel& cancel, const Api& api, const Device& dev, const Fido2Authenticator::StatusFn& status,
             const Pin& pin, KeyCall&& call, int& rc, FidoError& error) {
  const KeyCancel::Call running(cancel, api, dev.get());
  if (!running.started()) {
    error = {FidoError::Cancelled, kCancelled};
    return false;
  }
  if (status) status(pin.given() ? kPinTouch : kTouch);
  rc = call();
  return true;
}

}  // namespace

std::vector<uint8_t> BuildNoneAttestationObject(const std::vector<uint8_t>& authData) {
  static constexpr uint8_t kPrefix[] = {0xA3, 0x63, 'f', 'm', 't', 0x64, 'n', 'o', 'n', 'e',
                                        0x67, 'a',  't', 't', 'S', 't',  'm', 't', 0xA0, 0x68,
                                        'a',  'u',  't', 'h', 'D', 'a',  't', 'a'};
  std::vector<uint8_t> out(std::begin(kPrefix), std::end(kPrefix));
  out.reserve(sizeof(kPrefix) + 9 + authData.size());
  CborHead(out, 2, authData.size());
  out.insert(out.end(), authData.begin(), authData.end());
  return out;
}

Fido2Authenticator::Fido2Authenticator(StatusFn status, AskPinFn askPin, AskCodeFn askCode,
                                       EnrollCodeFn enrollCode)
    : status(std::move(status)),
      askPin(std::move(askPin)),
      askCode(std::move(askCode)),
      enrollCode(std::move(enrollCode)) {}

Fido2Authenticator::~Fido2Authenticator() = default;

bool Fido2Authenticator::makeCredential(const MakeCredentialRequest& request, Registration& out,
                                        FidoError& error) {
  const KeyCancel::Operation operation(cancel_);
  std::vector<std::string> paths;
  const Api* lib = Start(paths, error);
  if (!lib) return false;
  const Api& api = *lib;
  Pin pin;
  bool firstAttempt = true;
  const std::string& path = paths.front();
  for (;;) {
    Device dev(api);
    if (OpenAttempt(api, cancel_, path, request.timeoutMs, firstAttempt && request.requireUserVerification, askPin,
                    pin, dev, error) != Opened::kReady) {
      return false;
    }

    LibObject<fido_cred> cred(api.fido_cred_new, api.fido_cred_free);
    api.fido_cred_set_type(cred.get(), kCoseEs256);
    api.fido_cred_set_clientdata_hash(cred.get(), request.clientDataHash.data(), request.clientDataHash.size());
    api.fido_cred_set_rp(cred.get(), request.rpId.c_str(), request.rpName.c_str());
    api.fido_cred_set_user(cred.get(), request.userId.data(), request.userId.size(), request.userName.c_str(),
                           request.userDisplayName.c_str(), nullptr);
    api.fido_cred_set_rk(cred.get(), FIDO_OPT_OMIT);
    api.fido_cred_set_uv(cred.get(),
                         request.requireUserVerification && !pin.given() ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
    for (const auto& id : request.excludeCredentials) api.fido_cred_exclude(cred.get(), id.data(), id.size());
    int rc = 0;
    if (!CallKey(
            cancel_, api, dev, status, pin,
            [&] { return api.fido_dev_make_cred(dev.get(), cred.get(), pin.forKey()); }, rc, error)) {
      return false;
    }

    if (rc == 0) {
      std::vector<uint8_t> authData;
      if (!UnwrapAuthData(api.fido_cred_authdata_ptr(cred.get()), api.fido_cred_authdata_len(cred.get()),
                          authData)) {
        error = {FidoError::Other, kBadAuthData};
        return false;
      }
      out.credentialId = Bytes(api.fido_cred_id_ptr(cred.get()), api.fido_cred_id_len(cred.get()));
      out.attestationObject = BuildNoneAttestationObject(authData);
      const char* fmt = api.fido_cred_fmt(cred.get());
      out.attestationFormat = fmt && *fmt ? fmt : "none";
      return true;
    }

    cred.reset();
    dev.reset();
    const bool uvWithoutPin = request.requireUserVerification && !pin.given();
    if (AfterFailure(api, rc, cancel_, askPin, pin, firstAttempt, uvWithoutPin, error)) continue;
    return false;
  }
}

bool Fido2Authenticator::getAssertion(const GetAssertionRequest& request, Assertion& out, FidoError& error) {
  const KeyCancel::Operation operation(cancel_);
  std::vector<std::string> paths;
  const Api* lib = Start(paths, error);
  if (!lib) return false;
  const Api& api = *lib;
  Pin pin;
  FidoError last{FidoError::NoCredential, kNoKeyHolds};
  for (const std::string& path : paths) {
    bool firstAttempt = true;
    for (;;) {
      Device dev(api);
      // A PIN given for an earlier key is used for this one without asking.
      FidoError failure;
      const Opened opened = OpenAttempt(api, cancel_, path, request.timeoutMs,
                                        !pin.given() && request.requireUserVerification, askPin, pin, dev, failure);
      if (opened == Opened::kNoDevice) {
        last = std::move(failure);
        break;
      }
      if (opened == Opened::kStopped) {
        error = std::move(failure);
        return false;
      }

      LibObject<fido_assert> as(api.fido_assert_new, api.fido_assert_free);
      api.fido_assert_set_clientdata_hash(as.get(), request.clientDataHash.data(), request.clientDataHash.size());
      api.fido_assert_set_rp(as.get(), request.rpId.c_str());
      for (const auto& id : request.allowCredentials) api.fido_assert_allow_cred(as.get(), id.data(), id.size());
      api.fido_assert_set_up(as.get(), FIDO_OPT_TRUE);
      api.fido_assert_set_uv(as.get(),
                             request.requireUserVerification && !pin.given() ? FIDO_OPT_TRUE : FIDO_OPT_OMIT);
      int rc = 0;
      if (!CallKey(
              cancel_, api, dev, status, pin,
              [&] { return api.fido_dev_get_assert(dev.get(), as.get(), pin.forKey()); }, rc, error)) {
        return false;
      }

      if (rc == 0 && api.fido_assert_count(as.get()) > 0) {
        std::vector<uint8_t> authData;
        if (UnwrapAuthData(api.fido_assert_authdata_ptr(as.get(), 0), api.fido_assert_authdata_len(as.get(), 0),
                           authData)) {
          out.authenticatorData = std::move(authData);
          out.signature = Bytes(api.fido_assert_sig_ptr(as.get(), 0), api.fido_assert_sig_len(as.get(), 0));
          out.credentialId = Bytes(api.fido_assert_id_ptr(as.get(), 0), api.fido_assert_id_len(as.get(), 0));
          // A key may leave the id out when only one was allowed.
          if (out.credentialId.empty() && request.allowCredentials.size() == 1)
            out.credentialId = request.allowCredentials.front();
          std::vector<uint8_t> user =
              Bytes(api.fido_assert_user_id_ptr(as.get(), 0), api.fido_assert_user_id_len(as.get(), 0));
          if (!user.empty()) out.userHandle = std::move(user);
          return true;
        }
        last = {FidoError::Other, kBadAuthData};
      }

      as.reset();
      dev.reset();
      const bool uvWithoutPin = request.requireUserVerification && !pin.given();
      if (AfterFailure(api, rc, cancel_, askPin, pin, firstAttempt, uvWithoutPin, last)) continue;
      break;
    }
    // Only a missing key or a missing credential sends us to the next key.
    if (last.kind != FidoError::NoDevice && last.kind != FidoError::NoCredential) break;
  }
  error = std::move(last);
  return false;
}

void Fido2Authenticator::cancel() { cancel_.request(); }

bool Fido2Authenticator::askOneTimeCode(bool retry, pl::SecretString& code) {
  if (!askCode) return false;
  return askCode(retry, code);
}

bool Fido2Authenticator::enrollOneTimeCode(const pl::SecretString& secret, const pl::SecretString& uri,
                                           const std::string& hint, pl::SecretString& code) {
  if (!enrollCode) return false;
  return enrollCode(secret, uri, hint, code);
}

bool Fido2Authenticator::Available(std::string* why) {
  const Api& api = Lib();
  if (api.ok) return true;
  if (why) *why = api.error;
  return false;
}

std::vector<std::string> Fido2Authenticator::ListDevices(std::string* why) { return DeviceLines(why); }

}  // namespace pl::lxc
