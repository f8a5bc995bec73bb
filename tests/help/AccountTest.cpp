/*
 * Tests the account client's update check and help-service sign-in against a local HTTPS test
 * gate, with curl run through a wrapper script that trusts the gate's certificate and records the
 * arguments it was given. SetUp points the configuration directory at the test's temporary
 * directory, installs an in-memory keyring, generates a signing key whose public half becomes the
 * manifest key, and sets the origin, key and curl overrides; TearDown removes the overrides and
 * the keyring. Each test answers gate routes with canned replies, makes a call, then checks the
 * outputs and error text, what the gate received and what curl was given. Every test is skipped
 * when curl is not on the machine.
 */
#include "help/Account.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/SigningKey.h"
#include "foundation/EndSignal.h"
#include "foundation/Json.h"
#include "foundation/Process.h"
#include "lxc/Keyring.h"
#include "lxc/MemoryKeyring.h"
#include "tests/foundation/TestUtil.h"
#include "tests/support/testgate/TestGate.h"

namespace {

namespace account = pl::clientui::account;
namespace fs = std::filesystem;
using pl::json::Value;
using pl::testgate::Request;
using pl::testgate::Response;
using pl::testgate::TestGate;

// The values every request carries (external interface: the servers see them).
constexpr char kUserAgent[] = "PelloraClient/1.28.2";
// Compared byte for byte with the request body at UpdateRequestIsExact, so key order and the
// absence of blanks are part of what is pinned here.
constexpr char kUpdateBody[] = R"({"product":"pellora-client","version":"1.28.2"})";

class AccountTest : public pl::test::TempDirTest {
 protected:
  // The order matters: the configuration directory and keyring backend must be in place before
  // Configure calls Load, and ca.pem must exist before the wrapper first runs curl with --cacert.
  void SetUp() override {
    TempDirTest::SetUp();
    curl_ = pl::lx::FindProgram("curl");
    // GTEST_SKIP inside SetUp skips the test body as well, so no test runs with an empty curl
    // path.
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed on this machine; the account client needs it";
    ASSERT_EQ(::setenv("PELLORA_CONFIG_DIR", dir_.c_str(), 1), 0);
    pl::lxc::keyring::SetBackend(&keyring_);
    gate_ = std::make_unique<TestGate>(false);
    ASSERT_TRUE(gate_->started()) << gate_->startError();
    origin_ = "https://127.0.0.1:" + std::to_string(gate_->port());
    // The wrapper passes this file to curl as --cacert, which is how curl accepts the gate's
    // certificate for 127.0.0.1.
    std::ofstream(Path("ca.pem")) << gate_->certificatePem(0);
    wrapper_ = MakeWrapper("curl-test", "");
    std::string error;
    ASSERT_TRUE(pl::cloud::GenerateSigningKey(key_, error)) << error;
    // Tests sign manifests with key_, so the manifest key set here is what makes those signatures
    // verify.
    Configure(origin_, key_.publicKey, wrapper_);
  }

  void TearDown() override {
    // Done before TempDirTest::TearDown so the client no longer holds paths into the directory
    // that is about to go.
    account::SetTestOverrides("", "", "");
    pl::lxc::keyring::SetBackend(nullptr);
    TempDirTest::TearDown();
  }

  // A curl that trusts the test certificate and writes its arguments, one per
  // line, to <name>.args; `extra` goes after the client's own arguments.
  std::string MakeWrapper(const std::string& name, const std::string& extra) {
    const std::string path = Path(name);
    // The client's arguments come first and `extra` last, so a repeated option in `extra`
    // overrides the client's own (the -m 6 in the time-limit test relies on this). The `>`
    // redirect overwrites the .args file, so it records only the latest run.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > '" << path << ".args'\n"
                        << "exec '" << curl_ << "' \"$@\" --cacert '" << Path("ca.pem") << "' " << extra << "\n";
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  }

