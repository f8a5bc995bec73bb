// Session thumbnails: one JPEG per saved session in the data directory's
// "thumbs" folder, and the data handler that serves them to the pages under
// "pellora://data/thumb/<id>.jpg".
//
// Free functions without state; the shell calls the handler on the main
// thread, but any thread may call them.
#pragma once

#include <string>

namespace pl::clientui {

// Writes the picture atomically with mode 0600 (thumbnails are screen
// pictures), creating the "thumbs" folder with mode 0700. False with
// "cannot write " and the path (or "not a thumbnail id" for an id that
// cannot name a file) when it failed; the old picture then stays.
bool WriteThumb(const std::string& id, const std::string& jpeg, std::string& error);

// The data handler: for "thumb/<id>.jpg" (the last ".jpg"; what follows is
// ignored) sets "image/jpeg" and the file's bytes. False ("not found") for
// any other path, an id that is not a thumbnail id, or a missing file.
bool ServeData(const std::string& path, std::string& mime, std::string& body);

}  // namespace pl::clientui
