/*
 * Decodes one CBOR item from a byte buffer into a Value tree by recursive descent in Decoder: each
 * item's initial byte gives its major type and a short argument, readArgument reads any following
 * big-endian argument, and decode() builds the integer, string, container, simple or float value,
 * calling itself for elements, tag contents and string chunks. Depth is capped at kMaxDepth and
 * each length is checked against the unread bytes before use. Decode() resets out on failure and
 * reports how many bytes the item took, leaving any bytes after it unread.
 */
#include "foundation/Cbor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pl::cbor {

namespace {

constexpr int kMaxDepth = 32;
constexpr uint8_t kBreak = 0xFF;
constexpr uint8_t kIndefinite = 31;
// A definite count is only known to fit in the remaining bytes (one byte per
// element at least), while each element costs far more memory than that, and
// every nesting level may announce such a count. Reserve at most this many up
// front; larger containers grow as their elements really arrive.
constexpr uint64_t kMaxReserve = 256;

// Example: 0x3C00 has e = 15 and m = 0, so (0 + 1024) * 2^(15 - 25) = 1.0; e = 0 gives subnormals
// m * 2^-24.
double HalfToDouble(uint16_t half) {
  const int e = (half >> 10) & 0x1F;
  const int m = half & 0x3FF;
  double magnitude;
  if (e == 0) {
    magnitude = std::ldexp(static_cast<double>(m), -24);
  } else if (e == 31) {
    magnitude = m == 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
  } else {
    magnitude = std::ldexp(static_cast<double>(m + 1024), e - 25);
  }
  return (half & 0x8000) ? -magnitude : magnitude;
}

}  // namespace

bool Value::intValue(int64_t& out) const {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (kind == kUnsigned) {
    if (integer > kMax) return false;
    out = static_cast<int64_t>(integer);
    return true;
  }
  if (kind == kNegative) {
    if (integer > kMax) return false;
    // A negative item stores n for the value -1 - n: n = 0 is -1, and n = INT64_MAX gives
    // INT64_MIN; larger n do not fit.
    out = -1 - static_cast<int64_t>(integer);
    return true;
  }
  return false;
}

const Value* Value::find(int64_t key) const {
  if (kind != kMap) return nullptr;
  // For key < 0 the argument is -1 - key, which is ~key and cannot overflow.
  const int wantKind = key < 0 ? kNegative : kUnsigned;
  // Example: key -5 looks for a negative item with argument 4.
  const uint64_t wantArg = key < 0 ? static_cast<uint64_t>(~key) : static_cast<uint64_t>(key);
  // Linear search; with duplicate keys the first one wins.
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i].kind == wantKind && keys[i].integer == wantArg) return &items[i];
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  if (kind != kMap) return nullptr;
  for (size_t i = 0; i < keys.size() && i < items.size(); ++i) {
    if (keys[i].kind == kText && keys[i].text == key) return &items[i];
  }
  return nullptr;
}

const Value& Value::at(size_t index) const {
  static const Value kNone;
  // Out of range gives a shared default Value instead of throwing.
  return index < items.size() ? items[index] : kNone;
}

template <typename ReadOne>
bool Decoder::untilBreak(ReadOne readOne) {
  for (;;) {
    // The break byte is checked before each element, and consumed when found.
    if (remaining() == 0) return false;  // no break byte before the end
    if (data_[pos_] == kBreak) {
      ++pos_;
      return true;
    }
    if (!readOne()) return false;
  }
}

bool Decoder::readArgument(uint8_t info, uint64_t& arg) {
  if (info < 24) {
    arg = info;
    return true;
  }
  if (info == kIndefinite) {
    // An indefinite length has no argument; each major type decides below whether to accept it.
    arg = 0;
    return true;
  }
  if (info > 27) return false;  // 28..30 are reserved
  // Infos 24..27 give 1, 2, 4 and 8 argument bytes, read big-endian: info 25 reads two.
  const size_t width = size_t{1} << (info - 24);
  if (width > remaining()) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += width;
  arg = v;
  return true;
}

