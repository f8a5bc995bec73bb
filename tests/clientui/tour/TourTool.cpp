// Helper of the documentation-tour test.
//   tour_tool fixture DIR   fills a data directory: sessions of each kind, a
//                           tile picture, remote-help clients with visits,
//                           settings and a master-password lock
//   tour_tool check DIR N   true when DIR holds exactly N PNG pictures, each
//                           readable and not of one colour
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/Common.h"
#include "foundation/Json.h"
#include "lxc/AppLock.h"

namespace {

using pl::json::Value;

// Opens in binary mode so the text is written byte for byte. The result is true only when every
// byte was written and the close succeeded, so a short write and a failing final flush both count
// as failure. The handle is closed even when the write fell short.
bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

// Builds one session object with the members every fixture session carries. createdAt is always 90
// days (90 * 86400 seconds) before now. lastConnected is supplied by the caller, and two of the
// five sessions below pass 0 for it.
Value Session(const char* id, const char* label, const char* host, const char* protocol, int64_t lastConnected) {
  Value s = Value::Object();
  s.set("id", id);
  s.set("label", label);
  s.set("host", host);
  s.set("protocol", protocol);
  s.set("createdAt", pl::UnixNow() - 90 * 86400);
  s.set("lastConnectedAt", lastConnected);
  return s;
}

// One visit of a remote-help client: its start time, its length in seconds (1260 is 21 minutes),
// the code that was used and the word for how it ended.
Value Visit(int64_t start, int64_t seconds, const char* code, const char* end) {
  Value v = Value::Object();
  v.set("start", start);
  v.set("seconds", seconds);
  v.set("code", code);
  v.set("end", end);
  return v;
}

// A 640x360 picture of a made-up desktop: a blue gradient with a task bar
// and two windows.
bool WriteThumb(const std::string& path) {
  // 8-bit RGB without alpha, so each pixel is 3 bytes. A null result means the pixbuf could not be
  // created.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 640, 360);
  if (p == nullptr) return false;
  // Rows may be padded past 640 * 3 bytes, so each row starts at y * stride.
  const int stride = gdk_pixbuf_get_rowstride(p);
  guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < 360; ++y) {
    for (int x = 0; x < 640; ++x) {
      guchar* q = px + y * stride + x * 3;
      // Background gradient where red grows with x, green with y and blue with both. At the far
      // corner x=639, y=359 this gives r = 30 + 53 = 83, g = 70 + 71 = 141 and b = 150 + 998/16 =
      // 212.
      int r = 30 + x / 12, g = 70 + y / 5, b = 150 + (x + y) / 16;
      // The bottom 24 rows (336..359) form the dark task bar.
      const bool bar = y >= 336;
      const bool win1 = x >= 60 && x < 330 && y >= 50 && y < 250;
      const bool win2 = x >= 280 && x < 580 && y >= 110 && y < 300;
      if (bar) r = g = b = 32;
      // Window 1 covers x 60..329 and y 50..249, and its first 20 rows (50..69) are the title bar.
      if (win1) { r = 236; g = 238; b = 242; if (y < 70) { r = 70; g = 90; b = 130; } }
      // Window 2 is tested after window 1, so it is drawn on top where the two overlap (x
      // 280..329, y 110..249). Its title bar is rows 110..129. Below that, 12-row bands with an
      // even band index left of x 520 are grey, which gives stripes.
      if (win2) { r = 250; g = 250; b = 250; if (y < 130) { r = 40; g = 120; b = 80; } else if ((y / 12) % 2 == 0 && x < 520) { r = g = b = 200; } }
      q[0] = static_cast<guchar>(r > 255 ? 255 : r);
      q[1] = static_cast<guchar>(g > 255 ? 255 : g);
      q[2] = static_cast<guchar>(b > 255 ? 255 : b);
    }
  }
  GError* error = nullptr;
  // Although the caller names the file, the picture is saved as JPEG at quality 85. Any GError is
  // freed, and only the boolean result is reported.
  const gboolean ok = gdk_pixbuf_save(p, path.c_str(), "jpeg", &error, "quality", "85", nullptr);
  if (error != nullptr) g_error_free(error);
  // The pixbuf is released whether or not the save worked.
  g_object_unref(p);
  return ok;
}

