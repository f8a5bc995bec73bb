#include "help/ChildProcess.h"

#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>

#include <cerrno>

#include "foundation/Process.h"
#include "foundation/Spawn.h"

namespace pl::tessant {

namespace {

// Writing a small launch text into a fresh pipe never waits; the bound only
// keeps a child that stops reading from holding the caller.
constexpr int kInputTimeoutMs = 5000;

}  // namespace

ChildProcess::~ChildProcess() = default;

void ChildProcess::terminate() { ::pidfd_send_signal(pidfd_.get(), SIGTERM, nullptr, 0); }

int ChildProcess::wait() {
  siginfo_t info{};
  for (;;) {
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) break;
    if (errno != EINTR) return -1;
  }
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

std::shared_ptr<ChildProcess> SpawnWithInput(const std::vector<std::string>& argv, std::string_view input,
                                             std::string& error) {
  SpawnOptions options;
  options.stdinPipe = true;
  SpawnedChild child;
  if (!SpawnProgram(argv, options, child, error)) return nullptr;
  // A child that dies early only shortens the write.
  if (!input.empty()) lx::WriteAllBounded(child.input.get(), input.data(), input.size(), kInputTimeoutMs);
  return std::make_shared<ChildProcess>(child.pid, std::move(child.pidfd));
}

}  // namespace pl::tessant
