// How a program other than the windowed client gets past the entry lock:
// - on a terminal: a prompt without echo (ReadSecret), the unlock dialogue
//   for a password or a bound key (ConfirmLock), and the whole terminal entry
//   that also installs the master key (PassDoor);
// - from its parent: the windowed client hands the open lock's master key to
//   the console program through a pipe (HandDoorOver, SpawnWithHandOver),
//   and the console program takes it (ConsoleDoor), falling back to its
//   terminal when that does not suffice.
//
// The hand-over pipe is close-on-exec from its creation and reaches only the
// console child, as descriptor kHandOverFd set up in that child alone; a
// program started at the same moment by another thread never holds it.
// ConsoleDoor takes a key only from a pipe.
//
// Free functions; everything runs on the caller's thread and blocks on the
// terminal, the key or a password derivation (slow: never on a UI thread).
// Texts for the user go to the caller's message callback, translated.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/Secret.h"
#include "lxc/AppLock.h"

namespace pl::lxc {

using SayFn = std::function<void(const std::string& text)>;

// Prompts on the controlling terminal (else on standard error) and reads
// one line with echo off from it (else from standard input), without the
// trailing CR and LF. False at end of input and for a line longer than
// kMaxSecretLine bytes (refused, not cut; its rest is read and dropped).
// The terminal's settings are restored on every way out, also when a signal
// ends the program during the read. `hadTerminal` tells whether the
// controlling terminal was used.
constexpr size_t kMaxSecretLine = 511;
bool ReadSecret(const std::string& prompt, pl::SecretString& secret, bool* hadTerminal);

// The unlock dialogue for `lock`: true when entry is allowed, with the
// master key in `masterKey` for a password lock (empty otherwise).
bool ConfirmLock(AppLock& lock, std::vector<uint8_t>& masterKey, const SayFn& say);

// ConfirmLock on the client's lock; on success installs the master key and
// seals the secrets saved plain meanwhile. Logs a warning when refused.
bool PassDoor(const SayFn& say);

// The descriptor number the console child receives the hand-over pipe on.
constexpr int kHandOverFd = 3;

// The read end of a new close-on-exec pipe holding the process-wide master
// key (or nothing: a key lock, or no key in memory); -1 when no lock is set
// (and the lock file is not damaged) or no pipe can be made. The caller
// owns the descriptor.
int HandDoorOver();

// Starts argv (argv[0] is the program's path) with the caller's environment
// and the hand-over: when HandDoorOver gives a pipe, the child alone gets it
// as kHandOverFd and "--master-key-fd 3" is inserted before argv[flagAt] (at
// the end when flagAt is past it). Every other descriptor above 2 is closed in
// the child and SIGPIPE is reset there. The child's pid, or -1 with `error`
// set: the system's text alone when the program could not be started. The
// caller reaps the child.
pid_t SpawnWithHandOver(const std::vector<std::string>& argv, size_t flagAt, std::string& error);

// The console program's side: removes the first "--master-key-fd N" pair
// from `args`, reads the key from descriptor N when it is a pipe (read with
// a bounded wait), closes N whatever it is when it is 3 or above (below 3 it
// is neither read nor closed), and accepts the key when it is
// the lock's master key (installed with MasterKey::set), or any complete
// read for a key lock. Otherwise falls back to PassDoor.
bool ConsoleDoor(std::vector<std::string>& args, const SayFn& say);

}  // namespace pl::lxc
