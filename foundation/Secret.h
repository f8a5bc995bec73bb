// Owners for secret bytes and secret text (keys, tokens, PINs, passwords):
// the memory is wiped when the owner is destroyed, cleared, assigned over or
// moved from, and every growth copies into a fresh buffer and wipes the old
// one, so no reallocation leaves a copy behind. Reserve the final size up
// front where it is known.
//
// Move-only, one owner at a time. No stream operator, no JSON form and no
// log format on purpose: a secret leaves only through data()/view(), and
// only to where it is used. Not locked: one thread owns each secret.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pl {

class SecretBytes {
 public:
  SecretBytes() = default;
  // Copies `bytes` into a buffer of exactly their size.
  explicit SecretBytes(std::span<const uint8_t> bytes);
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  // A secret of `size` zero bytes, to be filled through data().
  static SecretBytes Zeroed(size_t size);
  // Takes the bytes of `source` and wipes it.
  static SecretBytes TakeFrom(std::vector<uint8_t>& source);

  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> view() const { return bytes_; }
  size_t capacity() const { return bytes_.capacity(); }

  // Makes room for `capacity` bytes without leaving a copy behind.
  void reserve(size_t capacity);
  // Replaces the contents with `bytes` (the old ones wiped).
  void assign(std::span<const uint8_t> bytes);
  void append(std::span<const uint8_t> bytes);
  // Grows with zero bytes or cuts (the cut-off bytes wiped).
  void resize(size_t size);
  // Wipes and empties; the capacity stays.
  void clear();

  // Same length and bytes, compared in constant time for equal lengths.
  bool equals(std::span<const uint8_t> other) const;

 private:
  std::vector<uint8_t> bytes_;
};

class SecretString {
 public:
  SecretString() = default;
  // Copies `text` into a buffer of exactly its size.
  explicit SecretString(std::string_view text);
  ~SecretString();
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;

  // Takes the text of `source` and wipes it.
  static SecretString TakeFrom(std::string& source);

  const char* data() const { return text_.data(); }
  char* data() { return text_.data(); }
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::string_view view() const { return text_; }

  void reserve(size_t capacity);
  void assign(std::string_view text);
  void append(std::string_view text);
  void push_back(char c);
  void resize(size_t size);
  void clear();

  bool equals(std::string_view other) const;

 private:
  std::string text_;
};

}  // namespace pl
