// A CBOR (RFC 8949) decoder for what FIDO2 data uses: integers, byte and text
// strings, arrays and maps (definite and indefinite length), false, true,
// null, undefined and half, single and double floats. Tags are skipped.
// There is no encoder.
//
// A Value owns its whole subtree. Decoding keeps no shared state, so calls on
// different threads are independent. Bad input never throws: Decode returns
// false and leaves a default (kind 0) Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pl::cbor {

struct Value {
  enum Kind : int {
    kInvalid = 0,
    kUnsigned = 1,
    kNegative = 2,
    kBytes = 3,
    kText = 4,
    kArray = 5,
    kMap = 6,
    kBool = 7,
    kNull = 8,
    kUndefined = 9,
    kFloat = 10,
  };

  int kind = kInvalid;
  // Unsigned: the value. Negative: the CBOR argument n of the value -1 - n
  // (see intValue for the value itself). Bool: 0 or 1. Otherwise 0. Unsigned
  // so that the whole wire range 0..2^64-1 survives.
  uint64_t integer = 0;
  double number = 0.0;
  std::vector<uint8_t> bytes;
  std::string text;
  // Map keys in wire order; duplicates stay as they came.
  std::vector<Value> keys;
  // Array elements, or map values parallel to `keys`.
  std::vector<Value> items;

  bool isInteger() const { return kind == kUnsigned || kind == kNegative; }

  // The represented integer of an unsigned or negative item (-1 - n for a
  // negative one). False when the item is no integer or its value lies
  // outside the signed 64-bit range.
  bool intValue(int64_t& out) const;

  // The value of the first integer key equal to `key` (a negative key of
  // argument n matches -1 - n); null when there is none or this is no map.
  const Value* find(int64_t key) const;
  // The value of the first text key with exactly these bytes; null otherwise.
  const Value* find(std::string_view key) const;
  // items[index], or a shared kind-0 Value beyond the end.
  const Value& at(size_t index) const;
};

// The state of one decoding run over a buffer: the recursive steps of Decode.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // One item at the read position into `out` at nesting level `depth`.
  bool decode(Value& out, int depth);
  // The chunks of an indefinite-length string of major type 2 or 3 up to and
  // including its break byte, appended to `out` (whose kind is set).
  bool decodeIndefiniteString(Value& out, uint8_t majorType, int depth);

  size_t pos() const { return pos_; }

 private:
  size_t remaining() const { return size_ - pos_; }
  bool readArgument(uint8_t info, uint64_t& arg);
  // Calls readOne (which reads one part and says whether it succeeded) until
  // the break byte, which it consumes; false when the input ends first.
  template <typename ReadOne>
  bool untilBreak(ReadOne readOne);

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Decodes the one item that starts at `data`. Bytes after it are allowed and
// left to the caller; `consumed` (when not null) receives the item's length.
// On failure `out` is a default Value. A null pointer or a size of 0 gives
// false and leaves `out` untouched.
bool Decode(const uint8_t* data, size_t size, Value& out, size_t* consumed = nullptr);
bool Decode(const std::vector<uint8_t>& data, Value& out, size_t* consumed = nullptr);

}  // namespace pl::cbor
