// Fuzzes the receiving half of the record channel (the hub's side, keyed
// with fixed keys so that seeds can hold authentic records) and checks
// properties, not only survival:
//   - every delivered plaintext is at most 16384 bytes, and all records
//     delivered take no more wire bytes than were fed;
//   - a failed channel stays failed, with the same text, on every later feed;
//   - feeding in pieces (the copying and the in-place feed alternating) gives
//     the same plaintexts and the same outcome as one copying feed of the
//     whole input.
// Input: one byte that picks the piece size, then the received bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "cloud/RecordChannel.h"
#include "tests/support/FuzzCheck.h"

namespace {

using Bytes = std::vector<uint8_t>;

using pl::fuzz::Check;

// The client's sealing direction (viewer to host): key 0x00..0x1F, salt
// 0xA0..0xA3, connection id 0x04030201. The seeds were sealed with these.
void InitFixed(pl::cloud::RecordChannel& channel) {
  pl::cloud::HandshakeResult result;
  for (size_t i = 0; i < 32; ++i) {
    result.keys.viewerToHost.key[i] = static_cast<uint8_t>(i);
    result.keys.hostToViewer.key[i] = static_cast<uint8_t>(0x80 + i);
  }
  for (size_t i = 0; i < 4; ++i) {
    result.keys.viewerToHost.salt[i] = static_cast<uint8_t>(0xA0 + i);
    result.keys.hostToViewer.salt[i] = static_cast<uint8_t>(0xB0 + i);
  }
  result.connId = 0x04030201;
  std::string error;
  Check(channel.init(result, true, error), "init");
}

struct Outcome {
  std::vector<Bytes> records;
  size_t wire = 0;  // wire bytes of the delivered records
  bool ok = true;
  std::string error;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * 997 % 20000;  // 1 .. about 20000 bytes
  const Bytes input(data + 1, data + size);

  // Reference: one copying feed of everything.
  pl::cloud::RecordChannel whole;
  InitFixed(whole);
  Outcome reference;
  reference.ok = whole.feed(
      static_cast<const uint8_t*>(input.data()), input.size(),
      [&](const uint8_t* p, size_t n) {
        Check(n <= pl::cloud::kMaxRecordPayload, "plaintext size");
        reference.records.emplace_back(p, p + n);
        reference.wire += n + pl::cloud::kRecordOverhead;
      },
      reference.error);
  Check(reference.wire <= input.size(), "delivered no more than fed");
  if (!reference.ok) {
    std::string again;
    Check(!whole.feed(static_cast<const uint8_t*>(input.data()), input.size(), [](const uint8_t*, size_t) {}, again),
          "failed channel stays failed");
    Check(again == reference.error, "failed channel keeps its text");
  }

  // The same bytes in pieces, alternating the two feeds.
  pl::cloud::RecordChannel pieces;
  InitFixed(pieces);
  Outcome split;
  size_t index = 0;
  for (size_t pos = 0; pos < input.size(); pos += piece, ++index) {
    Bytes chunk(input.begin() + static_cast<ptrdiff_t>(pos),
                input.begin() + static_cast<ptrdiff_t>(std::min(input.size(), pos + piece)));
    const auto collect = [&](const uint8_t* p, size_t n) {
      Check(split.ok, "nothing delivered after a failure");
      split.records.emplace_back(p, p + n);
    };
    std::string error;
    const bool ok = index % 2 == 0 ? pieces.feed(chunk.data(), chunk.size(), collect, error)
                                   : pieces.feed(static_cast<const uint8_t*>(chunk.data()), chunk.size(), collect, error);
    if (!split.ok) {
      Check(!ok && error == split.error, "failed channel stays failed");
    } else if (!ok) {
      split.ok = false;
      split.error = error;
    }
  }
  Check(split.ok == reference.ok, "same outcome in pieces");
  Check(split.error == reference.error, "same error in pieces");
  Check(split.records == reference.records, "same plaintexts in pieces");
  return 0;
}
