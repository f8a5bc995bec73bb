#include "stream/agent/LineReader.h"

#include <cstring>

#include "foundation/Common.h"
#include "foundation/Json.h"

namespace pl::stream::agent {

std::string_view Trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

LineReader::~LineReader() {
  SecureClear(partial_);
  for (Item& item : ready_) SecureClear(item.text);
}

void LineReader::emit(std::string_view text) {
  const std::string_view trimmed = Trim(text);
  if (!trimmed.empty()) ready_.push_back({Result::message, std::string(trimmed)});
}

void LineReader::refuse() {
  SecureClear(partial_);
  ready_.push_back({Result::tooLong, {}});
  ++refused_;
  discarding_ = true;
  lineMode_ = true;  // an over-long first message ends the search for one
}

void LineReader::feed(const char* data, size_t length) {
  if (finished_) return;
  while (length > 0) {
    const auto* lf = static_cast<const char*>(std::memchr(data, '\n', length));
    const size_t content = lf != nullptr ? static_cast<size_t>(lf - data) : length;
    const size_t step = lf != nullptr ? content + 1 : content;
    if (discarding_) {
      // The rest of a refused message: dropped unread up to its line feed.
      if (lf != nullptr) discarding_ = false;
    } else if (partial_.size() + content > kMaxMessageBytes) {
      refuse();
      if (lf != nullptr) discarding_ = false;
    } else {
      partial_.append(data, content);
      if (lf != nullptr) {
        if (lineMode_) {
          emit(partial_);
          SecureClear(partial_);
        } else {
          // The shortest beginning that is a JSON object ends here or later;
          // each line feed is tested once, when it arrives.
          const std::string_view candidate = Trim(partial_);
          pl::json::Value value;
          if (!candidate.empty() && candidate.back() == '}' && pl::json::Value::tryParse(candidate, value) &&
              value.isObject()) {
            emit(partial_);
            SecureClear(partial_);
            lineMode_ = true;
          } else if (partial_.size() < kMaxMessageBytes) {
            partial_.push_back('\n');
          } else {
            // Full, and the line feed it keeps would pass the limit.
            refuse();
            discarding_ = false;  // that line feed ended the refused message
          }
        }
      }
    }
    data += step;
    length -= step;
  }
}

void LineReader::finish() {
  if (finished_) return;
  finished_ = true;
  if (!discarding_) emit(partial_);
  SecureClear(partial_);
  lineMode_ = true;
}

LineReader::Result LineReader::read(std::string& line) {
  if (ready_.empty()) return Result::none;
  Item& item = ready_.front();
  const Result kind = item.kind;
  SecureClear(line);
  line.swap(item.text);
  ready_.pop_front();
  return kind;
}

bool LineReader::next(std::string& line) {
  for (;;) {
    const Result r = read(line);
    if (r == Result::none) return false;
    if (r == Result::message) return true;
  }
}

}  // namespace pl::stream::agent
