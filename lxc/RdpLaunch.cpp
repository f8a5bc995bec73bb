// FreeRDP discovery, command line, start and exit wait.
#include "lxc/RdpLaunch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "foundation/Common.h"
#include "foundation/Mutex.h"
#include "foundation/Process.h"
#include "foundation/UniqueFd.h"

namespace pl::lxc {

namespace {

// "/version" answers at once; the limit only ends a program that hangs. On a
// busy machine a short one ran out, and the version guessed from the name
// gave FreeRDP 3 the options of FreeRDP 2.
constexpr int kVersionTimeoutMs = 30000;
// Bounds the password write so that a FreeRDP which never reads its standard input cannot hold up
// the launch for longer than five seconds.
constexpr int kPasswordWriteTimeoutMs = 5000;
// Smallest window passed to "/size:"; smaller saved sizes (such as 0 x 0) are raised to 640 x 480,
// and larger ones pass unchanged.
constexpr int kMinWidth = 640;
constexpr int kMinHeight = 480;

// The tests' replacement for the FreeRDP programs looked for.
pl::Mutex g_fallbackMutex;
// Kept apart from the list, so that an override with an empty list (try nothing after
// PELLORA_FREERDP) differs from no override (the built-in names).
bool g_fallbackOverridden PL_GUARDED_BY(g_fallbackMutex) = false;
std::vector<std::string> g_fallbacks PL_GUARDED_BY(g_fallbackMutex);
// How many of the next waiting-thread starts LaunchFreeRdp turns into a thread-creation failure.
std::atomic<int> g_failWaitThreads{0};

// Names in try order: the environment variable first (read without the lock), then the test list
// or the three built-in names; FindFreeRdp takes the first that resolves.
std::vector<std::string> Candidates() {
  std::vector<std::string> out;
  const char* env = std::getenv("PELLORA_FREERDP");
  if (env && *env) out.emplace_back(env);
  pl::MutexLock lock(g_fallbackMutex);
  if (g_fallbackOverridden) {
    out.insert(out.end(), g_fallbacks.begin(), g_fallbacks.end());
  } else {
    out.insert(out.end(), {"sdl-freerdp3", "xfreerdp3", "xfreerdp"});
  }
  return out;
}

// "AB12" -> "ab:12"; an odd last character stands alone.
std::string ColonPairs(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    // Puts a colon before every even index but the first: "AB12C" gives "ab:12:c".
    if (i > 0 && i % 2 == 0) out += ':';
    out += AsciiLower(hex[i]);
  }
  return out;
}

// Opens the log for the child: never through a symbolic link, never
// inherited by other children, readable by the user alone.
int OpenLog(const std::string& path) {
  // An empty path gives -1, so the child gets no log file and the launch still goes on; an open
  // failure also gives -1, after a WARN line.
  if (path.empty()) return -1;
  int fd;
  // Retried only when a signal interrupts the open; O_TRUNC starts each launch with an empty log.
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    LogWrite(LogLevel::WARN, "FreeRDP log %s cannot be opened: %s", path.c_str(), std::strerror(errno));
  }
  return fd;
}

}  // namespace

void ParseFreeRdpVersion(std::string_view output, std::string& versionText, int& major) {
  versionText.clear();
  major = 0;
  // For "FreeRDP version 3.5.1 (x)", start lands on "3", end on the blank, so versionText is
  // "3.5.1" and major is 3; with no blank or line feed after it, the word runs to the end of the
  // output.
  const size_t at = output.find("version ");
  if (at == std::string_view::npos) return;
  const size_t start = at + 8;
  const size_t end = output.find_first_of(" \n", start);
  versionText = std::string(output.substr(start, end == std::string_view::npos ? end : end - start));
  size_t i = 0;
  int value = 0;
  // The cap stops the sum before an int could overflow on a long run of digits; a word that does
  // not start with a digit ("v3") leaves major 0, which FindFreeRdp then fills in from the name.
  while (i < versionText.size() && std::isdigit(static_cast<unsigned char>(versionText[i])) && value < 100000) {
    value = value * 10 + (versionText[i] - '0');
    ++i;
  }
  major = value;
}

FreeRdpInfo FindFreeRdp() {
  FreeRdpInfo info;
  std::string winner;
  for (const std::string& candidate : Candidates()) {
    std::string path = pl::lx::FindProgram(candidate);
    if (!path.empty()) {
      info.path = std::move(path);
      winner = candidate;
      break;
    }
  }
  if (info.path.empty()) return info;
  // The output is parsed whatever the exit status or time-out, so only a recognisable version word
  // counts.
  const pl::lx::RunResult run = pl::lx::Run({info.path, "/version"}, {}, kVersionTimeoutMs);
  ParseFreeRdpVersion(run.output, info.versionText, info.major);
  // By the program's own name: the folders it sits in ("/opt/v3/xfreerdp")
  // say nothing about its version.
  const std::string name = winner.substr(winner.rfind('/') + 1);
  if (info.major == 0) info.major = name.find('3') != std::string::npos ? 3 : 2;
  return info;
}

