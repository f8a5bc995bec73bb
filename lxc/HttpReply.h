// The framing of a gate's HTTP/1.1 reply: the status line, the header block
// and its end, the "Content-Length" header and the body it delimits.
// HttpReplyEnd tells, while bytes arrive, when a reply that gives its length
// is complete or plainly no HTTP; ParseHttpReply splits a received reply into
// status and body.
//
// Pure functions over the caller's text and a small per-read value; any
// thread, no shared state. Never throws for its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pl::lxc {

// A reply longer than this ends the read; what arrived is what is parsed.
inline constexpr size_t kHttpReplyCap = 4194304;

// The value of the first "Content-Length" header of a header block (status
// line first), read only as a header name at the start of a line, case
// ignored. -1 when there is none or it holds no digits. Clamped to
// kHttpReplyCap + 1, so a huge number neither overflows nor matters.
int64_t HttpContentLength(std::string_view head);

// Tells, while bytes arrive, when the read of a reply can end: once a reply
// that gives its length is complete, or once its first bytes show that it is
// no HTTP reply, which ParseHttpReply refuses whatever follows. Each byte of
// the head is looked at once, so a gate that sends its reply a byte at a time
// costs no more than one that sends it whole. One per read of one reply.
class HttpReplyEnd {
 public:
  enum class State {
    kMore,      // more bytes may complete it
    kComplete,  // a header block with a Content-Length and that many body bytes
    kNotHttp,   // it does not start with "HTTP/"
  };

  // Where `reply` (which only grows between calls) stands.
  State check(std::string_view reply);

 private:
  size_t scanned_ = 0;
  size_t headEnd_ = std::string_view::npos;
  int64_t length_ = -1;
};

struct HttpReply {
  // The number after the first blank of the status line; 0 when there is
  // none or it has more than five digits.
  int status = 0;
  // The header's value (see HttpContentLength); -1 when absent.
  int64_t contentLength = -1;
  // Points into the parsed text: what follows the header block, cut to the
  // Content-Length when more arrived.
  std::string_view body;
};

// False unless `text` starts with "HTTP/" and holds a whole header block
// (ended by an empty line); `out` is then reset.
bool ParseHttpReply(std::string_view text, HttpReply& out);

}  // namespace pl::lxc
