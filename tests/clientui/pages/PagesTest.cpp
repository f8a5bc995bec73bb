// The client's pages in the real engine: the main page's tiles, tabs, search,
// keyboard and actions, the dialogs (lock, prompt, one-time-code enrolment,
// session editor, settings), the language switch and hostile user text, each
// checked in the DOM after the action, against a scripted program side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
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

// The two hostile strings mix markup, an event handler, quotes and an ampersand. Any of these
// would change the DOM or set window.pwned if a page inserted them as HTML instead of text.
constexpr const char* kHostile = "<img src=x onerror=\"window.pwned=1\">Lab & \"PC\" <b>bold</b>";
constexpr const char* kHostileNote = "</div><script>window.pwned=2</script><i>note</i>";

// Visits start one day apart from a fixed time, and their lengths are 90 + i * 600 s. With three
// visits that gives 90, 690 and 1290 s, which the history test reads back newest first.
// Even-indexed visits are "ended" and odd ones "closed".
Value MakeClient(const std::string& id, const std::string& name, const std::string& code, int visits) {
  Value c = Value::Object();
  c.set("id", id);
  c.set("name", name);
  c.set("code", code);
  c.set("notes", "");
  c.set("createdAt", 1700000000);
  c.set("sortOrder", 0);
  Value list = Value::Array();
  for (int i = 0; i < visits; ++i) {
    Value v = Value::Object();
    v.set("start", 1765000000 + i * 86400);
    v.set("seconds", 90 + i * 600);
    v.set("code", code);
    v.set("end", i % 2 == 0 ? "ended" : "closed");
    list.push(std::move(v));
  }
  c.set("visits", std::move(list));
  return c;
}

// The button text is spliced into a single-quoted script literal, so it must not contain a quote
// or a backslash. The click waits 20 ms so the script's result comes back first; a click that
// closes the window could otherwise end the page before it answers. Only visible buttons match,
// and the text must match exactly.
std::string Click(const std::string& text) {
  return "setTimeout(() => Array.from(document.querySelectorAll('button')).find(b => !b.hidden && b.textContent === '" +
         text + "').click(), 20); return true;";
}

// The Escape is dispatched on the document after the same 20 ms delay. It is cancelable, so a page
// handler can take it for itself, for example to end a wait instead of closing.
constexpr const char* kEscape =
    "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })), 20); "
    "return true;";

class PagesTest : public testing::Test {
 protected:
  // Every test starts from the same four sessions and two clients. Three sessions are desktops
  // (rdp, stream, rdp) and one is a console. Only the office session has a last connection, and
  // only accounting has a non-default port and notes.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartPages(error)) << error;
    Value office = SessionFixture("a000000000000001", "Office workstation", "10.20.0.15", "rdp");
    office.set("lastConnectedAt", 1765000000);
    program.sessions.push(std::move(office));
    program.sessions.push(SessionFixture("a000000000000002", "Design studio", "studio.example.net", "stream"));
    program.sessions.push(SessionFixture("a000000000000003", "Build server", "build.example.net", "console"));
    Value accounting = SessionFixture("a000000000000004", "Accounting", "192.168.10.40", "rdp");
    accounting.set("rdpPort", 3390);
    accounting.set("notes", "Second floor");
    program.sessions.push(std::move(accounting));
    program.clients.push(MakeClient("c000000000000001", "Maria Ivanova", "123456789", 3));
    program.clients.push(MakeClient("c000000000000002", "", "987654321", 0));
  }

  // Runs `body` in the page and gives its JSON result parsed.
  Value Js(Window* w, const std::string& body) {
    // If the script fails, the failure message includes the script. An unparsable result leaves
    // `v` as a default Value, so later checks compare against their own defaults.
    std::string json;
    EXPECT_TRUE(RunScript(*w, body, json)) << json << " in: " << body;
    Value v;
    Value::tryParse(json, v);
    return v;
  }

  std::vector<std::string> Strings(Window* w, const std::string& body) {
    std::vector<std::string> out;
    const Value v = Js(w, body);
    // The result is read as an array. Elements that are not strings become "", and a result that
    // is not an array gives whatever size() reports for it.
    for (size_t i = 0; i < v.size(); ++i) out.push_back(v.at(i).asString(""));
    return out;
  }

  std::vector<std::string> TileTitles(Window* w) {
    return Strings(w, "return Array.from(document.querySelectorAll('#grid .tile .title')).map(e => e.textContent);");
  }

  void Command(const std::string& name, int tab = -1) {
    Value d = Value::Object();
    d.set("name", name);
    if (tab >= 0) d.set("tab", tab);
    program.emit("command", std::move(d));
  }

  // Sends a menu command and gives the dialog page it opens once drawn.
  Window* CommandDialog(const std::string& name, const std::string& page) {
    Command(name);
    return program.waitDialog(page);
  }

  // A new session's editor with its address, its gate and `thumbprint`
  // filled in and the key enrolment's fields open; null when none came.
  Window* EditorWithEnrolment(const std::string& thumbprint) {
    // The second text input is the address. The thumbprint is spliced into a single-quoted
    // literal, so it must be quote-free; the callers pass hex-like or empty text. The values are
    // set without input events, and the fields the enrolment shows are waited for before
    // returning.
    Window* editor = CommandDialog("add", "edit");
    if (editor == nullptr) return nullptr;
    EXPECT_TRUE(WaitFor(*editor, "document.querySelector('.enrol')"));
    Js(editor, R"(
      document.querySelectorAll('input[type=text]')[1].value = 'target.example.net';
      document.querySelector('[data-section=gate] input[type=text]').value = 'gate.example.net';
      document.querySelector('textarea.thumbprint').value = ')" + thumbprint + R"(';
      return true;)");
    Js(editor, Click("Enroll a key…"));
    EXPECT_TRUE(WaitFor(*editor, "!document.querySelector('.enrol-fields').hidden"));
    return editor;
  }

  PageProgram program;
};

// What a screen reader calls a node, by the rules the pages use: the
// labelling element, else aria-label, else its text.
constexpr const char* kNameOf = R"(
  const nameOf = n => n.getAttribute('aria-labelledby')
      ? n.getAttribute('aria-labelledby').split(' ').map(id => document.getElementById(id).textContent).join(' ')
      : n.getAttribute('aria-label') || (n.labels && n.labels.length ? n.labels[0].textContent : n.textContent.trim());
  const shown = n => n.getClientRects().length > 0;)";

// Tiles list the desktops tab's sessions in fixture order. The console session is left out of this
// tab.
TEST_F(PagesTest, TilesMatchTheSessionsOnEachTab) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  // Accounting's port 3390 is not the default, so it appears in the address line; the other
  // sessions show no port.
  EXPECT_EQ(TileTitles(w), (std::vector<std::string>{"Office workstation", "Design studio", "Accounting"}));
  EXPECT_EQ(Strings(w, "return Array.from(document.querySelectorAll('#grid .tile')).map(e => e.dataset.id);"),
            (std::vector<std::string>{"a000000000000001", "a000000000000002", "a000000000000004"}));
  // The port that is not the default one shows; the stream tile says so.
  EXPECT_EQ(Js(w, "return document.querySelectorAll('#grid .tile .sub')[2].textContent;").asString(""),
            "anna @ 192.168.10.40:3390");
  EXPECT_EQ(Js(w, "return document.querySelectorAll('#grid .tile .badge.proto')[1].textContent;").asString(""),
            "Stream");
  // The count is for the current tab only, here 3 of the 4 sessions.
  EXPECT_EQ(Js(w, "return document.getElementById('counts').textContent;").asString(""), "3 desktops");

  Command("tab", 1);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '1'"));
  EXPECT_EQ(TileTitles(w), (std::vector<std::string>{"Build server"}));
  EXPECT_EQ(Js(w, "return document.querySelector('#grid .tile .connect').textContent;").asString(""),
            "Open console");

  Command("tab", 2);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '2'"));
  // A client without a name shows its code in three groups.
  EXPECT_EQ(TileTitles(w), (std::vector<std::string>{"Maria Ivanova", "987 654 321"}));
  EXPECT_EQ(Js(w, "return document.querySelector('#grid .tile .sub').textContent;").asString(""), "123 456 789");
  // Its tile shows a neutral figure, not digits of its code, where a named
  // client shows initials.
  EXPECT_EQ(Js(w, "return document.querySelector('.tile[data-id=\"c000000000000001\"] .placeholder').textContent;")
                .asString(""),
            "MI");
  const std::string nameless = "document.querySelector('.tile[data-id=\"c000000000000002\"] .placeholder')";
  // The default "x" makes a missing node or a non-string result fail instead of passing as "".
  EXPECT_EQ(Js(w, "return " + nameless + ".textContent;").asString("x"), "");
  EXPECT_TRUE(Js(w, "return !!" + nameless + ".querySelector('.glyph.person');").asBool(false));
  // The tour's tab command does not become the remembered tab; a click does.
  EXPECT_EQ(program.count("settings.set"), 0);
  Js(w, "document.getElementById('tab-0').click(); return true;");
  ASSERT_TRUE(program.waitRequest("settings.set", 0));
  EXPECT_EQ(program.last("settings.set")->params.get("key").asString(""), "lastTab");
  EXPECT_EQ(program.last("settings.set")->params.get("value").asInt64(-1), 0);

  // A new list from the program replaces the tiles.
  program.sessions = Value::Array();
  program.sessions.push(SessionFixture("b000000000000001", "Fresh", "fresh.example", "rdp"));
  program.emit("sessions", Value::Object());
  ASSERT_TRUE(WaitFor(*w, "document.querySelectorAll('#grid .tile').length === 1"));
  EXPECT_EQ(TileTitles(w), (std::vector<std::string>{"Fresh"}));
}

