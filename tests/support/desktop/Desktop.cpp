/*
 * Builds the private desktop. StartDesktop makes a temporary tree, points HOME and the XDG
 * variables into it, then starts Xvfb and a session dbus-daemon through SpawnAndReadLine. Each of
 * these reports its display number or bus address on descriptor 3. The process ids and the folder
 * live in file-scope globals, so StartDesktop returns at once while Xvfb runs. StopDesktop runs on
 * any start failure as well as at the end: it stops the bus, then the X server, then removes the
 * tree.
 */
#include "tests/support/desktop/Desktop.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

extern char** environ;

namespace pl::test {
namespace {

// A value of -1 means no such process runs; the code tests for > 0 before using it.
pid_t g_xvfb = -1;
pid_t g_bus = -1;
std::string g_dir;

// Starts `argv` with descriptor 3 as the write end of a pipe and returns the
// first line the program writes there (a display number, a bus address).
bool SpawnAndReadLine(const char* const* argv, const std::string& log, pid_t& pid, std::string& line,
                      std::string& error) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of other children; only the dup2 copy on descriptor 3 reaches
  // this one, since dup2 clears the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = "cannot create a pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid = -1;
    error = std::string("cannot start ") + argv[0];
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // On a timeout or an interrupted poll, the loop goes round again, and the remaining time is
    // worked out anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (line.find('\n') == std::string::npos) {
    error = std::string(argv[0]) + " did not start (see " + log + ")";
    return false;
  }
  // Only the first line is kept: "99\n" becomes "99".
  line.resize(line.find('\n'));
  return true;
}

void Stop(pid_t& pid) {
  // Passing 0 or -1 to kill would signal a whole process group or every permitted process, so
  // those values are skipped.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

bool MakeDir(const std::string& path, std::string& error) {
  // An existing folder counts as success.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = "cannot create " + path;
    return false;
  }
  return true;
}

}  // namespace

std::string DesktopDirectory() {
  return g_dir;
}

bool StartDesktop(std::string& error) {
  if (g_xvfb > 0) return true;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::string tmpl = (std::filesystem::temp_directory_path() / "pl-desktop-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in tmpl's own buffer, so tmpl then holds the created path.
  if (!::mkdtemp(tmpl.data())) {
    error = "cannot create a temporary directory";
    return false;
  }
  g_dir = tmpl;
  for (const char* sub : {"/home", "/runtime", "/data", "/config", "/cache"}) {
    if (!MakeDir(g_dir + sub, error)) return false;
  }
  ::setenv("HOME", (g_dir + "/home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (g_dir + "/runtime").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (g_dir + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (g_dir + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (g_dir + "/cache").c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GTK_A11Y", "none", 1);
  ::unsetenv("WAYLAND_DISPLAY");


  // The server picks a free display itself and writes its number once it
  // accepts connections, so parallel runs never collide.
  const char* xvfb[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp", "-noreset",
                        nullptr};
  std::string display;
  if (!SpawnAndReadLine(xvfb, g_dir + "/xvfb.log", g_xvfb, display, error)) {
    // A failed spawn leaves g_xvfb at -1, so StopDesktop only removes the folder tree here.
    StopDesktop();
    return false;
  }
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  // A session bus of its own, as a desktop has; nothing reaches the host's.
  const char* bus[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3", nullptr};
  std::string address;
  if (!SpawnAndReadLine(bus, g_dir + "/bus.log", g_bus, address, error)) {
    StopDesktop();
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

void StopDesktop() {
  if (g_bus > 0) {
    // GLib ends a process whose session bus goes away; this one stays.
    if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // The connection is fetched only to clear this flag; its reference is then dropped.
      g_dbus_connection_set_exit_on_close(connection, FALSE);
      g_object_unref(connection);
    }
  }
  // Stop resets each id to -1, so a repeated StopDesktop leaves these processes alone.
  Stop(g_bus);
  Stop(g_xvfb);
  if (!g_dir.empty()) {
    std::error_code ec;
    // This overload reports failure in ec instead of throwing, and the error is then ignored.
    std::filesystem::remove_all(g_dir, ec);
    g_dir.clear();
  }
}

}  // namespace pl::test
