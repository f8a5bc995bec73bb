// Fuzzes the JSON parser and checks properties, not only survival: a text
// that parses is written back as text that parses to the same value (with
// non-finite numbers turned into null), the writer is stable, and a failure
// names an offset inside the input.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Error.h"
#include "foundation/Json.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::json::Value;

using pl::fuzz::Check;

bool AllFinite(const Value& v) {
  if (v.isNumber()) return std::isfinite(v.number);
  for (const Value& item : v.items) {
    if (!AllFinite(item)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value v;
  const bool ok = Value::tryParse(text, v);

  if (!ok) {
    static constexpr std::string_view kPrefix = "JSON parse error at offset ";
    bool threw = false;
    try {
      Value::parse(text);
    } catch (const pl::Error& e) {
      threw = true;
      const std::string_view message = e.what();
      Check(message.substr(0, kPrefix.size()) == kPrefix, "error text prefix");
      const unsigned long long offset = std::strtoull(message.data() + kPrefix.size(), nullptr, 10);
      Check(offset <= size, "error offset within the input");
    }
    Check(threw, "parse throws where tryParse fails");
    return 0;
  }

  const std::string compact = v.dump(-1);
  Value back;
  Check(Value::tryParse(compact, back), "compact text parses");
  if (AllFinite(v)) Check(back == v, "parse(dump(v)) == v");
  Check(back.dump(-1) == compact, "compact text is stable");

  const std::string indented = v.dump(2);
  Value backIndented;
  Check(Value::tryParse(indented, backIndented), "indented text parses");
  Check(backIndented == back, "indented and compact texts agree");
  Check(backIndented.dump(2) == indented, "indented text is stable");
  return 0;
}
