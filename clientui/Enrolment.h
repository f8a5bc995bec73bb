// Enrolling a FIDO2 key (or an authenticator app) with a gate: "enroll.run"
// for a saved session, which then pins the gate's certificate in that
// session, and "enroll.gate" for a gate given by address alone (first
// contact: any certificate is accepted and reported, nothing is stored);
// "enroll.cancel" ends the key operation of a running "enroll.gate".
//
// Request handlers of the App's dispatcher, main thread only. Each
// enrolment runs on its own detached worker and answers its request once,
// when it has ended.
#pragma once

#include <string>

#include "clientui/App.h"

namespace pl::clientui {

void EnrollRun(App& app, const Req& req, pl::json::Value& p, const std::string& id);
void EnrollGate(App& app, const Req& req, pl::json::Value& p, const std::string& id);
void EnrollCancel(App& app, const Req& req, pl::json::Value& p, const std::string& id);

}  // namespace pl::clientui
