// Where things live and what machine this is: the per-user data directory,
// the gate service's data directory, the running program's path, the host
// name and a one-line description of the operating system.
// Stateless: every call reads the environment afresh; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace pl {

// The client's data directory, created (mode 0700) if missing:
// PELLORA_CONFIG_DIR when it is an absolute path, else $XDG_DATA_HOME/pellora
// when XDG_DATA_HOME is absolute, else <home>/.local/share/pellora, where
// home is HOME, the password-database home or "/tmp". Given by its canonical
// path (realpath: no '.', '..', doubled or trailing '/', linked parent
// folders resolved), so every spelling of one directory gives one name.
// Empty text when the directory is refused (a symbolic link itself, owned by
// someone else, writable by group or others, or not a directory): callers
// must then give up instead of writing elsewhere.
std::wstring ClientDataDirectory();
// The gate service's data directory: PELLORA_GATE_DIR when set and not
// empty (used as given, relative or absolute), else "/var/lib/pellora-gate";
// created and checked as above.
std::wstring GateDataDirectory();

// Resolved path of the running executable; empty on failure.
std::wstring GetModulePath();
// GetModulePath without its last component; empty when there is no '/'.
std::wstring GetModuleDirectory();

// Host name without a trailing ".local".
std::string LocalMachineName();
// PRETTY_NAME of os-release ("Debian GNU/Linux 12 (bookworm)"), else the
// kernel's name and release, else "Linux".
std::string OsDescription();
// The PRETTY_NAME value of an os-release text, unquoted; empty when absent.
std::string OsReleasePrettyName(std::string_view osRelease);
// The value of `key` in a text of shell-style KEY=value lines (os-release,
// machine-info), unquoted; the last assignment wins; empty when absent.
std::string EnvFileValue(std::string_view text, std::string_view key);

// True when the file is gone afterwards (also when it never existed).
bool RemoveFileW(const std::wstring& path);

}  // namespace pl
