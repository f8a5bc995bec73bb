// Cuts the byte stream from a controlling program into agent messages.
// The first message may span several lines (an indented JSON object): it
// is the shortest beginning of the input that ends before a line feed and
// is, once trimmed, a JSON object. After it, every non-blank line is one
// message. A message longer than kMaxMessageBytes is refused as it arrives:
// its bytes are dropped up to the next line feed, never buffered whole,
// and read() reports the refusal in its place.
//
// Input may carry session keys: consumed bytes are wiped. Owned by the
// program reading the stream; not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace pl::stream::agent {

// Removes spaces, tabs, carriage returns and line feeds at both ends.
std::string_view Trim(std::string_view text);

class LineReader {
 public:
  // Far above any command or launch-parameter document; also bounds the
  // work of the first-message search, which tests each line feed once.
  static constexpr size_t kMaxMessageBytes = 32768;

  enum class Result { none, message, tooLong };

  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Appends input; ignored after finish().
  void feed(const char* data, size_t length);
  void feed(std::string_view data) { feed(data.data(), data.size()); }
  // No more input will come: what is left becomes the last message.
  void finish();

  // The next message (trimmed), or the refusal of an over-long one in its place.
  Result read(std::string& line);
  // The next message; refusals are skipped (and counted in refused()).
  bool next(std::string& line);

  bool finished() const { return finished_; }
  size_t refused() const { return refused_; }
  // Bytes held of the message still being gathered (never above the limit).
  size_t pendingBytes() const { return partial_.size(); }

 private:
  struct Item {
    Result kind;
    std::string text;
  };

  // Ends the message being gathered as over-long.
  void refuse();
  void emit(std::string_view text);

  std::string partial_;  // bytes of the message being gathered
  std::deque<Item> ready_;
  bool lineMode_ = false;    // the first message has been taken
  bool finished_ = false;
  bool discarding_ = false;  // dropping an over-long message up to its line feed
  size_t refused_ = 0;
};

}  // namespace pl::stream::agent
