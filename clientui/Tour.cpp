// The documentation tour ("--ui-shots DIR"): the main page is told to show
// each tab or run each command of a fixed table, and a picture of the main
// window or of the dialog the command opened is saved as DIR/<name>.png.
// The tour skips the entry lock, so while it runs only the requests whose
// route says they read what the pages show are served (kTourRead): nothing
// that uses a secret, reaches the network or changes a file.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "clientui/App.h"
#include "foundation/Common.h"
#include "webui/Shell.h"

namespace pl::clientui {
namespace {

struct TourStep {
  bool tab;  // a tab to show, else a command that opens one dialog
  const char* argument;
  const char* file;
};

constexpr TourStep kSteps[] = {
    {true, "0", "desktops-main"},     {false, "edit", "desktops-edit"},   {false, "key", "desktops-key"},
    {false, "settings", "desktops-settings"}, {false, "about", "desktops-about"}, {true, "1", "ssh-main"},
    {false, "edit", "ssh-edit"},      {true, "2", "help-main"},           {false, "edit", "help-edit"},
    {false, "history", "help-history"},
};
constexpr std::size_t kStepCount = sizeof(kSteps) / sizeof(kSteps[0]);
// How long a command's dialog may take to open, and its page to draw
// itself, and how often the tour looks.
constexpr int kOpenWaitMs = 10000;
constexpr int kDrawWaitMs = 10000;
constexpr int kPollMs = 100;
constexpr int kPaintMs = 300;

// Looks for the dialog a tour row's command opened (a dialog not in
// `before`) until `waitMs` have passed, then has its picture taken, or logs
// that none came and goes on.
void AwaitTourDialog(App& app, const std::set<uint64_t>& before, std::size_t step, int waitMs) {
  for (const pl::webui::Window* dialog : app.modalStack()) {
    if (before.count(dialog->id()) == 0) {
      app.tourDialogShot(dialog->id(), step, kDrawWaitMs);
      return;
    }
  }
  if (waitMs <= 0) {
    pl::LogWrite(pl::LogLevel::INFO, "ui-shots: %s - no window", kSteps[step].file);
    app.tour(step + 1);
    return;
  }
  app.after(kPollMs, [before, step, waitMs](App& a) { AwaitTourDialog(a, before, step, waitMs - kPollMs); });
}

}  // namespace

bool App::touring() const { return !shotsDir_.empty(); }

void App::markDrawn(uint64_t windowId) {
  if (findWindow(windowId) != nullptr) readyWindows_.insert(windowId);
}

void App::startTour(const Req& req) {
  if (!touring() || tourStarted_ || req.window == nullptr || req.window != mainWindow_) return;
  tourStarted_ = true;
  after(1500, [](App& app) { app.tour(0); });
}

void App::tour(std::size_t step) {
  if (step >= kStepCount || mainWindow_ == nullptr) {
    pl::LogWrite(pl::LogLevel::INFO, "ui-shots: done");
    pl::webui::Quit();
    return;
  }
  const TourStep& row = kSteps[step];
  const std::string file = row.file;
  const std::string path = shotsDir_ + "/" + file + ".png";
  std::shared_ptr<Link> link = link_;
  // Reports one picture of the main window and goes on at once.
  auto report = [link, step, file](bool ok) {
    pl::LogWrite(pl::LogLevel::INFO, "ui-shots: %s %s", file.c_str(), ok ? "saved" : "FAILED");
    if (link->app != nullptr) link->app->tour(step + 1);
  };

  if (row.tab) {
    pl::json::Value d = pl::json::Value::Object();
    d.set("name", "tab");
    d.set("tab", std::stoi(row.argument));
    emit("command", std::move(d));
    after(1200, [path, report, step](App& app) {
      if (app.mainWindow_ == nullptr) {
        app.tour(step + 1);
        return;
      }
      app.mainWindow_->snapshot(path, report);
    });
    return;
  }

  std::set<uint64_t> before;
  for (const pl::webui::Window* dialog : modalStack_) before.insert(dialog->id());
  pl::json::Value d = pl::json::Value::Object();
  d.set("name", row.argument);
  emit("command", std::move(d));
  after(kPollMs, [before, step](App& app) { AwaitTourDialog(app, before, step, kOpenWaitMs - kPollMs); });
}

void App::tourDialogShot(uint64_t dialogId, std::size_t step, int waitMs) {
  const TourStep& row = kSteps[step];
  pl::webui::Window* dialog = findWindow(dialogId);
  if (dialog == nullptr) {
    pl::LogWrite(pl::LogLevel::INFO, "ui-shots: %s - no window", row.file);
    tour(step + 1);
    return;
  }
  // A loaded desktop starts a dialog's web process slowly: wait, within a
  // bound, for its page to say it has drawn itself.
  if (waitMs > 0 && readyWindows_.count(dialogId) == 0) {
    after(kPollMs, [dialogId, step, waitMs](App& app) { app.tourDialogShot(dialogId, step, waitMs - kPollMs); });
    return;
  }
  // Drawn in the page's tree; give the web process a moment to paint it.
  if (waitMs >= 0) {
    after(kPaintMs, [dialogId, step](App& app) { app.tourDialogShot(dialogId, step, -1); });
    return;
  }
  const std::string file = row.file;
  std::shared_ptr<Link> link = link_;
  dialog->snapshot(shotsDir_ + "/" + file + ".png", [link, dialogId, step, file](bool ok) {
    pl::LogWrite(pl::LogLevel::INFO, "ui-shots: %s %s", file.c_str(), ok ? "saved" : "FAILED");
    // The dialog may have closed while its picture was taken.
    if (link->app == nullptr) return;
    pl::webui::Window* shown = link->app->findWindow(dialogId);
    if (shown != nullptr) shown->close();
    link->app->after(700, [step](App& app) { app.tour(step + 1); });
  });
}

}  // namespace pl::clientui