  // Returns an empty vector when the wrapper never ran, because the ifstream fails and the loop
  // reads nothing.
  std::vector<std::string> ArgsOf(const std::string& wrapper) {
    std::vector<std::string> args;
    std::ifstream in(wrapper + ".args");
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  // Load runs after the overrides are set so the client picks up the new origin, key and curl
  // path; without it the previous settings would stay in force.
  void Configure(const std::string& origin, const std::string& keyText, const std::string& curl) {
    account::SetTestOverrides(origin, keyText, curl);
    account::Load();
  }

  // A failed signing is reported without stopping the test and returns an empty signature, which
  // then shows up as a verification failure in the row.
  std::string Sign(const std::string& payload, const pl::cloud::SigningKeyPair& key) {
    std::string signature, error;
    EXPECT_TRUE(pl::cloud::SignManifest(payload, key.privatePem, "", signature, error)) << error;
    return signature;
  }

  // Builds the reply shape the update check verifies: ok true, plus the signed payload and its
  // signature as strings.
  Response Manifest(const std::string& payload, const std::string& signature) {
    Value v = Value::Object();
    v.set("ok", true);
    v.set("payload", payload);
    v.set("signature", signature);
    return Response::Json(v);
  }

  // The response is captured by value so the route outlives the caller's object; setting the same
  // path again replaces the route, which the table loops rely on.
  void Answer(TestGate& gate, const std::string& path, Response response) {
    gate.setRoute(path, [response](const Request&) { return response; });
  }

  // Load is needed after storing, otherwise the client would not see the token.
  void StoreToken(const std::string& token) {
    ASSERT_TRUE(keyring_.store("account-token", "Account token", token));
    account::Load();
  }

  std::string curl_;
  pl::lxc::keyring::MemoryKeyring keyring_;
  std::unique_ptr<TestGate> gate_;
  std::string origin_;
  std::string wrapper_;
  pl::cloud::SigningKeyPair key_;
};

TEST_F(AccountTest, UpdateCheckTable) {
  pl::cloud::SigningKeyPair other;
  std::string error;
  ASSERT_TRUE(pl::cloud::GenerateSigningKey(other, error)) << error;
  const std::string good = "update=1;product=pellora-client;version=2.0.0";
  Value refusedBoth = Value::Object();
  refusedBoth.set("ok", false);
  refusedBoth.set("message", "try later");
  refusedBoth.set("error", "busy");
  Value refusedError = Value::Object();
  refusedError.set("ok", false);
  refusedError.set("error", "x");
  Value refusedNumber = Value::Object();
  refusedNumber.set("ok", false);
  refusedNumber.set("message", 42);
  Value refusedBare = Value::Object();
  refusedBare.set("ok", false);
  Value okAsNumber = Value::Object();
  okAsNumber.set("ok", 1);
  okAsNumber.set("payload", good);
  okAsNumber.set("signature", Sign(good, key_));
  Response notObject = Response::Json(Value::Array());
  Response html = Response::Html(500, "Internal Server Error");

  struct Row {
    std::string name;
    Response reply;
    bool ok;
    std::string result;  // the version, or the error text
  };
  // The rows pin these rules. The payload is made of key=value pairs split on ';'. A trailing ';'
  // is allowed. A key without '=' gives an empty value, and a repeated key takes its last value.
  // update must be exactly 1 and the product must match. Every signature, key or payload problem
  // gives one shared text. On a refusal, message is preferred to error, and a number is rendered
  // as its digits. ok must be the boolean true.
  const std::vector<Row> rows = {
      {"valid manifest", Manifest(good, Sign(good, key_)), true, "2.0.0"},
      {"final semicolon", Manifest(good + ";", Sign(good + ";", key_)), true, "2.0.0"},
      {"version without =",
       Manifest("update=1;product=pellora-client;version", Sign("update=1;product=pellora-client;version", key_)),
       true, ""},
      {"repeated key, last wins",
       Manifest(good + ";version=3.1", Sign(good + ";version=3.1", key_)), true, "3.1"},
      {"signature over another payload", Manifest(good, Sign(good + " ", key_)), false,
       "the update manifest does not verify"},
      {"signed by another key", Manifest(good, Sign(good, other)), false, "the update manifest does not verify"},
      {"signature not Base64", Manifest(good, "%%%"), false, "the update manifest does not verify"},
      {"empty payload", Manifest("", Sign("", key_)), false, "the update manifest does not verify"},
      {"wrong product",
       Manifest("update=1;product=pellora-gate;version=2.0.0", Sign("update=1;product=pellora-gate;version=2.0.0", key_)),
       false, "the update manifest does not verify"},
      {"update=0",
       Manifest("update=0;product=pellora-client;version=2.0.0",
                Sign("update=0;product=pellora-client;version=2.0.0", key_)),
       false, "the update manifest does not verify"},
      {"update with blanks",
       Manifest("update= 1;product=pellora-client", Sign("update= 1;product=pellora-client", key_)), false,
       "the update manifest does not verify"},
      {"500 with HTML", html, false, "the account server answered something unexpected"},
      {"500 with a JSON error", Response::Json(refusedError, 500), false, "x"},
      {"message before error", Response::Json(refusedBoth, 503), false, "try later"},
      {"message as a number", Response::Json(refusedNumber), false, "42"},
      {"refusal without a text", Response::Json(refusedBare), false, "the account server refused the request"},
      {"ok not the value true", Response::Json(okAsNumber), false, "the account server refused the request"},
      {"not an object", notObject, false, "the account server answered something unexpected"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer(*gate_, "/api/update", row.reply);
    // version starts as "stale" so a row that should succeed cannot pass on a value left over from
    // the previous row.
    std::string version = "stale", error;
    const bool ok = account::CheckUpdate(version, error);
    EXPECT_EQ(ok, row.ok) << error;
    // A success row is judged by the version, a failure row by the error text, so one result
    // column serves both.
    EXPECT_EQ(ok ? version : error, row.result);
  }
}

TEST_F(AccountTest, UpdateRequestIsExact) {
  const std::string good = "update=1;product=pellora-client;version=9";
  Answer(*gate_, "/api/update", Manifest(good, Sign(good, key_)));
  std::string version, error;
  ASSERT_TRUE(account::CheckUpdate(version, error)) << error;
  EXPECT_EQ(version, "9");

  const auto requests = gate_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/update");
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // A count of 1 shows the client's Content-Type replaces curl's default instead of adding a
  // second header.
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.body, kUpdateBody);
  // The update check sends no Origin; the sign-in request does, as
  // RequestCarriesTheTokenOnlyInTheBody checks.
  EXPECT_EQ(r.headerCount("Origin"), 0u);

  const auto args = ArgsOf(wrapper_);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "-q");  // only as the first argument does it keep .curlrc out
  EXPECT_EQ(args.back(), origin_ + "/api/update");
  // Passing the address through --url as the last pair means it cannot be read as an option, even
  // if it starts with a dash.
  EXPECT_EQ(args[args.size() - 2], "--url");
  // Returns the value after the first occurrence of the option, or "(missing)" when the option is
  // absent or is the last argument.
  auto after = [&](const std::string& option) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == option) return args[i + 1];
    }
    return std::string("(missing)");
  };
  // "=https" allows https only; the sign-in uses "=http,https" instead.
  EXPECT_EQ(after("--proto"), "=https");
  EXPECT_EQ(after("-m"), "20");
  // "@-" makes curl read the body from standard input, which keeps the body off the command line.
  EXPECT_EQ(after("--data-binary"), "@-");
  EXPECT_NE(std::find(args.begin(), args.end(), "--globoff"), args.end());
}

