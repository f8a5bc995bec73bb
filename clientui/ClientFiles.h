// Where the client keeps its files in the data directory.
//
// Free functions without state of their own; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace pl::clientui {

// The client's data directory as UTF-8 (created when missing); empty when
// the directory is refused (see pl::ClientDataDirectory): callers then give
// up instead of writing elsewhere.
std::string DataDir();

// A thumbnail id is 1 to 64 characters of A-Z, a-z, 0-9, "_" and "-", so it
// can never name a path outside the thumbnail folder.
bool IsThumbId(std::string_view id);

// DataDir() + "/thumbs/" + id + ".jpg"; empty when the id is not a thumbnail
// id or there is no data directory.
std::string ThumbPath(std::string_view id);

}  // namespace pl::clientui