TEST_F(PagesTest, TileStatesAndTheStatusLineFollowTheEvents) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  Value tile = Value::Object();
  tile.set("id", "a000000000000001");
  tile.set("state", "authorising");
  program.emit("tile", tile);
  ASSERT_TRUE(WaitFor(*w, "document.querySelector('.tile[data-id=\"a000000000000001\"]').classList.contains('state-authorising')"));
  EXPECT_EQ(Js(w, "return document.querySelector('.tile[data-id=\"a000000000000001\"] .badge.state').textContent;")
                .asString(""),
            "Waiting for the key");
  tile.set("state", "idle");
  program.emit("tile", tile);
  ASSERT_TRUE(WaitFor(*w, "!document.querySelector('.tile .badge.state')"));

  Value status = Value::Object();
  status.set("text", "Asking the gate for a confirmation...");
  status.set("tone", "accent");
  status.set("autoClear", false);
  // With autoClear false, the status text stays, so it can be read after the wait on its tone
  // class.
  program.emit("status", status);
  ASSERT_TRUE(WaitFor(*w, "document.getElementById('status').className === 'tone-accent'"));
  EXPECT_EQ(Js(w, "return document.getElementById('status').textContent;").asString(""),
            "Asking the gate for a confirmation...");
}

TEST_F(PagesTest, HostileTextInLabelsAndNotesIsShownAsText) {
  // The hostile text goes into the label and the notes, markup goes into the host and username,
  // and a hostile client name is added too. Each must come back exactly as written.
  Value evil = SessionFixture("e000000000000001", kHostile, "<b>host</b>", "rdp");
  evil.set("notes", kHostileNote);
  evil.set("username", "<svg onload=alert(1)>");
  program.sessions.push(std::move(evil));
  program.clients.push(MakeClient("e000000000000002", kHostile, "111222333", 1));
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  const std::string tile = "document.querySelector('.tile[data-id=\"e000000000000001\"]')";
  EXPECT_EQ(Js(w, "return " + tile + ".querySelector('.title').textContent;").asString(""), kHostile);
  EXPECT_EQ(Js(w, "return " + tile + ".querySelector('.notes').textContent;").asString(""), kHostileNote);
  // No element came out of the text: the tile holds only its own markup.
  EXPECT_EQ(Js(w, "return " + tile + ".querySelectorAll('img, b, i, script, svg').length;").asInt64(-1), 0);

  Command("tab", 2);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '2'"));
  EXPECT_EQ(Js(w, "return document.querySelector('.tile[data-id=\"e000000000000002\"] .title').textContent;")
                .asString(""),
            kHostile);

  // The editor and the history show the same text in their fields.
  Command("tab", 0);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '0'"));
  // Clicking the tile selects it, so the next "edit" opens this session in the editor.
  Js(w, "document.querySelector('.tile[data-id=\"e000000000000001\"]').click(); return true;");
  Command("edit");
  Window* editor = program.waitDialog("edit");
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(WaitFor(*editor, "document.querySelector('textarea:not(.thumbprint)')"));
  EXPECT_EQ(Js(editor, "return document.querySelector('input[type=text]').value;").asString(""), kHostile);
  EXPECT_EQ(Js(editor, "return document.querySelector('textarea:not(.thumbprint)').value;").asString(""), kHostileNote);
  // The result is mapped to tag names and markup snippets, so a failure shows which element
  // appeared. The check expects an empty list.
  EXPECT_EQ(Js(editor, "return Array.from(document.getElementById('root').querySelectorAll('img, b, i, script, svg')).map(e => e.tagName + e.outerHTML.slice(0, 60));").dump(), "[]");
  // Both windows are checked, because either page could have run the injected handlers.
  EXPECT_TRUE(Js(w, "return window.pwned === undefined;").asBool(false));
  EXPECT_TRUE(Js(editor, "return window.pwned === undefined;").asBool(false));
}

TEST_F(PagesTest, AnEditSendsSessionSaveWithTheRightMembers) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  // Index 2 on the desktops tab is accounting (a000000000000004), since the console session is on
  // the other tab.
  Js(w, "document.querySelectorAll('#grid .tile')[2].click(); return true;");
  Command("edit");
  Window* editor = program.waitDialog("edit");
  ASSERT_NE(editor, nullptr);
  const uint64_t editorId = editor->id();
  ASSERT_TRUE(WaitFor(*editor, "document.getElementById('password')"));
  // A whole thumbprint, even one typed with colons, stays inside its field.
  const Value fits = Js(editor, R"(
    const field = document.querySelector('textarea.thumbprint');
    field.value = '9F:86:D0:81:88:4C:7D:65:9A:2F:EA:A0:C5:5A:D0:15:A3:BF:4F:1B:2B:0B:82:2C:D1:5D:6C:15:B0:F0:0A:08';
    const wide = field.scrollWidth <= field.clientWidth && field.scrollHeight <= field.clientHeight + 1;
    const box = field.getBoundingClientRect(), section = field.closest('fieldset').getBoundingClientRect();
    return wide && box.right <= section.right;)");
  EXPECT_TRUE(fits.asBool(false));
  // Each value is set with an input event so the page records it. The thumbprint is given in lower
  // case with colons, and the full-screen box is found by its label text. The save click is
  // delayed so the script returns before the dialog closes.
  Js(editor, R"(
    const inputs = document.querySelectorAll('input[type=text]');
    const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input')); };
    set(inputs[0], 'Accounting (new)');
    set(document.querySelectorAll('input[type=number]')[0], '3391');
    set(document.getElementById('password'), 's3cret pass');
    set(document.querySelector('textarea.thumbprint'), '9f:86:d0:81:88:4c:7d:65:9a:2f:ea:a0:c5:5a:d0:15:a3:bf:4f:1b:2b:0b:82:2c:d1:5d:6c:15:b0:f0:0a:08');
    const fullscreen = Array.from(document.querySelectorAll('label.check')).find(l => l.textContent === 'Full screen');
    fullscreen.querySelector('input').click();
    setTimeout(() => document.querySelector('button.primary').click(), 20);
    return true;)");
  ASSERT_TRUE(program.waitRequest("session.save", 0));
  const Value& p = program.last("session.save")->params;
  const Value& s = p.get("session");
  // The id, host and protocol come from the edited session. The edited members come back typed:
  // the port is a number and full screen is a bool.
  EXPECT_EQ(s.get("id").asString(""), "a000000000000004");
  EXPECT_EQ(s.get("label").asString(""), "Accounting (new)");
  EXPECT_EQ(s.get("host").asString(""), "192.168.10.40");
  EXPECT_TRUE(s.get("rdpPort").isNumber());
  EXPECT_EQ(s.get("rdpPort").asInt64(0), 3391);
  EXPECT_EQ(s.get("protocol").asString(""), "rdp");
  EXPECT_TRUE(s.get("fullscreen").isBool());
  EXPECT_TRUE(s.get("fullscreen").asBool(false));
  // These members were not touched by the edit and come back with the values the session had.
  EXPECT_TRUE(s.get("fidoRequired").asBool(false));
  EXPECT_EQ(s.get("gatePort").asInt64(0), 7440);
  EXPECT_EQ(s.get("notes").asString(""), "Second floor");
  // The colon-separated lower-case input is saved as upper-case hex without separators.
  EXPECT_EQ(s.get("gateThumbprint").asString(""), "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08");
  EXPECT_EQ(s.get("screenWidth").asInt64(0), 1600);
  // What the page may not set is not sent.
  for (const char* key : {"createdAt", "lastConnectedAt", "connectCount", "sortOrder", "thumb", "gatePlatform"}) {
    EXPECT_TRUE(s.get(key).isNull()) << key;
  }
  // The password is sent beside the session, not inside it. clearPassword is false because a
  // password was given; the default true makes a missing member fail.
  EXPECT_EQ(p.get("password").asString(""), "s3cret pass");
  EXPECT_FALSE(p.get("clearPassword").asBool(true));
  // The dialog closes with the id, and the password field was emptied.
  ASSERT_TRUE(program.waitClosed(editorId));
  // The dialog's result carries the saved session's id.
  EXPECT_EQ(program.lastResult().get("id").asString(""), "a000000000000004");
}

TEST_F(PagesTest, ANewSessionNeedsAnAddressAndIsSavedWithoutAnId) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  // The new session is added from the consoles tab, which is why it is saved below with the
  // console protocol.
  Command("tab", 1);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '1'"));
  Command("add");
  Window* editor = program.waitDialog("edit");
  ASSERT_NE(editor, nullptr);
  ASSERT_TRUE(WaitFor(*editor, "document.querySelector('button.primary')"));
  // This click is not delayed, since the empty address is refused on the page and the dialog stays
  // open.
  Js(editor, "document.querySelector('button.primary').click(); return true;");
  ASSERT_TRUE(WaitFor(*editor, "document.querySelector('.message.tone-danger')"));
  EXPECT_EQ(Js(editor, "return document.querySelector('.message.tone-danger').textContent;").asString(""),
            "Enter the address of the target.");
  EXPECT_EQ(program.count("session.save"), 0);
  Js(editor, R"(
    document.querySelectorAll('input[type=text]')[1].value = ' new.example.net ';
    setTimeout(() => document.querySelector('button.primary').click(), 20);
    return true;)");
  ASSERT_TRUE(program.waitRequest("session.save", 0));
  const Value& s = program.last("session.save")->params.get("session");
  EXPECT_TRUE(s.get("id").isNull());
  EXPECT_EQ(s.get("host").asString(""), "new.example.net");
  EXPECT_EQ(s.get("protocol").asString(""), "console");
  EXPECT_EQ(s.get("sshPort").asInt64(0), 22);
  EXPECT_EQ(program.last("session.save")->params.get("password").asString("x"), "");
}

