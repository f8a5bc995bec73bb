// The sending half of one reliable channel: numbers fragments, hands out
// the ones due for (re)transmission with exponential back-off, and releases
// them as the peer's cumulative and selective acknowledgements arrive.
//
// Owned by its stream session for the session's life (sequence numbers are
// never reset). Not thread-safe: the session calls it under its reliable
// lock, and the collectDue callback runs while that lock is held, so it
// must not call back into this object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace pl::stream {

class ReliableSender {
 public:
  struct Pending {
    uint32_t seq = 0;
    std::vector<uint8_t> data;
    int64_t lastSentUs = 0;  // 0 before the first send
    int sends = 0;           // times handed to the send callback
    bool acked = false;
  };

  // Longest wait between two sends of one fragment.
  static constexpr int64_t kMaxBackoffUs = 500000;

  using SendFn = std::function<bool(uint32_t seq, const std::vector<uint8_t>& data)>;

  ReliableSender() = default;
  ReliableSender(const ReliableSender&) = delete;
  ReliableSender& operator=(const ReliableSender&) = delete;

  // Copies the fragment in and returns its sequence number.
  uint32_t push(const uint8_t* data, size_t size);

  // Hands every due, unacknowledged fragment to `send` in sequence order; a
  // false answer stops the walk at once and leaves that fragment unchanged.
  void collectDue(int64_t nowUs, int64_t rtoUs, const SendFn& send);

  // 0 when a fragment was never sent, INT64_MAX when nothing waits, else
  // the earliest time a fragment falls due again.
  int64_t nextDueUs(int64_t rtoUs) const;

  // The 32-bit selective form (bit i stands for cumulative + 1 + i).
  void onAck(uint32_t cumulative, uint32_t bits);
  void onAck(uint32_t cumulative, uint32_t bits, int64_t nowUs, int64_t& rttSampleUs);
  // The general form: `bitCount` bits, least significant first in each byte
  // of `bitmap`. `rttSampleUs` becomes the smallest round trip of a
  // fragment sent once and acknowledged now, or -1.
  //
  // Only fragments handed out at least once can be acknowledged: a peer
  // that claims numbers it never received (or that were never pushed) is
  // ignored for those numbers, so such a claim cannot make a waiting
  // fragment vanish unsent.
  void onAckWide(uint32_t cumulative, const uint8_t* bitmap, size_t bitCount, int64_t nowUs, int64_t& rttSampleUs);

  uint32_t nextSeq() const { return nextSeq_; }
  uint64_t retransmissions() const { return retransmissions_; }
  uint64_t bytesPending() const { return bytesPending_; }
  // Fragments held, acknowledged ones behind a gap included.
  size_t pendingCount() const { return pending_.size(); }
  const std::deque<Pending>& pending() const { return pending_; }

 private:
  // The wait after the `sends`-th send: rto x 2^min(sends - 1, 5), at most 500 ms.
  static int64_t BackoffUs(int64_t rtoUs, int sends);

  std::deque<Pending> pending_;
  uint32_t nextSeq_ = 0;
  uint64_t retransmissions_ = 0;
  uint64_t bytesPending_ = 0;
};

}  // namespace pl::stream
