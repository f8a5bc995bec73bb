// The desktop services the client application needs beside its windows:
// where the page files are, the system language and appearance, the
// clipboard, a file picker, JPEG pictures made from picture files, the
// screen or another program's window, and the machine's and system's names.
//
// Free functions without state of their own. All run on the main thread
// (GTK, the clipboard and the X display belong to it); the ones that only
// read files or convert pictures (WebDirectory, IsDir, SystemLanguage,
// MachineName, SystemName, PictureToJpeg, ImageToJpeg) may also run on a
// worker. Failures come back as false with a short English text; nothing is
// logged here.
//
// Linked in two ways: the desktop build (GTK and X11) and a headless one
// for tests (clientui/platform/fake), which differ only in DarkMode,
// ClipboardWrite, PickFile, ScreenToJpeg and WindowToJpeg.
#pragma once

#include <functional>
#include <string>

#include "webui/Window.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace pl::clientui::platform {

// The directory of the page files, for pl::webui::SetAppDirectory: the
// installed data directory "<prefix>/share/pellora/clientui" next to the
// program's "bin", else "clientui-web" beside the program, else the source
// tree's pages when the program runs from its build tree, else the
// "clientui-web" path even though it does not exist (every page is then
// "not found").
std::string WebDirectory();
// Whether the path names an existing directory (symbolic links followed).
bool IsDir(const std::string& path);
// The user's first preferred language as a tag ("ru-RU"), from the locale
// settings; "en" when there is none (or only "C"/"POSIX").
std::string SystemLanguage();
// The tag of one locale name: "ru_RU.UTF-8@euro" gives "ru-RU", "C" and
// "POSIX" give "" (the table SystemLanguage uses).
std::string LanguageTagOf(const std::string& localeName);
// Whether the desktop prefers a dark appearance (GTK's prefer-dark setting
// or a "-dark" theme).
bool DarkMode();
// Replaces the clipboard's contents with the text.
void ClipboardWrite(const std::string& text);

// Lets the user choose one file. Returns at once, without a nested loop;
// `done` (never empty) is called exactly once on the main thread with the
// chosen path, or "" when cancelled. With a window the picker is attached
// to it. A non-empty `directory` ("~" expanded) is the starting place when
// it exists. With `imagesOnly`, only pictures can be chosen and hidden
// files are not shown; otherwise they are.
void PickFile(pl::webui::Window* window, const std::string& message, const std::string& directory,
              bool imagesOnly, std::function<void(const std::string& path)> done);

// The JPEG functions leave `jpeg` untouched and set `error` when they fail,
// and leave `error` untouched on success. `maxSide` must be above 0; the
// picture is scaled so that its longer side is at most `maxSide` (never
// enlarged), laid on white, and encoded at quality 85.
bool PictureToJpeg(const std::string& path, int maxSide, std::string& jpeg, std::string& error);
bool ImageToJpeg(GdkPixbuf* image, int maxSide, std::string& jpeg, std::string& error);
// The whole screen (X11; a clear error on other displays).
bool ScreenToJpeg(int maxSide, std::string& jpeg, std::string& error);
// The largest normal window (wider than 200 and taller than 150) of the
// process `pid` (X11).
bool WindowToJpeg(int pid, int maxSide, std::string& jpeg, std::string& error);

// PRETTY_HOSTNAME of /etc/machine-info, else the host name, else "Linux".
std::string MachineName();
// PRETTY_NAME of os-release ("Debian GNU/Linux 12 (bookworm)").
std::string SystemName();

}  // namespace pl::clientui::platform
