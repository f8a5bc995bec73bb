// Starting the console program "pellora-console" for a saved session whose
// gate is open: its command line from the session, the entry lock's master
// key handed over on a pipe that only this child inherits (at the hand-over
// descriptor, named after "--master-key-fd"), and the session's tile shown
// as connected for a few seconds. The console then runs on its own; a
// detached thread reaps it when it ends.
//
// LaunchConsole runs on the main thread; the other functions on any thread.
#pragma once

#include <string>
#include <vector>

#include "clientui/App.h"
#include "lxc/Session.h"

namespace pl::clientui {

// The first executable "pellora-console" in the program's directory,
// "/usr/lib/pellora" and "/usr/local/pellora/bin"; empty when there is none.
std::string ConsolePath();

// The command line without the key hand-over: the path, "--host", "--session",
// "--name" (the label, else the host), "--user" when `user` is not empty,
// then "--ssh-arg" before each SSH argument: "-p" and the port unless it is
// 22, "-i" and the key file when there is one, then the session's own.
// The hand-over pair goes right after the "--name" pair, at kConsoleHandOverAt.
constexpr size_t kConsoleHandOverAt = 7;
std::vector<std::string> ConsoleArgs(const std::string& path, const pl::lxc::Session& session,
                                     const std::string& user);

// Starts the console (or says why not on the status line) and sets the tile
// "connected", then "idle" a few seconds later.
void LaunchConsole(App& app, const pl::lxc::Session& session, const std::string& user);

// Test hook: the directories searched instead of the fixed ones (an empty
// list restores them).
void SetConsoleDirsForTesting(std::vector<std::string> dirs);

}  // namespace pl::clientui
