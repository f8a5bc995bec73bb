/*
 * Starts the GTK shell once per process and drives the default GLib main context for tests. Pump
 * runs it until a predicate holds or a deadline passes, and PumpFor, RunScript and WaitFor are
 * built on it. RunScript gives WebKit's async JavaScript call a heap record that OnScriptDone
 * fills in.
 */
#include "tests/webui/gtk/Page.h"

#include <gtk/gtk.h>

#include "webui/Shell.h"
#include "webui/gtk/GtkWebWindow.h"

namespace pl::webui::test {

bool StartShell(std::string& error) {
  // Holds Init's result, so a failed start is tried again on the next call.
  static bool started = false;
  if (!started) {
    int argc = 1;
    char arg0[] = "test";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    started = Init(argc, argv, error);
  }
  return started;
}

bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source, so that a blocking iteration wakes up to check the time.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // Checks once more, so a condition met on the last iteration still counts after the deadline.
  return done();
}

void PumpFor(std::chrono::milliseconds time) {
  // Never done, so it always runs until the time is up.
  Pump([] { return false; }, time);
}

WebKitWebView* ViewOf(Window& window) {
  return static_cast<GtkWebWindow&>(window).view();
}

namespace {

struct ScriptCall {
  bool finished = false;
  bool ok = false;
  std::string json;
};

void OnScriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<ScriptCall*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    // A result with no JSON form, such as undefined, is stored as "undefined".
    call->json = json ? json : "undefined";
    g_free(json);
    call->ok = true;
    g_object_unref(value);
  } else {
    // On failure, ok stays false and json carries WebKit's error message.
    call->json = error ? error->message : "";
  }
  if (error) g_error_free(error);
  call->finished = true;
}

}  // namespace

bool RunScript(Window& window, const std::string& body, std::string& json, std::chrono::milliseconds timeout) {
  // Lives until the call answers, which may be after a timeout here.
  auto* call = new ScriptCall;
  webkit_web_view_call_async_javascript_function(ViewOf(window), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, OnScriptDone, call);
  if (!Pump([call] { return call->finished; }, timeout)) {
    json = "timeout";
    return false;  // the call is left to finish on its own
  }
  json = call->json;
  const bool ok = call->ok;
  delete call;
  return ok;
}

bool WaitFor(Window& window, const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string json;
    // The !! turns any truthy value into JSON "true", so "1" passes too. Each try is capped at 5
    // s.
    if (RunScript(window, "return !!(" + expression + ");", json, std::chrono::seconds(5)) && json == "true") {
      return true;
    }
    PumpFor(std::chrono::milliseconds(30));
  }
  return false;
}

}  // namespace pl::webui::test
