// Asking the user from a worker thread: the FIDO2 authenticators of the
// connect, enrolment and entry-lock flows, wired to the status line and to
// dialog pages for the key's PIN, one-time codes and the enrolment of an
// authenticator app; the blocking dialog calls behind them; and the page's
// cancel of a shared authenticator's operation.
//
// A worker blocks in Ask while the dialog runs on the main thread, which
// stays free; the dialog opens over the most recent open dialog, else over
// the main window. There is no time-out: the answer comes when the dialog
// ends. A dialog that never opens or never ends because the App ended
// counts as closed without a result, so the waiting worker is released as
// cancelled. Ask and AskSecret: worker threads only (on the main thread
// they would deadlock).
#pragma once

#include <memory>
#include <string>

#include "clientui/App.h"
#include "foundation/Json.h"
#include "foundation/Secret.h"
#include "lxc/Fido2Authenticator.h"

namespace pl::clientui {

// Opens the dialog page `name` with `args` and waits for its result: what
// the page stored, or null when it was closed without one.
pl::json::Value Ask(const App::Handle& app, const std::string& name, pl::json::Value args, int width, int height);

// The "prompt" dialog with masked input. True with the typed text (also
// empty) in `secret`; false, `secret` untouched, when the dialog was closed.
bool AskSecret(const App::Handle& app, const std::string& title, const std::string& prompt,
               pl::SecretString& secret);

// The requests that end the key operation of the latest shared
// authenticator ("enroll.cancel", "lock.cancel"): App::cancelSharedKey,
// then the answer null. Main thread, as a request handler.
void CancelSharedKeyRequest(App& app, const Req& req, pl::json::Value& p, const std::string& id);

// A private authenticator for one flow, with the four prompt callbacks; no
// page request can cancel it, only the end of the App.
std::shared_ptr<pl::lxc::Fido2Authenticator> MakeKey(const App::Handle& app);

}  // namespace pl::clientui