TEST_F(PagesTest, AWrongPasswordShowsTheWaitCountingDown) {
  program.lockState.set("method", "password");
  int tries = 0;
  // The handler counts every unlock call. The first wrong password is answered "wrong". From the
  // second call on, a wrong password gets "wait" with 3 s. "right" is always accepted, whatever
  // the count.
  program.on("lock.unlock", [&](const Value& p) {
    ++tries;
    Value r = Value::Object();
    if (p.get("password").asString("") == "right") {
      r.set("result", "ok");
      r.set("wait", 0);
    } else {
      r.set("result", tries >= 2 ? "wait" : "wrong");
      r.set("wait", tries >= 2 ? 3 : 0);
    }
    r.set("locked", false);
    return PageProgram::Answer{true, r, {}};
  });
  Value info = Value::Object();
  info.set("method", "password");
  info.set("damaged", false);
  info.set("keyLabel", "");
  Value args = Value::Object();
  args.set("purpose", "start");
  args.set("info", info);
  Window* lock = program.openDialog("lock", args, 480, 224);
  ASSERT_NE(lock, nullptr);
  const uint64_t lockId = lock->id();
  const std::string submit = R"(
    const input = document.querySelector('input[type=password]');
    input.value = PASSWORD;
    setTimeout(() => document.querySelector('button.primary').click(), 20);
    return true;)";
  auto Submit = [&](const std::string& password) {
    std::string body = submit;
    // Replaces the 8-character PASSWORD marker with the password in single quotes, so the password
    // must not contain a quote.
    body.replace(body.find("PASSWORD"), 8, "'" + password + "'");
    Js(lock, body);
  };
  Submit("wrong");
  ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message').textContent === 'Wrong password.'"));
  // The field is emptied after each try.
  EXPECT_EQ(Js(lock, "return document.querySelector('input[type=password]').value;").asString("x"), "");
  Submit("wrong again");
  ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message').textContent === 'Too many attempts. Try again in 3 s.'"));
  EXPECT_TRUE(Js(lock, "return document.querySelector('input[type=password]').disabled;").asBool(false));
  EXPECT_TRUE(Js(lock, "return document.querySelector('button.primary').disabled;").asBool(false));
  // The countdown ticks on the page: the 3 s message must turn into the 2 s message without any
  // new request.
  ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message').textContent === 'Too many attempts. Try again in 2 s.'"));
  // At the end of the wait the field opens again.
  ASSERT_TRUE(WaitFor(*lock, "!document.querySelector('input[type=password]').disabled", 10s));
  EXPECT_EQ(Js(lock, "return document.querySelector('.message').textContent;").asString("x"), "");
  Submit("right");
  ASSERT_TRUE(program.waitClosed(lockId));
  EXPECT_TRUE(program.lastResult().get("unlocked").asBool(false));
  EXPECT_EQ(program.last("lock.unlock")->params.get("password").asString(""), "right");
}

TEST_F(PagesTest, ALockDialogOpenedDuringAWaitCountsDownAtOnce) {
  program.lockState.set("method", "password");
  // A stored wait of 120 s is shown as "2 min 0 s" as soon as the dialog opens, with the field
  // already disabled.
  program.lockState.set("wait", 120);
  Value info = Value::Object();
  info.set("method", "password");
  info.set("damaged", false);
  Value args = Value::Object();
  args.set("info", info);
  Window* lock = program.openDialog("lock", args, 480, 224);
  ASSERT_NE(lock, nullptr);
  const uint64_t lockId = lock->id();
  ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message').textContent === 'Too many attempts. Try again in 2 min 0 s.'"));
  EXPECT_TRUE(Js(lock, "return document.querySelector('input[type=password]').disabled;").asBool(false));
  // Quit ends the dialog without an unlock.
  Js(lock, "setTimeout(() => Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Quit').click(), 20); return true;");
  ASSERT_TRUE(program.waitClosed(lockId));
  // Quit closes the dialog with a null result, not an unlocked one.
  EXPECT_TRUE(program.lastResult().isNull());
}

// The lock window opened at start, as the program opens it.
Window* OpenLock(PageProgram& program, const std::string& method, bool damaged = false) {
  // The fake's lock state and the dialog's info are set to the same values, so the page and the
  // program agree. Only a key lock gets a label.
  program.lockState.set("method", method);
  program.lockState.set("damaged", damaged);
  Value info = Value::Object();
  info.set("method", method);
  info.set("damaged", damaged);
  info.set("keyLabel", method == "key" ? "Blue key" : "");
  Value args = Value::Object();
  args.set("purpose", "start");
  args.set("info", info);
  return program.openDialog("lock", args, 480, 224);
}

// Clicks the visible button whose text is `text` (after the call returns).
TEST_F(PagesTest, TheLockResetIsOfferedForAnyLockAndWantsTheWordYes) {
  // keyringLeft sets whether the fake's reset reports keyring entries it could not remove; only
  // the key case does. The damaged case checks that the hint is left out.
  struct Case {
    const char* method;
    bool damaged;
    bool keyringLeft;
  } cases[] = {{"password", false, false}, {"key", false, true}, {"password", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.damaged ? " damaged" : ""));
    program.resetKeyringLeft = c.keyringLeft;
    // The count of earlier resets is taken first, so the wait below is for this case's own reset.
    const int resets = program.count("lock.reset");
    Window* lock = OpenLock(program, c.method, c.damaged);
    ASSERT_NE(lock, nullptr);
    const uint64_t lockId = lock->id();
    // The way out is there from the start; the hint leads to its button.
    const std::string visibleReset = "Array.from(document.querySelectorAll('button')).find(b => !b.hidden && b.textContent === 'Reset\u2026')";
    ASSERT_TRUE(Js(lock, "return !!" + visibleReset + ";").asBool(false));
    const Value hint = Js(lock, "const p = document.querySelector('p.hint'); return p && !p.hidden ? p.textContent : '';");
    if (c.damaged) {
      EXPECT_EQ(hint.asString("x"), "") << "the damaged file says it already";
    } else {
      EXPECT_NE(hint.asString("").find("Reset…"), std::string::npos) << hint.dump();
    }

    Js(lock, Click("Reset…"));
    ASSERT_TRUE(WaitFor(*lock, "!document.querySelector('.reset-part').hidden"));
    EXPECT_EQ(Js(lock, "return document.querySelector('.reset-part .warning').textContent;").asString(""),
              "A reset takes the entry lock off and wipes everything it guarded: the sessions' saved passwords, the "
              "console's passwords, the assistant's API key and its conversations. Sessions, commands and settings stay.");
    // The focused field's label must be the confirming question, so typing starts in the
    // confirmation field.
    EXPECT_EQ(Js(lock, "return document.querySelector('label[for=' + document.activeElement.id + ']').textContent;")
                  .asString(""),
              "Type yes to go on:");
    // Any other word resets nothing.
    Js(lock, "document.activeElement.value = 'yes please'; setTimeout(() => document.querySelector('button[type=submit]:not([hidden])').click(), 20); return true;");
    ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message.tone-danger')"));
    EXPECT_EQ(Js(lock, "return document.querySelector('.message').textContent;").asString(""), "Type yes to go on:");
    EXPECT_EQ(program.count("lock.reset"), resets);
    // Escape goes back to the unlock, not out of the program.
    Js(lock, kEscape);
    ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.reset-part').hidden && !document.querySelector('.unlock-part').hidden"));
    EXPECT_FALSE(program.closed(lockId));

    Js(lock, Click("Reset…"));
    ASSERT_TRUE(WaitFor(*lock, "!document.querySelector('.reset-part').hidden"));
    // Spaces around the word are accepted. requestSubmit goes through the form's submit path
    // instead of a button click.
    Js(lock, "document.activeElement.value = ' yes '; document.activeElement.form.requestSubmit(); return true;");
    ASSERT_TRUE(program.waitRequest("lock.reset", resets));
    // When the keyring kept entries, the window shows a warning and waits for OK before it closes.
    // Otherwise it closes at once with an unlocked result.
    if (c.keyringLeft) {
      // Secrets the keyring kept are said before the program opens.
      ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message.tone-warn')"));
      EXPECT_EQ(Js(lock, "return document.querySelector('.message').textContent;").asString(""),
                "The entry lock is reset; the saved passwords are wiped. The keyring cannot be reached: its entries "
                "were not removed (those encrypted with the master password open with nothing any more).");
      EXPECT_FALSE(program.closed(lockId));
      Js(lock, Click("OK"));
    }
    ASSERT_TRUE(program.waitClosed(lockId));
    EXPECT_TRUE(program.lastResult().get("unlocked").asBool(false));
    // The fake's reset leaves no lock, which the next case overrides with OpenLock.
    EXPECT_EQ(program.lockState.get("method").asString(""), "none");
  }
}

TEST_F(PagesTest, AKeyWaitEndsWithCancelOrEscapeAndTheWindowStays) {
  Window* lock = OpenLock(program, "key");
  ASSERT_NE(lock, nullptr);
  const uint64_t lockId = lock->id();
  // While held, the unlock request gets no answer, so the page stays in its key wait until
  // release.
  program.hold("lock.unlockKey");
  // The cancelled reply is a copy of the fake's key reply with ok false and cancelled true.
  Value cancelled = program.keyReply;
  cancelled.set("ok", false);
  cancelled.set("cancelled", true);
  const struct {
    const char* how;
    std::string script;
  } ways[] = {{"Escape", kEscape}, {"Cancel", Click("Cancel")}};
  int cancels = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    const int asked = program.count("lock.unlockKey");
    // Each round's wait starts again from "Use key". The count taken first makes the wait below
    // match this round's request.
    Js(lock, Click("Use key"));
    ASSERT_TRUE(program.waitRequest("lock.unlockKey", asked));
    ASSERT_TRUE(WaitFor(*lock, "document.activeElement.textContent === 'Cancel'"));
    EXPECT_EQ(Js(lock, "return document.querySelector('.message').textContent;").asString(""), "Touch your security key…");
    Js(lock, way.script);
    // cancels++ waits for the next cancel and then counts it. Both ways must send lock.cancel
    // while the window stays open.
    ASSERT_TRUE(program.waitRequest("lock.cancel", cancels++));
    EXPECT_FALSE(program.closed(lockId));
    // The key gives up: the window says so and offers the key again.
    program.release("lock.unlockKey", {true, cancelled, {}});
    program.hold("lock.unlockKey");
    ASSERT_TRUE(WaitFor(*lock, "document.querySelector('.message').textContent === 'Cancelled.'"));
    EXPECT_TRUE(Js(lock, "return Array.from(document.querySelectorAll('button')).filter(b => b.textContent === 'Cancel').every(b => b.hidden);").asBool(false));
  }
  // Without a wait, Escape quits like the Quit button.
  Js(lock, kEscape);
  ASSERT_TRUE(program.waitClosed(lockId));
  EXPECT_TRUE(program.lastResult().isNull());
  EXPECT_EQ(program.count("lock.cancel"), 2);
}

