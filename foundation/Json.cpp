#include "foundation/Json.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <unordered_map>

#include "foundation/Common.h"
#include "foundation/Error.h"
#include "foundation/JsonWipe.h"
#include "foundation/Utf8.h"

namespace pl::json {

namespace {

constexpr int kMaxDepth = 64;
// 2^63 as a double: the first value past the int64 range.
constexpr double kTwo63 = 9223372036854775808.0;

const Value& NullValue() {
  static const Value kNull;
  return kNull;
}

// strtod and strtoll in the "C" locale: GTK sets LC_ALL from the
// environment, and a locale with a decimal comma must not change what a text
// means. glibc hands out its built-in "C" locale object, so newlocale does not
// fail in practice; the plain calls are the fallback if it ever does.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

double CStrToD(const char* s) {
  const locale_t loc = CLocale();
  return loc ? strtod_l(s, nullptr, loc) : strtod(s, nullptr);
}

long long CStrToLL(const char* s) {
  const locale_t loc = CLocale();
  return loc ? strtoll_l(s, nullptr, 10, loc) : strtoll(s, nullptr, 10);
}

void AppendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    // inf and nan are no JSON; a file written with them could never be read back.
    out += "null";
    return;
  }
  char buf[64];
  std::to_chars_result r;
  // Checked range first: converting an out-of-range double is undefined.
  if (x >= -kTwo63 && x < kTwo63 && x == static_cast<double>(static_cast<int64_t>(x))) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(x));
  } else {
    // As "%.17g" in the C locale, whatever the process locale is.
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
  }
  out.append(buf, r.ptr);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void WipeMovedFrom(std::string& s) { SecureClear(s); }
void WipeMovedFrom(Value& v) { SecureClearTexts(v); }

// push_back that leaves nothing behind in the outgrown block: a short text
// lives inside its element, and moving the element out leaves its bytes
// there, so the old elements are wiped before their block is freed.
template <typename T>
void AppendWiping(std::vector<T>& list, T&& item) {
  if (list.size() == list.capacity()) {
    std::vector<T> bigger;
    bigger.reserve(std::max<size_t>(4, 2 * list.capacity()));
    for (T& e : list) bigger.push_back(std::move(e));
    for (T& e : list) WipeMovedFrom(e);
    list.swap(bigger);
  }
  list.push_back(std::move(item));
}

// Replaces an element, wiping what it held first.
void ReplaceWiping(Value& slot, Value&& item) {
  SecureClearTexts(slot);
  slot = std::move(item);
  SecureClearTexts(item);
}

