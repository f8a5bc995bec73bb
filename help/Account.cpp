#include "help/Account.h"

#include <map>
#include <string_view>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/CorruptFile.h"
#include "foundation/DataDirs.h"
#include "foundation/Json.h"
#include "foundation/JsonWipe.h"
#include "foundation/Mutex.h"
#include "foundation/Process.h"
#include "foundation/PublicKey.h"
#include "foundation/Secret.h"
#include "foundation/StateFile.h"
#include "help/AccountSettings.h"
#include "lxc/GateHello.h"
#include "lxc/Keyring.h"

namespace pl::clientui::account {

namespace {

constexpr char kLogPrefix[] = "account: ";
constexpr char kProduct[] = "pellora-client";
constexpr char kTokenAccount[] = "account-token";
// curl gives up after 20 s; the runner kills it 5 s later at the latest.
constexpr char kCurlSeconds[] = "20";
constexpr int kRunLimitMs = 25000;
// A failure line of curl kept for the caller's text.
constexpr size_t kMaxErrorText = 300;

struct AccountState {
  std::string origin = kBuiltInOrigin;
  SecretString token;
};

struct Overrides {
  std::string origin;
  std::string keyText;
  std::string curlPath;
};

Mutex g_mutex;
AccountState g_state PL_GUARDED_BY(g_mutex);
PublicKey g_server_key PL_GUARDED_BY(g_mutex);  // no coordinates until Load parses the built-in key
Overrides g_overrides PL_GUARDED_BY(g_mutex);

// Wipes a secret text on every way out of a scope.
struct Wiper {
  std::string& text;
  ~Wiper() { SecureClear(text); }
};

struct ValueWiper {
  json::Value& value;
  ~ValueWiper() { json::SecureClearTexts(value); }
};

// A base URL that goes on curl's command line and, for the sign-in, into an
// "Origin" header: control characters or white space could split the header
// or the argument, and user information would send credentials of its own.
bool UsableBase(std::string_view base) {
  for (char c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  const size_t scheme = base.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return false;
  const std::string_view rest = base.substr(scheme + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  return !authority.empty() && authority.find('@') == std::string_view::npos;
}

// curl's own failure line ("curl: (28) ..."), never any of the body that may
// precede it in the merged output; control characters escaped.
std::string CurlFailure(const std::string& output) {
  std::string_view line;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string_view candidate(output.data() + start, end - start);
    if (candidate.substr(0, 6) == "curl: ") line = candidate;
    start = end + 1;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return "the account server cannot be reached";
  return LogSafeText(line, kMaxErrorText);
}

// POSTs the body as compact JSON to base + path through curl, which is
// killed when the calling thread's end signal fires. True with the reply
// object; false with a short text ("cancelled" after the end). The body and
// the raw answer are wiped here; the caller wipes the reply.
bool PostJson(const std::string& base, std::string_view path, const json::Value& body, json::Value& reply,
              std::string& error, const std::string& header, bool allowHttp, const std::string& curlPath) {
  if (!UsableBase(base)) {
    error = "the server address is not valid";
    return false;
  }
  const std::string curl = lx::FindProgram(curlPath.empty() ? std::string("curl") : curlPath);
  if (curl.empty()) {
    error = "curl is not installed";
    return false;
  }
  // -q first: no .curlrc may add options (tracing, -k, output files);
  // --globoff: brackets in an address are not patterns; --proto: no other
  // scheme, not even through the address.
  std::vector<std::string> argv = {curl,
                                   "-q",
                                   "--globoff",
                                   "--proto",
                                   allowHttp ? "=http,https" : "=https",
                                   "-sS",
                                   "-m",
                                   kCurlSeconds,
                                   "-X",
                                   "POST",
                                   "-H",
                                   "Content-Type: application/json",
                                   "-A",
                                   std::string("PelloraClient/") + lxc::kClientVersion,
                                   "--data-binary",
                                   "@-"};
  if (!header.empty()) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back("--url");
  argv.push_back(base + std::string(path));

  // Reserved up front so the text holding the token is never moved (a moved
  // buffer is freed unwiped).
  std::string input;
  input.reserve(65536);
  Wiper inputWiper{input};
  body.dumpTo(input, -1, 0);
  lx::RunResult run = lx::Run(argv, input, kRunLimitMs);
  Wiper outputWiper{run.output};
  if (run.cancelled) {
    // Killed on purpose: whatever curl wrote before says nothing.
    error = "cancelled";
    return false;
  }
  if (!run.started || run.timedOut || run.exitCode != 0) {
    error = CurlFailure(run.output);
    return false;
  }
  json::Value parsed;
  if (!json::Value::tryParse(run.output, parsed) || !parsed.isObject()) {
    json::SecureClearTexts(parsed);
    error = "the account server answered something unexpected";
    return false;
  }
  reply = std::move(parsed);
  return true;
}

std::string ReplyError(const json::Value& reply) {
  std::string text = reply.get("message").asString("");
  if (text.empty()) text = reply.get("error").asString("");
  if (text.empty()) text = "the account server refused the request";
  return text;
}

bool IsTrue(const json::Value& v) { return v.isBool() && v.boolean; }

std::string StringMember(const json::Value& reply, std::string_view key) {
  const json::Value& v = reply.get(key);
  return v.isString() ? v.text : std::string();
}

bool VerifySigned(const PublicKey& key, const std::string& payload, const std::string& signature) {
  if (payload.empty() || key.x.empty()) return false;
  std::vector<uint8_t> sig;
  if (!Base64UrlDecode(signature, sig) || sig.empty()) return false;
  return VerifySignature(key, std::vector<uint8_t>(payload.begin(), payload.end()), sig);
}

// "k=v;k=v": pieces without "=" are skipped, a repeated key replaces the
// earlier value, nothing is trimmed.
std::map<std::string, std::string> ParseSigned(std::string_view payload) {
  std::map<std::string, std::string> items;
  size_t start = 0;
  while (start <= payload.size()) {
    size_t end = payload.find(';', start);
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view piece = payload.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) items[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    start = end + 1;
  }
  return items;
}

}  // namespace

void Load() {
  MutexLock lock(g_mutex);
  const std::string& keyText = g_overrides.keyText.empty() ? std::string(kBuiltInServerKey) : g_overrides.keyText;
  PublicKey key;
  if (DeserializePublicKey(keyText, key)) {
    g_server_key = key;
  } else {
    g_server_key = PublicKey{};
    LogWrite(LogLevel::ERROR, "%sthe server public key does not parse", kLogPrefix);
  }

  g_state.origin = g_overrides.origin.empty() ? std::string(kBuiltInOrigin) : g_overrides.origin;
  const std::wstring dir = ClientDataDirectory();
  if (!dir.empty()) {
    const std::wstring path = PathJoin(dir, L"account.json");
    json::Value root;
    const StateRead read = ReadStateFile(path, root);
    if (read == StateRead::kOk) {
      const std::string server = StringMember(root, "server");
      if (server.rfind("https://", 0) == 0) g_state.origin = server;
    } else if (read != StateRead::kMissing) {
      SetAsideCorruptFile(path, kLogPrefix);
    }
  }

  std::string token;
  if (lxc::keyring::raw::Lookup(kTokenAccount, token)) {
    g_state.token = SecretString::TakeFrom(token);
  } else {
    g_state.token.clear();
  }
}

bool CheckUpdate(std::string& version, std::string& error) {
  std::string origin, curlPath;
  PublicKey key;
  {
    MutexLock lock(g_mutex);
    origin = g_state.origin;
    curlPath = g_overrides.curlPath;
    key = g_server_key;
  }
  json::Value body = json::Value::Object();
  body.set("product", kProduct);
  body.set("version", lxc::kClientVersion);
  json::Value reply;
  if (!PostJson(origin, "/api/update", body, reply, error, "", false, curlPath)) return false;
  if (!IsTrue(reply.get("ok"))) {
    error = ReplyError(reply);
    return false;
  }
  const std::string payload = StringMember(reply, "payload");
  if (!VerifySigned(key, payload, StringMember(reply, "signature"))) {
    error = "the update manifest does not verify";
    return false;
  }
  std::map<std::string, std::string> items = ParseSigned(payload);
  if (items["update"] != "1" || items["product"] != kProduct) {
    error = "the update manifest does not verify";
    return false;
  }
  version = items["version"];
  return true;
}

bool TessantSignIn(const std::string& service, std::string& cookie, int64_t& maxAge, std::string& error) {
  SecretString token;
  std::string curlPath;
  {
    MutexLock lock(g_mutex);
    token.assign(g_state.token.view());
    curlPath = g_overrides.curlPath;
  }
  if (token.empty()) {
    error = "no account token is stored";
    return false;
  }
  json::Value body = json::Value::Object();
  ValueWiper bodyWiper{body};
  body.set("token", std::string(token.view()));
  json::Value reply;
  ValueWiper replyWiper{reply};
  if (!PostJson(service, "/api/master/token-login", body, reply, error, "Origin: " + service, true, curlPath)) {
    return false;
  }
  const json::Value& session = reply.get("session");
  if (session.isString()) {
    cookie.assign(session.text);
  } else {
    cookie.clear();
  }
  maxAge = reply.get("maxAge").asInt64(kDefaultMaxAge);
  if (!IsTrue(reply.get("ok")) || cookie.empty()) {
    error = ReplyError(reply);
    return false;
  }
  // A lifetime of 0 or less would store a cookie that is already gone while
  // the page is told it is signed in.
  if (maxAge <= 0) {
    error = "the help service gave a session that has already expired";
    return false;
  }
  return true;
}

void SetTestOverrides(const std::string& origin, const std::string& keyText, const std::string& curlPath) {
  MutexLock lock(g_mutex);
  g_overrides = Overrides{origin, keyText, curlPath};
}

}  // namespace pl::clientui::account
