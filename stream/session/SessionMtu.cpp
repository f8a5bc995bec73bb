// Path-MTU discovery in the session: probes of exactly the probed size
// through the control queue, and the peer's answers.
#include "stream/Clock.h"
#include "stream/session/SessionCore.h"

namespace pl::stream {

void SessionCore::runMtuTimers(int64_t now) {
  if (!config_.pathMtuDiscovery) return;
  const size_t probe = pathMtu_.run(now, currentRttUs_.load(), datagramSize_, config_.connId);
  if (probe > 0) queueMtuProbe(probe, now);
}

void SessionCore::queueMtuProbe(size_t size, int64_t now) {
  if (size < PathMtu::kMinSize || size > PathMtu::kMaxSize) return;
  // A probe is larger than the datagrams the path has taken so far, so it
  // gets a payload area of its own size rather than the current one.
  PacketPtr packet = newPacket(2);
  const size_t payload = size - kPacketOverhead;
  Writer w(packet->payload(), payload);
  BeginRecord(w, kRecordMtuProbe, size - 32);  // a two-byte length, so the record fills the payload
  w.u16(static_cast<uint16_t>(size));
  const size_t zeros = size - 34;
  if (w.remaining() != zeros) return;
  std::fill_n(packet->payload() + w.pos, zeros, uint8_t{0});
  packet->length = payload;
  packet->enqueued = now;
  {
    MutexLock guard(sendLock_);
    controlQueue_.push_back(std::move(packet));
  }
  ++mtuProbes_;
  sendWake_.notify_one();
}

void SessionCore::onMtuAck(size_t size, int64_t now) {
  if (!config_.pathMtuDiscovery) return;
  pathMtu_.onAck(size, now, datagramSize_, config_.connId);
}

}  // namespace pl::stream
