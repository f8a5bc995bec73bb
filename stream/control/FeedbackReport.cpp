/*
 * Writes the viewer's path report in the header's field order and parses it back. The read checks
 * the size before taking any field, so a short buffer leaves every field as it was.
 */
#include "stream/control/FeedbackReport.h"

namespace pl::stream {

void FeedbackReport::write(Writer& w) const {
  w.u64(highestSeq);
  w.u32(received);
  w.u32(expected);
  w.u32(receiveRateBps);
  w.u32(queuingDelayUs);
  w.u32(static_cast<uint32_t>(delayTrendUs));
  w.u32(framesDelivered);
  w.u32(framesLost);
  w.u32(shardsRebuilt);
  w.u32(nacksSent);
}

bool FeedbackReport::read(Reader& r) {
  if (r.failed || r.remaining() < kSize) {
    r.failed = true;
    return false;
  }
  highestSeq = r.u64();
  received = r.u32();
  expected = r.u32();
  receiveRateBps = r.u32();
  queuingDelayUs = r.u32();
  // The trend travels as its 32-bit pattern, so a negative value survives both casts.
  delayTrendUs = static_cast<int32_t>(r.u32());
  framesDelivered = r.u32();
  framesLost = r.u32();
  shardsRebuilt = r.u32();
  nacksSent = r.u32();
  return true;
}

}  // namespace pl::stream
