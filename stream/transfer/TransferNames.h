// Names, folders and size texts of file transfer: a peer's (or a local)
// name turned into a safe relative name, a free file name beside a taken
// one, the default folders for received files and for the outbox, and the
// byte-count and rate texts of logs and displays.
//
// Stateless free functions; reentrant, any thread. They read the file
// system and the environment but create nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pl::stream {

// Longest name accepted, in bytes, and longest segment kept.
inline constexpr size_t kMaxRelativeNameBytes = 1024;
inline constexpr size_t kMaxNameSegmentBytes = 200;

// A relative name with '/' between its segments, or "" when the name is
// refused (empty or too long, before or after the changes below, a drive or
// network prefix, a segment of two or more dots) or nothing is left of it. Backslashes separate too; control
// characters and "*:<>?| become '_'; "." segments, empty segments and
// trailing dots and spaces go; segments are cut to 200 bytes; a segment
// that is a reserved device name, before the cut or after it, gets a
// leading '_'. Bytes from 0x80 pass unchanged.
std::string SanitizeRelativePath(std::string_view name);

// Whether the part of `segment` before its first '.' is one of the device
// names CON, PRN, AUX, NUL, COM1-9, LPT1-9 (ASCII case-insensitive).
bool ReservedDeviceName(std::string_view segment);

// The n-th name of `path` (n >= 2): "stem (n).ext" in the same folder, the
// extension being from the last dot unless that dot leads the name.
std::filesystem::path NumberedPath(const std::filesystem::path& path, int n);

// `path` itself when nothing exists there, else the first free one of
// "stem (2).ext" .. "stem (999).ext"; an empty path when all are taken, so
// a caller never replaces an existing file. Creates nothing: the caller
// still creates exclusively.
std::filesystem::path UniquePath(const std::filesystem::path& path);

// "<download folder>/Pellora": the XDG download folder from
// ~/.config/user-dirs.dirs when it exists, else ~/Downloads, else the home
// folder. Empty when no home folder is known.
std::string DefaultIncomingDirectory();
// The incoming default joined with "Outbox", or empty.
std::string DefaultOutboxDirectory();

// Paths here are UTF-8 byte strings: both copy the bytes unchanged.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// "1023 B", "1 KB", "1.0 MB", "1.00 GB": binary units, rounded down below a
// megabyte. The decimal point is '.' whatever the process locale.
std::string FormatBytes(uint64_t count);
// "%.0f KB/s" below 1 MiB/s, else "%.1f MB/s".
std::string FormatRate(double bitsPerSecond);

}  // namespace pl::stream
