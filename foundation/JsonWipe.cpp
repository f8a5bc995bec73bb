#include "foundation/JsonWipe.h"

#include "foundation/Common.h"

namespace pl::json {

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

}  // namespace pl::json
