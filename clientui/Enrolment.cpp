// Enrolling a FIDO2 key (or an authenticator app) with a gate: "enroll.run"
// for a saved session, which then pins the gate's certificate in that
// session, and "enroll.gate" for a gate given by address alone (first
// contact: any certificate is accepted and reported, nothing is stored);
// "enroll.cancel" ends the key operation of a running "enroll.gate", and
// closing the asking window that of either.
//
// Each enrolment runs on its own worker of the App and answers its request
// once, when it has ended.
#include "clientui/App.h"
#include "clientui/Prompts.h"
#include "clientui/RequestRegistry.h"
#include "foundation/Common.h"
#include "foundation/JsonWipe.h"
#include "lxc/Connect.h"
#include "lxc/GateEnrollment.h"
#include "lxc/SessionStore.h"
#include "lxc/Strings.h"

namespace pl::clientui {
namespace {

using pl::json::Value;

constexpr const char* kBadPort = "the gate port must be 1 to 65535";

// A port member: `def` when absent; false when it is outside 1..65535.
bool PortOf(const Value& p, const char* key, uint16_t def, uint16_t& port) {
  const int64_t n = p.get(key).asInt64(def);
  if (n < 1 || n > 65535) return false;
  port = static_cast<uint16_t>(n);
  return true;
}

Value GateReply(bool ok, const pl::lxc::EnrollResult& result, const pl::lxc::FlowError& error) {
  Value r = Value::Object();
  r.set("ok", ok);
  r.set("message", ok ? std::string() : error.message);
  r.set("cancelled", ok ? false : error.cancelled);
  r.set("alreadyRegistered", result.alreadyEnrolled);
  r.set("machine", result.machine);
  r.set("thumbprint", result.certSha256);
  r.set("rdpPort", result.rdpPort);
  return r;
}

void EnrollRun(App& app, const Req& req, Value& p, const std::string& id) {
  pl::lxc::Session s;
  if (!app.sessionStore()->get(id, s)) {
    app.fail(req, "no such session");
    return;
  }
  auto code = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "code"));
  const std::string label = p.get("label").asString("");
  const std::string thumbprint = pl::lxc::NormalizeThumbprint(p.get("thumbprint").asString(""));
  if (!thumbprint.empty() && thumbprint.size() != 64) {
    app.fail(req, pl::lxc::Tr().thumbprintHint);
    return;
  }
  if (!thumbprint.empty()) s.gateThumbprint = thumbprint;
  if (p.has("gateHost")) s.gateHost = p.get("gateHost").asString("");
  if (p.has("gatePort") && !PortOf(p, "gatePort", s.gatePort, s.gatePort)) {
    app.fail(req, kBadPort);
    return;
  }

  // No page request cancels this key; closing the asking window does.
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = app.windowKey(req.windowId);
  app.workerThen(req, [key, req, s, code, label]() mutable -> std::function<void(App&)> {
    pl::lxc::EnrollResult result;
    pl::lxc::FlowError error;
    const bool ok = pl::lxc::EnrollKey(pl::lxc::GateEndpointFor(s), *key, code->view(), label, result, error);
    key.reset();
    return [req, s, ok, result, error](App& a) {
      if (!ok) {
        a.status(error.message, "danger", true);
        Value r = Value::Object();
        r.set("ok", false);
        r.set("message", error.message);
        r.set("cancelled", error.cancelled);
        a.reply(req, std::move(r));
        return;
      }
      // Only the gate fields of this enrolment are written, onto the stored
      // record: edits made while the key was being touched stay.
      std::string ignored;
      a.sessionStore()->modify(
          s.id,
          [&s, &result](pl::lxc::Session& stored) {
            stored.gateHost = s.gateHost;
            stored.gatePort = s.gatePort;
            stored.gateThumbprint = result.certSha256;
          },
          ignored);
      const std::string& enrolled = pl::lxc::Tr().keyEnrolledNotice;
      Value r = Value::Object();
      r.set("ok", true);
      r.set("machine", result.machine);
      r.set("message", enrolled);
      a.reply(req, std::move(r));
      a.status(enrolled, "ok", true);
      a.sessionsChanged();
    };
  });
}

void EnrollGate(App& app, const Req& req, Value& p, const std::string&) {
  pl::lxc::Endpoint endpoint;
  endpoint.host = p.get("host").asString("");
  // First contact: no pin, any certificate is accepted and reported.
  if (!PortOf(p, "port", pl::lxc::kDefaultGatePort, endpoint.port)) {
    pl::lxc::FlowError error;
    error.message = kBadPort;
    app.reply(req, GateReply(false, pl::lxc::EnrollResult(), error));
    return;
  }
  auto code = std::make_shared<const pl::SecretString>(pl::json::TakeSecretText(p, "code"));
  const std::string label = p.get("label").asString("");
  std::shared_ptr<pl::lxc::Fido2Authenticator> key = app.sharedKey(req.windowId);
  app.workerThen(req, [req, endpoint, key, code, label]() mutable -> std::function<void(App&)> {
    pl::lxc::EnrollResult result;
    pl::lxc::FlowError error;
    const bool ok = pl::lxc::EnrollKey(endpoint, *key, code->view(), label, result, error);
    key.reset();
    return [req, reply = GateReply(ok, result, error)](App& a) { a.reply(req, reply); };
  });
}

constexpr RequestRoute kRoutes[] = {
    {"enroll.run", &EnrollRun, kOnceOpen},
    {"enroll.gate", &EnrollGate, kOnceOpen},
    {"enroll.cancel", &CancelSharedKeyRequest, kOnceOpen},
};

}  // namespace

RequestTable EnrolmentRequestTable() { return kRoutes; }

}  // namespace pl::clientui
