// The contract driver over the headless fake shell.
#include "tests/webui/contract/Driver.h"

#include "foundation/Json.h"
#include "webui/fake/FakeShell.h"

namespace pl::webui::contract {
namespace {

// Every window the fake shell opens is a fake::FakeWindow, so the driver downcasts to reach its
// recorded state and its page hooks.
fake::FakeWindow& F(Window& w) {
  return static_cast<fake::FakeWindow&>(w);
}

}  // namespace

// Reset comes first so windows and tasks left by an earlier test are gone; the app directory is
// not used, and Init gets a one-entry argv holding only a program name.
bool Start(const std::string&, std::string& error) {
  fake::Reset();
  int argc = 1;
  char arg0[] = "test";
  char* args[] = {arg0, nullptr};
  char** argv = args;
  return Init(argc, argv, error);
}

void Finish() {
  fake::Reset();
}

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return fake::RunUntil(done, timeout);
}

// The fake has no page load to wait for, so a window counts as loaded for as long as it is not
// closed.
bool WaitLoaded(Window& window) {
  return !F(window).closed;
}

void PagePost(Window& window, const std::string& json) {
  F(window).pagePost(json);
}

void SubFramePost(Window& window, const std::string& json) {
  // Same URL as the window but with the last flag false, where the foreign post passes true, which
  // is what marks this one as a frame's post.
  F(window).pagePost(json, F(window).url, false);
}

void ForeignPagePost(Window& window, const std::string& json) {
  F(window).pagePost(json, "data:text/html,<p>foreign</p>", true);
}

std::vector<std::string> PageReceived(Window& window) {
  // The page parses what arrives; a text that is not JSON is dropped.
  std::vector<std::string> out;
  for (const std::string& text : F(window).posted) {
    json::Value v;
    if (json::Value::tryParse(text, v)) out.push_back(v.dump(-1));
  }
  return out;
}

bool PageFetch(Window& window, const std::string& url, int& status, std::string& body) {
  const SchemeReply r = F(window).fetch(url);
  status = r.status;
  body = r.body;
  // The fake's fetch always answers, so this never fails; a missing file shows up as status 404
  // instead.
  return true;
}

bool PageImage(Window& window, const std::string& url, int& width) {
  // The width from the PNG header, as the page would show it.
  const SchemeReply r = F(window).fetch(url);
  // The 24-byte minimum guarantees that bytes 16 to 19 exist before they are read.
  if (r.status != 200 || r.body.size() < 24 || r.body.compare(0, 8, "\x89PNG\r\n\x1A\n") != 0) return false;
  width = 0;
  // The four bytes are read big-endian: 0x00, 0x00, 0x01, 0x02 gives ((0*256+0)*256+1)*256+2 =
  // 258.
  for (size_t i = 16; i < 20; ++i) width = width * 256 + static_cast<unsigned char>(r.body[i]);
  return width > 0;
}

void UserClose(Window& window) {
  F(window).userClose();
}

}  // namespace pl::webui::contract
