// What the viewer tells the host about the path every 20 ms: datagram loss,
// the video receive rate, the queuing delay and its trend, and the frame
// assembler's counters. 44 bytes on the wire, little-endian, in field order.
// A plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/Reader.h"
#include "stream/Writer.h"

namespace pl::stream {

struct FeedbackReport {
  static constexpr size_t kSize = 44;

  uint64_t highestSeq = 0;      // highest datagram sequence number seen
  uint32_t received = 0;        // datagrams judged since the last report that arrived
  uint32_t expected = 0;        // datagrams judged since the last report
  uint32_t receiveRateBps = 0;  // video bytes of the last 250 ms x 32, saturating
  uint32_t queuingDelayUs = 0;  // at most INT32_MAX
  int32_t delayTrendUs = 0;     // queuing delay now minus seven reports earlier
  uint32_t framesDelivered = 0;
  uint32_t framesLost = 0;
  uint32_t shardsRebuilt = 0;
  uint32_t nacksSent = 0;

  void write(Writer& w) const;
  // Reads the 44 bytes; false when fewer remain (`r.failed` is then set).
  bool read(Reader& r);
};

}  // namespace pl::stream