// Builds a store of five sessions covering three protocols and a book of three remote-help
// clients, then writes both as two-space-indented JSON, writes one thumbnail and sets a master
// password. The steps run in that order, and the first failure makes the function return 1 with a
// message on stderr.
int Fixture(const std::string& dir) {
  const int64_t now = pl::UnixNow();
  Value sessions = Value::Array();
  // Times are relative to one captured now, so the session connected 2 * 3600 seconds ago stays
  // two hours old across the whole fixture.
  Value office = Session("a1b2c3d4e5f60718", "Office workstation", "10.20.0.15", "rdp", now - 2 * 3600);
  office.set("username", "anna");
  office.set("domain", "CORP");
  office.set("gateThumbprint", std::string(64, 'A'));
  office.set("connectCount", 14);
  office.set("fullscreen", true);
  office.set("screenWidth", 1920);
  office.set("screenHeight", 1080);
  office.set("thumbnailUpdatedAt", now - 2 * 3600);
  office.set("notes", "Main desk, second floor");
  sessions.push(std::move(office));
  Value studio = Session("0f1e2d3c4b5a6978", "Design studio", "studio.example.net", "stream", now - 3 * 86400);
  studio.set("username", "mark");
  sessions.push(std::move(studio));
  // A lastConnected of 0 is passed for this session and for the last one; the other three get a
  // past time.
  Value accounting = Session("1122334455667788", "Accounting server", "192.168.10.40", "rdp", 0);
  accounting.set("rdpPort", 3390);
  accounting.set("fidoRequired", false);
  accounting.set("username", "finance");
  sessions.push(std::move(accounting));
  Value build = Session("99aa88bb77cc66dd", "Build server", "build.example.net", "console", now - 20 * 60);
  build.set("username", "deploy");
  build.set("sshPort", 2222);
  Value args = Value::Array();
  args.push("-A");
  build.set("sshArgs", std::move(args));
  sessions.push(std::move(build));
  // This session carries only the common members built by Session.
  sessions.push(Session("0a0b0c0d0e0f1011", "Edge router", "10.0.0.1", "console", 0));
  Value store = Value::Object();
  store.set("version", "1");
  store.set("sessions", std::move(sessions));

  Value clients = Value::Array();
  Value maria = Value::Object();
  maria.set("id", "c0ffee0000000001");
  maria.set("name", "Maria Ivanova");
  maria.set("code", "123456789");
  maria.set("notes", "Laptop at home, prefers mornings");
  maria.set("createdAt", now - 40 * 86400);
  Value visits = Value::Array();
  visits.push(Visit(now - 20 * 86400, 1260, "123456789", "ended"));
  visits.push(Visit(now - 6 * 86400, 95, "123456789", "error"));
  visits.push(Visit(now - 5 * 86400, 3725, "123456789", "closed"));
  visits.push(Visit(now - 3 * 3600, 540, "123456789", "ended"));
  maria.set("visits", std::move(visits));
  clients.push(std::move(maria));
  Value desk = Value::Object();
  desk.set("id", "c0ffee0000000002");
  desk.set("name", "Front desk");
  desk.set("code", "987654321");
  desk.set("createdAt", now - 10 * 86400);
  Value deskVisits = Value::Array();
  deskVisits.push(Visit(now - 9 * 86400, 300, "987654321", "ended"));
  desk.set("visits", std::move(deskVisits));
  clients.push(std::move(desk));
  // This client has an empty name and no notes, createdAt or visits, unlike the two above.
  Value unnamed = Value::Object();
  unnamed.set("id", "c0ffee0000000003");
  unnamed.set("name", "");
  unnamed.set("code", "555000111");
  clients.push(std::move(unnamed));
  Value book = Value::Object();
  book.set("version", "1");
  book.set("clients", std::move(clients));

  ::mkdir((dir + "/thumbs").c_str(), 0700);
  // The || chain stops at the first failed write. The thumbnail's file name is the office
  // session's id, which pairs the picture with that session.
  if (!WriteText(dir + "/sessions.json", store.dump(2)) || !WriteText(dir + "/tessant.json", book.dump(2)) ||
      !WriteThumb(dir + "/thumbs/a1b2c3d4e5f60718.jpg")) {
    std::fprintf(stderr, "tour_tool: cannot write the fixture in %s\n", dir.c_str());
    return 1;
  }
  // Few rounds: the fixture needs a lock, not a strong one.
  pl::lxc::AppLock lock(dir, pl::lxc::AppLock::Options{nullptr, 1000});
  // setPassword fills key. It is wiped with SecureClear before the function returns on success.
  std::vector<uint8_t> key;
  std::string error;
  if (!lock.setPassword("fixture password", {}, key, &error)) {
    std::fprintf(stderr, "tour_tool: cannot set the lock: %s\n", error.c_str());
    return 1;
  }
  pl::SecureClear(key);
  return 0;
}

