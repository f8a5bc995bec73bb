#include "foundation/JsonWipe.h"

#include "foundation/Common.h"

namespace pl::json {
namespace {

// The most bytes dump() can write for `value`: every text byte escaped as
// \u00XX, a number at its longest, a comma after every member.
size_t LongestDump(const Value& value) {
  size_t size = 32 + 6 * value.text.size();
  for (const std::string& key : value.keys) size += 6 * key.size() + 4;
  for (const Value& item : value.items) size += LongestDump(item) + 1;
  return size;
}

}  // namespace

void SecureClearTexts(Value& value) {
  SecureClear(value.text);
  for (std::string& key : value.keys) SecureClear(key);
  for (Value& item : value.items) SecureClearTexts(item);
}

pl::SecretString TakeSecretText(Value& object, std::string_view key) {
  if (object.isObject()) {
    for (size_t i = 0; i < object.keys.size(); ++i) {
      if (object.keys[i] != key) continue;
      Value& member = object.items[i];
      if (member.isString()) return pl::SecretString::TakeFrom(member.text);
      break;
    }
  }
  std::string text = object.get(key).asString("");
  return pl::SecretString::TakeFrom(text);
}

std::string DumpSecret(const Value& value) {
  std::string text;
  text.reserve(LongestDump(value));
  value.dumpTo(text, -1, 0);
  return text;
}

}  // namespace pl::json
