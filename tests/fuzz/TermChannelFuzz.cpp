// Fuzzes the receiving end of the terminal record channel, keyed with fixed
// keys so that seeds can hold authentic records, and the size and exit body
// readers. Properties, not only survival:
//   - an opened record is exactly what the other end would have sealed for
//     that kind and body at that point (so nothing unauthentic, reordered or
//     repeated gets through), and its body is at most 32768 bytes;
//   - records open strictly one after the other, whatever was refused between;
//   - a size or exit body that reads back writes back to the same bytes.
// Input: records, each preceded by its length as two bytes, little-endian.
#include <cstdint>
#include <string>
#include <string_view>

#include "help/term/Channel.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::tessant::term::Channel;

using pl::fuzz::Check;

// Host to viewer: key 0x00..0x1F, salt 0xA0..0xA3; viewer to host: key
// 0x80..0x9F, salt 0xB0..0xB3; connection id 0x04030201. The seeds were
// sealed with these on the host side.
void InitFixed(Channel& channel, Channel::Side side) {
  pl::stream::SessionKeys keys;
  for (size_t i = 0; i < 32; ++i) {
    keys.hostToViewer.key[i] = static_cast<uint8_t>(i);
    keys.viewerToHost.key[i] = static_cast<uint8_t>(0x80 + i);
  }
  for (size_t i = 0; i < 4; ++i) {
    keys.hostToViewer.salt[i] = static_cast<uint8_t>(0xA0 + i);
    keys.viewerToHost.salt[i] = static_cast<uint8_t>(0xB0 + i);
  }
  std::string error;
  Check(channel.init(keys, 0x04030201, side, error), "init");
}

void CheckBodies(std::string_view body) {
  int columns = 0, rows = 0;
  if (pl::tessant::term::ParseSize(body, columns, rows)) {
    Check(columns >= 1 && columns <= 65535 && rows >= 1 && rows <= 65535, "size in range");
    Check(pl::tessant::term::SizeBody(columns, rows) == body, "size writes back");
  }
  if (body.size() == 4) {
    Check(pl::tessant::term::ExitBody(pl::tessant::term::ParseExit(body)) == body, "exit writes back");
  } else {
    Check(pl::tessant::term::ParseExit(body) == -1, "exit of another length");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Channel receiver, sender;
  InitFixed(receiver, Channel::Side::kViewer);
  InitFixed(sender, Channel::Side::kHost);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (size - pos >= 2) {
    const size_t length = data[pos] | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    const std::string_view record = input.substr(pos, length);
    pos += record.size();
    CheckBodies(record);
    pl::tessant::term::Kind kind = 0;
    std::string body;
    if (!receiver.open(record, kind, body)) continue;
    Check(body.size() <= pl::tessant::term::kMaxBody, "body size");
    Check(sender.seal(kind, body) == record, "opened only what the other end seals next");
    CheckBodies(body);
  }
  return 0;
}
