#include "foundation/JsonWipe.h"

#include "foundation/Common.h"

namespace pl::json {

void SecureClearTexts(Value& value) {
  SecureClear(value.text);
  for (std::string& key : value.keys) SecureClear(key);
  for (Value& item : value.items) SecureClearTexts(item);
}

}  // namespace pl::json
