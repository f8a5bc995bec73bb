// The contract driver over the GTK shell, with the page played by script
// run in it.
#include <gtk/gtk.h>

#include "foundation/Json.h"
#include "tests/webui/contract/Driver.h"
#include "tests/webui/gtk/Page.h"

namespace pl::webui::contract {

bool Start(const std::string&, std::string& error) { return test::StartShell(error); }

void Finish() {
  // The GTK shell frees a window after its closed callback; what is still
  // open at the end of a test goes with its process.
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return test::Pump(done, timeout);
}

bool WaitLoaded(Window& window) {
  return test::WaitFor(window, "window.pageReady === true");
}

void PagePost(Window& window, const std::string& json) {
  std::string result;
  test::RunScript(window, "window.chrome.webview.postMessage(" + json + "); return true;", result);
}

void SubFramePost(Window& window, const std::string& json) {
  // The frame is of the same origin; its script uses the handler directly.
  std::string result;
  test::RunScript(window,
                  "const frame = document.getElementById('sub').contentWindow;"
                  "frame.eval('window.webkit.messageHandlers.pellora.postMessage(' + JSON.stringify(" +
                      json + ") + ')'); return true;",
                  result);
}

void ForeignPagePost(Window& window, const std::string& json) {
  // The main frame shows a "data:" page that posts as soon as it runs.
  const std::string page = "<title>foreign</title><script>window.chrome.webview.postMessage(" + json + ")</script>";
  gchar* escaped = g_uri_escape_string(page.c_str(), nullptr, FALSE);
  window.navigate(std::string("data:text/html,") + escaped);
  g_free(escaped);
  test::WaitFor(window, "document.title === 'foreign'");
  window.navigate("pellora://app/index.html");
  WaitLoaded(window);
}

std::vector<std::string> PageReceived(Window& window) {
  std::string json;
  std::vector<std::string> out;
  if (!test::RunScript(window, "return window.received || [];", json)) return out;
  json::Value list;
  if (!json::Value::tryParse(json, list)) return out;
  for (const json::Value& item : list.items) out.push_back(item.asString());
  return out;
}

bool PageFetch(Window& window, const std::string& url, int& status, std::string& body) {
  std::string json;
  const std::string quoted = json::Value(url).dump(-1);
  if (!test::RunScript(window,
                       "const r = await fetch(" + quoted + "); return [r.status, await r.text()];", json)) {
    return false;
  }
  json::Value v;
  if (!json::Value::tryParse(json, v) || v.size() != 2) return false;
  status = static_cast<int>(v.at(0).asInt64());
  body = v.at(1).asString();
  return true;
}

bool PageImage(Window& window, const std::string& url, int& width) {
  std::string json;
  const std::string quoted = json::Value(url).dump(-1);
  if (!test::RunScript(window,
                       "return await new Promise(done => { const i = new Image();"
                       " i.onload = () => done(i.naturalWidth); i.onerror = () => done(-1); i.src = " +
                           quoted + "; });",
                       json)) {
    return false;
  }
  width = std::atoi(json.c_str());
  return width > 0;
}

void UserClose(Window& window) {
  gtk_window_close(GTK_WINDOW(window.native()));
}

}  // namespace pl::webui::contract