std::vector<std::string> BuildFreeRdpArgs(const FreeRdpInfo& info, const LaunchOptions& options) {
  const Session& s = options.session;
  std::vector<std::string> args;
  args.push_back(info.path);
  // An IPv6 literal holds ':' and is bracketed to keep the port apart: "::1" on 3389 gives
  // "/v:[::1]:3389".
  const bool bracket = options.host.find(':') != std::string::npos;
  args.push_back("/v:" + (bracket ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port));
  if (!s.username.empty()) args.push_back("/u:" + s.username);
  if (!s.domain.empty()) args.push_back("/d:" + s.domain);
  // Pairs with the password line LaunchFreeRdp writes to the child's standard input.
  args.push_back("/from-stdin:force");
  if (!options.certSha256.empty()) {
    args.push_back("/cert:fingerprint:sha256:" + ColonPairs(options.certSha256));
  } else {
    // FreeRDP 3 and FreeRDP 2 spell trust on first use differently, so a wrong major gives an
    // option the program does not know.
    args.push_back(info.major > 2 ? "/cert:tofu" : "/cert-tofu");
  }
  args.push_back("/title:Pellora - " + (s.label.empty() ? s.host : s.label));
  if (s.fullscreen) {
    args.push_back("/f");
  } else {
    const int w = s.screenWidth < kMinWidth ? kMinWidth : s.screenWidth;
    const int h = s.screenHeight < kMinHeight ? kMinHeight : s.screenHeight;
    args.push_back("/size:" + std::to_string(w) + "x" + std::to_string(h));
  }
  args.push_back("/dynamic-resolution");
  args.push_back(s.redirectClipboard ? "+clipboard" : "-clipboard");
  if (s.playSound) args.push_back("/sound");
  if (s.redirectMicrophone) args.push_back("/microphone");
  if (s.redirectDrives) {
    const char* home = std::getenv("HOME");
    // Drive sharing is left out silently when HOME is unset or empty.
    if (home && *home) args.push_back(std::string("/drive:home,") + home);
  }
  args.push_back("/network:auto");
  args.push_back("+auto-reconnect");
  args.push_back("/log-level:WARN");
  // The caller's arguments come after every generated option.
  args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());
  return args;
}

LaunchResult LaunchFreeRdp(const LaunchOptions& options, std::function<void(int)> onExit) {
  return LaunchFreeRdp(FindFreeRdp(), options, std::move(onExit));
}

LaunchResult LaunchFreeRdp(const FreeRdpInfo& found, const LaunchOptions& options, std::function<void(int)> onExit) {
  LaunchResult result;
  // An empty path in `found` makes this launch search again.
  const FreeRdpInfo info = found.path.empty() ? FindFreeRdp() : found;
  if (info.path.empty()) {
    result.error = "no FreeRDP client";
    return result;
  }
  const std::vector<std::string> argv = BuildFreeRdpArgs(info, options);

  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    result.error = "pipe failed";
    return result;
  }
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  UniqueFd log(OpenLog(options.logPath));
  const pid_t pid = pl::lx::Spawn(argv, readEnd.get(), log.get(), true);
  // The parent drops its copies right after the spawn: the child holds the read end, and the log
  // file belongs to the child alone.
  readEnd.reset();
  log.reset();
  if (pid < 0) {
    result.error = "fork failed";
    return result;
  }

  pl::SecretString line;
  // Reserving the line feed too keeps push_back from reallocating, which would leave an unwiped
  // copy of the password in a freed buffer.
  line.reserve(options.password.size() + 1);
  line.append(options.password.view());
  line.push_back('\n');
  // A FreeRDP that ends without reading simply loses the line; its exit code
  // tells the rest.
  pl::lx::WriteAllBounded(writeEnd.get(), line.data(), line.size(), kPasswordWriteTimeoutMs);
  // Closing the write end gives the child end-of-file after the single line.
  writeEnd.reset();

  if (onExit) {
    try {
      // The test hook stands in for a real thread-creation failure by throwing the same exception
      // type.
      if (g_failWaitThreads.load() > 0 && g_failWaitThreads.fetch_sub(1) > 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      // The detached thread owns the callback and reaps the child, so the launch returns at once.
      std::thread([pid, onExit = std::move(onExit)] { onExit(pl::lx::WaitExit(pid)); }).detach();
    } catch (const std::system_error& e) {
      // Nobody would learn of the end of a session left running, and the
      // caller could not close what it opened for it: end it now instead.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      pl::lx::WaitExit(pid);
      result.error = std::string("cannot start the waiting thread: ") + e.what();
      return result;
    }
  }
  // The pid is set only on success, so 0 keeps meaning that nothing runs.
  result.pid = pid;
  return result;
}

int WaitFreeRdp(int pid) { return pl::lx::WaitExit(pid); }

std::string SafeFileStem(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // Explicit ASCII ranges keep the result independent of the locale; the length is kept, so
    // "a.b" and "a/b" both give "a_b".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(keep ? c : '_');
  }
  return out.empty() ? "session" : out;
}

void SetFreeRdpFallbacksForTesting(std::vector<std::string> names) {
  pl::MutexLock lock(g_fallbackMutex);
  g_fallbackOverridden = true;
  g_fallbacks = std::move(names);
}

void ResetFreeRdpFallbacksForTesting() {
  pl::MutexLock lock(g_fallbackMutex);
  g_fallbackOverridden = false;
  g_fallbacks.clear();
}

void FailRdpWaitThreadsForTesting(int count) { g_failWaitThreads.store(count); }

}  // namespace pl::lxc
