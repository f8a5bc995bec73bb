// The cancel of a security-key authenticator's operations, one operation at
// a time. A cancel is remembered from whenever it is asked for until the
// operation that sees it ends, so none is lost: the operation checks it
// before each step that blocks, and a key call already running is cancelled
// on its device. A key ignores a cancel that reaches it before the request
// it is meant for, and the library's calls do not tell when their request
// went out, so while such a call runs the cancel is sent again every
// kResendMs until the call returns.
// Owned by one authenticator for its whole life. request() may be called
// from any thread at any time and never waits for the operation; every
// other member is called by the thread running the operation. The library
// is reached under one internal mutex, so no cancel ever meets a device
// handle after its call has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>

#include "foundation/Mutex.h"
#include "lxc/Fido2Api.h"

namespace pl::lxc {

class KeyCancel {
 public:
  // How often a cancel is sent again while its key call runs.
  static constexpr int kResendMs = 100;

  // Destroyed with no key call running: a Call ends first.
  KeyCancel() = default;
  KeyCancel(const KeyCancel&) = delete;
  KeyCancel& operator=(const KeyCancel&) = delete;

  // Remembers the cancel for the operation running now, or for the next one
  // when none runs, and cancels the key call running now, if any.
  void request() PL_EXCLUDES(mutex_);
  // True once a cancel is asked for, until the operation ends.
  bool requested() const { return requested_.load(); }

  // One operation: a cancel asked for during it ends with it and never
  // reaches the next one.
  class Operation {
   public:
    explicit Operation(KeyCancel& cancel) : cancel_(cancel) {}
    ~Operation() { cancel_.requested_.store(false); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    KeyCancel& cancel_;
  };

  // One key call on the open device `dev`. started() is false when a cancel
  // was asked for first: the call must then not be made. Ends (and waits for
  // any cancel still being sent) before the device may be closed.
  class Call {
   public:
    Call(KeyCancel& cancel, const Api& api, fido_dev* dev) : cancel_(cancel) {
      started_ = cancel_.begin(api, dev);
    }
    ~Call() {
      if (started_) cancel_.end();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool started() const { return started_; }

   private:
    KeyCancel& cancel_;
    bool started_ = false;
  };

 private:
  bool begin(const Api& api, fido_dev* dev) PL_EXCLUDES(mutex_);
  void end() PL_EXCLUDES(mutex_);
  // The resending thread: sends the cancel again until the call ends.
  void resend();

  std::atomic<bool> requested_{false};
  pl::Mutex mutex_;
  std::condition_variable callEnded_;
  const Api* api_ PL_GUARDED_BY(mutex_) = nullptr;  // set while a call runs
  fido_dev* dev_ PL_GUARDED_BY(mutex_) = nullptr;   // the device of that call
  std::thread resender_ PL_GUARDED_BY(mutex_);      // at most one per call
};

}  // namespace pl::lxc
