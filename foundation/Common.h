// Free functions every component leans on: UTF-8 and wide text, paths,
// whole-file reads and atomic writes, versions, times, secure wiping, and the
// process-wide log.
//
// Text conventions: protocol, JSON and log text is UTF-8 in std::string;
// paths and text shown to the user are std::wstring holding UTF-32 code
// points; byte buffers are std::vector<uint8_t>.
//
// All functions are reentrant. None throws on bad input; failures show only
// in the result. The log holds the only shared state and is safe to call
// from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl {

// UTF-32 to UTF-8; surrogates and values above U+10FFFF become U+FFFD.
std::string ToUtf8(std::wstring_view text);
// UTF-8 to UTF-32; each undecodable byte becomes one U+FFFD. Lenient: no
// check for overlong forms or encoded surrogates.
std::wstring ToWide(std::string_view text);

std::wstring TrimW(std::wstring_view text);
std::string TrimA(std::string_view text);
// The letters A to Z lowered; every other byte, UTF-8 included, kept as it
// is, whatever the locale.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view text);
bool IEqualsW(std::wstring_view a, std::wstring_view b);
// First case-insensitive occurrence of needle, or std::wstring::npos.
size_t IFindW(std::wstring_view hay, std::wstring_view needle);

// Wide printf in which %s and %c take wide arguments. Empty text when the
// result would exceed 2,097,151 characters.
std::wstring Sprintf(const wchar_t* fmt, ...);

// a and b joined by exactly one '/'.
std::wstring PathJoin(std::wstring_view a, std::wstring_view b);
// The path exists (following links) and is not a directory.
bool FileExists(const std::wstring& path);
// The directory exists afterwards, with missing parents created.
bool EnsureDirectory(const std::wstring& path);

// Whole file, at most 64 MiB (pipes and FIFOs are refused). The byte form
// empties `out` on failure; the string form leaves `out` untouched on failure.
bool ReadWholeFile(const std::wstring& path, std::vector<uint8_t>& out);
bool ReadWholeFile(const std::wstring& path, std::string& out);

// Replaces the file's contents all at once through a ".tmp" sibling (write,
// flush, fsync, rename, fsync of the directory), so that after a power cut
// the file is either the old one or the new one, whole. The temporary is created with `mode` (less the
// umask), so a file holding secrets passes 0600 and is never readable by
// others, not even while being written; a leftover temporary is replaced,
// never written through. On failure the target is untouched, the temporary
// is removed and errno holds the cause.
bool WriteFileAtomic(const std::wstring& path, const void* data, size_t size, mode_t mode = 0666);
bool WriteFileAtomic(const std::wstring& path, std::string_view text, mode_t mode = 0666);
bool WriteFileAtomic(const std::wstring& path, const std::vector<uint8_t>& bytes, mode_t mode = 0666);

// -1, 0 or 1 over at most four numeric dot-separated components.
int CompareVersions(std::string_view a, std::string_view b);

int64_t UnixNow();
// "dd.mm.yyyy hh:mm" in local time; empty for t < 1.
std::wstring FormatUnixTimeLocal(int64_t t);
// English age text of t against now ("just now", "5 min ago", ...).
std::wstring FormatRelativeAge(int64_t t);
std::wstring FormatRelativeAge(int64_t t, int64_t now);

// Overwrites memory in a way the compiler may not drop.
void SecureZero(void* p, size_t n);
// Overwrites the whole buffer (up to the capacity) with zeros, then empties
// the container; the capacity stays allocated. An empty container is wiped
// too: a cleared, cut or moved-from text keeps its old bytes in its buffer.
// Buffers released by earlier reallocations are beyond reach: reserve before
// filling secrets.
void SecureClear(std::wstring& s);
void SecureClear(std::string& s);
void SecureClear(std::vector<uint8_t>& v);

enum class LogLevel : int { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// Sets up the log file `name`.log in `dir` (rotated to ".1" past 4 MiB) and
// turns DEBUG lines on when PELLORA_DEBUG begins with '1'. Programs that keep
// no log file never call it; they log to standard error only.
void LogInit(const std::wstring& dir, const std::wstring& name);
// One time-stamped line to standard error and, when set up, to the file.
// Never fails towards the caller. Text from peers goes in as an argument,
// never as the format.
void LogWrite(LogLevel level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Longest peer text, in bytes before escaping, that LogSafeText keeps.
inline constexpr size_t kLogSafeTextMax = 512;

// Text from a peer made fit for a log line and a technical detail: control
// characters (C0, DEL and C1), backslashes and bytes that are not UTF-8
// become \xHH escapes (\n, \r and \t their usual forms, a backslash \\), and
// the text is cut after `maxBytes` input bytes at a character boundary,
// with "..." appended. Every peer text that reaches LogWrite goes through it.
std::string LogSafeText(std::string_view text, size_t maxBytes = kLogSafeTextMax);

}  // namespace pl
