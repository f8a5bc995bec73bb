// The free functions of the Web UI shell: start-up, the event loop and the
// main queue, windows and modal dialogs, the page directory and the data
// handler of the "pellora" scheme, external URLs and the menu bar.
//
// One implementation is linked into a program: the GTK/WebKitGTK one
// (pl_webui_gtk) into the client, the headless fake (pl_webui_fake) into
// tests. Post and Quit may be called from any thread; everything else, and
// every callback, runs on the main thread (the one that calls Run).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "webui/Window.h"

namespace pl::webui {

// Creates the application object and the shared state of the shell; false
// with an error text when it cannot start (no display). Called once, first.
bool Init(int& argc, char**& argv, std::string& error);
// Runs the event loop on the calling thread until Quit.
void Run();
// Any thread; returns at once; Run returns soon after, also when idle.
// Every window is hidden before Run returns (on the main thread, before
// Quit returns): the program may still have work to end after the loop,
// and its windows must not stay on the screen meanwhile. Hidden windows stay
// open (no closed callback runs).
void Quit();
// Any thread: queues `fn` to run once on the main thread after the event
// being handled, never inside the caller; tasks posted from one thread run
// in the order posted. `fn` must not be empty.
void Post(std::function<void()> fn);

// Creates, shows and returns a window and starts loading options.url; never
// fails; both callbacks may be empty.
Window* Open(const Options& options, MessageCallback onMessage, ClosedCallback onClosed);
// Makes the window modal over its parent (which then neither takes the
// keyboard nor closes) and returns at once; while any window is modal, menu
// commands beep instead of being delivered. Ends when the window closes.
void RunModal(Window& window);

// The directory served under "pellora://app".
void SetAppDirectory(const std::string& dir);
// The handler of "pellora://data/"; replaces the previous one; an empty
// handler answers every such request "not found".
void SetDataHandler(DataHandler handler);
// Opens an http, https or mailto URL with the desktop's default handler;
// anything else is ignored. Nothing is reported.
void OpenExternal(const std::string& url);
// The origin of a URL: scheme "://" authority in lower case, without the
// default port of http and https; empty when the URL has no "://".
std::string OriginOf(const std::string& url);

// Builds the menu bar once: the application menu from appItems ("quit" and
// "hide" are the shell's own commands), a second menu titled extraTitle when
// extraItems is not empty, an Edit menu with up to six standard commands
// labelled by editLabels, and a Window menu titled windowTitle. Every other
// item sends its id to onCommand.
void SetAppMenu(const std::string& appTitle, const std::vector<MenuItem>& appItems,
                const std::vector<MenuItem>& extraItems, const std::string& extraTitle,
                const std::string& editTitle, const std::vector<std::string>& editLabels,
                const std::string& windowTitle, MenuCommand onCommand);

}  // namespace pl::webui
