// The answers of the "pellora" URL scheme, apart from the platform: "app"
// serves files of the app directory, "data" asks the program's data handler.
// Both the GTK shell and the headless fake answer through Serve, so the
// rules are one piece of code.
// Pure functions (Serve reads the file system and calls the handler); any
// thread, though the shell calls them on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "webui/Window.h"

namespace pl::webui {

// One response: status 200 or 404, the MIME type when there is one, and
// the body (empty for a 404).
struct SchemeReply {
  int status = 404;
  bool hasMime = false;
  std::string mime;
  std::string body;

  // The Content-Type header: the MIME type, or "text/plain" when there is none.
  std::string contentType() const { return hasMime ? mime : std::string("text/plain"); }
};

// MIME type by the lower-cased extension of the file's name;
// "application/octet-stream" for others and for names without one.
std::string MimeFor(std::string_view path);

// Splits a "pellora://host/path?query#fragment" URL into its host and its
// still percent-encoded path ("/" when there is none). False when the URL
// does not use the scheme.
bool SplitSchemeUrl(std::string_view url, std::string& host, std::string& rawPath);

// Percent-decodes once. False for a broken escape or a decoded NUL byte.
bool DecodePath(std::string_view raw, std::string& out);

// Answers one request. `rawPath` is percent-encoded as it came in the URL.
// "app": leading slashes removed, "" becomes "index.html", any ".." after
// decoding is refused, then the file under appDir (empty: refused).
// "data": only when `dataAllowed` (the window allows "pellora://app") and
// the handler is set; it gets the decoded path without leading slashes.
// Anything else is a 404.
SchemeReply Serve(std::string_view host, std::string_view rawPath, const std::string& appDir,
                  const DataHandler& handler, bool dataAllowed);

}  // namespace pl::webui