void AppendIndent(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Strict recursive descent over one text; pos_ is the byte offset that
// errors report.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Value document() {
    Value v = parseValue(0);
    skipWhite();
    if (pos_ < s_.size()) fail("trailing content after JSON value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* message) const {
    char buf[128];
    std::snprintf(buf, sizeof buf, "JSON parse error at offset %zu: %s", pos_, message);
    throw Error(buf);
  }

  bool atEnd() const { return pos_ >= s_.size(); }

  void skipWhite() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  Value parseValue(int depth) {
    // Bounds the recursion, and so the stack, whatever the input.
    if (depth > kMaxDepth) fail("nesting too deep");
    skipWhite();
    if (atEnd()) fail("unexpected end of input");
    switch (s_[pos_]) {
      case '"': {
        Value v;
        v.kind = Value::kString;
        parseString(v.text);
        return v;
      }
      case '[':
        return parseArray(depth);
      case '{':
        return parseObject(depth);
      case 't':
        literal("true");
        return Value(true);
      case 'f':
        literal("false");
        return Value(false);
      case 'n':
        literal("null");
        return Value();
      default:
        return parseNumber();
    }
  }

  void literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) fail("invalid literal");
    pos_ += word.size();
  }

  size_t digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ - start;
  }

  // Deliberately lenient: +1, .5, 007, 1. and 1e are numbers here.
  Value parseNumber() {
    const size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    size_t count = digits();
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      count += digits();
    }
    if (count == 0) fail("invalid number");
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      digits();
    }
    // The copy ends strtod at the number's last byte.
    return Value(CStrToD(std::string(s_.substr(start, pos_ - start)).c_str()));
  }

  // Four hex digits at pos_, or -1 without moving when they are not all there.
  int peekHex4() const {
    if (s_.size() - pos_ < 4) return -1;
    int value = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int d = HexValue(s_[pos_ + i]);
      if (d < 0) return -1;
      value = value << 4 | d;
    }
    return value;
  }

  int readHex4() {
    if (s_.size() - pos_ < 4) fail("truncated \\u escape");
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexValue(s_[pos_++]);
      if (d < 0) fail("invalid hex digit");
      value = value << 4 | d;
    }
    return value;
  }

  // Entered at the opening quotation mark. Bytes from 0x80 are copied as
  // they are; no UTF-8 check is made.
  void parseString(std::string& out) {
    ++pos_;
    // The text never decodes longer than it is written, so one reservation
    // up to the closing quote means the string never outgrows its buffer
    // and leaves no partial copy of a secret behind in freed memory.
    size_t end = pos_;
    while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
    out.reserve(std::min(end, s_.size()) - pos_);
    try {
      readString(out);
    } catch (...) {
      // Half a secret is still a secret.
      SecureClear(out);
      throw;
    }
  }

  void readString(std::string& out) {
    while (true) {
      if (atEnd()) fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return;
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) fail("unterminated escape");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': unicodeEscape(out); break;
        default: fail("invalid escape");
      }
    }
  }

  void unicodeEscape(std::string& out) {
    const uint32_t unit = static_cast<uint32_t>(readHex4());
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(out, 0xFFFD);  // a low surrogate on its own
      return;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate pairs only with an immediately following low one;
      // anything else is left for the loop to read as an escape of its own.
      if (s_.size() - pos_ >= 2 && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        pos_ += 2;
        const int low = peekHex4();
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pos_ += 4;
          AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
          return;
        }
        pos_ -= 2;
      }
      AppendUtf8(out, 0xFFFD);
      return;
    }
    AppendUtf8(out, unit);
  }

  // Entered at the opening bracket or brace: true (with the closing one
  // consumed) when the container is empty.
  bool openEmpty(char close) {
    ++pos_;
    skipWhite();
    if (atEnd()) fail("unexpected end of input");
    if (s_[pos_] != close) return false;
    ++pos_;
    return true;
  }

  // After an element: true (and consumed) at the closing character, false
  // (and consumed) at a ','; anything else fails with `expected`.
  bool closeOrNext(char close, const char* expected) {
    skipWhite();
    if (atEnd()) fail("unexpected end of input");
    const char c = s_[pos_];
    if (c != ',' && c != close) fail(expected);
    ++pos_;
    return c == close;
  }

  Value parseArray(int depth) {
    Value v = Value::Array();
    if (openEmpty(']')) return v;
    try {
      do {
        AppendWiping(v.items, parseValue(depth + 1));
      } while (!closeOrNext(']', "expected ',' or ']'"));
    } catch (...) {
      // What was read before the error may hold secrets.
      SecureClearTexts(v);
      throw;
    }
    return v;
  }

  Value parseObject(int depth) {
    Value v = Value::Object();
    if (openEmpty('}')) return v;
    try {
      readMembers(v, depth);
    } catch (...) {
      SecureClearTexts(v);
      throw;
    }
    return v;
  }

  void readMembers(Value& v, int depth) {
    // Repeated names replace the earlier value in place. Small objects find
    // them by a scan; large ones through an index, so a text with many
    // members cannot make parsing quadratic.
    constexpr size_t kIndexFrom = 16;
    std::unordered_map<std::string, size_t> index;
    do {
      skipWhite();
      if (atEnd()) fail("unexpected end of input");
      if (s_[pos_] != '"') fail("object key must be a string");
      std::string key;
      parseString(key);
      skipWhite();
      if (atEnd() || s_[pos_] != ':') fail("unexpected character");
      ++pos_;
      Value member = parseValue(depth + 1);

      size_t found = v.keys.size();
      if (v.keys.size() < kIndexFrom) {
        for (size_t i = 0; i < v.keys.size(); ++i) {
          if (v.keys[i] == key) {
            found = i;
            break;
          }
        }
      } else {
        if (index.empty()) {
          for (size_t i = 0; i < v.keys.size(); ++i) index.emplace(v.keys[i], i);
        }
        auto it = index.find(key);
        if (it != index.end()) {
          found = it->second;
        } else {
          index.emplace(key, v.keys.size());
        }
      }
      if (found < v.keys.size()) {
        ReplaceWiping(v.items[found], std::move(member));
      } else {
        AppendWiping(v.keys, std::move(key));
        AppendWiping(v.items, std::move(member));
      }
    } while (!closeOrNext('}', "expected ',' or '}'"));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void Value::resetTo(int k) {
  kind = k;
  boolean = false;
  number = 0.0;
  text.clear();
  keys.clear();
  items.clear();
}

bool Value::asBool(bool def) const {
  switch (kind) {
    case kBool: return boolean;
    case kNumber: return number != 0.0;  // NaN compares unequal, so it is true
    default: return def;
  }
}

double Value::asDouble(double def) const {
  switch (kind) {
    case kBool: return boolean ? 1.0 : 0.0;
    case kNumber: return number;
    case kString: return CStrToD(text.c_str());
    default: return def;
  }
}

int64_t Value::asInt64(int64_t def) const {
  switch (kind) {
    case kBool: return boolean ? 1 : 0;
    case kString: return CStrToLL(text.c_str());  // clamps to the int64 range itself
    case kNumber: {
      if (!std::isfinite(number)) return def;
      // std::round is exact (no 0.5 added, which misrounds odd values past
      // 2^52); out-of-range values clamp instead of being undefined.
      const double r = std::round(number);
      if (r >= kTwo63) return std::numeric_limits<int64_t>::max();
      if (r < -kTwo63) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(r);
    }
    default: return def;
  }
}

std::string Value::asString(std::string_view def) const {
  switch (kind) {
    case kBool: return boolean ? "true" : "false";
    case kNumber: {
      std::string out;
      AppendNumber(out, number);
      return out;
    }
    case kString: return text;
    default: return std::string(def);
  }
}

std::wstring Value::asWide(std::wstring_view def) const {
  if (kind == kNull) return std::wstring(def);
  return pl::ToWide(asString({}));
}

const Value& Value::get(std::string_view key) const {
  if (kind != kObject) return NullValue();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return items[i];
  }
  return NullValue();
}

