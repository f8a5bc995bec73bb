// Signing the user in to the help service: a worker of the App exchanges
// the account token for a service session (cut short when the App ends),
// the main thread stores it as the help window's cookie "ts_s" and answers
// the page.
#include <exception>
#include <limits>

#include "clientui/HelpWindowState.h"
#include "clientui/Workers.h"
#include "foundation/Common.h"
#include "foundation/Secret.h"
#include "help/Account.h"
#include "webui/Shell.h"

namespace pl::clientui {

namespace {

// Browsers cap a cookie's life at 400 days; a longer one is cut to that.
constexpr int64_t kMaxCookieLifetime = 400LL * 24 * 3600;

struct SignInResult {
  bool ok = false;
  SecretString session;
  int64_t lifetime = 0;
  std::string error;
  std::string base;
};

void OnCookieStored(const std::weak_ptr<HelpWindowState>& weak, bool stored) {
  const std::shared_ptr<HelpWindowState> state = weak.lock();
  if (!state) return;
  LogWrite(LogLevel::INFO, "tessant window: %s",
           stored ? "signed in to the service through the account" : "the session cookie was not stored");
  SendType(*state, stored ? "signedin" : "nosignin");
}

void OnSignedIn(const std::weak_ptr<HelpWindowState>& weak, const SignInResult& result) {
  const std::shared_ptr<HelpWindowState> state = weak.lock();
  if (!state || !state->window) return;
  if (!result.ok) {
    LogWrite(LogLevel::WARN, "tessant window: no sign-in through the account: %s",
             LogSafeText(result.error).c_str());
    SendType(*state, "nosignin");
    return;
  }
  HelpCookie cookie;
  if (!HelpCookieFor(result.base, result.lifetime, UnixNow(), cookie)) {
    LogWrite(LogLevel::WARN, "tessant window: no sign-in through the account: %s",
             "the service gave no usable session");
    SendType(*state, "nosignin");
    return;
  }
  state->window->setCookie("ts_s", result.session, cookie.domain, cookie.secure, cookie.expiry,
                           [weak](bool stored) {
                             try {
                               OnCookieStored(weak, stored);
                             } catch (const std::exception& e) {
                               LogWrite(LogLevel::ERROR, "tessant window: %s", e.what());
                             }
                           });
}

}  // namespace

bool HelpCookieFor(const std::string& base, int64_t lifetime, int64_t now, HelpCookie& cookie) {
  if (lifetime <= 0 || now < 0) return false;
  const size_t scheme = base.find("://");
  std::string authority = scheme == std::string::npos ? base : base.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host;
  if (!authority.empty() && authority[0] == '[') {
    // The cookie store matches an IPv6 host without its brackets.
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  host = pl::AsciiLower(host);
  const int64_t life = std::min(lifetime, kMaxCookieLifetime);
  if (now > std::numeric_limits<int64_t>::max() - life) return false;
  cookie.domain = host;
  cookie.secure = base.rfind("https://", 0) == 0;
  cookie.expiry = now + life;
  return true;
}

void StartSignIn(const std::shared_ptr<HelpWindowState>& state) {
  std::weak_ptr<HelpWindowState> weak = state;
  auto work = [weak, base = state->request.base]() {
    auto result = std::make_shared<SignInResult>();
    result->base = base;
    try {
      std::string session;
      result->ok = account::TessantSignIn(base, session, result->lifetime, result->error);
      result->session = SecretString::TakeFrom(session);
    } catch (const std::exception& e) {
      result->ok = false;
      result->error = e.what();
    }
    webui::Post([weak, result]() {
      try {
        OnSignedIn(weak, *result);
      } catch (const std::exception& e) {
        LogWrite(LogLevel::ERROR, "tessant window: %s", e.what());
      }
    });
  };
  // Refused once the App is ending: the page still gets its answer.
  std::string why = "the application is ending";
  try {
    if (state->workers->start(std::move(work))) return;
  } catch (const std::exception& e) {
    why = e.what();
  }
  LogWrite(LogLevel::WARN, "tessant window: no sign-in through the account: %s", why.c_str());
  SendType(*state, "nosignin");
}

}  // namespace pl::clientui
