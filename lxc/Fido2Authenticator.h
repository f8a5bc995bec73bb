// The security-key authenticator over the FIDO2 library bound at run time:
// ES256 credentials and assertions on plugged keys, the key's PIN through a
// callback, progress texts, cancel from another thread, and the library's
// failure codes turned into FidoError kinds. Also forwards the one-time-code
// prompts to callbacks.
// Owned by one worker flow; callers that cancel from another thread hold it
// through a shared pointer. makeCredential and getAssertion run on one thread
// at a time and call the callbacks on that thread; cancel may be called from
// any thread at any time: it ends the operation running now, or the next one
// when none runs, and never reaches the one after. Holds no device and no
// library handle between operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Secret.h"
#include "lxc/Authenticator.h"
#include "lxc/Fido2Api.h"
#include "lxc/KeyCancel.h"

namespace pl::lxc {

// A CBOR attestation object of format "none" around `authData`:
// {"fmt": "none", "attStmt": {}, "authData": h'...'} in canonical key order.
std::vector<uint8_t> BuildNoneAttestationObject(const std::vector<uint8_t>& authData);

class Fido2Authenticator : public Authenticator {
 public:
  using StatusFn = std::function<void(const std::string& text)>;
  // Fills the key's PIN (room for 128 bytes is reserved, so filling it
  // leaves no copy behind); false means the user cancelled.
  using AskPinFn = std::function<bool(pl::SecretString& pin)>;
  using AskCodeFn = std::function<bool(bool retry, pl::SecretString& code)>;
  using EnrollCodeFn = std::function<bool(const pl::SecretString& secret, const pl::SecretString& uri,
                                          const std::string& hint, pl::SecretString& code)>;

  // Any callback may be empty. Opens no device and does not load the library.
  Fido2Authenticator(StatusFn status, AskPinFn askPin, AskCodeFn askCode, EnrollCodeFn enrollCode);
  ~Fido2Authenticator() override;
  Fido2Authenticator(const Fido2Authenticator&) = delete;
  Fido2Authenticator& operator=(const Fido2Authenticator&) = delete;

  // Uses the first plugged key only.
  bool makeCredential(const MakeCredentialRequest& request, Registration& out, FidoError& error) override;
  // Tries the plugged keys in order while they are missing or hold no
  // credential; a PIN given for one key is used for the later ones.
  bool getAssertion(const GetAssertionRequest& request, Assertion& out, FidoError& error) override;
  // Ends the operation running now (or the next one) as cancelled: before
  // its next step, or by cancelling its key call on the key. Never waits for
  // the operation to end.
  void cancel() override;
  bool askOneTimeCode(bool retry, pl::SecretString& code) override;
  bool enrollOneTimeCode(const pl::SecretString& secret, const pl::SecretString& uri, const std::string& hint,
                         pl::SecretString& code) override;

  // True when the FIDO2 library is usable; otherwise false with its text.
  static bool Available(std::string* why);
  // One descriptive line per plugged key (at most 16).
  static std::vector<std::string> ListDevices(std::string* why);

 private:
  StatusFn status;
  AskPinFn askPin;
  AskCodeFn askCode;
  EnrollCodeFn enrollCode;
  KeyCancel cancel_;
};

}  // namespace pl::lxc
