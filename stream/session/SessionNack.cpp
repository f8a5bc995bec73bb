// The host's answer to NACKs: lost video shards sent again from the shard
// history, within a byte budget per 100 ms and not while the video path
// is congested. Network thread.
#include <algorithm>

#include "stream/Clock.h"
#include "stream/session/SessionCore.h"

namespace pl::stream {

void SessionCore::queueShard(const Shard& shard, bool retransmission) {
  PacketPtr packet = makeShardPacket(shard, retransmission);
  if (!packet) return;
  packet->enqueued = NowUs();
  MutexLock guard(sendLock_);
  if (retransmission) {
    videoQueue_.push_front(std::move(packet));
  } else {
    videoQueue_.push_back(std::move(packet));
  }
}

void SessionCore::handleNack(const uint8_t* body, size_t size) {
  Reader r(body, size);
  const uint32_t frame = r.u32();
  const uint16_t count = r.u16();
  if (r.failed) return;
  const int64_t now = NowUs();
  nackWindow_.roll(now);
  std::vector<Shard> resend;
  {
    MutexLock guard(controlLock_);
    if (bitrate_.state == BitrateController::kDecrease && bitrate_.queuingDelayUs > 20000) return;
    const int64_t budget = NackWindow::BudgetBytes(bitrate_.targetBps);
    for (uint16_t i = 0; i < count && r.remaining() >= 2; ++i) {
      const uint8_t block = r.u8();
      const uint8_t index = r.u8();
      const Shard* shard = history_.find(frame, block, index);
      if (!shard) continue;
      if (!nackWindow_.spend(shard->payload.size(), budget)) break;
      resend.push_back(*shard);
    }
  }
  if (resend.empty()) return;
  for (const Shard& shard : resend) queueShard(shard, true);
  shardsRetransmitted_ += resend.size();
  sendWake_.notify_one();
}

}  // namespace pl::stream