TEST_F(PagesTest, ANewSessionEnrolsAKeyWithItsGateAndTheWaitCanBeCancelled) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  Window* editor = EditorWithEnrolment("");
  ASSERT_NE(editor, nullptr);
  const uint64_t editorId = editor->id();
  // The enrolment puts the focus on its code field, which has the mono class.
  ASSERT_TRUE(WaitFor(*editor, "document.activeElement.classList.contains('mono')"));
  // The key's name defaults to the user on this machine.
  ASSERT_TRUE(WaitFor(*editor, "document.querySelectorAll('.enrol-fields input')[1].value !== ''"));
  EXPECT_EQ(Js(editor, "return document.querySelectorAll('.enrol-fields input')[1].value;").asString(""),
            "anna on Anna's laptop");
  // Enter in the code enrols (it does not save the session).
  program.hold("enroll.gate");
  // The code is typed with spaces around it and between its halves. The parameters show that only
  // the outer spaces are trimmed. Enter is sent on the field itself, and must start the enrolment
  // without saving.
  Js(editor, R"(
    const code = document.activeElement;
    code.value = ' 482 913 ';
    setTimeout(() => code.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })), 20);
    return true;)");
  ASSERT_TRUE(program.waitRequest("enroll.gate", 0));
  const Value& p = program.last("enroll.gate")->params;
  // The gate host comes from the gate section filled in by EditorWithEnrolment. Port 7440 was not
  // typed here.
  EXPECT_EQ(p.get("host").asString(""), "gate.example.net");
  EXPECT_EQ(p.get("port").asInt64(0), 7440);
  EXPECT_EQ(p.get("code").asString(""), "482 913");
  EXPECT_EQ(p.get("label").asString(""), "anna on Anna's laptop");
  EXPECT_EQ(program.count("session.save"), 0);

  // Escape while the key waits cancels the wait, not the editor.
  ASSERT_TRUE(WaitFor(*editor, "document.activeElement.textContent === 'Cancel'"));
  // Escape during the held enrolment sends enroll.cancel and leaves the editor open. The held
  // request is then answered as cancelled so the page leaves its wait.
  Js(editor, kEscape);
  ASSERT_TRUE(program.waitRequest("enroll.cancel", 0));
  EXPECT_FALSE(program.closed(editorId));
  Value reply = Value::Object();
  reply.set("ok", false);
  reply.set("cancelled", true);
  reply.set("message", "The key operation was cancelled.");
  program.release("enroll.gate", {true, reply, {}});
  ASSERT_TRUE(WaitFor(*editor, "document.querySelector('.enrol-fields .message').textContent === 'Cancelled.'"));

  // Enrolled: the gate's certificate goes into the thumbprint field, and
  // the save pins it.
  const std::string print(64, 'A');
  // A new handler for the next click. It answers a successful enrolment that reports a thumbprint
  // of 64 'A'. The handler reads `print` by reference, which lives until the end of the test.
  program.on("enroll.gate", [&](const Value&) {
    Value r = Value::Object();
    r.set("ok", true);
    r.set("message", "");
    r.set("cancelled", false);
    r.set("alreadyRegistered", false);
    r.set("machine", "GATE-01");
    r.set("thumbprint", print);
    r.set("rdpPort", 3389);
    return PageProgram::Answer{true, r, {}};
  });
  Js(editor, Click("Enroll"));
  // The ok tone marks success; the gate's thumbprint goes into the empty field, and the save must
  // send it.
  ASSERT_TRUE(WaitFor(*editor, "document.querySelector('.enrol-fields .message.tone-ok')"));
  EXPECT_EQ(Js(editor, "return document.querySelector('.enrol-fields .message').textContent;").asString(""),
            "The key is enrolled with GATE-01. The gate's thumbprint is filled in.");
  Js(editor, "setTimeout(() => document.querySelector('.buttons button.primary').click(), 20); return true;");
  ASSERT_TRUE(program.waitRequest("session.save", 0));
  EXPECT_EQ(program.last("session.save")->params.get("session").get("gateThumbprint").asString(""), print);
  // The saved editor closes; until then it would pass for the next "edit".
  ASSERT_TRUE(program.waitClosed(editorId));

  // A saved session enrols from its tile's menu, not in the editor.
  Js(w, "document.querySelector('.tile[data-id=\"a000000000000001\"]').focus(); return true;");
  Window* existing = CommandDialog("edit", "edit");
  ASSERT_NE(existing, nullptr);
  ASSERT_TRUE(WaitFor(*existing, "document.querySelector('[data-section=gate]')"));
  // The editor of a saved session has a gate section but no enrolment part.
  EXPECT_FALSE(Js(existing, "return !!document.querySelector('.enrol');").asBool(true));
}


// A failed reply always carries the already-enrolled message. An "already registered" reply is a
// failure with that flag set, as the thumbprint cases use it.
Value GateEnrolReply(bool ok, bool already, const std::string& machine, const std::string& thumbprint) {
  Value r = Value::Object();
  r.set("ok", ok);
  r.set("message", ok ? "" : "This key is already enrolled on this machine.");
  r.set("cancelled", false);
  r.set("alreadyRegistered", already);
  r.set("machine", machine);
  r.set("thumbprint", thumbprint);
  r.set("rdpPort", 3389);
  return r;
}

// Each case types a thumbprint, or leaves the field empty, and gets a reply with a gate
// thumbprint. The saved thumbprint is the gate's only if the field was empty; a typed one is
// always kept. For example, 64 'A' typed and 64 'B' from the gate keeps the 'A's and shows the
// mismatch in the danger tone.
TEST_F(PagesTest, TheNewSessionsEnrolmentTakesTheGatesThumbprintOnlyIntoAnEmptyField) {
  ASSERT_NE(program.openMain(), nullptr);
  const std::string typed(64, 'A');
  const std::string other(64, 'B');
  const std::string done = "The key is enrolled with GATE-01. The gate's thumbprint is filled in.";
  const std::string already = "This key was already enrolled with gate.example.net. The gate's thumbprint is filled in.";
  const std::string mismatch =
      "The gate's certificate does not match the thumbprint entered. The entered thumbprint is kept: check that this "
      "is your gate.";
  const struct {
    const char* name;
    std::string typed;
    Value reply;
    std::string field;  // the thumbprint the save sends
    std::string message;
    std::string tone;
  } cases[] = {
      {"enrolled, empty field", "", GateEnrolReply(true, false, "GATE-01", other), other, done, "ok"},
      // The key was enrolled before: the gate still showed its certificate.
      {"already enrolled, empty field", "", GateEnrolReply(false, true, "", other), other, already, "ok"},
      {"enrolled, the same typed", typed, GateEnrolReply(true, false, "GATE-01", typed), typed, done, "ok"},
      // A gate in the middle shows its own certificate: the typed one stays.
      {"enrolled, another typed", typed, GateEnrolReply(true, false, "GATE-01", other), typed, mismatch, "danger"},
      {"already enrolled, another typed", typed, GateEnrolReply(false, true, "", other), typed, mismatch, "danger"},
  };
  int saves = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is captured by reference to the case, which stays alive for its loop iteration.
    program.on("enroll.gate", [&c](const Value&) { return PageProgram::Answer{true, c.reply, {}}; });
    Window* editor = EditorWithEnrolment(c.typed);
    ASSERT_NE(editor, nullptr);
    const uint64_t editorId = editor->id();
    // The first input in the enrolment fields is the code, filled without spaces.
    Js(editor, "document.querySelector('.enrol-fields input').value = '482913'; return true;");
    Js(editor, Click("Enroll"));
    ASSERT_TRUE(WaitFor(*editor, "document.querySelector('.enrol-fields .message.tone-" + c.tone + "')"));
    EXPECT_EQ(Js(editor, "return document.querySelector('.enrol-fields .message').textContent;").asString(""), c.message);
    Js(editor, "setTimeout(() => document.querySelector('.buttons button.primary').click(), 20); return true;");
    // saves++ expects one save per case, in order, and each editor must close before the next case
    // opens a new one.
    ASSERT_TRUE(program.waitRequest("session.save", saves++));
    EXPECT_EQ(program.last("session.save")->params.get("session").get("gateThumbprint").asString(""), c.field);
    ASSERT_TRUE(program.waitClosed(editorId));
  }
}

