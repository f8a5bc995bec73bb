#include <libsecret/secret.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/GObjectPtr.h"
#include "lxc/SecretServiceKeyring.h"

namespace pl::lxc::keyring {
namespace {

constexpr char kService[] = "Pellora";
constexpr char kLabelPrefix[] = "Pellora: ";
// How long a call may still take once its time is up and it was cancelled;
// GIO's cancellation normally finishes it at once.
constexpr guint kAfterCancelMs = 2000;
constexpr char kNoAnswer[] = "the secret service did not answer in time";

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.pellora.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"directory", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The data directory whose items a call touches: two data directories of
// one user share the keyring, and each must keep its items apart (a reset in
// one must not delete the other's). `name` is its attribute: the canonical
// path, made valid UTF-8 for D-Bus. `dev` and `ino` tell it on disk, for the
// items written under another spelling of it.
struct Directory {
  std::string name;
  bool onDisk = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

Directory ThisDirectory() {
  Directory d;
  const std::string path = ToUtf8(ClientDataDirectory());
  g_autofree gchar* valid = g_utf8_make_valid(path.data(), static_cast<gssize>(path.size()));
  d.name = valid;
  struct stat st {};
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    d.onDisk = true;
    d.dev = st.st_dev;
    d.ino = st.st_ino;
  }
  return d;
}

// `named` (an item's directory attribute) is another spelling of `d`: a
// trailing or doubled '/', a linked parent folder, as the environment gave
// it before items named the canonical path. The same directory on disk, not
// the same text: a directory that is gone, or another one, is not this one.
bool SpellsDirectory(const char* named, const Directory& d) {
  if (!d.onDisk || named[0] != '/') return false;
  std::string path = named;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // lstat: a name whose last part is a link never was a data directory
  // (the client refuses one), whatever it points to now.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == d.dev && st.st_ino == d.ino;
}

// The attributes that find this program's items; with an account, that
// account's items only; with a directory, only those written for it. The
// table borrows the texts.
GHashTable* AttributesOf(const std::string* account, const std::string* directory = nullptr) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(kService));
  if (account) g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  if (directory) g_hash_table_insert(t, const_cast<char*>("directory"), const_cast<char*>(directory->c_str()));
  return t;
}

// Whose an item is: this data directory's under its canonical name, or
// under another spelling of it (also this directory's own), written before
// items named their directory (found only through an account the inventory
// lists), or another directory's (never touched).
enum class Owner { kThis, kSpelled, kOld, kOther };

Owner OwnerOf(SecretItem* item, const Directory& directory) {
  g_autoptr(GHashTable) attributes = secret_item_get_attributes(item);
  const auto* named = static_cast<const char*>(g_hash_table_lookup(attributes, "directory"));
  if (!named) return Owner::kOld;
  if (directory.name == named) return Owner::kThis;
  return SpellsDirectory(named, directory) ? Owner::kSpelled : Owner::kOther;
}

std::string AccountOf(SecretItem* item) {
  g_autoptr(GHashTable) attributes = secret_item_get_attributes(item);
  const auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"));
  return account ? account : "";
}

// D-Bus carries attribute values as UTF-8 strings; anything else would be
// refused by GLib with a critical warning.
bool ValidAccount(const std::string& account) {
  return g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr) &&
         account.find('\0') == std::string::npos;
}

std::string MessageOf(const GError* error) { return error ? error->message : "unknown error"; }

// One call's state, shared with its callbacks for the length of RunBounded.
struct Call {
  pl::GObjectPtr<GAsyncResult> result;
  bool abandoned = false;
};

void OnReady(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Call*>(data)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
}

gboolean OnTimeUp(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean OnAbandon(gpointer call) {
  static_cast<Call*>(call)->abandoned = true;
  return G_SOURCE_REMOVE;
}

// Runs one asynchronous libsecret call on a private main context until it
// finishes, cancelling it when `timeoutMs` has passed. `finish` gets the
// result; null (after a WARN line) when even the cancelled call did not end.
// The call's callback is dispatched only while this context is iterated, so
// an abandoned call never touches this frame again.
void RunBounded(int timeoutMs, const char* what,
                const std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>& start,
                const std::function<void(GAsyncResult*)>& finish) {
  g_autoptr(GMainContext) context = g_main_context_new();
  // Makes the context the thread default until the end of the call.
  [[maybe_unused]] g_autoptr(GMainContextPusher) pusher = g_main_context_pusher_new(context);
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  Call call;

  g_autoptr(GSource) timer = g_timeout_source_new(static_cast<guint>(timeoutMs));
  g_source_set_callback(timer, OnTimeUp, cancellable, nullptr);
  g_source_attach(timer, context);
  g_autoptr(GSource) giveUp = g_timeout_source_new(static_cast<guint>(timeoutMs) + kAfterCancelMs);
  g_source_set_callback(giveUp, OnAbandon, &call, nullptr);
  g_source_attach(giveUp, context);

  start(cancellable, OnReady, &call);
  while (!call.result && !call.abandoned) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_destroy(giveUp);
  if (!call.result) LogWrite(LogLevel::WARN, "keyring: %s did not end after its time limit", what);
  finish(call.result.get());
}


// The process-wide service object, or null with the reason in `why`.
SecretService* Connect(int timeoutMs, std::string& why) {
  SecretService* service = nullptr;
  why = "the secret service does not answer";
  RunBounded(
      timeoutMs, "connecting to the secret service",
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_get(SECRET_SERVICE_NONE, c, cb, d); },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        service = secret_service_get_finish(r, &e);
        if (!service) why = MessageOf(e);
      });
  return service;
}

