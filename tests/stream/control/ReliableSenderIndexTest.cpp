// The sender finds due fragments through its index; this checks it hands
// out exactly what a plain walk over every held fragment would, through
// random pushes, walks that stop early, acknowledgements, a changing
// time-out and a clock that jumps. (Its speed with many fragments in
// flight is measured in bench/BulkChannelBench.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <random>
#include <vector>

#include "stream/control/ReliableSender.h"

namespace pl::stream {
namespace {

// The reference: every operation walks every held fragment.
class PlainSender {
 public:
  struct Pending {
    uint32_t seq;
    int64_t lastSentUs = 0;
    int sends = 0;
    bool acked = false;
  };
  void push() { pending.push_back({next++}); }
  // The wait doubles with each send after the first, with the shift capped at 5 and the result at
  // kMaxBackoffUs. Example: rto 15000 and sends 3 give 15000 << 2 = 60000.
  static int64_t Backoff(int64_t rto, int sends) {
    const int shift = std::min(sends - 1, 5);
    return std::min<int64_t>(rto << shift, ReliableSender::kMaxBackoffUs);
  }
  // Sends unsent fragments and those whose back-off has run out, oldest first. When send returns
  // false the walk stops before that fragment is marked, so it stays due for the next walk; a
  // fragment already sent counts as a retransmission.
  template <typename Fn>
  void collectDue(int64_t now, int64_t rto, Fn send) {
    for (Pending& p : pending) {
      if (p.acked) continue;
      if (p.sends > 0 && now - p.lastSentUs < Backoff(rto, p.sends)) continue;
      if (!send(p.seq)) return;
      if (p.sends > 0) ++retransmissions;
      ++p.sends;
      p.lastSentUs = now;
    }
  }
  // Returns 0 as soon as any unacked fragment was never sent; otherwise the earliest resend time,
  // or the int64 maximum when nothing unacked is held.
  int64_t nextDueUs(int64_t rto) const {
    int64_t due = std::numeric_limits<int64_t>::max();
    for (const Pending& p : pending) {
      if (p.acked) continue;
      if (p.sends == 0) return 0;
      due = std::min(due, p.lastSentUs + Backoff(rto, p.sends));
    }
    return due;
  }
  // Seqs below cumulative are acked; bit i of the bitmap covers seq cumulative + 1 + i, only while
  // i < bits. Fragments never sent are skipped. rtt ends as the smallest sample from fragments
  // sent exactly once, or -1 if there is none.
  void onAck(uint32_t cumulative, const std::vector<uint8_t>& bitmap, size_t bits, int64_t now, int64_t& rtt) {
    rtt = -1;
    for (Pending& p : pending) {
      if (p.acked || p.sends == 0) continue;
      bool covered = p.seq < cumulative;
      if (!covered && p.seq > cumulative) {
        // Example: seq 10 with cumulative 7 gives bit 2, so bit 2 of byte 0.
        const uint64_t bit = uint64_t{p.seq} - cumulative - 1;
        covered = bit < bits && ((bitmap[bit / 8] >> (bit % 8)) & 1);
      }
      if (!covered) continue;
      p.acked = true;
      if (now > 0 && p.sends == 1 && p.lastSentUs > 0 && p.lastSentUs < now) {
        const int64_t sample = now - p.lastSentUs;
        if (rtt < 0 || sample < rtt) rtt = sample;
      }
    }
    while (!pending.empty() && pending.front().acked) pending.pop_front();
  }
  std::deque<Pending> pending;
  uint32_t next = 0;
  uint64_t retransmissions = 0;
};

TEST(ReliableSenderIndexTest, HandsOutExactlyWhatAPlainWalkWould) {
  // Each seed replays its own 3000 random steps on both senders.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    ReliableSender indexed;
    PlainSender plain;
    int64_t now = 1000000;
    const uint8_t byte = 7;
    for (int step = 0; step < 3000; ++step) {
      // The time-out is drawn afresh every step from 15000, 35000, 55000 or 75000 us.
      const int64_t rto = 15000 + static_cast<int64_t>(rng() % 4) * 20000;
      switch (rng() % 5) {
        case 0: {
          const int n = static_cast<int>(rng() % 20);
          for (int i = 0; i < n; ++i) {
            indexed.push(&byte, 1);
            plain.push();
          }
          break;
        }
        case 1:
        case 2: {
          // A walk that may stop after a few fragments.
          const int limit = rng() % 3 == 0 ? static_cast<int>(rng() % 5) : 1 << 30;
          std::vector<uint32_t> a, b;
          // Both walks get the same budget, which is 0 to 4 one time in three and otherwise
          // effectively unlimited.
          int budget = limit;
          indexed.collectDue(now, rto, [&](uint32_t seq, const std::vector<uint8_t>&) {
            if (budget-- <= 0) return false;
            a.push_back(seq);
            return true;
          });
          budget = limit;
          plain.collectDue(now, rto, [&](uint32_t seq) {
            if (budget-- <= 0) return false;
            b.push_back(seq);
            return true;
          });
          ASSERT_EQ(a, b) << "step " << step;
          break;
        }
        case 3: {
          // Acknowledge a lossy view of what went out.
          const uint32_t base = plain.pending.empty() ? plain.next : plain.pending.front().seq;
          const uint32_t cumulative = base + static_cast<uint32_t>(rng() % 8);
          // ANDing two random bytes sets each bit with probability one in four, so much of what
          // went out stays unacknowledged.
          const size_t bits = rng() % 2 ? 32 : 1 + rng() % 1024;
          std::vector<uint8_t> bitmap((bits + 7) / 8);
          for (uint8_t& x : bitmap) x = static_cast<uint8_t>(rng() & rng());
          int64_t rttA = 0, rttB = 0;
          indexed.onAckWide(cumulative, bitmap.data(), bits, now, rttA);
          plain.onAck(cumulative, bitmap, bits, now, rttB);
          ASSERT_EQ(rttA, rttB) << "step " << step;
          break;
        }
        case 4:
          // One time in four the clock jumps by up to 600 ms; otherwise it moves by less than 20
          // ms.
          now += static_cast<int64_t>(rng() % 4 == 0 ? rng() % 600000 : rng() % 20000);
          break;
      }
      // These checks run after every step, whichever operation it chose.
      ASSERT_EQ(indexed.pendingCount(), plain.pending.size());
      ASSERT_EQ(indexed.retransmissions(), plain.retransmissions);
      ASSERT_EQ(indexed.nextDueUs(rto), plain.nextDueUs(rto)) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace pl::stream
