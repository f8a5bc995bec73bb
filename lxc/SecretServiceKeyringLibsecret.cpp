#include <libsecret/secret.h>

#include <cstring>
#include <functional>
#include <memory>

#include "foundation/Common.h"
#include "lxc/SecretServiceKeyring.h"

namespace pl::lxc::keyring {
namespace {

constexpr char kService[] = "Pellora";
constexpr char kLabelPrefix[] = "Pellora: ";
// How long a call may still take once its time is up and it was cancelled;
// GIO's cancellation normally finishes it at once.
constexpr guint kAfterCancelMs = 2000;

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

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// The item's attributes; the table borrows `account`'s text.
Attributes AttributesOf(const std::string& account) {
  Attributes t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return t;
}

// D-Bus carries attribute values as UTF-8 strings; anything else would be
// refused by GLib with a critical warning.
bool ValidAccount(const std::string& account) {
  return g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr) &&
         account.find('\0') == std::string::npos;
}

struct Call {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void OnReady(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Call*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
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
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GCancellable* cancellable = g_cancellable_new();
  Call call;

  GSource* timer = g_timeout_source_new(static_cast<guint>(timeoutMs));
  g_source_set_callback(timer, OnTimeUp, cancellable, nullptr);
  g_source_attach(timer, context);
  GSource* giveUp = g_timeout_source_new(static_cast<guint>(timeoutMs) + kAfterCancelMs);
  g_source_set_callback(giveUp, OnAbandon, &call, nullptr);
  g_source_attach(giveUp, context);

  start(cancellable, OnReady, &call);
  while (!call.result && !call.abandoned) g_main_context_iteration(context, TRUE);

  g_source_destroy(timer);
  g_source_unref(timer);
  g_source_destroy(giveUp);
  g_source_unref(giveUp);
  if (call.result) {
    finish(call.result);
    g_object_unref(call.result);
  } else {
    LogWrite(LogLevel::WARN, "keyring: %s did not end after its time limit", what);
    finish(nullptr);
  }
  g_main_context_pop_thread_default(context);
  g_object_unref(cancellable);
  g_main_context_unref(context);
}

std::string TakeError(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

SecretServiceKeyring::SecretServiceKeyring(int timeoutMs) : timeoutMs_(timeoutMs > 0 ? timeoutMs : 1) {}

SecretServiceKeyring& SecretServiceKeyring::Default() {
  static SecretServiceKeyring keyring;
  return keyring;
}

bool SecretServiceKeyring::available(std::string* error) {
  SecretService* service = nullptr;
  std::string why = "the secret service does not answer";
  RunBounded(
      timeoutMs_, "connecting to the secret service",
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { secret_service_get(SECRET_SERVICE_NONE, c, cb, d); },
      [&](GAsyncResult* r) {
        if (!r) return;
        GError* e = nullptr;
        service = secret_service_get_finish(r, &e);
        if (!service) why = TakeError(e);
      });
  if (!service) {
    if (error) *error = "no keyring: " + why;
    return false;
  }
  SecretCollection* collection = nullptr;
  why = "there is no default collection";
  RunBounded(
      timeoutMs_, "finding the default collection",
      [service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        GError* e = nullptr;
        collection = secret_collection_for_alias_finish(r, &e);
        if (e) why = TakeError(e);
      });
  g_object_unref(service);
  if (!collection) {
    if (error) *error = "no keyring: " + why;
    return false;
  }
  g_object_unref(collection);
  return true;
}

bool SecretServiceKeyring::store(const std::string& account, const std::string& label, const std::string& data) {
  if (!ValidAccount(account)) return false;
  // A label that is not UTF-8 is stored with its bad bytes replaced.
  gchar* validLabel = g_utf8_make_valid(label.data(), static_cast<gssize>(label.size()));
  const std::string fullLabel = std::string(kLabelPrefix) + validLabel;
  g_free(validLabel);
  Attributes attributes = AttributesOf(account);
  SecretValue* value = secret_value_new(data.data(), static_cast<gssize>(data.size()), "application/octet-stream");
  bool ok = false;
  RunBounded(
      timeoutMs_, "storing a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        // Creates the item with "replace": an item with the same attributes
        // is updated in place, never deleted first.
        secret_password_storev_binary(Schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, fullLabel.c_str(),
                                      value, c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        GError* e = nullptr;
        ok = secret_password_store_finish(r, &e);
        if (!ok) LogWrite(LogLevel::WARN, "keyring: storing a secret failed: %s", TakeError(e).c_str());
      });
  secret_value_unref(value);
  return ok;
}

bool SecretServiceKeyring::lookup(const std::string& account, std::string& data) {
  if (!ValidAccount(account)) return false;
  Attributes attributes = AttributesOf(account);
  bool ok = false;
  RunBounded(
      timeoutMs_, "reading a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_lookupv(Schema(), attributes.get(), c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        GError* e = nullptr;
        SecretValue* value = secret_password_lookup_binary_finish(r, &e);
        if (!value) {
          if (e) LogWrite(LogLevel::WARN, "keyring: reading a secret failed: %s", TakeError(e).c_str());
          return;
        }
        gsize size = 0;
        const gchar* bytes = secret_value_get(value, &size);
        SecureClear(data);
        data.reserve(size);
        data.assign(bytes, size);
        secret_value_unref(value);
        ok = true;
      });
  return ok;
}

void SecretServiceKeyring::clear(const std::string& account) {
  if (!ValidAccount(account)) return;
  Attributes attributes = AttributesOf(account);
  RunBounded(
      timeoutMs_, "deleting a secret",
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_clearv(Schema(), attributes.get(), c, cb, d);
      },
      [&](GAsyncResult* r) {
        if (!r) return;
        GError* e = nullptr;
        // False with no error: there was no item, which is fine.
        if (!secret_password_clear_finish(r, &e) && e) {
          LogWrite(LogLevel::WARN, "keyring: deleting a secret failed: %s", TakeError(e).c_str());
        }
      });
}

}  // namespace pl::lxc::keyring
