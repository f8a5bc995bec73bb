// Start-up of the web shell under a private X server: Init to the first
// page's load finished (once per process), and opening a further window up
// to its page's load finished. Baseline: reloading the page in a window
// that is already open (the page load alone, without a new view).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/desktop/Desktop.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"
#include "webui/gtk/GtkWebWindow.h"

namespace {

using Clock = std::chrono::steady_clock;
using pl::webui::Window;

std::string g_appDir;

// Runs the loop until the view has finished one more load; the counter
// lives only as long as the wait.
bool WaitForLoad(WebKitWebView* view, const std::function<void()>& start) {
  int loads = 0;
  const gulong handler = g_signal_connect(view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                            if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                                          }),
                                          &loads);
  if (start) start();
  const bool loaded = pl::webui::test::Pump([&loads] { return loads > 0; });
  g_signal_handler_disconnect(view, handler);
  return loaded;
}

Window* OpenApp() {
  pl::webui::Options o;
  o.title = "bench";
  o.width = 800;
  o.height = 600;
  o.url = "pellora://app/index.html";
  o.allowedOrigins = {"pellora://app"};
  return pl::webui::Open(o, {}, {});
}

void CloseAndWait(Window* w) {
  bool closed = false;
  // The closed callback was empty at Open; wait for the deletion task by
  // posting after the close.
  w->close();
  pl::webui::Post([&closed] { closed = true; });
  pl::webui::test::Pump([&closed] { return closed; });
}

Window* g_first = nullptr;

void BM_InitToFirstPageLoaded(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    int argc = 1;
    char arg0[] = "bench";
    char* args[] = {arg0, nullptr};
    char** argv = args;
    std::string error;
    if (!pl::webui::Init(argc, argv, error)) {
      state.SkipWithError(("shell: " + error).c_str());
      return;
    }
    pl::webui::SetAppDirectory(g_appDir);
    g_first = OpenApp();
    // The view exists when Open returns; its first load finishes later.
    if (!WaitForLoad(pl::webui::test::ViewOf(*g_first), {})) {
      state.SkipWithError("the first page did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_InitToFirstPageLoaded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SecondWindowLoaded(benchmark::State& state) {
  if (!g_first) {
    state.SkipWithError("no first window");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    Window* w = OpenApp();
    if (!WaitForLoad(pl::webui::test::ViewOf(*w), {})) {
      state.SkipWithError("the page did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    CloseAndWait(w);
  }
}
BENCHMARK(BM_SecondWindowLoaded)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BaselineReloadInOpenWindow(benchmark::State& state) {
  if (!g_first) {
    state.SkipWithError("no first window");
    return;
  }
  WebKitWebView* view = pl::webui::test::ViewOf(*g_first);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!WaitForLoad(view, [view] { webkit_web_view_reload(view); })) {
      state.SkipWithError("the page did not reload");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
// Fixed counts: every window costs a web process, so the run stays bounded.
BENCHMARK(BM_BaselineReloadInOpenWindow)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!pl::test::StartDesktop(error)) {
    std::fprintf(stderr, "WebuiStartBench: %s\n", error.c_str());
    return 1;
  }
  g_appDir = pl::test::DesktopDirectory() + "/app";
  std::filesystem::create_directories(g_appDir);
  std::ofstream(g_appDir + "/index.html")
      << "<!doctype html><html><head><meta charset=\"utf-8\"><style>body{font:14px sans-serif;background:#f0f0f0}"
         "</style></head><body><h1>Pellora</h1><p>start-up benchmark page</p><script>"
         "window.chrome.webview.addEventListener('message', function () {});</script></body></html>";
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  pl::test::StopDesktop();
  return 0;
}