// Not of one colour: some pixel differs clearly from the first.
bool Varied(GdkPixbuf* p) {
  // Compares the first three channels of every pixel with those of the first pixel and stops at
  // the first channel that differs by more than 24. For example, a first pixel (30,70,150) against
  // a pixel (30,70,175) differs by 25, so the picture counts as varied. Stride and channel count
  // come from the pixbuf, so RGB and RGBA files both work.
  const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
  const int n = gdk_pixbuf_get_n_channels(p), stride = gdk_pixbuf_get_rowstride(p);
  const guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* q = px + y * stride + x * n;
      for (int c = 0; c < 3; ++c) {
        if (std::abs(int(q[c]) - int(px[c])) > 24) return true;
      }
    }
  }
  return false;
}

// Counts every name ending in ".png" and loads each one. A picture counts as bad when it is
// unreadable, of one colour, or smaller than 200x100. Exit code 0 requires both the count to equal
// expected and no bad picture. For example, N=3 with one 150x400 picture gives "3 pictures, 1 bad"
// and exit code 1.
int Check(const std::string& dir, int expected) {
  GDir* d = g_dir_open(dir.c_str(), 0, nullptr);
  if (d == nullptr) {
    std::printf("no directory %s\n", dir.c_str());
    return 1;
  }
  int count = 0, bad = 0;
  for (const char* name = g_dir_read_name(d); name != nullptr; name = g_dir_read_name(d)) {
    // The suffix test is case-sensitive, so a ".PNG" file is neither counted nor checked.
    if (!g_str_has_suffix(name, ".png")) continue;
    ++count;
    const std::string path = dir + "/" + name;
    GError* error = nullptr;
    GdkPixbuf* p = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (p == nullptr) {
      // When no GError was set, the message shows "?" instead of dereferencing a null error.
      std::printf("%s: unreadable (%s)\n", name, error != nullptr ? error->message : "?");
      ++bad;
    } else {
      const bool varied = Varied(p);
      std::printf("%s: %dx%d%s\n", name, gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), varied ? "" : " ONE COLOUR");
      // A picture that loads can still be bad because of its size, even when it has several
      // colours.
      if (!varied || gdk_pixbuf_get_width(p) < 200 || gdk_pixbuf_get_height(p) < 100) ++bad;
      g_object_unref(p);
    }
    // error is freed here on both branches, because it is set only when the load failed.
    if (error != nullptr) g_error_free(error);
  }
  g_dir_close(d);
  std::printf("%d pictures, %d bad\n", count, bad);
  return count == expected && bad == 0 ? 0 : 1;
}

}  // namespace

// A wrong command or argument count gives exit code 2, separate from the 1 that a failed fixture
// or check returns. atoi turns a non-numeric COUNT into 0.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "fixture") == 0) return Fixture(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "check") == 0) return Check(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: tour_tool fixture DIR | check DIR COUNT\n");
  return 2;
}
