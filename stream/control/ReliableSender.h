// The sending half of one reliable channel: numbers fragments, hands out
// the ones due for (re)transmission with exponential back-off, and releases
// them as the peer's cumulative and selective acknowledgements arrive.
//
// Every operation costs what it hands out or acknowledges, not what is in
// flight: fragments are found by sequence number (they are held in order
// without holes), and sent fragments wait in one queue per send count. In
// such a queue send order is due order and also sequence order (fragments
// enter it in the order they leave the one before), so the due ones are
// at the fronts.
//
// Owned by its stream session for the session's life (sequence numbers are
// never reset). Not thread-safe: the session calls it under its reliable
// lock, and the collectDue callback runs while that lock is held, so it
// must not call back into this object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <utility>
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

  // Fragments are first sent only while their number is at most `window`
  // above the lowest one not yet acknowledged (0: no limit). The bulk
  // channel sets its peer's reordering room here: the receiver drops
  // anything further ahead, and its acknowledgement bitmap cannot name it.
  void setWindow(uint32_t window) { window_ = window; }

  // Copies the fragment in and returns its sequence number.
  uint32_t push(const uint8_t* data, size_t size);

  // Hands every due, unacknowledged fragment to `send` in sequence order; a
  // false answer stops the walk at once and leaves that fragment unchanged.
  // Each fragment is handed at most once per call. A fragment never sent
  // before goes out only within the window (setWindow): the bulk channel
  // hands out at most 1024 fragments above the lowest unacknowledged one,
  // its receiver's room and acknowledgement span, so a sender never
  // overruns its receiver.
  void collectDue(int64_t nowUs, int64_t rtoUs, const SendFn& send);

  // 0 when a fragment was never sent and the window lets it go, INT64_MAX
  // when nothing waits, else the earliest time a sent fragment falls due
  // again (fragments held back by the window wait for acknowledgements).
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

  // The lowest number not yet acknowledged (nextSeq when none is held).
  uint32_t lowestUnacked() const { return pending_.empty() ? nextSeq_ : pending_.front().seq; }
  // A never-sent fragment waits for the window to move.
  bool windowFull() const;
  // Fragments held, acknowledged ones behind a gap included.
  size_t pendingCount() const { return pending_.size(); }
  const std::deque<Pending>& pending() const { return pending_; }

 private:
  // A sent fragment waiting in its send count's queue. Stale once the
  // fragment is acknowledged or sent again.
  struct Waiting {
    uint32_t seq;
    int sends;
  };

  // The wait after the `sends`-th send: rto x 2^min(sends - 1, 5), at most 500 ms.
  static int64_t BackoffUs(int64_t rtoUs, int sends);
  // The never-sent fragment the window lets go next, or null.
  const Pending* nextFresh() const;
  // The held fragment with this number, or null.
  const Pending* find(uint32_t seq) const;
  Pending* find(uint32_t seq) { return const_cast<Pending*>(std::as_const(*this).find(seq)); }
  bool live(const Waiting& w) const;
  // Drops stale entries from the front of each queue, and empty queues.
  void trimWaiting();
  // The walk of collectDue.
  void handDue(int64_t nowUs, int64_t rtoUs, const SendFn& send);
  void acknowledge(Pending& p, int64_t nowUs, int64_t& rttSampleUs);

  std::deque<Pending> pending_;
  // Fragments numbered below this were handed out at least once (first
  // sends go in sequence order), so the never-sent ones are the tail.
  uint32_t nextUnsent_ = 0;
  // Queues by send count; few exist at once, since the session ends after
  // seconds without an answer and the back-off reaches 500 ms.
  std::map<int, std::deque<Waiting>> waiting_;
  uint32_t nextSeq_ = 0;
  uint32_t window_ = 0;
  uint64_t retransmissions_ = 0;
  uint64_t bytesPending_ = 0;
};

}  // namespace pl::stream
