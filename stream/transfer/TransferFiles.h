// The file-system steps of file transfer that must not race another
// writer: creating a received file exclusively, moving or copying a
// finished file into place without replacing anything, and buffered stdio
// files that close themselves; also the walk of a folder's tree.
// Stateless; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pl::stream {

// Walks the tree under `root` depth first, passing over folders whose
// permission is denied and ending at the first other error. Entries whose
// own status cannot be read, and symbolic links, are skipped and not
// entered; `visit(path, status)` sees every other entry and returns false
// for a folder it does not want entered.
void WalkFolder(const std::filesystem::path& root,
                const std::function<bool(const std::filesystem::path&, const struct stat&)>& visit);

// Buffer of every transfer file, read or written.
inline constexpr size_t kTransferFileBuffer = 256 * 1024;

// Closes the file and owns its stdio buffer (the C library takes a size
// only together with a buffer), which goes only after the close.
struct FileCloser {
  std::unique_ptr<char[]> buffer;
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading without following a final symbolic
// link; null on failure.
FilePtr OpenForReading(const std::filesystem::path& path);

// Creates "<final>.part" for writing with mode 0600, exclusively and
// without following links, for the first of `wanted`, "wanted (2)", ...
// "wanted (999)" at which neither the name nor its ".part" exists. Fills
// `final` and `part`; null (errno set) when nothing could be created.
FilePtr CreatePartFile(const std::filesystem::path& wanted, std::filesystem::path& final,
                       std::filesystem::path& part);

// The mode a finished received file gets: what creating it plainly would
// give (0666 less the umask), or 0755 less the umask for an executable.
mode_t FinishedFileMode(bool executable);

// The umask on the "Umask:" line of a /proc/<pid>/status file; 077 when the
// file, the line or its octal value cannot be read (kernels before 4.7
// have no such line).
mode_t UmaskFromStatusFile(const std::filesystem::path& status);

// rename(2) that fails with EEXIST instead of replacing `to`.
bool MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `wanted`, or to the next free numbered name when that is
// taken (also when it is taken between the check and the move); never
// replaces an existing file. Fills `final`; false (errno set) on failure.
bool MoveToFreeName(const std::filesystem::path& from, const std::filesystem::path& wanted,
                    std::filesystem::path& final);

// Copies the regular file `from` (its bytes and permission bits) to a
// hidden temporary name beside `wanted`, flushes it to the disk, and only
// then moves it to `wanted` or its next free numbered name, never
// replacing anything. Fills `final`; false (errno set) on failure, with
// nothing left beside `wanted`, so a copy cut short (a full disk, a quota)
// never looks like a whole file. `from` stays either way.
bool CopyToFreeName(const std::filesystem::path& from, const std::filesystem::path& wanted,
                    std::filesystem::path& final);

}  // namespace pl::stream