bool Value::has(std::string_view key) const {
  if (kind != kObject) return false;
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  return false;
}

const Value& Value::at(size_t i) const { return i < items.size() ? items[i] : NullValue(); }

void Value::set(std::string key, Value v) {
  if (kind != kObject) resetTo(kObject);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      ReplaceWiping(items[i], std::move(v));
      return;
    }
  }
  AppendWiping(keys, std::move(key));
  AppendWiping(items, std::move(v));
}

void Value::push(Value v) {
  if (kind != kArray) resetTo(kArray);
  AppendWiping(items, std::move(v));
}

void Value::remove(std::string_view key) {
  if (kind != kObject) return;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

std::string Value::dump(int indent) const {
  std::string out;
  dumpTo(out, indent, 0);
  return out;
}

void Value::dumpTo(std::string& out, int indent, int depth) const {
  switch (kind) {
    case kBool:
      out += boolean ? "true" : "false";
      return;
    case kNumber:
      AppendNumber(out, number);
      return;
    case kString:
      AppendQuoted(out, text);
      return;
    case kArray:
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (indent >= 0) AppendIndent(out, indent, depth + 1);
        items[i].dumpTo(out, indent, depth + 1);
      }
      if (indent >= 0) AppendIndent(out, indent, depth);
      out += ']';
      return;
    case kObject:
      if (keys.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        if (indent >= 0) AppendIndent(out, indent, depth + 1);
        AppendQuoted(out, keys[i]);
        out += ':';
        if (indent >= 0) out += ' ';
        // An object built by hand may hold fewer items than keys.
        (i < items.size() ? items[i] : NullValue()).dumpTo(out, indent, depth + 1);
      }
      if (indent >= 0) AppendIndent(out, indent, depth);
      out += '}';
      return;
    default:
      out += "null";
      return;
  }
}

Value Value::parse(std::string_view text) { return Parser(text).document(); }

bool Value::tryParse(std::string_view text, Value& out) {
  try {
    Value v = Parser(text).document();
    out = std::move(v);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Value::operator==(const Value& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case kBool: return boolean == other.boolean;
    case kNumber: return number == other.number;
    case kString: return text == other.text;
    case kArray: return items == other.items;
    case kObject: return keys == other.keys && items == other.items;
    default: return true;
  }
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20) {
          out += "\\u00";
          out += kDigits[b >> 4];
          out += kDigits[b & 15];
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

}  // namespace pl::json
