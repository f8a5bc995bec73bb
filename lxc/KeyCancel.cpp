#include "lxc/KeyCancel.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "foundation/Common.h"

namespace pl::lxc {

void KeyCancel::request() {
  requested_.store(true);
  pl::MutexLock lock(mutex_);
  if (!dev_) return;  // the operation sees the flag before its next call
  api_->fido_dev_cancel(dev_);
  if (resender_.joinable()) return;
  try {
    resender_ = std::thread(&KeyCancel::resend, this);
  } catch (const std::system_error& e) {
    // The one cancel sent above still reaches a key that already waits.
    pl::LogWrite(pl::LogLevel::WARN, "key cancel: cannot start the resending thread: %s", e.what());
  }
}

bool KeyCancel::begin(const Api& api, fido_dev* dev) {
  pl::MutexLock lock(mutex_);
  // Checked under the mutex: a cancel either comes before this and stops
  // the call, or after it and finds the device.
  if (requested_.load()) return false;
  api_ = &api;
  dev_ = dev;
  return true;
}

void KeyCancel::end() {
  std::thread resender;
  {
    pl::MutexLock lock(mutex_);
    api_ = nullptr;
    dev_ = nullptr;
    resender = std::move(resender_);
  }
  callEnded_.notify_all();
  if (resender.joinable()) resender.join();
}

void KeyCancel::resend() {
  pl::MutexLock lock(mutex_);
  // The call's end joins this thread, so no other call begins before it
  // has left.
  while (!callEnded_.wait_for(lock.native(), std::chrono::milliseconds(kResendMs),
                              [this]() PL_REQUIRES(mutex_) { return dev_ == nullptr; }))
    api_->fido_dev_cancel(dev_);
}

}  // namespace pl::lxc
