/*
 * Frames a gate's HTTP/1.1 reply out of raw received text. While bytes arrive, HttpReplyEnd::check
 * is called on the whole growing buffer. It resumes its search for the blank line where the
 * previous call stopped, reads Content-Length once the head is found, and reports completion or a
 * non-HTTP start. After the read, ParseHttpReply splits the text into a status and a body view.
 */
#include "lxc/HttpReply.h"

#include "foundation/Common.h"

namespace pl::lxc {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kProtocol = "HTTP/";
// More digits than any status code has.
constexpr int kStatusMax = 99999;


bool StartsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (AsciiLower(text[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// The unsigned decimal number right after the first blank of the status line.
int StatusCode(std::string_view statusLine) {
  const size_t blank = statusLine.find(' ');
  if (blank == std::string_view::npos) return 0;
  int status = 0;
  // Reads digits up to the first non-digit: "HTTP/1.1 200 OK" gives 200, and a line with no blank
  // gives 0.
  for (size_t i = blank + 1; i < statusLine.size() && statusLine[i] >= '0' && statusLine[i] <= '9'; ++i) {
    status = status * 10 + (statusLine[i] - '0');
    // Giving up past five digits also keeps the sum from overflowing int.
    if (status > kStatusMax) return 0;
  }
  return status;
}

}  // namespace

int64_t HttpContentLength(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  constexpr int64_t kClamp = static_cast<int64_t>(kHttpReplyCap) + 1;
  // The search starts at the status line's CRLF; a head with none has no headers and yields -1.
  size_t lineStart = head.find(kLineEnd);  // the status line is no header
  while (lineStart != std::string_view::npos) {
    lineStart += kLineEnd.size();
    const size_t lineEnd = head.find(kLineEnd, lineStart);
    const std::string_view line =
        head.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
    if (StartsWithNoCase(line, kName)) {
      size_t i = kName.size();
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return -1;
      int64_t value = 0;
      for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        value = value * 10 + (line[i] - '0');
        // A value such as 99999999999999999999 stays at 4194305 instead of overflowing.
        if (value > kClamp) value = kClamp;
      }
      return value;
    }
    lineStart = lineEnd;
  }
  return -1;
}

HttpReplyEnd::State HttpReplyEnd::check(std::string_view reply) {
  // Checked before the length: a text that ParseHttpReply refuses is never
  // complete, and waiting for more of it only delays that answer.
  if (!kProtocol.starts_with(reply.substr(0, kProtocol.size()))) return State::kNotHttp;
  if (headEnd_ == std::string_view::npos) {
    // The terminator may straddle the previous end of the text.
    const size_t back = kHeadEnd.size() - 1;
    // Resumes three bytes before the old end so that a terminator split across reads is found:
    // after 10 bytes ending in "\r\n\r", the next search starts at 7.
    headEnd_ = reply.find(kHeadEnd, scanned_ >= back ? scanned_ - back : 0);
    scanned_ = reply.size();
    if (headEnd_ == std::string_view::npos) return State::kMore;
    length_ = HttpContentLength(reply.substr(0, headEnd_ + kLineEnd.size()));
  }
  // Without a Content-Length this never reports complete; the read then ends at close or at the
  // size cap.
  const bool whole = length_ >= 0 && reply.size() - (headEnd_ + kHeadEnd.size()) >= static_cast<uint64_t>(length_);
  return whole ? State::kComplete : State::kMore;
}

bool ParseHttpReply(std::string_view text, HttpReply& out) {
  out = HttpReply();
  const size_t headEnd = text.find(kHeadEnd);
  if (!text.starts_with(kProtocol) || headEnd == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, headEnd + kLineEnd.size());
  out.status = StatusCode(head.substr(0, head.find(kLineEnd)));
  out.contentLength = HttpContentLength(head);
  out.body = text.substr(headEnd + kHeadEnd.size());
  // Bytes past the declared length are dropped; body points into text, which must outlive out.
  if (out.contentLength >= 0 && out.body.size() > static_cast<uint64_t>(out.contentLength))
    out.body = out.body.substr(0, static_cast<size_t>(out.contentLength));
  return true;
}

}  // namespace pl::lxc
