// The account-server client: the update check (a signed manifest from the
// account server) and the remote-help sign-in (the stored account token
// exchanged for a session value of the help service). Requests are JSON
// POSTs made by the curl program through the foundation's program runner;
// no HTTP library is linked for them.
//
// Process-wide state (server origin, account token, the server's public
// key) is filled once by Load at start-up and guarded by one internal mutex;
// every function may be called from any thread. CheckUpdate and
// TessantSignIn block for up to 25 seconds: call them on worker threads.
// Their request ends at once when the calling thread's end signal
// (pl::EndSignal::Current) fires; they then fail with the text "cancelled".
// The default origin and the server key are build-time settings
// (PL_ACCOUNT_SERVER, PL_ACCOUNT_SERVER_KEY); no file can replace the key.
#pragma once

#include <cstdint>
#include <string>

namespace pl::clientui::account {

// Sign-in lifetime when the service names none, in seconds.
inline constexpr int64_t kDefaultMaxAge = 43200;

// Reads the built-in server key (one ERROR line when it does not parse: every
// update check then fails), the "server" of "account.json" when it starts with
// "https://" (a file that cannot be read or parsed is set aside), and the
// keyring item "account-token". Never fails.
void Load();

// Asks the account server for the update manifest; true with the offered
// version (possibly empty) once the manifest's signature, product and update
// flag check out. False with one short text otherwise.
bool CheckUpdate(std::string& version, std::string& error);

// Exchanges the account token at `service` (the help service's base URL,
// https or http) for a session value and its lifetime in seconds. The
// session value is a secret: the caller wipes it (pl::SecureClear). Both
// outputs are written whenever the service answered with a JSON object.
// False without a request when no token is stored.
bool TessantSignIn(const std::string& service, std::string& cookie, int64_t& maxAge, std::string& error);

// Test-only: replaces the built-in origin and key text for the next Load and
// the curl program ("curl" looked up in the system directories) from now on.
// An empty text keeps the built-in value.
void SetTestOverrides(const std::string& origin, const std::string& keyText, const std::string& curlPath);

}  // namespace pl::clientui::account
