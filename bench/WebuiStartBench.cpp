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
#include <string>

#include "tests/support/desktop/Desktop.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"
#include "webui/gtk/GtkWebWindow.h"

namespace {

using Clock = std::chrono::steady_clock;
using pl::webui::Window;

std::string g_appDir;

// Counts finished loads of a view.
void CountLoads(WebKitWebView* view, int* loads) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   loads);
}

Window* OpenLoaded(int* loads) {
  pl::webui::Options o;
  o.title = "bench";
  o.width = 800;
  o.height = 600;
  o.url = "pellora://app/index.html";
  o.allowedOrigins = {"pellora://app"};
  Window* w = pl::webui::Open(o, {}, {});
  CountLoads(pl::webui::test::ViewOf(*w), loads);
  return w;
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
    int loads = 0;
    g_first = OpenLoaded(&loads);
    if (!pl::webui::test::Pump([&loads] { return loads > 0; })) {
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
    int loads = 0;
    Window* w = OpenLoaded(&loads);
    if (!pl::webui::test::Pump([&loads] { return loads > 0; })) {
      state.SkipWithError("the page did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    CloseAndWait(w);
  }
}
BENCHMARK(BM_SecondWindowLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_BaselineReloadInOpenWindow(benchmark::State& state) {
  if (!g_first) {
    state.SkipWithError("no first window");
    return;
  }
  WebKitWebView* view = pl::webui::test::ViewOf(*g_first);
  int loads = 0;
  CountLoads(view, &loads);
  for (auto _ : state) {
    const auto start = Clock::now();
    const int before = loads;
    webkit_web_view_reload(view);
    if (!pl::webui::test::Pump([&loads, before] { return loads > before; })) {
      state.SkipWithError("the page did not reload");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_BaselineReloadInOpenWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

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
