// The console program's start.
#include "clientui/ConsoleFlow.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "clientui/ConnectFlow.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "lxc/TerminalDoor.h"

namespace pl::clientui {
namespace {

constexpr const char* kConsoleName = "pellora-console";

std::mutex g_dirsMutex;
std::vector<std::string> g_testDirs;  // guarded by g_dirsMutex

std::vector<std::string> SearchDirs() {
  {
    std::lock_guard<std::mutex> lock(g_dirsMutex);
    // A non-empty test list replaces the fixed directories and is copied out under the lock, so
    // callers iterate without holding it.
    if (!g_testDirs.empty()) return g_testDirs;
  }
  // The program's own directory comes first, so a console beside the program wins over the
  // installed ones.
  return {pl::ToUtf8(pl::GetModuleDirectory()), "/usr/lib/pellora", "/usr/local/pellora/bin"};
}

}  // namespace

void SetConsoleDirsForTesting(std::vector<std::string> dirs) {
  std::lock_guard<std::mutex> lock(g_dirsMutex);
  g_testDirs = std::move(dirs);
}

std::string ConsolePath() {
  for (const std::string& dir : SearchDirs()) {
    // Skips empty entries, such as an unknown module directory, so "/pellora-console" at the root
    // is never probed.
    if (dir.empty()) continue;
    const std::string path = dir + "/" + kConsoleName;
    // The first candidate the real user may execute wins.
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::vector<std::string> ConsoleArgs(const std::string& path, const pl::lxc::Session& s, const std::string& user) {
  // Indices are: path 0, "--host" 1, host 2, "--session" 3, id 4, "--name" 5, name 6, so the
  // hand-over pair lands at index 7.
  std::vector<std::string> args = {path, "--host", s.host, "--session", s.id, "--name", s.label.empty() ? s.host : s.label};
  if (!user.empty()) {
    args.push_back("--user");
    args.push_back(user);
  }
  std::vector<std::string> ssh;
  if (s.sshPort != 22) {
    ssh.push_back("-p");
    ssh.push_back(std::to_string(s.sshPort));
  }
  if (!s.sshKey.empty()) {
    ssh.push_back("-i");
    ssh.push_back(s.sshKey);
  }
  // The session's own SSH arguments follow "-p" and "-i".
  ssh.insert(ssh.end(), s.sshArgs.begin(), s.sshArgs.end());
  for (std::string& a : ssh) {
    args.push_back("--ssh-arg");
    args.push_back(std::move(a));
  }
  return args;
}

void LaunchConsole(App& app, const pl::lxc::Session& s, const std::string& user) {
  const std::string path = ConsolePath();
  if (path.empty()) {
    app.status("pellora-console was not found", "danger", true);
  } else {
    std::string error;
    // The master key reaches the console child alone, through the
    // close-on-exec hand-over pipe; the parent keeps no end of it.
    const pid_t pid = pl::lxc::SpawnWithHandOver(ConsoleArgs(path, s, user), kConsoleHandOverAt, error);
    if (pid < 0) {
      app.status("pellora-console: " + error, "danger", true);
    } else {
      // Reaps the child so it does not linger as a zombie, retrying waitpid when a signal
      // interrupts it.
      std::thread([pid] {
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  // Reached on every branch: the tile shows connected, then idle after consoleIdleMs (4000 ms by
  // default).
  app.tile(s.id, "connected");
  const std::string id = s.id;
  app.after(ConnectTimingsNow().consoleIdleMs, [id](App& a) { a.tile(id, "idle"); });
}

}  // namespace pl::clientui
