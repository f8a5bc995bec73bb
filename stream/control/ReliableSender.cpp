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

const ReliableSender::Pending* ReliableSender::find(uint32_t seq) const {
  if (pending_.empty()) return nullptr;
  const uint32_t index = seq - pending_.front().seq;
  return index < pending_.size() ? &pending_[index] : nullptr;
}

const ReliableSender::Pending* ReliableSender::nextFresh() const {
  const Pending* p = find(nextUnsent_);
  if (p == nullptr || (window_ != 0 && p->seq - lowestUnacked() > window_)) return nullptr;
  return p;
}

bool ReliableSender::windowFull() const { return find(nextUnsent_) != nullptr && nextFresh() == nullptr; }

bool ReliableSender::live(const Waiting& w) const {
  const Pending* p = find(w.seq);
  return p != nullptr && !p->acked && p->sends == w.sends;
}

void ReliableSender::trimWaiting() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    std::deque<Waiting>& queue = it->second;
    while (!queue.empty() && !live(queue.front())) queue.pop_front();
    it = queue.empty() ? waiting_.erase(it) : std::next(it);
  }
}

void ReliableSender::collectDue(int64_t nowUs, int64_t rtoUs, const SendFn& send) {
  trimWaiting();
  handDue(nowUs, rtoUs, send);
  trimWaiting();
}

void ReliableSender::handDue(int64_t nowUs, int64_t rtoUs, const SendFn& send) {
  // Entries queued by this walk sit behind these counts and wait for the next one.
  std::map<int, size_t> left;
  for (const auto& [sends, queue] : waiting_) left[sends] = queue.size();
  for (;;) {
    // The lowest-numbered due fragment among the fronts; nothing behind a
    // front that is not yet due is due.
    int bestSends = 0;
    Pending* best = nullptr;
    for (auto& [sends, count] : left) {
      std::deque<Waiting>& queue = waiting_[sends];
      while (count > 0 && !live(queue.front())) {
        queue.pop_front();
        --count;
      }
      if (count == 0) continue;
      Pending* p = find(queue.front().seq);
      if (nowUs - p->lastSentUs < BackoffUs(rtoUs, sends)) continue;
      if (!best || p->seq < best->seq) {
        best = p;
        bestSends = sends;
      }
    }
    // Retransmissions precede the never-sent tail, whose numbers are all higher.
    const bool fresh = best == nullptr;
    if (fresh) {
      best = const_cast<Pending*>(nextFresh());
      if (!best) return;
    }
    if (!send(best->seq, best->data)) return;
    if (fresh) {
      ++nextUnsent_;
    } else {
      ++retransmissions_;
      waiting_[bestSends].pop_front();
      --left[bestSends];
    }
    ++best->sends;
    best->lastSentUs = nowUs;
    waiting_[best->sends].push_back({best->seq, best->sends});
  }
}

int64_t ReliableSender::nextDueUs(int64_t rtoUs) const {
  if (nextFresh()) return 0;
  int64_t due = std::numeric_limits<int64_t>::max();
  for (const auto& [sends, queue] : waiting_) {
    for (const Waiting& w : queue) {
      if (!live(w)) continue;  // every change trims stale fronts, so this stays short
      due = std::min(due, find(w.seq)->lastSentUs + BackoffUs(rtoUs, sends));
      break;
    }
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

void ReliableSender::acknowledge(Pending& p, int64_t nowUs, int64_t& rttSampleUs) {
  p.acked = true;
  bytesPending_ -= std::min<uint64_t>(bytesPending_, p.data.size());
  if (nowUs > 0 && p.sends == 1 && p.lastSentUs > 0 && p.lastSentUs < nowUs) {
    const int64_t sample = nowUs - p.lastSentUs;
    if (rttSampleUs < 0 || sample < rttSampleUs) rttSampleUs = sample;
  }
}

void ReliableSender::onAckWide(uint32_t cumulative, const uint8_t* bitmap, size_t bitCount, int64_t nowUs,
                               int64_t& rttSampleUs) {
  rttSampleUs = -1;
  // Held fragments are numbered upwards without holes, so those below the
  // cumulative point are a prefix, and a selective bit names one by index.
  // Only fragments handed out can be acknowledged, and they all precede
  // the never-sent tail.
  for (Pending& p : pending_) {
    if (p.seq >= cumulative || p.sends == 0) break;
    if (!p.acked) acknowledge(p, nowUs, rttSampleUs);
  }
  for (size_t bit = 0; bit < bitCount; ++bit) {
    if (bitmap[bit / 8] == 0) {
      bit |= 7;  // a whole empty byte
      continue;
    }
    if (((bitmap[bit / 8] >> (bit % 8)) & 1) == 0) continue;
    const uint64_t seq = uint64_t{cumulative} + 1 + bit;
    if (seq > std::numeric_limits<uint32_t>::max()) break;
    Pending* p = find(static_cast<uint32_t>(seq));
    if (p && !p->acked && p->sends > 0) acknowledge(*p, nowUs, rttSampleUs);
  }
  while (!pending_.empty() && pending_.front().acked) pending_.pop_front();
  trimWaiting();
}

}  // namespace pl::stream