// All three ways start a held enrolment and must send enroll.cancel. Only the editor's own Cancel
// closes the editor. The other two keep it open for a cancelled reply.
TEST_F(PagesTest, EveryWayOutOfTheEditorEndsItsKeyWait) {
  ASSERT_NE(program.openMain(), nullptr);
  const struct {
    const char* how;
    std::string script;
    bool closes;
  } ways[] = {
      {"the Cancel beside the wait", "setTimeout(() => document.querySelector('.enrol-fields button:not([hidden])').click(), 20); return true;", false},
      {"Escape", kEscape, false},
      {"the editor's Cancel", "setTimeout(() => document.querySelector('.buttons button:not(.primary)').click(), 20); return true;", true},
  };
  int cancels = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    // Holding before the editor opens makes the Enroll click's request wait until it is released.
    program.hold("enroll.gate");
    Window* editor = EditorWithEnrolment("");
    ASSERT_NE(editor, nullptr);
    const uint64_t editorId = editor->id();
    Js(editor, "document.querySelector('.enrol-fields input').value = '482913'; return true;");
    const int asked = program.count("enroll.gate");
    Js(editor, Click("Enroll"));
    ASSERT_TRUE(program.waitRequest("enroll.gate", asked));
    ASSERT_TRUE(WaitFor(*editor, "document.activeElement.textContent === 'Cancel'"));
    // Two Cancels while the key waits, each named for what it ends.
    EXPECT_EQ(Strings(editor, std::string(kNameOf) + R"(
      return Array.from(document.querySelectorAll('button')).filter(b => shown(b) && b.textContent === 'Cancel').map(nameOf);)"),
              (std::vector<std::string>{"Cancel the key wait", "Cancel"}));
    // The request count is noted before the action, so only the requests caused by the way out are
    // compared.
    const size_t before = program.requests().size();
    Js(editor, way.script);
    ASSERT_TRUE(program.waitRequest("enroll.cancel", cancels++));
    if (way.closes) {
      ASSERT_TRUE(program.waitClosed(editorId));
      // The key's wait ends before the window goes.
      std::vector<std::string> sent;
      for (size_t i = before; i < program.requests().size(); ++i) sent.push_back(program.requests()[i].method);
      // The cancel must reach the program before the window asks to close.
      EXPECT_EQ(sent, (std::vector<std::string>{"enroll.cancel", "dialog.close"}));
      EXPECT_EQ(program.count("session.save"), 0);
      // The held request is released even though its editor is gone, so the next way's hold starts
      // with nothing pending.
      program.release("enroll.gate", {true, GateEnrolReply(false, false, "", ""), {}});
      continue;
    }
    EXPECT_FALSE(program.closed(editorId));
    Value cancelled = GateEnrolReply(false, false, "", "");
    cancelled.set("cancelled", true);
    program.release("enroll.gate", {true, cancelled, {}});
    ASSERT_TRUE(WaitFor(*editor, "document.querySelector('.enrol-fields .message').textContent === 'Cancelled.'"));
    // No wait now: Escape leaves the editor.
    Js(editor, kEscape);
    ASSERT_TRUE(program.waitClosed(editorId));
  }
}

TEST_F(PagesTest, ControlsTilesTabsAndDialogsHaveTheirOwnNames) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  // The tabs say their count apart from their name (the help book comes on its own).
  ASSERT_TRUE(WaitFor(*w, "document.getElementById('tab-2').dataset.count === '2'"));
  // The names join the tab's label and its count with a comma, for example "Desktops, 3".
  EXPECT_EQ(Strings(w, std::string(kNameOf) + "return Array.from(document.querySelectorAll('[role=tab]')).map(nameOf);"),
            (std::vector<std::string>{"Desktops, 3", "SSH consoles, 1", "Remote help, 2"}));
  for (int tab = 0; tab < 3; ++tab) {
    SCOPED_TRACE(tab);
    Command("tab", tab);
    ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '" + std::to_string(tab) + "'"));
    // A tile is named by its title alone.
    EXPECT_EQ(Strings(w, std::string(kNameOf) + "return Array.from(document.querySelectorAll('#grid .tile')).map(nameOf);"),
              TileTitles(w));
    // Every control shown has a name of its own.
    const Value names = Js(w, std::string(kNameOf) + R"(
      return Array.from(document.querySelectorAll('button, input, select, [role=tab]')).filter(shown).map(nameOf);)");
    // Every shown control must have a non-empty name, and no name may appear twice on a tab.
    std::set<std::string> seen;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name = names.at(i).asString("");
      EXPECT_FALSE(name.empty()) << i;
      EXPECT_TRUE(seen.insert(name).second) << "twice: " << name;
    }
    // The buttons of a tile are plain buttons.
    EXPECT_EQ(Js(w, "return document.querySelectorAll('#grid [aria-haspopup]').length;").asInt64(-1), 0);
  }
  Command("tab", 1);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '1'"));
  // The action buttons of a tile are named with the tile's title, for example the console
  // session's two buttons.
  EXPECT_EQ(Strings(w, std::string(kNameOf) + "return Array.from(document.querySelectorAll('#grid .tile button')).map(nameOf);"),
            (std::vector<std::string>{"Open console Build server", "More actions for Build server"}));

  // The delete question names its dialog.
  Js(w, R"(
    const tile = document.querySelector('#grid .tile');
    tile.focus();
    tile.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true, cancelable: true }));
    return true;)");
  ASSERT_TRUE(WaitFor(*w, "document.getElementById('confirm').open"));
  EXPECT_EQ(Js(w, std::string(kNameOf) + "return nameOf(document.getElementById('confirm'));").asString(""),
            "Delete “Build server”? Its saved password is removed too.");
  Js(w, "document.getElementById('confirm-cancel').click(); return true;");

  // Each dialog's document carries the dialog's title.
  for (const char* command : {"settings", "about", "add"}) {
    SCOPED_TRACE(command);
    // "add" opens the editor page; "settings" and "about" open their own pages.
    Window* dialog = CommandDialog(command, std::string(command) == "add" ? "edit" : command);
    ASSERT_NE(dialog, nullptr);
    const uint64_t dialogId = dialog->id();
    ASSERT_TRUE(WaitFor(*dialog, "document.querySelector('.buttons')"));
    const Value title = Js(dialog, "return document.title;");
    // The page's title must be what it last sent in window.title. The default of the next check
    // equals the compared text, so a missing title fails too.
    const std::string sent = program.last("window.title")->params.get("text").asString("");
    EXPECT_EQ(title.asString(""), sent);
    EXPECT_NE(title.asString("Pellora"), "Pellora");
    Js(dialog, kEscape);
    ASSERT_TRUE(program.waitClosed(dialogId));
  }
}

TEST_F(PagesTest, TheQrMatrixIsDrawnModuleForModule) {
  Value args = Value::Object();
  args.set("title", "Authenticator app");
  args.set("intro", "Scan the QR code with an authenticator app, then enter the code it shows.");
  args.set("prompt", "Code from the app:");
  args.set("error", "");
  args.set("secret", "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  args.set("uri", "otpauth://totp/Pellora:anna?secret=JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI&issuer=Pellora");
  Window* totp = program.openDialog("totp-enroll", args, 480, 524);
  ASSERT_NE(totp, nullptr);
  const uint64_t totpId = totp->id();
  ASSERT_TRUE(WaitFor(*totp, "document.querySelector('canvas.qr').dataset.modules"));
  // The page asks the program for the matrix of the exact URI it was given.
  ASSERT_EQ(program.last("qr.matrix")->params.get("text").asString(""), args.get("uri").asString(""));
  // Every module's centre has the colour the matrix gives it.
  const Value check = Js(totp, R"(
    const rows = await window.Pellora.call('qr.matrix', { text: 'otpauth://totp/Pellora:anna?secret=JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP&issuer=Pellora' });
    const canvas = document.querySelector('canvas.qr');
    const scale = Number(canvas.dataset.scale);
    const g = canvas.getContext('2d');
    let wrong = 0, dark = 0;
    rows.forEach((row, y) => {
      for (let x = 0; x < row.length; ++x) {
        const px = g.getImageData(x * scale + scale / 2, y * scale + scale / 2, 1, 1).data;
        const isDark = px[0] < 128;
        if (isDark) ++dark;
        if (isDark !== (row[x] === '1')) ++wrong;
      }
    });
    return { n: rows.length, modules: Number(canvas.dataset.modules), wrong: wrong, dark: dark };)");
  // The matrix must be at least 25 modules on a side, match the size the canvas states, have no
  // wrong module and have more than 100 dark ones.
  EXPECT_GE(check.get("n").asInt64(0), 25);
  EXPECT_EQ(check.get("modules").asInt64(0), check.get("n").asInt64(-1));
  EXPECT_EQ(check.get("wrong").asInt64(-1), 0);
  EXPECT_GT(check.get("dark").asInt64(0), 100);
  // The secret is shown in groups of four characters.
  EXPECT_EQ(Js(totp, "return document.getElementById('totp-secret').textContent;").asString(""),
            "JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP");
  // The code is typed with spaces around and inside it. The result has all of them removed
  // ("123456"), unlike the enrolment code, which keeps its inner space.
  Js(totp, R"(
    document.getElementById('totp-code').value = ' 123 456 ';
    setTimeout(() => document.querySelector('button.primary').click(), 20);
    return true;)");
  ASSERT_TRUE(program.waitClosed(totpId));
  EXPECT_EQ(program.lastResult().asString(""), "123456");
}

TEST_F(PagesTest, ThePromptGivesTheTextOrNothing) {
  Value args = Value::Object();
  args.set("title", "Key PIN");
  args.set("prompt", "FIDO key PIN:");
  args.set("password", true);
  Window* prompt = program.openDialog("prompt", args, 416, 164);
  ASSERT_NE(prompt, nullptr);
  const uint64_t promptId = prompt->id();
  EXPECT_EQ(Js(prompt, "return document.querySelector('.prompt-text').textContent;").asString(""), "FIDO key PIN:");
  EXPECT_EQ(Js(prompt, "return document.getElementById('prompt-value').type;").asString(""), "password");
  EXPECT_EQ(Js(prompt, "return document.activeElement.id;").asString(""), "prompt-value");
  // The field is left empty on purpose: submitting it must give an empty string.
  Js(prompt, R"(
    document.getElementById('prompt-value').value = '';
    setTimeout(() => document.querySelector('button.primary').click(), 20);
    return true;)");
  ASSERT_TRUE(program.waitClosed(promptId));
  // An empty PIN is an answer, not a cancel.
  EXPECT_TRUE(program.lastResult().isString());
  EXPECT_EQ(program.lastResult().asString("x"), "");

  args.set("prompt", "The code was not accepted (wrong, expired or already used). New code:");
  Window* again = program.openDialog("prompt", args, 416, 164);
  ASSERT_NE(again, nullptr);
  const uint64_t againId = again->id();
  EXPECT_EQ(Js(again, "return document.querySelector('.prompt-text').textContent;").asString(""),
            "The code was not accepted (wrong, expired or already used). New code:");
  // Escape here is not cancelable, and the prompt still closes with a null result.
  Js(again, "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), 20); return true;");
  ASSERT_TRUE(program.waitClosed(againId));
  EXPECT_TRUE(program.lastResult().isNull());
}

// Every visible text of the page that is not fixture data.
constexpr const char* kVisibleTexts = R"(
  const data = new Set(DATA);
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || el.closest('[hidden]') || el.closest('option') || el.closest('[translate="no"]') || !el.getClientRects().length) continue;
    if (data.has(text) || /^[0-9 .:@]+$/.test(text)) continue;
    out.push(text);
  }
  for (const el of document.querySelectorAll('[placeholder]:not([translate="no"])')) if (el.placeholder) out.push(el.placeholder);
  return out;)";