// Each row writes its own account.json and reloads it. An https server in the file is joined to
// "/api/update" as written, so a trailing slash gives "//api/update". Other values are ignored and
// the configured origin is used. A file that is not a JSON object is renamed with a ".corrupt-"
// suffix, its contents unchanged.
TEST_F(AccountTest, ServerFromTheStateFile) {
  struct Row {
    const char* name;
    std::string file;
    std::string path;  // what the gate sees
    bool setAside;
  };
  const std::vector<Row> rows = {
      {"trailing slash kept", R"({"server":")" + origin_ + R"(/"})", "//api/update", false},
      {"http ignored", R"({"server":"http://127.0.0.1:1"})", "/api/update", false},
      {"HTTPS in capitals ignored", R"({"server":"HTTPS://127.0.0.1:1"})", "/api/update", false},
      {"not a string", R"({"server":5})", "/api/update", false},
      {"not JSON: set aside", R"({"server":)", "/api/update", true},
      {"array: set aside", R"(["https://127.0.0.1:1"])", "/api/update", true},
  };
  const std::string good = "update=1;product=pellora-client;version=1";
  Answer(*gate_, "/api/update", Manifest(good, Sign(good, key_)));
  // Both routes answer, so the trailing-slash row succeeds and is judged by the path the gate saw.
  Answer(*gate_, "//api/update", Manifest(good, Sign(good, key_)));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Removes account.json and any set-aside copies from earlier rows, so the count at the end
    // belongs to this row alone.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("account.json", 0) == 0) fs::remove(e.path());
    }
    std::ofstream(Path("account.json")) << row.file;
    gate_->clearRequests();
    account::Load();
    std::string version, error;
    EXPECT_TRUE(account::CheckUpdate(version, error)) << error;
    const auto requests = gate_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, row.path);
    EXPECT_EQ(fs::exists(Path("account.json")), !row.setAside);
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("account.json.corrupt-", 0) == 0) {
        ++aside;
        EXPECT_EQ(pl::test::Slurp(e.path().string()), row.file);
      }
    }
    EXPECT_EQ(aside, row.setAside ? 1u : 0u);
  }
}

