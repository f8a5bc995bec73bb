// The entry lock's key unlock and key binding.
#include "clientui/LockKeyFlow.h"

#include "clientui/LockWork.h"
#include "lxc/AppLock.h"
#include "lxc/GateFailure.h"
#include "lxc/MasterKey.h"

namespace pl::clientui {

using pl::lxc::FidoError;

LockKeyOutcome RunLockKey(pl::lxc::Authenticator& authenticator, bool bind, const std::string& label) {
  LockKeyOutcome out;
  out.bind = bind;
  pl::lxc::AppLock lock = pl::lxc::AppLock::forClient();
  if (bind) {
    // A binding holds the lock mutex for the whole operation, so it cannot overlap another lock
    // change or a secret being stored; an unlock takes no mutex.
    pl::MutexLock hold(LockWorkMutex());
    if (!LockWorkMayBegin()) {
      // The key is never asked here. With kind Cancelled and ok false, the reply gets "cancelled"
      // true, "rejected" false, and the key failure's text as "message".
      out.fido.kind = FidoError::Cancelled;
      return out;
    }
    // This is empty when no master key is held; bindKey gets it as the key to unseal the secrets
    // with.
    const pl::SecretBytes masterKey = HeldMasterKey();
    out.ok = lock.bindKey(authenticator, label, masterKey.view(), out.fido, &out.error);
    if (out.ok) pl::lxc::MasterKey::set({});
  } else {
    out.ok = lock.unlockWithKey(authenticator, out.fido, &out.error);
    if (out.ok) pl::lxc::MasterKey::set({});
  }
  return out;
}

pl::json::Value LockKeyReply(const LockKeyOutcome& outcome, bool damaged) {
  const int kind = outcome.fido.kind;
  pl::json::Value r = pl::json::Value::Object();
  r.set("ok", outcome.ok);
  r.set("cancelled", kind == FidoError::Cancelled);
  // For example, a lock that refuses a working key (kind None) counts as rejected, and so does a
  // key with no credential. Cancelled and other key failures do not.
  r.set("rejected", !outcome.ok && (kind == FidoError::None || kind == FidoError::NoCredential ||
                                    kind == FidoError::PinRequired));
  r.set("damaged", damaged);
  // A key failure's text wins even over the lock's error. A success with no key failure sends an
  // empty message.
  r.set("message", kind != FidoError::None ? pl::lxc::DescribeFido(outcome.fido)
                                           : (outcome.ok ? std::string() : outcome.error));
  return r;
}

}  // namespace pl::clientui