std::string TextsScript(const std::vector<std::string>& data) {
  Value list = Value::Array();
  for (const std::string& d : data) list.push(d);
  std::string body = kVisibleTexts;
  // Replaces the 4-character DATA marker with the JSON array, which is also a JavaScript array
  // literal.
  body.replace(body.find("DATA"), 4, list.dump());
  return body;
}

TEST_F(PagesTest, TheLanguageSwitchChangesEveryVisibleText) {
  // This is the fixture text that stays the same in both languages: labels, the client's name and
  // notes, protocol badges, symbols, address lines and the product name.
  const std::vector<std::string> data = {"Office workstation", "Design studio", "Accounting", "Build server",
                                         "Maria Ivanova", "Second floor", "RDP", "SSH", "Stream", "\u22EF",
                                         "anna @ 10.20.0.15", "anna @ studio.example.net",
                                         "anna @ 192.168.10.40:3390", "?", "\u2699", "Pellora"};
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  for (int tab = 0; tab < 3; ++tab) {
    Command("tab", tab);
    ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '" + std::to_string(tab) + "'"));
    // The English texts are taken on each tab before the switch. More than five are needed, so an
    // empty or broken page cannot pass.
    const std::vector<std::string> english = Strings(w, TextsScript(data));
    ASSERT_GT(english.size(), 5u);

    // Switch to Russian through the settings dialog, as a user does.
    Command("settings");
    Window* settings = program.waitDialog("settings");
    ASSERT_NE(settings, nullptr);
    const uint64_t settingsId = settings->id();
    ASSERT_TRUE(WaitFor(*settings, "document.querySelector('select')"));
    const std::vector<std::string> settingsEnglish = Strings(settings, TextsScript(data));
    Js(settings, R"(
      const select = document.querySelector('select');
      select.value = 'ru';
      select.dispatchEvent(new Event('change'));
      return true;)");
    ASSERT_TRUE(WaitFor(*settings, "document.documentElement.lang === 'ru'"));
    const std::vector<std::string> settingsRussian = Strings(settings, TextsScript(data));
    // The lists are compared by position: the same count, and each Russian entry must differ from
    // the English one at that index.
    ASSERT_EQ(settingsRussian.size(), settingsEnglish.size());
    for (size_t i = 0; i < settingsEnglish.size(); ++i) {
      EXPECT_NE(settingsRussian[i], settingsEnglish[i]) << "the settings dialog kept " << settingsEnglish[i];
    }
    Js(settings, "setTimeout(() => document.querySelector('button.primary').click(), 20); return true;");
    ASSERT_TRUE(program.waitClosed(settingsId));
    ASSERT_TRUE(WaitFor(*w, "document.documentElement.lang === 'ru'"));
    EXPECT_EQ(program.settings.get("language").asString(""), "ru");

    const std::vector<std::string> russian = Strings(w, TextsScript(data));
    ASSERT_EQ(russian.size(), english.size()) << "tab " << tab;
    for (size_t i = 0; i < english.size(); ++i) {
      EXPECT_NE(russian[i], english[i]) << "tab " << tab << " kept " << english[i];
    }
    // And back, for the next tab.
    program.settings.set("language", "en");
    Command("settings");
    Window* back = program.waitDialog("settings");
    ASSERT_NE(back, nullptr);
    const uint64_t backId = back->id();
    ASSERT_TRUE(WaitFor(*back, "document.querySelector('select')"));
    Js(back, R"(
      const select = document.querySelector('select');
      select.value = 'en';
      select.dispatchEvent(new Event('change'));
      setTimeout(() => document.querySelector('button.primary').click(), 20);
      return true;)");
    ASSERT_TRUE(program.waitClosed(backId));
    ASSERT_TRUE(WaitFor(*w, "document.documentElement.lang === 'en'"));
  }
  // This is read after all three tabs in both languages, so every message looked up on the way
  // must exist.
  EXPECT_EQ(Js(w, "return I18n.missing();").dump(), "[]");
}

TEST_F(PagesTest, BothLanguagesHaveEveryMessage) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  // This is the difference between the two languages' key lists in both directions. It must be
  // empty.
  const Value missing = Js(w, R"(
    const en = I18n.keys('en'), ru = I18n.keys('ru');
    return en.filter(k => !ru.includes(k)).concat(ru.filter(k => !en.includes(k)));)");
  EXPECT_EQ(missing.dump(), "[]");
  // Every key the markup names exists.
  const Value unknown = Js(w, R"(
    const keys = new Set(I18n.keys('en'));
    const named = [];
    for (const el of document.querySelectorAll('[data-i18n],[data-i18n-placeholder],[data-i18n-title],[data-i18n-aria-label]'))
      for (const k of ['i18n', 'i18nPlaceholder', 'i18nTitle', 'i18nAriaLabel']) if (el.dataset[k]) named.push(el.dataset[k]);
    return named.filter(k => !keys.has(k));)");
  EXPECT_EQ(unknown.dump(), "[]");
}

TEST_F(PagesTest, KeyboardSelectsRenamesAndDeletes) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  // Keys are sent to the focused element and bubble, so the grid's handler sees them as a user's
  // keys.
  auto Key = [&](const std::string& key) {
    Js(w, "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: '" + key +
              "', bubbles: true, cancelable: true })); return true;");
  };
  Js(w, "document.querySelector('#grid .tile').focus(); return true;");
  // ArrowRight moves both the focus and the selection from the first desktop to the second. End
  // goes to the last one on this tab, accounting.
  Key("ArrowRight");
  EXPECT_EQ(Js(w, "return document.activeElement.dataset.id;").asString(""), "a000000000000002");
  EXPECT_EQ(Js(w, "return document.querySelector('.tile.selected').dataset.id;").asString(""), "a000000000000002");
  Key("End");
  EXPECT_EQ(Js(w, "return document.activeElement.dataset.id;").asString(""), "a000000000000004");

  // F2 renames in place; Enter keeps the new name.
  Key("F2");
  ASSERT_TRUE(WaitFor(*w, "document.activeElement && document.activeElement.classList.contains('rename')"));
  Js(w, R"(
    const input = document.activeElement;
    input.value = 'Ledger';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    return true;)");
  // The rename is sent for the focused tile's id with the new label.
  ASSERT_TRUE(program.waitRequest("session.rename", 0));
  EXPECT_EQ(program.last("session.rename")->params.get("id").asString(""), "a000000000000004");
  EXPECT_EQ(program.last("session.rename")->params.get("label").asString(""), "Ledger");

  // Delete asks first; only the confirmation deletes.
  Js(w, "document.querySelector('.tile[data-id=\"a000000000000004\"]').focus(); return true;");
  // Delete only opens the confirmation. No delete request is sent until OK is clicked.
  Key("Delete");
  ASSERT_TRUE(WaitFor(*w, "document.getElementById('confirm').open"));
  EXPECT_EQ(Js(w, "return document.getElementById('confirm-text').textContent;").asString(""),
            "Delete \u201CAccounting\u201D? Its saved password is removed too.");
  EXPECT_EQ(program.count("session.delete"), 0);
  Js(w, "document.getElementById('confirm-ok').click(); return true;");
  ASSERT_TRUE(program.waitRequest("session.delete", 0));
  EXPECT_EQ(program.last("session.delete")->params.get("id").asString(""), "a000000000000004");

  // Enter connects the selected tile; a console session opens its console.
  Js(w, "document.querySelector('.tile[data-id=\"a000000000000001\"]').focus(); return true;");
  // Enter on a focused desktop tile sends a connect for its id.
  Key("Enter");
  ASSERT_TRUE(program.waitRequest("session.connect", 0));
  EXPECT_EQ(program.last("session.connect")->params.get("id").asString(""), "a000000000000001");
}

TEST_F(PagesTest, FindFiltersTheTiles) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  Command("find");
  ASSERT_TRUE(WaitFor(*w, "document.activeElement.id === 'find'"));
  // 'STUDIO' matches "Design studio" whatever the case. The count then reads "1 of 3 shown".
  Js(w, R"(
    const find = document.getElementById('find');
    find.value = 'STUDIO';
    find.dispatchEvent(new Event('input'));
    return true;)");
  EXPECT_EQ(TileTitles(w), (std::vector<std::string>{"Design studio"}));
  EXPECT_EQ(Js(w, "return document.getElementById('counts').textContent;").asString(""), "1 of 3 shown");
  Js(w, R"(
    const find = document.getElementById('find');
    find.value = 'nothing like this';
    find.dispatchEvent(new Event('input'));
    return true;)");
  // A text that matches nothing leaves no tiles and shows the empty-state title.
  EXPECT_TRUE(TileTitles(w).empty());
  EXPECT_EQ(Js(w, "return document.getElementById('empty-title').textContent;").asString(""), "Nothing found");
  // Escape in the find field clears the filter, and all three desktops come back.
  Js(w, R"(
    const find = document.getElementById('find');
    find.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    return true;)");
  EXPECT_EQ(TileTitles(w).size(), 3u);
}