// A key that does not parse gives the same text as a bad signature, not a separate error.
TEST_F(AccountTest, KeyThatDoesNotParseFailsEveryCheck) {
  Configure(origin_, "{\"kty\":\"EC2\"}", wrapper_);
  const std::string good = "update=1;product=pellora-client;version=1";
  Answer(*gate_, "/api/update", Manifest(good, Sign(good, key_)));
  std::string version, error;
  EXPECT_FALSE(account::CheckUpdate(version, error));
  EXPECT_EQ(error, "the update manifest does not verify");
}

TEST_F(AccountTest, RefusedAddressesStartNothing) {
  struct Row {
    std::string name;
    std::string base;
    std::string error;
  };
  const std::string port = std::to_string(gate_->port());
  const std::vector<Row> rows = {
      {"user information", "https://user:pw@127.0.0.1:" + port, "the server address is not valid"},
      {"line break", origin_ + "\r\nX-Injected: 1", "the server address is not valid"},
      {"space", "https://127.0.0.1 :" + port, "the server address is not valid"},
      {"tab", origin_ + "\t", "the server address is not valid"},
      {"delete character", origin_ + "\x7f", "the server address is not valid"},
      {"no scheme", "127.0.0.1:" + port, "the server address is not valid"},
      {"empty", "", "the server address is not valid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(row.base.empty() ? "https://" : row.base, key_.publicKey, wrapper_);
    // Removing the .args file first means its absence afterwards shows the wrapper, and therefore
    // curl, never ran for this row.
    fs::remove(wrapper_ + ".args");
    std::string version, error;
    EXPECT_FALSE(account::CheckUpdate(version, error));
    EXPECT_EQ(error, row.base.empty() ? "the server address is not valid" : row.error);
    std::string cookie;
    int64_t maxAge = 0;
    // A stored token is needed here, or the sign-in would stop at the missing token instead of at
    // the address check.
    StoreToken("tok");
    error.clear();
    EXPECT_FALSE(account::TessantSignIn(row.base, cookie, maxAge, error));
    EXPECT_EQ(error, row.error);
    EXPECT_FALSE(fs::exists(wrapper_ + ".args"));
  }
  // Checked once after all rows, so no row reached the gate at all.
  EXPECT_EQ(gate_->connectionCount(), 0u);

  // curl refuses a scheme other than https for the update.
  TestGate plain(false, false);
  ASSERT_TRUE(plain.started());
  Configure("http://127.0.0.1:" + std::to_string(plain.port()), key_.publicKey, wrapper_);
  std::string version, error;
  EXPECT_FALSE(account::CheckUpdate(version, error));
  // curl's exit code 1 is the unsupported-protocol failure, which --proto =https triggers before
  // any connection, as the zero count below confirms.
  EXPECT_EQ(error.rfind("curl: (1)", 0), 0u) << error;
  EXPECT_EQ(plain.connectionCount(), 0u);
}

TEST_F(AccountTest, MissingCurlStartsNothing) {
  // A curl path inside a directory that does not exist must fail with this text before anything is
  // started.
  Configure(origin_, key_.publicKey, Path("no-such-dir/curl"));
  std::string version, error;
  EXPECT_FALSE(account::CheckUpdate(version, error));
  EXPECT_EQ(error, "curl is not installed");
  EXPECT_EQ(gate_->connectionCount(), 0u);
}

TEST_F(AccountTest, FailureKeepsOnlyCurlsOwnLine) {
  Response cut;
  // The headers promise 4000 bytes, but fewer are sent before the close, so curl fails with 18
  // (partial transfer). The body contains a session value that must not leak into the error.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n"
            "{\"ok\":true,\"session\":\"leaked-session-value\"\n";
  cut.ending = pl::testgate::Ending::BareClose;
  Answer(*gate_, "/api/update", cut);
  std::string version, error;
  EXPECT_FALSE(account::CheckUpdate(version, error));
  EXPECT_EQ(error.rfind("curl: (18)", 0), 0u) << error;
  EXPECT_EQ(error.find("leaked"), std::string::npos) << error;
  // No newline is left, so the error is one line: curl's own line and nothing more.
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;

  // Nothing listening: curl's connection failure.
  Configure("https://127.0.0.1:" + std::to_string(pl::testgate::UnusedPort()), key_.publicKey, wrapper_);
  // version and error are reused without clearing, so the prefix check also shows the call
  // replaces the error text rather than appending to it.
  EXPECT_FALSE(account::CheckUpdate(version, error));
  EXPECT_EQ(error.rfind("curl: (7)", 0), 0u) << error;
}

TEST_F(AccountTest, ServerThatNeverAnswersEndsAtTheTimeLimit) {
  // The wrapper lowers curl's own limit (the last -m wins) so the test does
  // not wait the full 20 seconds, yet leaves curl time on a loaded machine to
  // send its whole request before the silence.
  Configure(origin_, key_.publicKey, MakeWrapper("curl-quick", "-m 6"));
  Response silent;
  silent.silent = true;
  silent.ending = pl::testgate::Ending::HoldOpen;
  Answer(*gate_, "/api/update", silent);
  const auto start = std::chrono::steady_clock::now();
  std::string version, error;
  EXPECT_FALSE(account::CheckUpdate(version, error));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Exit code 28 is curl's timeout, set by the wrapper's -m 6 rather than the client's 20.
  EXPECT_EQ(error.rfind("curl: (28)", 0), 0u) << error;
  EXPECT_LT(seconds, 20);
  // The time ran out waiting for the reply, not before the request was out.
  ASSERT_TRUE(gate_->waitForRequests(1, 10000));
  EXPECT_TRUE(gate_->requests()[0].complete);
}

TEST_F(AccountTest, TheEndSignalCutsARequestShort) {
  Response silent;
  silent.silent = true;
  silent.ending = pl::testgate::Ending::HoldOpen;
  Answer(*gate_, "/api/update", silent);
  Answer(*gate_, "/api/master/token-login", silent);
  // Without a token the sign-in would fail at once with "no account token is stored" and never
  // reach the server.
  StoreToken("tok");
  struct Row {
    const char* name;
    // The call, and whether it left its outputs as they were.
    std::function<bool(std::string& error, bool& untouched)> call;
  };
  const std::vector<Row> rows = {
      {"update check",
       [](std::string& error, bool& untouched) {
         std::string version = "stale";
         const bool ok = account::CheckUpdate(version, error);
         untouched = version == "stale";
         return ok;
       }},
      {"sign-in",
       [this](std::string& error, bool& untouched) {
         std::string cookie = "stale";
         int64_t maxAge = -1;
         const bool ok = account::TessantSignIn(origin_, cookie, maxAge, error);
         untouched = cookie == "stale" && maxAge == -1;
         return ok;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gate_->clearRequests();
    pl::EndSignal end;
    std::string error;
    bool ok = true, untouched = false;
    // Written by the worker and read only after join, so the main thread reads it without racing.
    std::chrono::steady_clock::time_point returned;
    const auto start = std::chrono::steady_clock::now();
    // Under the signal as a worker of the App is: the call finds it itself.
    std::thread worker([&] {
      const pl::EndSignal::Scope scope(&end);
      ok = row.call(error, untouched);
      returned = std::chrono::steady_clock::now();
    });
    // Fired one second in, with the request at the server.
    const bool reached = gate_->waitForRequests(1, 60000);
    std::this_thread::sleep_until(start + std::chrono::seconds(1));
    const auto fired = std::chrono::steady_clock::now();
    end.fire();
    worker.join();
    EXPECT_TRUE(reached);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "cancelled");
    // A cancelled call must leave both outputs as they were, unlike an ordinary refusal in
    // RepliesOverLoopbackHttp, which does write them.
    EXPECT_TRUE(untouched);
    // curl's own limit is 20 s; a call that missed the end runs into it.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - fired).count(), 10000);
  }
}

// One thread reloads the state without pause while three workers make two update checks each;
// every check must succeed with the signed version, and the gate must see exactly 3 × 2 = 6
// requests.
TEST_F(AccountTest, RequestsRunWhileTheStateIsReloaded) {
  const std::string good = "update=1;product=pellora-client;version=4.5";
  Answer(*gate_, "/api/update", Manifest(good, Sign(good, key_)));
  std::atomic<bool> done{false};
  std::thread loader([&] {
    while (!done.load()) account::Load();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < 2; ++i) {
        std::string version, error;
        EXPECT_TRUE(account::CheckUpdate(version, error)) << error;
        EXPECT_EQ(version, "4.5");
      }
    });
  }
  for (std::thread& w : workers) w.join();
  done = true;
  loader.join();
  EXPECT_EQ(gate_->requests().size(), 6u);
}

