/*
 * Implements SecretBytes and SecretString over a std::vector and a std::string. Every path that
 * could drop an old buffer wipes it first: growth goes through GrowWiping, which copies into a
 * freshly reserved buffer and wipes the old one, and appends go through MakeRoom, which grows
 * geometrically. Moves wipe the source after taking from it, destructors and clear wipe, and
 * resize zeroes a cut-off tail. Comparison uses CRYPTO_memcmp, so inputs of equal length take the
 * same time whatever their contents.
 */
#include "foundation/Secret.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/Common.h"

namespace pl {

namespace {

// Moves the contents into a fresh buffer of at least `capacity` and wipes the
// old one; nothing when the buffer is already big enough.
template <typename Container>
void GrowWiping(Container& c, size_t capacity) {
  if (capacity <= c.capacity()) return;
  Container bigger;
  bigger.reserve(capacity);
  // Reserving before copying means the copy itself never reallocates.
  bigger.assign(c.begin(), c.end());
  SecureClear(c);
  // After the swap, bigger holds the wiped old buffer and frees it when it goes out of scope.
  c.swap(bigger);
}

// Room for `extra` more elements, at least doubling so that appends one at a
// time stay linear.
template <typename Container>
void MakeRoom(Container& c, size_t extra) {
  const size_t needed = c.size() + extra;
  // Example: with size and capacity 16, appending 1 byte needs 17 but grows to 32, so fifteen more
  // single appends fit without another copy.
  if (needed > c.capacity()) GrowWiping(c, std::max(needed, 2 * c.capacity()));
}

bool EqualBytes(const void* a, size_t aSize, const void* b, size_t bSize) {
  // Different lengths are answered at once, revealing only the length; the zero-length case avoids
  // passing possibly null data pointers to the compare.
  return aSize == bSize && (aSize == 0 || CRYPTO_memcmp(a, b, aSize) == 0);
}

}  // namespace

// ---- SecretBytes -----------------------------------------------------------

SecretBytes::SecretBytes(std::span<const uint8_t> bytes) { assign(bytes); }

SecretBytes::~SecretBytes() { SecureClear(bytes_); }

// Whatever the move left in other is wiped, so no second copy of the secret stays there.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { SecureClear(other.bytes_); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without the self check, the wipe would destroy the very value being moved in.
  if (this != &other) {
    SecureClear(bytes_);
    bytes_ = std::move(other.bytes_);
    SecureClear(other.bytes_);
  }
  return *this;
}

SecretBytes SecretBytes::Zeroed(size_t size) {
  SecretBytes out;
  // Growth goes through GrowWiping, and the new bytes are value-initialised zeros.
  out.resize(size);
  return out;
}

SecretBytes SecretBytes::TakeFrom(std::vector<uint8_t>& source) {
  // Copies into an exactly sized buffer first, then wipes source.
  SecretBytes out(source);
  SecureClear(source);
  return out;
}

void SecretBytes::reserve(size_t capacity) { GrowWiping(bytes_, capacity); }

void SecretBytes::assign(std::span<const uint8_t> bytes) {
  // clear wipes the old bytes but keeps the capacity, and reserve then reallocates only when the
  // new bytes do not fit.
  clear();
  reserve(bytes.size());
  bytes_.assign(bytes.begin(), bytes.end());
}

void SecretBytes::append(std::span<const uint8_t> bytes) {
  MakeRoom(bytes_, bytes.size());
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SecretBytes::resize(size_t size) {
  // Shrinking a vector does not overwrite the dropped bytes, hence they are zeroed first.
  if (size < bytes_.size()) SecureZero(bytes_.data() + size, bytes_.size() - size);
  // Any growth happens in a fresh buffer here, so the resize that follows does not reallocate.
  GrowWiping(bytes_, size);
  bytes_.resize(size);
}

void SecretBytes::clear() { SecureClear(bytes_); }

bool SecretBytes::equals(std::span<const uint8_t> other) const {
  return EqualBytes(bytes_.data(), bytes_.size(), other.data(), other.size());
}

// ---- SecretString ----------------------------------------------------------

SecretString::SecretString(std::string_view text) { assign(text); }

SecretString::~SecretString() { SecureClear(text_); }

SecretString::SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { SecureClear(other.text_); }

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    SecureClear(text_);
    text_ = std::move(other.text_);
    SecureClear(other.text_);
  }
  return *this;
}

SecretString SecretString::TakeFrom(std::string& source) {
  SecretString out(source);
  SecureClear(source);
  return out;
}

void SecretString::reserve(size_t capacity) { GrowWiping(text_, capacity); }

void SecretString::assign(std::string_view text) {
  clear();
  reserve(text.size());
  text_.assign(text);
}

void SecretString::append(std::string_view text) {
  MakeRoom(text_, text.size());
  text_.append(text);
}

// Going through MakeRoom keeps text entered one character at a time linear, with each old buffer
// wiped on growth.
void SecretString::push_back(char c) {
  MakeRoom(text_, 1);
  text_.push_back(c);
}

void SecretString::resize(size_t size) {
  // As for SecretBytes: the dropped tail is zeroed, and growth happens in a fresh buffer before
  // the resize.
  if (size < text_.size()) SecureZero(text_.data() + size, text_.size() - size);
  GrowWiping(text_, size);
  text_.resize(size);
}

void SecretString::clear() { SecureClear(text_); }

bool SecretString::equals(std::string_view other) const {
  return EqualBytes(text_.data(), text_.size(), other.data(), other.size());
}

}  // namespace pl
