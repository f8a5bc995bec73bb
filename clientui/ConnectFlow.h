// The road from "connect" on a saved session to a running remote session
// and back to an idle tile (App::connect): one worker of the App per session
// takes the stream path (the viewer), the console path (the gate opened,
// then the console program) or the RDP path (the password from the keyring
// or a prompt, the gate, FreeRDP). Progress and the outcome reach the pages
// only as status lines, tile states and events posted to the main thread.
// While FreeRDP runs, another worker has its window pictured now and then
// as the session's thumbnail; it stops when FreeRDP's exit is reported or
// the App ends.
//
// Workers hold the App's Handle, a copy of the session and the shared
// session store, never the App itself.
#pragma once

#include <cstdint>
#include <string>

#include "lxc/Session.h"

namespace pl::clientui {

// The delays of the flows, milliseconds.
struct ConnectTimings {
  // The first picture of FreeRDP's window, then the next ones.
  int firstCaptureMs = 12000;
  int captureEveryMs = 90000;
  // A failed tile turns idle; a stream or console tile turns idle.
  int failedIdleMs = 6000;
  int streamIdleMs = 5000;
  int consoleIdleMs = 4000;
};

ConnectTimings ConnectTimingsNow();
// Test hook: other delays for the flows started afterwards.
void SetConnectTimingsForTesting(const ConnectTimings& timings);
// Test hook: how many failure delays have ended so far (each then turned its
// tile idle or left it to a newer flow), so a test waits for that moment.
uint64_t FailureDelaysEndedForTesting();

// The console user of a session: its user name when it has no domain and
// the name holds neither "\" nor "@", else empty (none is passed).
std::string ConsoleUser(const pl::lxc::Session& session);

}  // namespace pl::clientui