using SignInTest = AccountTest;

TEST_F(SignInTest, RequestCarriesTheTokenOnlyInTheBody) {
  const std::string token = "acct-token-0123456789abcdef";
  StoreToken(token);
  Value reply = Value::Object();
  reply.set("ok", true);
  reply.set("session", "sess-42");
  reply.set("maxAge", 600);
  Answer(*gate_, "/api/master/token-login", Response::Json(reply));
  std::string cookie, error;
  int64_t maxAge = 0;
  ASSERT_TRUE(account::TessantSignIn(origin_, cookie, maxAge, error)) << error;
  EXPECT_EQ(cookie, "sess-42");
  EXPECT_EQ(maxAge, 600);

  const auto requests = gate_->requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/master/token-login");
  EXPECT_EQ(r.header("Origin"), origin_);
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"token\":\"" + token + "\"}");

  const auto args = ArgsOf(wrapper_);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "-q");
  // The token travels only in the request body, so it never shows in curl's command line.
  for (const std::string& a : args) EXPECT_EQ(a.find(token), std::string::npos) << a;
  EXPECT_NE(std::find(args.begin(), args.end(), "=http,https"), args.end());
  // The Origin header is handed to curl as an argument and must equal the address the sign-in was
  // given.
  EXPECT_NE(std::find(args.begin(), args.end(), "Origin: " + origin_), args.end());
}

