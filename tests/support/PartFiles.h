// The unfinished files a transfer left in a folder tree, for the transfer
// tests and the transfer fuzz target. Header only, no state.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace pl::test {

// Names (relative to `root`) of everything under `root` ending in ".part";
// what cannot be read is passed over.
inline std::vector<std::string> PartFiles(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".part") out.push_back(it->path().lexically_relative(root).string());
  }
  return out;
}

}  // namespace pl::test
