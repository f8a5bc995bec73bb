// The session view: the JSON object in which pages see a saved session
// (`SessionJson`), and the rules that apply a view sent back by a page to a
// session (`ApplySessionView`). Member names are the session file's keys;
// the view adds "thumb" and leaves out the thumbnail time.
//
// Free functions without state; any thread may call them.
#pragma once

#include "foundation/Json.h"
#include "lxc/Session.h"

namespace pl::clientui {

// The 45-member view. "thumb" is "pellora://data/thumb/<id>.jpg?v=<mtime>"
// when the session's thumbnail file exists with a non-zero modification
// time, else null.
pl::json::Value SessionJson(const pl::lxc::Session& session);

// Changes `session` by the members present in `view` (each converted with
// the session's current value as the default; ports only within 1..65535;
// flags only from booleans and numbers), then normalises the protocol to
// "rdp" unless it is "stream" or "console". Identity, counters, times, sort
// order and the gate platform are never taken from a page.
void ApplySessionView(const pl::json::Value& view, pl::lxc::Session& session);

}  // namespace pl::clientui