TEST_F(PagesTest, HelpEventsUpdateTheBookAndTheStatusLine) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  Command("tab", 2);
  ASSERT_TRUE(WaitFor(*w, "document.body.dataset.tab === '2'"));
  Js(w, "document.querySelector('#grid .tile .connect').click(); return true;");
  ASSERT_TRUE(program.waitRequest("help.connect", 0));
  EXPECT_EQ(program.last("help.connect")->params.get("id").asString(""), "c000000000000001");
  // The list count is taken first. The recorded event must make the page fetch the client list
  // once more.
  const int lists = program.count("help.list");
  Value recorded = Value::Object();
  recorded.set("kind", "recorded");
  recorded.set("id", "c000000000000001");
  recorded.set("seconds", 90);
  program.emit("helpEvent", recorded);
  ASSERT_TRUE(program.waitRequest("help.list", lists));
  ASSERT_TRUE(WaitFor(*w, "document.getElementById('status').textContent !== ''"));
  // 90 s is shown as "1 min 30 s", after the client's name.
  EXPECT_EQ(Js(w, "return document.getElementById('status').textContent;").asString(""),
            "The session with Maria Ivanova was recorded (1 min 30 s).");

  // The history lists the visits newest first with their lengths.
  Command("history");
  Window* history = program.waitDialog("history");
  ASSERT_NE(history, nullptr);
  ASSERT_TRUE(WaitFor(*history, "document.querySelector('tbody tr')"));
  // Lengths from MakeClient, newest first: 1290 s is 21 min 30 s, 690 s is 11 min 30 s and 90 s is
  // 1 min 30 s. Their sum, 2070 s, is the 34 min 30 s in the summary.
  EXPECT_EQ(Strings(history, "return Array.from(document.querySelectorAll('tbody tr td:nth-child(2)')).map(e => e.textContent);"),
            (std::vector<std::string>{"21 min 30 s", "11 min 30 s", "1 min 30 s"}));
  EXPECT_EQ(Js(history, "return document.querySelector('.summary').textContent;").asString(""),
            "3 visits, 34 min 30 s in all");
}


// ----- the entry lock from the settings ----------------------------------

// Fills the lock-change dialog's password fields in the order they stand
// (current, new, repeat, as the dialog has them) and presses its main button.
std::string FillAndSubmit(const std::vector<std::string>& values) {
  Value list = Value::Array();
  for (const std::string& v : values) list.push(v);
  // Each password field gets its value by position. Fields with no value are emptied, so one value
  // fills only the first field. The submit click is delayed so the script returns first.
  return "const values = " + list.dump() + R"(;
    document.querySelectorAll('input[type=password]').forEach((input, i) => { input.value = values[i] || ''; });
    setTimeout(() => document.querySelector('button[type=submit]').click(), 20);
    return true;)";
}

// The methods of the requests the program received, from `from` on, of the
// "lock." family only.
std::vector<std::string> LockCalls(const PageProgram& program, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < program.requests().size(); ++i) {
    const std::string& m = program.requests()[i].method;
    // rfind with position 0 is a prefix test. lock.state is left out, so only lock actions are
    // compared.
    if (m.rfind("lock.", 0) == 0 && m != "lock.state") out.push_back(m);
  }
  return out;
}

TEST_F(PagesTest, SettingAPasswordChecksTheRepeatOnThePageThenSendsIt) {
  Window* w = program.openMain();
  ASSERT_NE(w, nullptr);
  Command("settings");
  Window* settings = program.waitDialog("settings");
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(WaitFor(*settings, "document.querySelector('.lock-actions button')"));
  EXPECT_EQ(Strings(settings, "return Array.from(document.querySelectorAll('.lock-actions button')).map(b => b.textContent);"),
            (std::vector<std::string>{"Set a password\u2026", "Use a security key\u2026"}));
  Js(settings, "setTimeout(() => document.querySelector('.lock-actions [data-action=password]').click(), 20); return true;");
  Window* change = program.waitDialog("lock-change");
  ASSERT_NE(change, nullptr);
  const uint64_t changeId = change->id();
  ASSERT_TRUE(WaitFor(*change, "document.querySelector('button[type=submit]')"));
  // No lock yet: no current password is asked for, and typing starts in the new one.
  EXPECT_EQ(Js(change, "return document.querySelectorAll('input[type=password]').length;").asInt64(0), 2);
  EXPECT_EQ(Js(change, "return document.activeElement.autocomplete;").asString(""), "new-password");

  // Refused on the page: too short, then two different texts.
  const struct {
    std::vector<std::string> values;
    const char* message;
  } refused[] = {
      {{"abc", "abc"}, "The password needs at least 4 characters."},
      {{"long enough", "long enougH"}, "The two new passwords differ."},
  };
  for (const auto& c : refused) {
    Js(change, FillAndSubmit(c.values));
    ASSERT_TRUE(WaitFor(*change, "document.querySelector('.message').textContent !== ''"));
    EXPECT_EQ(Js(change, "return document.querySelector('.message').textContent;").asString(""), c.message);
    // The message is cleared between attempts, so the next wait is for the new refusal and not the
    // old one.
    Js(change, "document.querySelector('.message').textContent = ''; return true;");
  }
  // Both refusals came from the page alone: no lock request was sent.
  EXPECT_TRUE(LockCalls(program).empty());

  Js(change, FillAndSubmit({"correct horse", "correct horse"}));
  ASSERT_TRUE(program.waitClosed(changeId));
  // Without a lock nothing needs confirming: the one request is the change.
  EXPECT_EQ(LockCalls(program), (std::vector<std::string>{"lock.setPassword"}));
  EXPECT_EQ(program.last("lock.setPassword")->params.get("password").asString(""), "correct horse");
  EXPECT_EQ(program.lastResult().get("changed").asString(""), "password");
  // The settings dialog reads the lock again and offers what fits it now.
  ASSERT_TRUE(WaitFor(*settings, "document.querySelector('.message').textContent !== ''"));
  EXPECT_EQ(Js(settings, "return document.querySelector('.message').textContent;").asString(""), "The master password is set.");
  EXPECT_EQ(Js(settings, "return document.querySelector('.lock-state').textContent;").asString(""),
            "A master password protects Pellora and its saved passwords.");
  EXPECT_EQ(Strings(settings, "return Array.from(document.querySelectorAll('.lock-actions button')).map(b => b.dataset.action);"),
            (std::vector<std::string>{"password", "key", "remove"}));
  // The change holds whatever the dialog does next: it offers no Cancel.
  EXPECT_EQ(Strings(settings, "return Array.from(document.querySelectorAll('.buttons button')).map(b => b.textContent);"),
            (std::vector<std::string>{"Close", "Save"}));
}

TEST_F(PagesTest, ChangingAPasswordLockConfirmsItFirstAndShowsTheRefusals) {
  program.lockState.set("method", "password");
  // The fake checks unlock calls against this password and changes it on setPassword.
  program.lockPassword = "old secret";
  Value args = Value::Object();
  args.set("action", "password");
  Window* change = program.openDialog("lock-change", args, 460, 430);
  ASSERT_NE(change, nullptr);
  const uint64_t changeId = change->id();
  ASSERT_TRUE(WaitFor(*change, "document.querySelectorAll('input[type=password]').length === 3"));
  EXPECT_EQ(Js(change, "return document.querySelector('h1').textContent;").asString(""), "Change the master password");

  // A wrong current password changes nothing.
  Js(change, FillAndSubmit({"not it", "new secret", "new secret"}));
  ASSERT_TRUE(WaitFor(*change, "document.querySelector('.message').textContent === 'Wrong password.'"));
  // The wrong current password fails its confirming unlock, so no setPassword is sent.
  EXPECT_EQ(LockCalls(program), (std::vector<std::string>{"lock.unlock"}));
  EXPECT_EQ(program.last("lock.unlock")->params.get("password").asString(""), "not it");
  // The current password left its field, which has the focus again; the new
  // ones stay for the next try.
  EXPECT_EQ(Js(change, "return document.activeElement.autocomplete + ':' + Array.from(document.querySelectorAll('input[type=password]')).map(i => i.value).join('|');").asString(""),
            "current-password:|new secret|new secret");

  // The right one confirms the lock, then the change goes out.
  Js(change, FillAndSubmit({"old secret", "new secret", "new secret"}));
  ASSERT_TRUE(program.waitClosed(changeId));
  // The list counts from the start of the test, so it includes the first, failed unlock.
  EXPECT_EQ(LockCalls(program), (std::vector<std::string>{"lock.unlock", "lock.unlock", "lock.setPassword"}));
  EXPECT_EQ(program.last("lock.setPassword")->params.get("password").asString(""), "new secret");
  EXPECT_EQ(program.lockPassword, "new secret");

  // Removing: confirmed first too; the program's refusal is shown.
  const struct {
    const char* refusal;  // "ok" false with this text
    bool reject;          // else the request fails with "confirm the lock first"
    const char* message;
  } cases[] = {
      {"the keyring did not take a secret", false, "The lock was not changed: the keyring did not take a secret"},
      {"", true, "The lock was not confirmed. Enter the current password or touch the key again."},
  };
  for (const auto& c : cases) {
    // Each case starts unconfirmed so the remove is preceded by an unlock. The handler installed
    // for the reject case stays for any later remove.
    program.lockConfirmed = false;
    program.lockRefusal = c.refusal;
    if (c.reject) {
      program.on("lock.remove", [](const Value&) { return PageProgram::Answer{false, nullptr, "confirm the lock first"}; });
    }
    const size_t from = program.requests().size();
    args.set("action", "remove");
    Window* remove = program.openDialog("lock-change", args, 460, 430);
    ASSERT_NE(remove, nullptr);
    const uint64_t removeId = remove->id();
    ASSERT_TRUE(WaitFor(*remove, "document.querySelector('button.danger')"));
    EXPECT_EQ(Js(remove, "return document.querySelector('button.danger').textContent;").asString(""), "Remove the lock");
    // One value fills the single current-password field that the remove action shows.
    Js(remove, FillAndSubmit({"new secret"}));
    ASSERT_TRUE(WaitFor(*remove, "document.querySelector('.message.tone-danger')"));
    EXPECT_EQ(Js(remove, "return document.querySelector('.message').textContent;").asString(""), c.message) << c.refusal;
    EXPECT_EQ(LockCalls(program, from), (std::vector<std::string>{"lock.unlock", "lock.remove"}));
    EXPECT_TRUE(program.dialogOpen(removeId));
    EXPECT_EQ(program.lockState.get("method").asString(""), "password");
    Js(remove, "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), 20); return true;");
    ASSERT_TRUE(program.waitClosed(removeId));
  }
}

