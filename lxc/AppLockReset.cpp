// The reset of the entry lock and the inventory of the secrets it guards.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/StateFile.h"
#include "lxc/AppLock.h"
#include "lxc/Keyring.h"
#include "lxc/MasterKey.h"

namespace pl::lxc {
namespace {

// Joins directory and file name with a slash and widens the result for the state-file and removal
// calls.
std::wstring FileIn(const std::string& directory, std::string_view name) {
  return ToWide(directory + "/" + std::string(name));
}

// Deletes the sealed items of this program that the inventory does not
// list: nothing can open them once the lock's key is gone. False when one
// may have stayed (no search, an item not read or not deleted).
bool ClearUnlisted(const std::vector<AppLock::Entry>& entries) {
  std::vector<std::string> accounts;
  // Without the account list nothing can be compared, so the whole sweep counts as failed.
  if (!keyring::raw::Accounts(accounts, nullptr)) return false;
  bool all = true;
  for (const std::string& account : accounts) {
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const AppLock::Entry& e) { return e.account == account; });
    if (listed) continue;
    std::string stored;
    const keyring::Outcome read = keyring::raw::Read(account, stored, nullptr);
    // An unreadable item might be sealed, so it counts as possibly left; found items that are not
    // sealed are kept.
    if (read == keyring::Outcome::kCannotRead) all = false;
    if (read == keyring::Outcome::kFound && MasterKey::isSealed(stored) && !keyring::Clear(account)) all = false;
    // The read value may hold a secret, so it is wiped whether or not the item was deleted.
    SecureClear(stored);
  }
  return all;
}

}  // namespace

// Builds the inventory from sessions.json (account is the session id, text its label or else its
// host) and console.json (each vault item as "console-" plus its id, then the assistant key). A
// file that does not read adds nothing, and an empty directory gives an empty list.
std::vector<AppLock::Entry> AppLock::SavedEntries(const std::string& directory) {
  std::vector<Entry> entries;
  if (directory.empty()) return entries;
  json::Value sessions;
  if (ReadStateFile(FileIn(directory, "sessions.json"), sessions) == StateRead::kOk) {
    const json::Value& list = sessions.get("sessions");
    if (list.isArray()) {
      for (size_t i = 0; i < list.size(); ++i) {
        const json::Value& s = list.at(i);
        const std::string id = s.get("id").asString();
        // Items without an id have no account to name, so they are skipped.
        if (id.empty()) continue;
        const std::string label = s.get("label").asString();
        entries.push_back({id, label.empty() ? s.get("host").asString() : label});
      }
    }
  }
  json::Value console;
  if (ReadStateFile(FileIn(directory, "console.json"), console) == StateRead::kOk) {
    const json::Value& vault = console.get("vault");
    if (vault.isArray()) {
      for (size_t i = 0; i < vault.size(); ++i) {
        const json::Value& v = vault.at(i);
        const std::string id = v.get("id").asString();
        if (id.empty()) continue;
        entries.push_back({"console-" + id, "Pellora console: " + v.get("title").asString()});
      }
    }
    // Added whenever console.json reads, even when the vault is empty or not an array, under a
    // fixed account name.
    entries.push_back({"console-assistant-key", "Pellora console: assistant API key"});
  }
  return entries;
}

bool AppLock::resetAndWipe(std::string* error, bool* keyringUnreachable) {
  const std::vector<Entry> entries = SavedEntries(dir_);
  const bool reachable = keyring::Available(nullptr);
  // An unreachable keyring counts as secrets left from the start, since nothing in it can be
  // cleared or swept.
  bool left = !reachable;
  for (const Entry& entry : entries) {
    if (!keyring::Clear(entry.account)) left = true;
  }
  if (reachable && !ClearUnlisted(entries)) left = true;
  if (keyringUnreachable) *keyringUnreachable = left;

  if (!dir_.empty()) {
    const std::wstring consolePath = FileIn(dir_, "console.json");
    json::Value console;
    // A console.json that does not read is left alone; otherwise its vault is emptied and the
    // assistant key dropped, with hasKey set false so the file agrees.
    if (ReadStateFile(consolePath, console) == StateRead::kOk) {
      console.set("vault", json::Value::Array());
      if (console.get("assistant").isObject()) {
        json::Value assistant = console.get("assistant");
        assistant.remove("key");
        assistant.set("hasKey", false);
        console.set("assistant", std::move(assistant));
      }
      if (!WriteStateFile(consolePath, console, 0600)) {
        if (error) *error = "console.json cannot be written";
        return false;
      }
    }
    if (!RemoveFileW(FileIn(dir_, "console-chats.json"))) {
      if (error) *error = "console-chats.json cannot be removed";
      return false;
    }
  }
  // The lock file goes last: if any earlier write or removal fails, the method returns false with
  // the lock still in place.
  if (!removeFile()) {
    if (error) *error = "the lock file cannot be removed";
    return false;
  }
  return true;
}

}  // namespace pl::lxc