// Every item of this program (of one account when given), locked or not,
// with attributes only: nothing is unlocked, no prompt is shown and no
// secret is loaded. False with the reason when the search failed.
bool Search(SecretService* service, int timeoutMs, const std::string* account, GList*& items, std::string& why) {
  g_autoptr(GHashTable) attributes = AttributesOf(account);
  bool ok = false;
  why = kNoAnswer;
  RunBounded(
      timeoutMs, "searching the secrets",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_service_search(service, Schema(), attributes, SECRET_SEARCH_ALL, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        items = secret_service_search_finish(service, r, &e);
        ok = !e;
        if (e) why = MessageOf(e);
      });
  return ok;
}

// Connects and searches: false with the reason.
bool Find(int timeoutMs, const std::string* account, GList*& items, std::string& why) {
  g_autoptr(SecretService) service = Connect(timeoutMs, why);
  return service && Search(service, timeoutMs, account, items, why);
}

// The account's item for this directory: the one under its canonical name,
// else the newest under another spelling (several spellings may each hold
// one), else an old one.
SecretItem* Pick(GList* items, const Directory& directory) {
  SecretItem* spelled = nullptr;
  SecretItem* old = nullptr;
  for (GList* l = items; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    const Owner owner = OwnerOf(item, directory);
    if (owner == Owner::kThis) return item;
    if (owner == Owner::kSpelled &&
        (!spelled || secret_item_get_modified(item) > secret_item_get_modified(spelled))) {
      spelled = item;
    }
    if (owner == Owner::kOld && !old) old = item;
  }
  return spelled ? spelled : old;
}

// Deletes one item; false with the reason. A locked item is not deleted.
bool Delete(SecretItem* item, int timeoutMs, std::string& why) {
  if (secret_item_get_locked(item)) {
    why = kLockedReason;
    return false;
  }
  bool gone = false;
  why = kNoAnswer;
  RunBounded(
      timeoutMs, "deleting a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_delete(item, c, cb, d); },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        gone = secret_item_delete_finish(item, r, &e);
        if (!gone) why = MessageOf(e);
      });
  return gone;
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(int timeoutMs) : timeoutMs_(timeoutMs > 0 ? timeoutMs : 1) {}

SecretServiceKeyring& SecretServiceKeyring::Default() {
  static SecretServiceKeyring keyring;
  return keyring;
}

bool SecretServiceKeyring::available(std::string* error) {
  std::string why;
  g_autoptr(SecretService) service = Connect(timeoutMs_, why);
  if (!service) {
    if (error) *error = "no keyring: " + why;
    return false;
  }
  g_autoptr(SecretCollection) collection = nullptr;
  why = "there is no default collection";
  RunBounded(
      timeoutMs_, "finding the default collection",
      [&service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        collection = secret_collection_for_alias_finish(r, &e);
        if (e) why = MessageOf(e);
      });
  if (!collection) {
    if (error) *error = "no keyring: " + why;
    return false;
  }
  // Unlocking would ask the user, or fail where no one can be asked.
  if (secret_collection_get_locked(collection)) {
    if (error) *error = kLockedReason;
    return false;
  }
  return true;
}

