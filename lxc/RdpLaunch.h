// Finding and starting the FreeRDP client: which FreeRDP program is installed
// and which major version it is, its command line for a saved session and a
// target, its start with the password on its standard input and its output in
// a log file, and the wait for its exit.
//
// There is no other RDP program to fall back on: without FreeRDP a launch
// fails and nothing is written or started.
//
// The records are plain values owned by the caller. Every function may be
// called from any thread and several launches may run at once; a launch with
// an exit callback leaves one detached thread that owns the callback (and
// whatever it holds) until the child has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Secret.h"
#include "lxc/Session.h"

namespace pl::lxc {

// The FreeRDP client found on this machine.
struct FreeRdpInfo {
  // Path of the program; empty when none was found.
  std::string path;
  // Major version; 0 when none was found.
  int major = 0;
  // The version word the program printed; may be empty.
  std::string versionText;
};

// What one launch needs. Holds the password, wiped when the options go.
struct LaunchOptions {
  Session session;
  // RDP target: host name, IPv4 or IPv6 literal, or 127.0.0.1 through a
  // tunnel.
  std::string host;
  uint16_t port = 3389;
  // Written to FreeRDP's standard input, never onto its command line.
  pl::SecretString password;
  // Appended at the end of the command line.
  std::vector<std::string> extraArgs;
  // Receives FreeRDP's standard output and error (mode 0600, never through
  // a symbolic link); empty: no log file.
  std::string logPath;
  // Expected SHA-256 of the RDP server's certificate, 64 hexadecimal digits;
  // empty: trust on first use.
  std::string certSha256;
};

struct LaunchResult {
  // The started program; 0 when nothing runs.
  int pid = 0;
  // Technical text of the failure; empty on success.
  std::string error;
};

// The candidates are PELLORA_FREERDP (when set and not empty), then
// "sdl-freerdp3", "xfreerdp3" and "xfreerdp", each looked up as
// pl::lx::FindProgram does. The first found is asked "/version" (at most 5 s);
// without a readable version the major version is 3 when the candidate's file
// name (not its folders) holds a '3', else 2.
FreeRdpInfo FindFreeRdp();

// The version word after the first "version " of a "/version" answer (up to
// the next blank or line feed) and its leading decimal number (0 when none).
void ParseFreeRdpVersion(std::string_view output, std::string& versionText, int& major);

// The whole command line, program path first.
std::vector<std::string> BuildFreeRdpArgs(const FreeRdpInfo& info, const LaunchOptions& options);

// Starts FreeRDP as `info` names it (FindFreeRdp when it names nothing) in a
// process group of its own. `onExit`, when set, is called once on a new
// detached thread with the exit code (exit status, 128 + signal number, 127
// when the program could not be executed, -1 when the wait failed).
// Failures ("no FreeRDP client", "pipe failed", "fork failed", "cannot
// start the waiting thread: ...") start nothing and call nothing; the
// password is never left behind in memory of this function.
LaunchResult LaunchFreeRdp(const FreeRdpInfo& info, const LaunchOptions& options, std::function<void(int)> onExit);
LaunchResult LaunchFreeRdp(const LaunchOptions& options, std::function<void(int)> onExit);

// The blocking form of the wait: the exit code of the child `pid` as above.
int WaitFreeRdp(int pid);

// A session id made fit for a file name: every character that is not an ASCII
// letter or digit becomes '_'; an empty id gives "session".
std::string SafeFileStem(std::string_view id);

// Test hooks: replace the fixed candidate names tried after PELLORA_FREERDP
// (an empty list: none), or restore them; make the next `count` waiting-thread
// starts fail.
void SetFreeRdpFallbacksForTesting(std::vector<std::string> names);
void ResetFreeRdpFallbacksForTesting();
void FailRdpWaitThreadsForTesting(int count);

}  // namespace pl::lxc
