// Fuzzes the CBOR decoder. Besides surviving, a decode must be consistent:
// it consumes at least one and at most `size` bytes, the consumed prefix on
// its own decodes to the same tree, and a failure leaves a default Value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/Cbor.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::cbor::Value;

bool Same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.integer != b.integer || a.bytes != b.bytes || a.text != b.text) return false;
  // Bitwise, so that NaN equals itself.
  if (std::memcmp(&a.number, &b.number, sizeof a.number) != 0) return false;
  if (a.keys.size() != b.keys.size() || a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.keys.size(); ++i) {
    if (!Same(a.keys[i], b.keys[i])) return false;
  }
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!Same(a.items[i], b.items[i])) return false;
  }
  return true;
}

using pl::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap copy of exactly `size` bytes, so any overread is caught.
  const std::vector<uint8_t> input(data, data + size);
  Value first;
  size_t consumed = 0;
  if (!pl::cbor::Decode(input, first, &consumed)) {
    Check(first.kind == Value::kInvalid && first.keys.empty() && first.items.empty(), "a failure leaves a default value");
    return 0;
  }
  Check(size > 0 && consumed >= 1 && consumed <= size, "consumed within the input");
  Check(first.kind != Value::kInvalid, "a decoded value has a kind");
  Check(first.kind != Value::kMap || first.keys.size() == first.items.size(), "a map pairs keys and items");

  const std::vector<uint8_t> prefix(input.begin(), input.begin() + static_cast<long>(consumed));
  Value second;
  size_t again = 0;
  Check(pl::cbor::Decode(prefix, second, &again), "the consumed prefix decodes");
  Check(again == consumed, "the prefix is consumed whole");
  Check(Same(first, second), "the prefix decodes to the same tree");

  // One byte fewer than the item took can never be a whole item.
  if (consumed > 1) {
    const std::vector<uint8_t> cut(input.begin(), input.begin() + static_cast<long>(consumed - 1));
    Value third;
    size_t shorter = 0;
    if (pl::cbor::Decode(cut, third, &shorter)) Check(shorter < consumed, "a cut item is never whole");
  }
  return 0;
}
