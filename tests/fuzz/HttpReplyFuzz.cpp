// Fuzzes the framing of a gate's HTTP reply, checking properties:
//   - ParseHttpReply accepts exactly the texts that start with "HTTP/" and
//     hold an empty line; its body is the text after that line, cut to the
//     Content-Length, its status and length within their documented ranges;
//   - HttpReplyEnd, fed the text in pieces, first ends the read at the first
//     piece whose prefix a fresh HttpReplyEnd ends it at, in the same state;
//     a complete reply parses with a body of exactly its length, and a text
//     found not HTTP is refused, whatever follows.
// Input: the first byte chooses the piece size, the rest is the reply.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "lxc/HttpReply.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::lxc::HttpReply;
using pl::lxc::HttpReplyEnd;

using pl::fuzz::Check;

HttpReplyEnd::State AsWhole(std::string_view text) { return HttpReplyEnd().check(text); }

void CheckParse(std::string_view text) {
  HttpReply reply;
  const bool ok = pl::lxc::ParseHttpReply(text, reply);
  const size_t headEnd = text.find("\r\n\r\n");
  Check(ok == (text.starts_with("HTTP/") && headEnd != std::string_view::npos), "accepts exactly framed replies");
  if (!ok) {
    Check(reply.status == 0 && reply.contentLength == -1 && reply.body.empty(), "a refusal resets the reply");
    return;
  }
  Check(reply.status >= 0 && reply.status <= 99999, "status range");
  Check(reply.contentLength >= -1 && reply.contentLength <= static_cast<int64_t>(pl::lxc::kHttpReplyCap) + 1,
        "length range");
  const std::string_view rest = text.substr(headEnd + 4);
  Check(reply.body.data() == rest.data(), "the body starts after the empty line");
  const size_t expected =
      reply.contentLength < 0 ? rest.size() : std::min(rest.size(), static_cast<size_t>(reply.contentLength));
  Check(reply.body.size() == expected, "the body is cut to the length");
}

void CheckEnd(std::string_view text, size_t piece) {
  using State = HttpReplyEnd::State;
  HttpReplyEnd end;
  size_t previous = 0;
  for (size_t size = std::min(piece, text.size());; size = std::min(size + piece, text.size())) {
    const std::string_view prefix = text.substr(0, size);
    const State state = end.check(prefix);
    if (state != State::kMore) {
      Check(AsWhole(prefix) == state, "the end in pieces is the end as a whole");
      Check(AsWhole(text.substr(0, previous)) == State::kMore, "the end is reported at once");
      HttpReply reply;
      const bool parsed = pl::lxc::ParseHttpReply(prefix, reply);
      if (state == State::kComplete) {
        Check(parsed, "a complete reply parses");
        Check(reply.contentLength >= 0 && reply.body.size() == static_cast<size_t>(reply.contentLength),
              "a complete reply has its whole body");
      } else {
        Check(!parsed && !pl::lxc::ParseHttpReply(text, reply), "a text found not HTTP is refused");
      }
      return;
    }
    if (size == text.size()) break;
    previous = size;
  }
  Check(AsWhole(text) == State::kMore, "never ended in pieces means never ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckParse(text);
  CheckEnd(text, piece);
  return 0;
}