TEST_F(SignInTest, RepliesOverLoopbackHttp) {
  TestGate plain(false, false);
  ASSERT_TRUE(plain.started()) << plain.startError();
  const std::string service = "http://127.0.0.1:" + std::to_string(plain.port());
  StoreToken("tok");
  auto reply = [](Value ok, Value session, Value maxAge) {
    Value v = Value::Object();
    if (!ok.isNull()) v.set("ok", ok);
    if (!session.isNull()) v.set("session", session);
    if (!maxAge.isNull()) v.set("maxAge", maxAge);
    return v;
  };
  Value withError = reply(false, Value(), Value());
  withError.set("error", "the token was revoked");
  struct Row {
    const char* name;
    Value body;
    bool ok;
    std::string cookie;
    int64_t maxAge;
    std::string error;
  };
  // Rows show that the outputs are written even when the call fails. The cookie becomes the
  // session, or empty when there is none. maxAge becomes the reply's value, or 43200 when the
  // reply has none. A maxAge of 0 or below is refused, but the session and maxAge are still
  // written.
  const std::vector<Row> rows = {
      {"no maxAge", reply(true, "s1", Value()), true, "s1", 43200, ""},
      {"maxAge as digits", reply(true, "s2", "900"), true, "s2", 900, ""},
      {"ok without a session", reply(true, Value(), 60), false, "", 60, "the account server refused the request"},
      {"empty session", reply(true, "", Value()), false, "", 43200, "the account server refused the request"},
      {"session not a string", reply(true, 17, Value()), false, "", 43200, "the account server refused the request"},
      {"refused with a text", withError, false, "", 43200, "the token was revoked"},
      {"maxAge 0", reply(true, "s3", 0), false, "s3", 0, "the help service gave a session that has already expired"},
      {"maxAge below 0", reply(true, "s4", -5), false, "s4", -5,
       "the help service gave a session that has already expired"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer(plain, "/api/master/token-login", Response::Json(row.body));
    std::string cookie = "stale", error;
    int64_t maxAge = -1;
    EXPECT_EQ(account::TessantSignIn(service, cookie, maxAge, error), row.ok) << error;
    EXPECT_EQ(cookie, row.cookie);
    EXPECT_EQ(maxAge, row.maxAge);
    EXPECT_EQ(error, row.error);
  }
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), rows.size());
  // With an http service the Origin is that http address, checked on the first row.
  EXPECT_EQ(requests[0].header("Origin"), service);
  EXPECT_EQ(requests[0].body, R"({"token":"tok"})");
}

TEST_F(SignInTest, WithoutATokenNothingIsSent) {
  StoreToken("tok");
  // The token is removed and the state reloaded, so the client sees no token even though one was
  // stored earlier.
  keyring_.clear("account-token");
  account::Load();
  std::string cookie = "stale", error;
  int64_t maxAge = -1;
  EXPECT_FALSE(account::TessantSignIn(origin_, cookie, maxAge, error));
  EXPECT_EQ(error, "no account token is stored");
  EXPECT_EQ(cookie, "stale");
  EXPECT_EQ(gate_->connectionCount(), 0u);
  // With no token the call returns before curl is started, so the wrapper leaves no .args file and
  // the gate sees no connection.
  EXPECT_FALSE(fs::exists(wrapper_ + ".args"));
}

}  // namespace
