// What the entry-lock workers share: one mutex that serialises every lock
// operation of the program (AppLock itself does not serialise writers, and
// the wrong-password count is a read-modify-write of the lock file), and
// holders that wipe a password or key copy when dropped.
// Any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Common.h"

namespace pl::clientui {

// Held by a worker for the whole of one lock operation.
std::mutex& LockWorkMutex();

struct WipedText {
  WipedText() = default;
  explicit WipedText(std::string t) : text(std::move(t)) {}
  ~WipedText() { pl::SecureClear(text); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  std::string text;
};

struct WipedKey {
  WipedKey() = default;
  ~WipedKey() { pl::SecureClear(bytes); }
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;

  std::vector<uint8_t> bytes;
};

}  // namespace pl::clientui