bool Decoder::decode(Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  if (remaining() == 0) return false;
  const uint8_t initial = data_[pos_++];
  const uint8_t major = initial >> 5;
  const uint8_t info = initial & 0x1F;
  const bool indefinite = info == kIndefinite;
  uint64_t arg = 0;
  // The argument is read for every major type, so for major 7 with infos 25..27 it already holds
  // the float's bits.
  if (!readArgument(info, arg)) return false;

  switch (major) {
    case 0:
    case 1:
      if (indefinite) return false;
      out.kind = major == 0 ? Value::kUnsigned : Value::kNegative;
      out.integer = arg;
      return true;

    case 2:
    case 3: {
      out.kind = major == 2 ? Value::kBytes : Value::kText;
      if (indefinite) return decodeIndefiniteString(out, major, depth);
      // Checked before the cast, so a 64-bit length cannot be truncated to fit size_t.
      if (arg > remaining()) return false;
      const uint8_t* p = data_ + pos_;
      const size_t n = static_cast<size_t>(arg);
      if (major == 2) {
        out.bytes.assign(p, p + n);
      } else {
        out.text.assign(reinterpret_cast<const char*>(p), n);
      }
      pos_ += n;
      return true;
    }

    case 4:
    case 5: {
      const bool map = major == 5;
      out.kind = map ? Value::kMap : Value::kArray;
      // One element, or one key and its value; appended only when whole.
      auto readOne = [&] {
        Value key;
        Value value;
        if (map && !decode(key, depth + 1)) return false;
        if (!decode(value, depth + 1)) return false;
        // Key and value are pushed together, so keys and items keep equal length in a map.
        if (map) out.keys.push_back(std::move(key));
        out.items.push_back(std::move(value));
        return true;
      };
      if (indefinite) return untilBreak(readOne);
      // Every element takes at least one byte.
      if (arg > remaining()) return false;
      // Example: a count of 1000 reserves 256; the rest grow as elements arrive.
      const size_t reserve = static_cast<size_t>(std::min(arg, kMaxReserve));
      if (map) out.keys.reserve(reserve);
      out.items.reserve(reserve);
      for (uint64_t i = 0; i < arg; ++i) {
        if (!readOne()) return false;
      }
      return true;
    }

    case 6:
      // The tag number carries nothing we use; the tagged item stands alone.
      if (indefinite || depth > kMaxDepth - 1) return false;
      return decode(out, depth + 1);

    default:  // 7
      switch (info) {
        case 20:
        case 21:
          out.kind = Value::kBool;
          out.integer = info == 21 ? 1 : 0;
          return true;
        case 22:
          out.kind = Value::kNull;
          return true;
        case 23:
          out.kind = Value::kUndefined;
          return true;
        case 25:
          out.kind = Value::kFloat;
          out.number = HalfToDouble(static_cast<uint16_t>(arg));
          return true;
        case 26: {
          const uint32_t bits = static_cast<uint32_t>(arg);
          float f;
          // The 32 argument bits are reinterpreted as a single-precision float and widened to
          // double.
          std::memcpy(&f, &bits, sizeof f);
          out.kind = Value::kFloat;
          out.number = f;
          return true;
        }
        case 27: {
          double d;
          std::memcpy(&d, &arg, sizeof d);
          out.kind = Value::kFloat;
          out.number = d;
          return true;
        }
        default:
          return false;
      }
  }
}

bool Decoder::decodeIndefiniteString(Value& out, uint8_t majorType, int depth) {
  const int wantKind = majorType == 2 ? Value::kBytes : Value::kText;
  return untilBreak([&] {
    Value chunk;
    // Each chunk must be a string of the same major type; its contents are appended in order.
    if (!decode(chunk, depth + 1) || chunk.kind != wantKind) return false;
    if (wantKind == Value::kBytes) {
      out.bytes.insert(out.bytes.end(), chunk.bytes.begin(), chunk.bytes.end());
    } else {
      out.text += chunk.text;
    }
    return true;
  });
}

bool Decode(const uint8_t* data, size_t size, Value& out, size_t* consumed) {
  if (data == nullptr || size == 0) return false;
  // out is reset before and after decoding, so a failure never leaves a partial tree; consumed is
  // written only on success.
  out = Value();
  Decoder decoder(data, size);
  if (!decoder.decode(out, 0)) {
    out = Value();
    return false;
  }
  if (consumed != nullptr) *consumed = decoder.pos();
  return true;
}

bool Decode(const std::vector<uint8_t>& data, Value& out, size_t* consumed) {
  return Decode(data.data(), data.size(), out, consumed);
}

}  // namespace pl::cbor
