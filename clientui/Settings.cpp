// The settings file: one JSON object, read whole and rewritten whole.
#include "clientui/Settings.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "clientui/ClientFiles.h"
#include "foundation/Common.h"
#include "foundation/CorruptFile.h"

namespace pl::clientui {
namespace {

// Leaked on purpose: a detached worker may still read settings while the
// process runs its exit handlers.
std::mutex& SettingsMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string SettingsPath() {
  const std::string dir = DataDir();
  return dir.empty() ? std::string() : dir + "/settings.json";
}

// Reads the object under the caller's lock. `intact` is false when a file
// exists but does not read as an object and could not be set aside.
pl::json::Value ReadLocked(const std::string& path, bool& intact) {
  intact = true;
  pl::json::Value out = pl::json::Value::Object();
  if (path.empty()) return out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  std::string text;
  pl::json::Value parsed;
  if (pl::ReadWholeFile(pl::ToWide(path), text) && pl::json::Value::tryParse(text, parsed) && parsed.isObject()) {
    return parsed;
  }
  intact = pl::SetAsideCorruptFile(pl::ToWide(path), "settings: ");
  return out;
}

}  // namespace

pl::json::Value ReadSettings() {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  bool intact = true;
  return ReadLocked(SettingsPath(), intact);
}

bool IsSettingKey(std::string_view key) {
  return key == "language" || key == "lastTab" || key == "autoUpdate" || key == "tessantUrl";
}

bool WriteSetting(const std::string& key, const pl::json::Value& value) {
  std::lock_guard<std::mutex> lock(SettingsMutex());
  const std::string path = SettingsPath();
  if (path.empty()) return false;
  bool intact = true;
  pl::json::Value settings = ReadLocked(path, intact);
  if (!intact) return false;
  settings.set(key, value);
  return pl::WriteFileAtomic(pl::ToWide(path), settings.dump(2) + "\n", 0600);
}

std::string LanguageSetting(const pl::json::Value& settings) { return settings.get("language").asString("auto"); }

std::string PageLanguage(std::string_view setting, std::string_view systemLanguage) {
  std::string_view lang = (setting == "auto" || setting.empty()) ? systemLanguage : setting;
  lang = lang.substr(0, 2);
  static constexpr std::array<std::string_view, 6> kKnown = {"ru", "en", "de", "fr", "es", "zh"};
  for (const std::string_view known : kKnown) {
    if (lang == known) return std::string(known);
  }
  return "en";
}

std::string MessageLanguage(std::string_view setting, std::string_view systemLanguage) {
  const std::string_view lang = setting == "auto" ? systemLanguage : setting;
  return lang.substr(0, 2) == "ru" ? "ru" : "en";
}

void SetMessageLanguage(std::string_view setting, std::string_view systemLanguage) {
  if (std::getenv("PELLORA_LANG") != nullptr) return;
  ::setenv("PELLORA_LANG", MessageLanguage(setting, systemLanguage).c_str(), 1);
}

}  // namespace pl::clientui