bool SecretServiceKeyring::store(const std::string& account, const std::string& label, const std::string& data) {
  if (!ValidAccount(account)) return false;
  const Directory directory = ThisDirectory();
  std::string why;
  g_autolist(GObject) found = nullptr;
  if (!Find(timeoutMs_, &account, found, why)) {
    LogWrite(LogLevel::WARN, "keyring: storing a secret failed: %s", why.c_str());
    return false;
  }
  // Nothing is written over a secret that could not be read.
  for (GList* l = found; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (OwnerOf(item, directory) != Owner::kOther && secret_item_get_locked(item)) {
      LogWrite(LogLevel::WARN, "keyring: storing a secret failed: %s", kLockedReason);
      return false;
    }
  }
  // A label that is not UTF-8 is stored with its bad bytes replaced.
  g_autofree gchar* validLabel = g_utf8_make_valid(label.data(), static_cast<gssize>(label.size()));
  const std::string fullLabel = std::string(kLabelPrefix) + validLabel;
  g_autoptr(GHashTable) attributes = AttributesOf(&account, &directory.name);
  g_autoptr(SecretValue) value =
      secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  bool ok = false;
  RunBounded(
      timeoutMs_, "storing a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        // Creates the item with "replace": an item with the same attributes
        // is updated in place, never deleted first.
        secret_password_storev_binary(Schema(), attributes, SECRET_COLLECTION_DEFAULT, fullLabel.c_str(), value, c,
                                      cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        ok = secret_password_store_finish(r, &e);
        if (!ok) LogWrite(LogLevel::WARN, "keyring: storing a secret failed: %s", MessageOf(e).c_str());
      });
  if (!ok) return false;
  // An item written before items named their directory, or under another
  // spelling of it, now holds an older value: it goes (a plain copy must not
  // stay beside a sealed one).
  for (GList* l = found; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    const Owner owner = OwnerOf(item, directory);
    if ((owner == Owner::kOld || owner == Owner::kSpelled) && !Delete(item, timeoutMs_, why)) {
      LogWrite(LogLevel::WARN, "keyring: an older item of a stored secret stayed: %s", why.c_str());
    }
  }
  return true;
}

Outcome SecretServiceKeyring::lookup(const std::string& account, std::string& data, std::string* error) {
  // No item can have been stored under such a name.
  if (!ValidAccount(account)) return Outcome::kNoItem;
  Outcome outcome = Outcome::kCannotRead;
  std::string why;
  g_autolist(GObject) found = nullptr;
  // The search tells a missing item from a locked one; a lookup that unlocks
  // would give no value and no error for both when nobody answers a prompt.
  SecretItem* item = nullptr;
  if (Find(timeoutMs_, &account, found, why)) {
    item = Pick(found, ThisDirectory());
    if (!item) {
      outcome = Outcome::kNoItem;
    } else if (secret_item_get_locked(item)) {
      why = kLockedReason;
      item = nullptr;
    }
  }
  if (item) {
    why = kNoAnswer;
    RunBounded(
        timeoutMs_, "reading a secret",
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_item_load_secret(item, c, cb, d); },
        [&](GAsyncResult* r) {
          if (!r) return;
          g_autoptr(GError) e = nullptr;
          if (!secret_item_load_secret_finish(item, r, &e)) {
            why = MessageOf(e);
            return;
          }
          g_autoptr(SecretValue) value = secret_item_get_secret(item);
          // Loaded but no value: locked between the search and the read.
          if (!value) {
            why = kLockedReason;
            return;
          }
          gsize size = 0;
          const gchar* bytes = secret_value_get(value, &size);
          SecureClear(data);
          data.reserve(size);
          data.assign(bytes, size);
          outcome = Outcome::kFound;
        });
  }
  if (outcome == Outcome::kCannotRead) {
    LogWrite(LogLevel::WARN, "keyring: reading a secret failed: %s", why.c_str());
    if (error) *error = why;
  }
  return outcome;
}

bool SecretServiceKeyring::clear(const std::string& account) {
  if (!ValidAccount(account)) return true;
  const Directory directory = ThisDirectory();
  std::string why;
  g_autolist(GObject) found = nullptr;
  if (!Find(timeoutMs_, &account, found, why)) {
    LogWrite(LogLevel::WARN, "keyring: deleting a secret failed: %s", why.c_str());
    return false;
  }
  bool gone = true;
  for (GList* l = found; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    if (OwnerOf(item, directory) == Owner::kOther) continue;
    if (!Delete(item, timeoutMs_, why)) {
      LogWrite(LogLevel::WARN, "keyring: deleting a secret failed: %s", why.c_str());
      gone = false;
    }
  }
  return gone;
}

bool SecretServiceKeyring::accounts(std::vector<std::string>& out, std::string* error) {
  out.clear();
  const Directory directory = ThisDirectory();
  std::string why;
  g_autolist(GObject) found = nullptr;
  if (!Find(timeoutMs_, nullptr, found, why)) {
    if (error) *error = why;
    return false;
  }
  // This directory's own items only, under whichever spelling (an account
  // once): an old item may be another directory's, and is reached through
  // the inventory instead.
  for (GList* l = found; l; l = l->next) {
    SecretItem* item = SECRET_ITEM(l->data);
    const Owner owner = OwnerOf(item, directory);
    if (owner != Owner::kThis && owner != Owner::kSpelled) continue;
    std::string account = AccountOf(item);
    if (std::find(out.begin(), out.end(), account) == out.end()) out.push_back(std::move(account));
  }
  return true;
}

}  // namespace pl::lxc::keyring