TEST_F(PagesTest, BindingAKeyTouchesThePresentKeyFirst) {
  program.lockState.set("method", "key");
  program.lockState.set("keyLabel", "Blue key");
  Value args = Value::Object();
  args.set("action", "key");

  // A cancelled touch of the present key binds nothing.
  program.keyReply.set("ok", false);
  program.keyReply.set("cancelled", true);
  Window* first = program.openDialog("lock-change", args, 460, 430);
  ASSERT_NE(first, nullptr);
  const uint64_t firstId = first->id();
  ASSERT_TRUE(WaitFor(*first, "document.querySelector('input[type=text]')"));
  EXPECT_EQ(Js(first, "return document.querySelector('p.hint').textContent;").asString(""),
            "To confirm, touch your security key \u201CBlue key\u201D when it blinks.");
  EXPECT_EQ(Js(first, "return document.querySelectorAll('input[type=password]').length;").asInt64(-1), 0);
  Js(first, "setTimeout(() => document.querySelector('button[type=submit]').click(), 20); return true;");
  ASSERT_TRUE(WaitFor(*first, "document.querySelector('.message').textContent === 'Cancelled.'"));
  EXPECT_EQ(LockCalls(program), (std::vector<std::string>{"lock.unlockKey"}));
  Js(first, "setTimeout(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })), 20); return true;");
  ASSERT_TRUE(program.waitClosed(firstId));

  // Touched: the new key is bound under the name typed.
  program.keyReply.set("ok", true);
  program.keyReply.set("cancelled", false);
  Window* bind = program.openDialog("lock-change", args, 460, 430);
  ASSERT_NE(bind, nullptr);
  const uint64_t bindId = bind->id();
  ASSERT_TRUE(WaitFor(*bind, "document.querySelector('input[type=text]')"));
  const size_t from = program.requests().size();
  // The label is typed with spaces around it and is sent trimmed.
  Js(bind, R"(
    document.querySelector('input[type=text]').value = ' Green key ';
    setTimeout(() => document.querySelector('button[type=submit]').click(), 20);
    return true;)");
  ASSERT_TRUE(program.waitClosed(bindId));
  EXPECT_EQ(LockCalls(program, from), (std::vector<std::string>{"lock.unlockKey", "lock.bindKey"}));
  EXPECT_EQ(program.last("lock.bindKey")->params.get("label").asString(""), "Green key");
  EXPECT_EQ(program.lastResult().get("changed").asString(""), "key");

  // Over a password lock the password confirms; a key that fails says why.
  program.lockState.set("method", "password");
  program.lockPassword = "pw 1234";
  program.lockConfirmed = false;
  program.on("lock.bindKey", [](const Value&) {
    Value r = Value::Object();
    r.set("ok", false);
    r.set("cancelled", false);
    r.set("rejected", false);
    r.set("damaged", false);
    r.set("message", "No security key was found. Plug in your key and try again.");
    return PageProgram::Answer{true, r, {}};
  });
  Window* again = program.openDialog("lock-change", args, 460, 430);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(WaitFor(*again, "document.querySelector('input[type=password]')"));
  const size_t before = program.requests().size();
  Js(again, FillAndSubmit({"pw 1234"}));
  ASSERT_TRUE(WaitFor(*again, "document.querySelector('.message.tone-danger')"));
  EXPECT_EQ(Js(again, "return document.querySelector('.message').textContent;").asString(""),
            "No security key was found. Plug in your key and try again.");
  EXPECT_EQ(LockCalls(program, before), (std::vector<std::string>{"lock.unlock", "lock.bindKey"}));
  EXPECT_EQ(program.last("lock.unlock")->params.get("password").asString(""), "pw 1234");
}

TEST_F(PagesTest, ALockChangeWaitingForTheKeyEndsWithItsCancelOrEscape) {
  program.lockState.set("method", "key");
  program.lockState.set("keyLabel", "Blue key");
  // The cancelled answer is released to whichever request the case holds.
  Value cancelled = Value::Object();
  cancelled.set("ok", false);
  cancelled.set("cancelled", true);
  cancelled.set("rejected", false);
  cancelled.set("damaged", false);
  cancelled.set("message", "");
  // Each way holds the request the key waits in. For the first three it is the touch of the
  // present key. For the last, keyReply answers that touch at once, and the hold is on the new
  // key's bind.
  const struct {
    const char* action;
    const char* wait;  // the request the key waits in
    std::string script;
  } ways[] = {
      {"remove", "lock.unlockKey", Click("Cancel")},
      {"remove", "lock.unlockKey", kEscape},
      {"key", "lock.unlockKey", kEscape},
      // The new key's touch, once the present one confirmed the change.
      {"key", "lock.bindKey", Click("Cancel")},
  };
  int cancels = 0;
  for (const auto& way : ways) {
    SCOPED_TRACE(std::string(way.action) + " " + way.wait + " " + way.script);
    // The touch reply is reset to ok and the lock to unconfirmed for every case, so a key touch is
    // asked for first each time.
    program.keyReply.set("ok", true);
    program.keyReply.set("cancelled", false);
    program.lockConfirmed = false;
    program.hold(way.wait);
    Value args = Value::Object();
    args.set("action", way.action);
    Window* change = program.openDialog("lock-change", args, 460, 330);
    ASSERT_NE(change, nullptr);
    const uint64_t changeId = change->id();
    ASSERT_TRUE(WaitFor(*change, "document.querySelector('button[type=submit]')"));
    const size_t from = program.requests().size();
    const int asked = program.count(way.wait);
    Js(change, "setTimeout(() => document.querySelector('button[type=submit]').click(), 20); return true;");
    ASSERT_TRUE(program.waitRequest(way.wait, asked));
    ASSERT_TRUE(WaitFor(*change, "document.activeElement.textContent === 'Cancel'"));
    // One Cancel is shown while the key waits, and it says what it ends.
    EXPECT_EQ(Strings(change, std::string(kNameOf) + R"(
      return Array.from(document.querySelectorAll('button')).filter(shown).map(nameOf);)"),
              (std::vector<std::string>{"Cancel the key wait", std::string(way.action) == "remove" ? "Remove the lock" : "Bind key"}));
    Js(change, way.script);
    ASSERT_TRUE(program.waitRequest("lock.cancel", cancels++));
    EXPECT_FALSE(program.closed(changeId));
    program.release(way.wait, {true, cancelled, {}});
    ASSERT_TRUE(WaitFor(*change, "document.querySelector('.message').textContent === 'Cancelled.'"));
    // Nothing changed, and the dialog can be left or tried again.
    const std::vector<std::string> sent = LockCalls(program, from);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "lock.remove"), 0);
    // After the cancel, the submit button is enabled again. The default true makes a missing
    // button fail.
    EXPECT_EQ(Js(change, "return document.querySelector('button[type=submit]').disabled;").asBool(true), false);
    Js(change, kEscape);
    ASSERT_TRUE(program.waitClosed(changeId));
    EXPECT_TRUE(program.lastResult().isNull());
  }
}

// ----- the update check at start ------------------------------------------

TEST_F(PagesTest, TheUpdateCheckAtStartFollowsTheSetting) {
  // Each case sets the setting and the check's answer. Only a newer version offers the download
  // and a status line. The same version, an error or the setting off leave both empty, and the
  // setting off sends no check at all.
  const struct {
    bool autoUpdate;
    const char* latest;
    const char* error;
    const char* status;  // the status line afterwards
  } cases[] = {
      {true, "1.30.0", "", "Pellora 1.30.0 is available."},
      {true, "1.28.2", "", ""},
      {true, "", "the account server cannot be reached", ""},
      {false, "1.30.0", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh program for each case, without the fixture's sessions. Each run then starts with no
    // requests, so waitRequest and count start from 0.
    PageProgram run;
    run.settings.set("autoUpdate", c.autoUpdate);
    // The handler reads the case by reference; the case outlives the window, which is closed at
    // the end of the iteration.
    run.on("update.check", [&](const Value&) {
      Value r = Value::Object();
      r.set("current", "1.28.2");
      r.set("latest", c.latest);
      r.set("url", "https://pellora.example/download");
      r.set("error", c.error);
      return PageProgram::Answer{true, r, {}};
    });
    Window* w = run.openMain();
    ASSERT_NE(w, nullptr);
    const uint64_t wId = w->id();
    ASSERT_TRUE(run.waitRequest("settings.get", 0));
    if (c.autoUpdate) {
      ASSERT_TRUE(run.waitRequest("update.check", 0));
    }
    // Answers reach the page in order ahead of this script, and what the page
    // posted while handling them reaches the program ahead of its result: the
    // page has done all it will do for them.
    EXPECT_EQ(Js(w, "return document.getElementById('status').textContent;").asString("x"), c.status);
    EXPECT_EQ(run.count("update.check"), c.autoUpdate ? 1 : 0) << c.latest << c.error;
    // Only the first case has a status line, and that decides whether the button should be shown.
    // The default passed to asBool is the opposite, so a missing result fails.
    const bool offered = *c.status != '\0';
    EXPECT_EQ(Js(w, "return !document.getElementById('update-download').hidden;").asBool(!offered), offered);
    if (offered) {
      Js(w, "document.getElementById('update-download').click(); return true;");
      ASSERT_TRUE(run.waitRequest("open.url", 0));
      EXPECT_EQ(run.last("open.url")->params.get("url").asString(""), "https://pellora.example/download");
    }
    // The window is closed and waited for before `run` is destroyed at the end of the iteration.
    w->close();
    ASSERT_TRUE(run.waitClosed(wId));
  }
}

}  // namespace
}  // namespace pl::clientui::test
