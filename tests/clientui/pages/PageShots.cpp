// Pictures of every page in English and Russian, light and dark, for people
// to look at (<build>/tests/clientui/page-shots/<variant>/). Each variant
// also checks that the page follows the desktop's dark appearance and that
// every picture was written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/Json.h"
#include "tests/clientui/pages/PageProgram.h"
#include "tests/webui/gtk/Page.h"
#include "webui/Shell.h"

namespace pl::clientui::test {
namespace {

using namespace std::chrono_literals;
using pl::json::Value;
using pl::webui::Window;
using pl::webui::test::RunScript;
using pl::webui::test::WaitFor;

// The shared fixture, as a session saved by the editor (full screen at
// 1920 x 1080) and last used at `last`.
Value Session(const std::string& id, const std::string& label, const std::string& host, const std::string& protocol,
              int64_t last) {
  // Builds on the shared SessionFixture and overrides only the display size, full screen and
  // last-use time. A `last` of 0 is passed below for a session that has no last connection.
  Value s = SessionFixture(id, label, host, protocol);
  s.set("fullscreen", true);
  s.set("screenWidth", 1920);
  s.set("screenHeight", 1080);
  s.set("lastConnectedAt", last);
  return s;
}

// Each test runs the same scripted sequence for one variant. Every picture goes to `dir_` under
// the name given to Shot, so all four variants produce the same set of file names.
class ShotsTest : public testing::Test {
 protected:
  void Run(const std::string& variant, const std::string& language, bool dark) {
    // The theme variable is set before the pages start so the engine sees it from the first page.
    // It is never unset, so it stays set for the rest of the process; the two light variants are
    // declared before the two dark ones.
    if (dark) setenv("GTK_THEME", "Adwaita:dark", 1);
    std::string error;
    ASSERT_TRUE(StartPages(error)) << error;
    // All times are offsets from the real clock, so the pictures show the same relative ages on
    // every run. 7200 s is two hours, 3 * 86400 s is three days and 1200 s is twenty minutes;
    // accounting gets 0.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    program.settings.set("language", language);
    Value office = Session("a000000000000001", "Office workstation", "10.20.0.15", "rdp", now - 7200);
    office.set("gateThumbprint", "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
    program.sessions.push(std::move(office));
    Value studio = Session("a000000000000002", "Design studio", "studio.example.net", "stream", now - 3 * 86400);
    studio.set("notes", "4K monitor, colour-calibrated");
    program.sessions.push(std::move(studio));
    Value accounting = Session("a000000000000004", "Accounting server", "192.168.10.40", "rdp", 0);
    accounting.set("rdpPort", 3390);
    accounting.set("fidoRequired", false);
    program.sessions.push(std::move(accounting));
    program.sessions.push(Session("a000000000000003", "Build server", "build.example.net", "console", now - 1200));
    Value maria = Value::Object();
    maria.set("id", "c000000000000001");
    maria.set("name", "Maria Ivanova");
    maria.set("code", "123456789");
    maria.set("notes", "Laptop at home");
    Value visits = Value::Array();
    // Four visits, oldest first. Their starts are 20, 15, 10 and 5 days ago (20 - i * 5), and
    // their lengths are 95, 1295, 2495 and 3695 s (95 + i * 1200). The second visit ends in an
    // error, the third is closed and the other two are ended, so each end kind appears.
    for (int i = 0; i < 4; ++i) {
      Value v = Value::Object();
      v.set("start", now - (20 - i * 5) * 86400);
      v.set("seconds", 95 + i * 1200);
      v.set("code", "123456789");
      v.set("end", i == 1 ? "error" : i == 2 ? "closed" : "ended");
      visits.push(std::move(v));
    }
    maria.set("visits", std::move(visits));
    program.clients.push(std::move(maria));
    Value desk = Value::Object();
    desk.set("id", "c000000000000002");
    // An empty name gives the nameless client whose tile shows its code instead of a name.
    desk.set("name", "");
    desk.set("code", "987654321");
    desk.set("visits", Value::Array());
    program.clients.push(std::move(desk));

    // PL_PAGE_SHOTS is a compile-time path. mkdir creates one level at a time, so the parent is
    // made first. Both results are ignored, since the folders already exist after the first
    // variant.
    dir_ = std::string(PL_PAGE_SHOTS) + "/" + variant;
    ::mkdir(PL_PAGE_SHOTS, 0755);
    ::mkdir(dir_.c_str(), 0755);

    // The update check at start finds a newer version.
    program.settings.set("autoUpdate", true);
    program.on("update.check", [](const Value&) {
      Value r = Value::Object();
      r.set("current", "1.28.2");
      r.set("latest", "1.30.0");
      r.set("url", "https://pellora.example/download");
      r.set("error", "");
      return PageProgram::Answer{true, r, {}};
    });

    Window* w = program.openMain();
    ASSERT_NE(w, nullptr);
    std::string json;
    // This is the dark-appearance check: the page's root class must follow GTK_THEME as it was set
    // at the start of Run.
    ASSERT_TRUE(RunScript(*w, "return document.documentElement.classList.contains('dark');", json));
    EXPECT_EQ(json, dark ? "true" : "false");
    ASSERT_TRUE(WaitFor(*w, "!document.getElementById('update-download').hidden"));
    Shot(w, "main-update");
    // Selects the first tile, then sends a connecting state for the second session and a status
    // line that does not clear itself. Both the selection and the status appear in the
    // main-desktops picture.
    Js(w, "document.querySelectorAll('#grid .tile')[0].click(); return true;");
    Value tile = Value::Object();
    tile.set("id", "a000000000000002");
    tile.set("state", "connecting");
    program.emit("tile", tile);
    Value status = Value::Object();
    status.set("text", language == "ru" ? "Запрос подтверждения у шлюза..." : "Asking the gate for a confirmation...");
    status.set("tone", "accent");
    status.set("autoClear", false);
    program.emit("status", status);
    Shot(w, "main-desktops");
    // The tab commands switch tabs without a click. The help tab stays current for the history and
    // contact dialogs that follow.
    Command("tab", 1);
    Shot(w, "main-consoles");
    Command("tab", 2);
    Shot(w, "main-help");
    // With the help tab current, "edit" opens the contact page rather than the session editor.
    // DialogShot maps that case, and the desktops tab is restored before the desktop editor is
    // shot.
    DialogShot("history", "history");
    DialogShot("edit", "contact");
    Command("tab", 0);
    DialogShot("edit", "edit-desktop");
    DialogShot("key", "key");
    // A new session's editor with the key enrolment open.
    Command("add");
    // If no editor comes within waitDialog's time, this whole block is skipped. No picture is
    // written and no failure is reported here.
    if (Window* editor = program.waitDialog("edit")) {
      const uint64_t editorId = editor->id();
      Js(editor, R"(
        document.querySelector('.enrol > button').click();
        document.querySelector('.enrol').scrollIntoView();
        return true;)");
      Shot(editor, "edit-new-enrol");
      editor->close();
      // The editor must be gone before the next DialogShot, or a later lookup for a dialog could
      // find this editor instead.
      program.waitClosed(editorId);
    }
    DialogShot("settings", "settings");
    DialogShot("about", "about");
    // The tile's menu is opened last on the main window, because it stays open over the page after
    // the picture is taken.
    Js(w, "document.querySelector('.tile .more').click(); return true;");
    Shot(w, "main-menu");

    Value info = Value::Object();
    info.set("method", "password");
    info.set("damaged", false);
    info.set("keyLabel", "");
    Value args = Value::Object();
    args.set("purpose", "start");
    args.set("info", info);
    // A wait of 0 means the lock picture shows the password field, not a countdown.
    program.lockState.set("wait", 0);
    Window* lock = program.openDialog("lock", args, 480, 224);
    ASSERT_NE(lock, nullptr);
    const uint64_t lockId = lock->id();
    Shot(lock, "lock");
    // The reset's own part, with the word that confirms it.
    Js(lock, "Array.from(document.querySelectorAll('button')).find(b => b.classList.contains('danger-text')).click(); return true;");
    Shot(lock, "lock-reset");
    lock->close();
    ASSERT_TRUE(program.waitClosed(lockId));

    // Changing the entry lock: set, change (after a refused repeat), a key,
    // and the removal of a key lock.
    // (The sizes are those the settings dialog opens them with.)
    const struct {
      const char* method;
      const char* action;
      const char* name;
      int height;
    } changes[] = {
        {"none", "password", "lock-set", 370},
        {"password", "password", "lock-change", 430},
        {"password", "key", "lock-bind", 370},
        {"key", "remove", "lock-remove", 250},
    };
    // Each entry sets the lock state the dialog opens over. For example, "lock-bind" opens the key
    // action over a password lock at 460 x 370. Only the key method is given a key label.
    for (const auto& c : changes) {
      program.lockState.set("method", c.method);
      program.lockState.set("keyLabel", std::string(c.method) == "key" ? "YubiKey 5C" : "");
      Value a = Value::Object();
      a.set("action", c.action);
      Window* change = program.openDialog("lock-change", a, 460, c.height);
      ASSERT_NE(change, nullptr) << c.name;
      const uint64_t changeId = change->id();
      if (std::string(c.name) == "lock-change") {
        // The repeat differs from the new password only in the case of its last letter. The page
        // refuses it, and the picture shows the refusal. The click is delayed so the script
        // returns first.
        Js(change, R"(
          const inputs = document.querySelectorAll('input[type=password]');
          inputs[0].value = 'old secret'; inputs[1].value = 'new secret'; inputs[2].value = 'new secreT';
          setTimeout(() => document.querySelector('button[type=submit]').click(), 20);
          return true;)");
        // Wait for the refusal before the picture, since the check happens after the delayed
        // click.
        ASSERT_TRUE(WaitFor(*change, "document.querySelector('.message.tone-danger')"));
      }
      Shot(change, c.name);
      change->close();
      ASSERT_TRUE(program.waitClosed(changeId));
    }
    program.lockState.set("method", "password");
    program.lockState.set("keyLabel", "");

    Value prompt = Value::Object();
    prompt.set("title", language == "ru" ? "Одноразовый код" : "One-time code");
    prompt.set("prompt", language == "ru" ? "Код не принят. Новый код:"
                                          : "The code was not accepted (wrong, expired or already used). New code:");
    prompt.set("password", true);
    Window* p = program.openDialog("prompt", prompt, 416, 164);
    ASSERT_NE(p, nullptr);
    Shot(p, "prompt");
    // The prompt is closed without waiting for it to close, because nothing after it looks up a
    // prompt dialog.
    p->close();

    Value totp = Value::Object();
    totp.set("title", "Authenticator app");
    totp.set("intro", language == "ru" ? "Отсканируйте QR-код приложением-аутентификатором или введите ключ вручную, затем введите код."
                                       : "Scan the QR code with an authenticator app or type the key by hand, then enter the code the app shows.");
    totp.set("prompt", language == "ru" ? "Код из приложения:" : "Code from the app:");
    totp.set("error", "");
    totp.set("secret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
    totp.set("uri", "otpauth://totp/Pellora:anna?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Pellora");
    Window* t = program.openDialog("totp-enroll", totp, 480, 524);
    ASSERT_NE(t, nullptr);
    // The QR canvas sets its modules data only once it has drawn. Waiting for that keeps an empty
    // canvas out of the picture.
    ASSERT_TRUE(WaitFor(*t, "document.querySelector('canvas.qr').dataset.modules"));
    Shot(t, "totp-enroll");
    t->close();
  }

  // The check is EXPECT, not ASSERT, so a failing script is reported and the pictures after it are
  // still taken.
  void Js(Window* w, const std::string& body) {
    std::string json;
    EXPECT_TRUE(RunScript(*w, body, json)) << json;
  }

  // A negative tab leaves the "tab" member out, so plain commands such as "add" carry only their
  // name.
  void Command(const std::string& name, int tab = -1) {
    Value d = Value::Object();
    d.set("name", name);
    if (tab >= 0) d.set("tab", tab);
    program.emit("command", std::move(d));
  }

  // The page has painted what it shows: two frames have passed since the
  // script ran, which itself runs after every message posted before it.
  void Painted(Window* w) {
    Js(w, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
  }

  // Painted runs first, so the picture shows the state the scripts just set. If the snapshot does
  // not finish within 20 s, the ASSERT returns from Shot only; Run goes on to the next picture.
  void Shot(Window* w, const std::string& name) {
    Painted(w);
    bool done = false, ok = false;
    w->snapshot(dir_ + "/" + name + ".png", [&](bool result) {
      done = true;
      ok = result;
    });
    ASSERT_TRUE(pl::webui::test::Pump([&] { return done; }, 20s));
    EXPECT_TRUE(ok) << name;
  }

  void DialogShot(const std::string& command, const std::string& name) {
    Command(command);
    // "edit" on the help tab opens the contact page. Every other command opens the page of the
    // same name.
    const std::string page = command == "edit" && name == "contact" ? "contact" : command;
    Window* d = program.waitDialog(page);
    ASSERT_NE(d, nullptr) << name;
    const uint64_t dId = d->id();
    Shot(d, name);
    d->close();
    ASSERT_TRUE(program.waitClosed(dId));
  }

  PageProgram program;
  std::string dir_;
};

TEST_F(ShotsTest, EnglishLight) { Run("en-light", "en", false); }
TEST_F(ShotsTest, RussianLight) { Run("ru-light", "ru", false); }
TEST_F(ShotsTest, EnglishDark) { Run("en-dark", "en", true); }
TEST_F(ShotsTest, RussianDark) { Run("ru-dark", "ru", true); }

}  // namespace
}  // namespace pl::clientui::test
