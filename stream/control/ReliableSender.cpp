#include "stream/control/ReliableSender.h"

#include <algorithm>
#include <limits>

namespace pl::stream {

uint32_t ReliableSender::push(const uint8_t* data, size_t size) {
  Pending p;
  p.seq = nextSeq_++;
  p.data.assign(data, data + size);
  pending_.push_back(std::move(p));
  bytesPending_ += size;
  return pending_.back().seq;
}

int64_t ReliableSender::BackoffUs(int64_t rtoUs, int sends) {
  const int shift = std::min(sends - 1, 5);
  const int64_t rto = std::max<int64_t>(rtoUs, 0);
  // Past the cap the shift cannot matter; checking first keeps it from overflowing.
  if (rto >= (kMaxBackoffUs >> shift)) return kMaxBackoffUs;
  return std::min(rto << shift, kMaxBackoffUs);
}

void ReliableSender::collectDue(int64_t nowUs, int64_t rtoUs, const SendFn& send) {
  for (Pending& p : pending_) {
    if (p.acked) continue;
    if (p.sends > 0 && nowUs - p.lastSentUs < BackoffUs(rtoUs, p.sends)) continue;
    if (!send(p.seq, p.data)) return;
    if (p.sends > 0) ++retransmissions_;
    ++p.sends;
    p.lastSentUs = nowUs;
  }
}

int64_t ReliableSender::nextDueUs(int64_t rtoUs) const {
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const Pending& p : pending_) {
    if (p.acked) continue;
    if (p.sends == 0) return 0;
    due = std::min(due, p.lastSentUs + BackoffUs(rtoUs, p.sends));
  }
  return due;
}

void ReliableSender::onAck(uint32_t cumulative, uint32_t bits) {
  int64_t ignored = 0;
  onAck(cumulative, bits, 0, ignored);
}

void ReliableSender::onAck(uint32_t cumulative, uint32_t bits, int64_t nowUs, int64_t& rttSampleUs) {
  const uint8_t bitmap[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                             static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  onAckWide(cumulative, bitmap, 32, nowUs, rttSampleUs);
}

void ReliableSender::onAckWide(uint32_t cumulative, const uint8_t* bitmap, size_t bitCount, int64_t nowUs,
                               int64_t& rttSampleUs) {
  rttSampleUs = -1;
  for (Pending& p : pending_) {
    if (p.acked || p.sends == 0) continue;
    bool covered = p.seq < cumulative;
    if (!covered && p.seq > cumulative) {
      const uint64_t bit = static_cast<uint64_t>(p.seq) - cumulative - 1;
      covered = bit < bitCount && ((bitmap[bit / 8] >> (bit % 8)) & 1) != 0;
    }
    if (!covered) continue;
    p.acked = true;
    bytesPending_ -= std::min<uint64_t>(bytesPending_, p.data.size());
    if (nowUs > 0 && p.sends == 1 && p.lastSentUs > 0 && p.lastSentUs < nowUs) {
      const int64_t sample = nowUs - p.lastSentUs;
      if (rttSampleUs < 0 || sample < rttSampleUs) rttSampleUs = sample;
    }
  }
  while (!pending_.empty() && pending_.front().acked) pending_.pop_front();
}

}  // namespace pl::stream
