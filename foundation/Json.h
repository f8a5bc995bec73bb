// The one JSON value of the system: gate bodies, page messages, state files,
// launch parameters, manifests and public-key texts all pass through it.
//
// A plain value type (copied deeply, moved cheaply). Objects keep their
// members in insertion order and never hold a name twice, so every text the
// system writes has a fixed member order; signatures and stored texts rely on
// the writer's exact output. Numbers are written and read the same way in
// every process locale.
//
// Not synchronised: one value is used by one thread at a time, or read by
// several without changes. The parser keeps no static state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pl::json {

class Value {
 public:
  static constexpr int kNull = 0;
  static constexpr int kBool = 1;
  static constexpr int kNumber = 2;
  static constexpr int kString = 3;
  static constexpr int kArray = 4;
  static constexpr int kObject = 5;

  // Only the field of the current kind carries meaning; the others stay
  // empty. An object has as many keys as items, the i-th item belonging to
  // the i-th key.
  int kind = kNull;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<std::string> keys;
  std::vector<Value> items;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : kind(kBool), boolean(b) {}
  template <typename T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Value(T n) : kind(kNumber), number(static_cast<double>(n)) {}
  Value(const char* s) : kind(kString), text(s ? s : "") {}
  Value(std::string s) : kind(kString), text(std::move(s)) {}
  Value(std::string_view s) : kind(kString), text(s) {}

  static Value Array() { return MakeKind(kArray); }
  static Value Object() { return MakeKind(kObject); }

  bool isNull() const { return kind == kNull; }
  bool isBool() const { return kind == kBool; }
  bool isNumber() const { return kind == kNumber; }
  bool isString() const { return kind == kString; }
  bool isArray() const { return kind == kArray; }
  bool isObject() const { return kind == kObject; }
  // Items of an array or members of an object; 0 for other kinds.
  size_t size() const { return items.size(); }

  // Typed reads; none throws, wrong kinds give the default.
  // Number: true when not 0 (NaN is true). Strings give def.
  bool asBool(bool def = false) const;
  // Boolean 1/0; number; string: its longest numeric prefix (0 when none).
  double asDouble(double def = 0.0) const;
  // Boolean 1/0; string: its longest decimal prefix, clamped to the int64
  // range (0 when none); finite number: rounded half away from zero and
  // clamped to the int64 range; NaN, infinities and other kinds: def.
  int64_t asInt64(int64_t def = 0) const;
  // Boolean "true"/"false"; number: as the writer writes it; string: the
  // text; null, array and object: def.
  std::string asString(std::string_view def = {}) const;
  // Null: def; otherwise the wide form of asString("").
  std::wstring asWide(std::wstring_view def = {}) const;

  // The member's value, or a shared null for a missing name or a non-object.
  const Value& get(std::string_view key) const;
  bool has(std::string_view key) const;
  // The i-th item of any kind (an object's i-th member value), or the shared null.
  const Value& at(size_t i) const;

  // Makes the value an object first when it is not one; an existing member
  // is replaced in place, keeping its position; a new one is appended.
  void set(std::string key, Value v);
  // Makes the value an array first when it is not one, then appends v.
  void push(Value v);
  // Removes the named member of an object; nothing for other kinds.
  void remove(std::string_view key);

  // Compact text (no white space at all) for a negative indent; otherwise one
  // element per line, indented by indent x depth spaces, and ": " after names.
  // No line feed follows the text. Integral numbers within the int64 range
  // are written as integers, other finite numbers with 17 significant digits,
  // non-finite numbers as null.
  std::string dump(int indent = -1) const;
  void dumpTo(std::string& out, int indent, int depth) const;

  // Throws pl::Error "JSON parse error at offset N: <what>" on the first
  // error. At most 64 containers may enclose a value.
  static Value parse(std::string_view text);
  // false (out untouched) on any failure, memory exhaustion included.
  static bool tryParse(std::string_view text, Value& out);

  // Same kind and same content; objects compare members in order.
  bool operator==(const Value& other) const;

 private:
  static Value MakeKind(int k) {
    Value v;
    v.kind = k;
    return v;
  }
  void resetTo(int k);
};

// s as a JSON string literal, quotes included; bytes from 0x80 pass through.
std::string QuoteString(std::string_view s);
// The same literal appended to out, with no temporary copy of s.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace pl::json
