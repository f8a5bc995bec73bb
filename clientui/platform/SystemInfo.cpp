// The services that only read files and settings; no display needed.
#include <glib.h>
#include <sys/stat.h>

#include "clientui/platform/Platform.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"

namespace pl::clientui::platform {

std::string WebDirectory() {
  const std::string programDir = ToUtf8(GetModuleDirectory());
  const std::string installed = programDir + "/../share/pellora/clientui";
  // Looked for in order: the installed place first. With the program in /usr/bin, this is
  // /usr/bin/../share/pellora/clientui.
  if (IsDir(installed)) return installed;
  const std::string beside = programDir + "/clientui-web";
  if (IsDir(beside)) return beside;
#if defined(PL_BUILD_TREE) && defined(PL_SOURCE_PAGES)
  // A program inside the build tree serves the pages of its source tree.
  const std::string buildTree = PL_BUILD_TREE;
  // A prefix match on a whole path component: with the build tree "/b/build", "/b/build/app"
  // matches but "/b/build2" does not.
  if (programDir.compare(0, buildTree.size(), buildTree) == 0 &&
      (programDir.size() == buildTree.size() || programDir[buildTree.size()] == '/') && IsDir(PL_SOURCE_PAGES)) {
    return PL_SOURCE_PAGES;
  }
#endif
  // Returned even when missing, so the pages fail as "not found" rather than the program failing
  // here.
  return beside;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LanguageTagOf(const std::string& localeName) {
  // Cuts at the first '.' or '@': "de_DE@euro" gives "de_DE", then "de-DE".
  std::string name = localeName.substr(0, localeName.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

std::string SystemLanguage() {
  // Walks GLib's list in order of preference; entries such as "C" give "" and are passed over, so
  // a list that holds nothing else ends in "en".
  for (const gchar* const* names = g_get_language_names(); names && *names; ++names) {
    const std::string tag = LanguageTagOf(*names);
    if (!tag.empty()) return tag;
  }
  return "en";
}

std::string MachineName() {
  std::string info;
  if (ReadWholeFile(L"/etc/machine-info", info)) {
    // A missing or empty PRETTY_HOSTNAME falls through to the host name.
    const std::string pretty = EnvFileValue(info, "PRETTY_HOSTNAME");
    if (!pretty.empty()) return pretty;
  }
  const std::string host = LocalMachineName();
  return host.empty() ? "Linux" : host;
}

std::string SystemName() {
  return OsDescription();
}

}  // namespace pl::clientui::platform
