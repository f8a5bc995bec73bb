#include <libsecret/secret.h>

#include <functional>
#include <memory>

#include "foundation/Common.h"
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
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The attributes that find this program's items; with an account, that
// account's item only. The table borrows `account`'s text.
GHashTable* AttributesOf(const std::string* account) {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(kService));
  if (account) g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account->c_str()));
  return t;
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

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(int timeoutMs) : timeoutMs_(timeoutMs > 0 ? timeoutMs : 1) {}

SecretServiceKeyring& SecretServiceKeyring::Default() {
  static SecretServiceKeyring keyring;
  return keyring;
}

bool SecretServiceKeyring::available(std::string* error) {
  g_autoptr(SecretService) service = nullptr;
  std::string why = "the secret service does not answer";
  RunBounded(
      timeoutMs_, "connecting to the secret service",
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_get(SECRET_SERVICE_NONE, c, cb, d); },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        service = secret_service_get_finish(r, &e);
        if (!service) why = MessageOf(e);
      });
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
  return true;
}

bool SecretServiceKeyring::store(const std::string& account, const std::string& label, const std::string& data) {
  if (!ValidAccount(account)) return false;
  // A label that is not UTF-8 is stored with its bad bytes replaced.
  g_autofree gchar* validLabel = g_utf8_make_valid(label.data(), static_cast<gssize>(label.size()));
  const std::string fullLabel = std::string(kLabelPrefix) + validLabel;
  g_autoptr(GHashTable) attributes = AttributesOf(&account);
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
  return ok;
}

Outcome SecretServiceKeyring::lookup(const std::string& account, std::string& data, std::string* error) {
  // No item can have been stored under such a name.
  if (!ValidAccount(account)) return Outcome::kNoItem;
  g_autoptr(GHashTable) attributes = AttributesOf(&account);
  Outcome outcome = Outcome::kCannotRead;
  std::string why = kNoAnswer;
  RunBounded(
      timeoutMs_, "reading a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_lookupv(Schema(), attributes, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        g_autoptr(SecretValue) value = secret_password_lookup_binary_finish(r, &e);
        // No value and no error is the service's answer "no such item";
        // an error (a cancel after the time limit included) tells nothing.
        if (e) {
          why = MessageOf(e);
          return;
        }
        if (!value) {
          outcome = Outcome::kNoItem;
          return;
        }
        gsize size = 0;
        const gchar* bytes = secret_value_get(value, &size);
        SecureClear(data);
        data.reserve(size);
        data.assign(bytes, size);
        outcome = Outcome::kFound;
      });
  if (outcome == Outcome::kCannotRead) {
    LogWrite(LogLevel::WARN, "keyring: reading a secret failed: %s", why.c_str());
    if (error) *error = why;
  }
  return outcome;
}

bool SecretServiceKeyring::clear(const std::string& account) {
  if (!ValidAccount(account)) return true;
  g_autoptr(GHashTable) attributes = AttributesOf(&account);
  bool gone = false;
  RunBounded(
      timeoutMs_, "deleting a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_clearv(Schema(), attributes, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        // False with no error: there was no item, which is fine.
        secret_password_clear_finish(r, &e);
        gone = !e;
        if (e) LogWrite(LogLevel::WARN, "keyring: deleting a secret failed: %s", MessageOf(e).c_str());
      });
  return gone;
}

bool SecretServiceKeyring::accounts(std::vector<std::string>& out, std::string* error) {
  out.clear();
  g_autoptr(GHashTable) attributes = AttributesOf(nullptr);
  bool ok = false;
  std::string why = kNoAnswer;
  RunBounded(
      timeoutMs_, "searching the secrets",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        // Attributes only: no secret is loaded and no locked item unlocked.
        secret_password_searchv(Schema(), attributes, SECRET_SEARCH_ALL, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        g_autoptr(GError) e = nullptr;
        g_autolist(GObject) items = secret_password_search_finish(r, &e);
        if (e) {
          why = MessageOf(e);
          return;
        }
        for (GList* l = items; l; l = l->next) {
          g_autoptr(GHashTable) found = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
          const auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"));
          if (account) out.emplace_back(account);
        }
        ok = true;
      });
  if (!ok && error) *error = why;
  return ok;
}

}  // namespace pl::lxc::keyring
