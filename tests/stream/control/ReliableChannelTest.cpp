#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "stream/control/ReliableReceiver.h"
#include "stream/control/ReliableSender.h"
#include "stream/control/RttEstimator.h"
#include "tests/support/LossyLink.h"

namespace pl::stream {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

void Push(ReliableSender& s, const std::string& text) {
  const auto b = Bytes(text);
  s.push(b.data(), b.size());
}

// Sends every due fragment at `now` and returns their numbers.
std::vector<uint32_t> Collect(ReliableSender& s, int64_t now, int64_t rto) {
  std::vector<uint32_t> sent;
  s.collectDue(now, rto, [&](uint32_t seq, const std::vector<uint8_t>&) {
    sent.push_back(seq);
    return true;
  });
  return sent;
}

TEST(ReliableSenderTest, NumbersFragmentsAndReportsWhenTheyFallDue) {
  ReliableSender s;
  EXPECT_EQ(s.nextDueUs(20000), std::numeric_limits<int64_t>::max());
  for (const char* text : {"a", "bb", "ccc"}) Push(s, text);
  EXPECT_EQ(s.nextSeq(), 3u);
  EXPECT_EQ(s.bytesPending(), 6u);
  EXPECT_EQ(s.nextDueUs(20000), 0);

  const int64_t t = 1000000;
  EXPECT_EQ(Collect(s, t, 20000), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(s.nextDueUs(20000), t + 20000);
  EXPECT_TRUE(Collect(s, t + 19999, 20000).empty());
  EXPECT_EQ(s.retransmissions(), 0u);
}

TEST(ReliableSenderTest, BacksOffExponentiallyUpToHalfASecond) {
  // rto 200 ms: waits of 200, 400, then 800 ms capped at 500 ms, and 500 ms ever after.
  ReliableSender s;
  Push(s, "x");
  const int64_t rto = 200000;
  int64_t t = 1000000;
  ASSERT_EQ(Collect(s, t, rto).size(), 1u);
  for (int64_t wait : {200000, 400000, 500000, 500000, 500000, 500000, 500000}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(s.nextDueUs(rto), t + wait);
    EXPECT_TRUE(Collect(s, t + wait - 1, rto).empty());
    EXPECT_EQ(Collect(s, t + wait, rto).size(), 1u);
    t += wait;
  }
  EXPECT_EQ(s.retransmissions(), 7u);

  // With a short time-out the doubling stops at 32 times it.
  ReliableSender fast;
  Push(fast, "y");
  t = 1000000;
  Collect(fast, t, 1000);
  for (int64_t wait : {1000, 2000, 4000, 8000, 16000, 32000, 32000}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(fast.nextDueUs(1000), t + wait);
    Collect(fast, t + wait, 1000);
    t += wait;
  }
}

TEST(ReliableSenderTest, AcknowledgesCumulativelyAndSelectively) {
  ReliableSender s;
  for (int i = 0; i < 10; ++i) Push(s, "f" + std::to_string(i));
  Collect(s, 1000000, 20000);

  // Cumulative 5 with bits 0b101: 0..4, 6 and 8; not 5 or 7.
  s.onAck(5, 0b101);
  std::vector<uint32_t> waiting;
  for (const auto& p : s.pending()) {
    if (!p.acked) waiting.push_back(p.seq);
  }
  EXPECT_EQ(waiting, (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_EQ(s.pending().front().seq, 5u);  // acknowledged fragments behind the gap stay held
  EXPECT_EQ(s.bytesPending(), 3u * 2);

  // Only the unacknowledged ones are sent again.
  EXPECT_EQ(Collect(s, 1100000, 20000), (std::vector<uint32_t>{5, 7, 9}));

  s.onAck(10, 0);
  EXPECT_EQ(s.pendingCount(), 0u);
  EXPECT_EQ(s.bytesPending(), 0u);
  EXPECT_EQ(s.nextDueUs(20000), std::numeric_limits<int64_t>::max());
}

TEST(ReliableSenderTest, WideAcknowledgementReadsBitsBeyondThirtyTwo) {
  ReliableSender s;
  for (int i = 0; i < 100; ++i) Push(s, "z");
  Collect(s, 1000000, 20000);
  // Cumulative 0; bits for 40 and 99 (bit i stands for 1 + i).
  uint8_t bitmap[13] = {};
  for (uint32_t seq : {40u, 99u}) bitmap[(seq - 1) / 8] |= static_cast<uint8_t>(1u << ((seq - 1) % 8));
  int64_t rtt = 0;
  s.onAckWide(0, bitmap, 99, 1000000 + 30000, rtt);
  int acked = 0;
  for (const auto& p : s.pending()) {
    if (p.acked) {
      ++acked;
      EXPECT_TRUE(p.seq == 40 || p.seq == 99) << p.seq;
    }
  }
  EXPECT_EQ(acked, 2);
  EXPECT_EQ(rtt, 30000);

  // A bitmap that ends before 99 cannot acknowledge it, whatever lies past its end.
  ReliableSender t;
  for (int i = 0; i < 100; ++i) Push(t, "z");
  Collect(t, 1000000, 20000);
  t.onAckWide(0, bitmap, 98, 0, rtt);
  int tAcked = 0;
  for (const auto& p : t.pending()) tAcked += p.acked ? 1 : 0;
  EXPECT_EQ(tAcked, 1);
}

TEST(ReliableSenderTest, RttSampleOnlyFromFragmentsSentOnce) {
  ReliableSender s;
  Push(s, "a");
  Push(s, "b");
  Collect(s, 1000000, 10000);       // both sent at 1.00 s
  Collect(s, 1000000 + 10000, 10000);  // both sent again at 1.01 s
  int64_t rtt = 0;
  s.onAck(1, 0, 1050000, rtt);
  EXPECT_EQ(rtt, -1);  // 0 was retransmitted: its round trip is ambiguous

  ReliableSender u;
  Push(u, "a");
  Push(u, "b");
  Collect(u, 1000000, 10000);
  Collect(u, 1005000, 10000);  // not due yet: nothing changes
  u.onAck(2, 0, 1040000, rtt);
  EXPECT_EQ(rtt, 40000);
  u.onAck(2, 0, 1050000, rtt);  // nothing newly acknowledged
  EXPECT_EQ(rtt, -1);
}

TEST(ReliableSenderTest, RefusingCallbackStopsTheWalkAndChangesNothing) {
  ReliableSender s;
  for (int i = 0; i < 3; ++i) Push(s, "q");
  int calls = 0;
  s.collectDue(1000000, 20000, [&](uint32_t, const std::vector<uint8_t>&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  for (const auto& p : s.pending()) {
    EXPECT_EQ(p.sends, 0);
    EXPECT_EQ(p.lastSentUs, 0);
  }
  EXPECT_EQ(s.nextDueUs(20000), 0);

  // Taking two of three: the third stays unsent and due at once.
  int budget = 2;
  s.collectDue(1000000, 20000, [&](uint32_t, const std::vector<uint8_t>&) { return budget-- > 0; });
  EXPECT_EQ(s.pending()[0].sends, 1);
  EXPECT_EQ(s.pending()[1].sends, 1);
  EXPECT_EQ(s.pending()[2].sends, 0);
  EXPECT_EQ(s.nextDueUs(20000), 0);
}

TEST(ReliableSenderTest, PeerAcknowledgingWhatWasNeverSentIsIgnored) {
  struct Case {
    const char* name;
    uint32_t cumulative;
    uint32_t bits;
  };
  const Case cases[] = {
      {"cumulative past everything pushed", 1000, 0},
      {"cumulative over the unsent tail", 4, 0},
      {"selective bits over the unsent tail", 1, 0xFFFFFFFFu},
      {"cumulative at the top of uint32", 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableSender s;
    for (int i = 0; i < 4; ++i) Push(s, "ab");
    // Only 0 and 1 were handed out.
    int budget = 2;
    s.collectDue(1000000, 20000, [&](uint32_t, const std::vector<uint8_t>&) { return budget-- > 0; });
    int64_t rtt = 0;
    s.onAck(c.cumulative, c.bits, 1010000, rtt);
    // Whatever was claimed, 2 and 3 still wait to be sent and are counted.
    ASSERT_GE(s.pendingCount(), 2u);
    EXPECT_EQ(s.pending()[s.pendingCount() - 2].seq, 2u);
    EXPECT_EQ(s.pending().back().seq, 3u);
    EXPECT_FALSE(s.pending().back().acked);
    EXPECT_GE(s.bytesPending(), 4u);
    EXPECT_EQ(Collect(s, 1010000, 20000).size() >= 2, true);
    s.onAck(4, 0);
    EXPECT_EQ(s.pendingCount(), 0u);
    EXPECT_EQ(s.bytesPending(), 0u);
  }
}

TEST(ReliableSenderTest, AWindowHoldsBackFirstSendsUntilTheLowestUnacknowledgedMoves) {
  // Window 4: with 0 unacknowledged, 0..4 may leave; 5 waits for 0.
  ReliableSender s;
  s.setWindow(4);
  for (int i = 0; i < 8; ++i) Push(s, "x");
  const int64_t t = 1000000;
  EXPECT_EQ(Collect(s, t, 20000), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(s.windowFull());
  // Nothing fresh may go, so the next due time is the retransmission's.
  EXPECT_EQ(s.nextDueUs(20000), t + 20000);
  // Selective acknowledgements above the gap open nothing.
  int64_t rtt = 0;
  s.onAck(0, 0b1111, t + 1000, rtt);
  EXPECT_TRUE(s.windowFull());
  EXPECT_TRUE(Collect(s, t + 1000, 20000).empty());
  // 0 acknowledged: 5..8 would fit, 5..7 exist.
  s.onAck(5, 0, t + 2000, rtt);
  EXPECT_FALSE(s.windowFull());
  EXPECT_EQ(s.lowestUnacked(), 5u);
  EXPECT_EQ(s.nextDueUs(20000), 0);
  EXPECT_EQ(Collect(s, t + 2000, 20000), (std::vector<uint32_t>{5, 6, 7}));
  // Retransmissions are never held back: 5..7 are due again after the time-out.
  EXPECT_EQ(Collect(s, t + 22000, 20000), (std::vector<uint32_t>{5, 6, 7}));
  EXPECT_EQ(s.retransmissions(), 3u);

  // Without a window everything leaves at once.
  ReliableSender open;
  for (int i = 0; i < 8; ++i) Push(open, "x");
  EXPECT_EQ(Collect(open, t, 20000).size(), 8u);
  EXPECT_FALSE(open.windowFull());
}

TEST(ReliableChannelTest, AWindowOfTheReceiversRoomLosesNothingToItsBuffer) {
  // A sender whose first fragment is lost keeps sending; with the window
  // at the receiver's room, every early arrival fits its buffer, and the
  // selective bitmap names each one.
  ReliableSender s;
  s.setWindow(ReliableReceiver::kMaxBuffered);
  ReliableReceiver r;
  const size_t total = 3 * ReliableReceiver::kMaxBuffered;
  for (size_t i = 0; i < total; ++i) Push(s, "y");
  std::vector<uint32_t> sent = Collect(s, 1000000, 20000);
  ASSERT_EQ(sent.size(), ReliableReceiver::kMaxBuffered + 1);
  size_t delivered = 0;
  auto deliver = [&](const uint8_t*, size_t) { ++delivered; };
  const uint8_t byte = 'y';
  for (uint32_t seq : sent) {
    if (seq != 0) r.onMessage(seq, &byte, 1, deliver);  // 0 is lost
  }
  EXPECT_EQ(r.bufferedCount(), ReliableReceiver::kMaxBuffered);
  std::vector<uint8_t> bitmap(ReliableReceiver::kMaxBuffered / 8);
  const size_t bits = r.sackBitmap(bitmap.data(), ReliableReceiver::kMaxBuffered);
  int64_t rtt = 0;
  s.onAckWide(r.next(), bitmap.data(), bits, 1001000, rtt);
  EXPECT_EQ(s.pendingCount(), total);  // 0 still holds the front
  EXPECT_TRUE(Collect(s, 1001000, 20000).empty());
  // 0 resent after its time-out; everything behind it is delivered and released.
  EXPECT_EQ(Collect(s, 1020000, 20000), (std::vector<uint32_t>{0}));
  r.onMessage(0, &byte, 1, deliver);
  EXPECT_EQ(delivered, ReliableReceiver::kMaxBuffered + 1);
  s.onAck(r.next(), r.sackBits(), 1021000, rtt);
  EXPECT_EQ(s.lowestUnacked(), ReliableReceiver::kMaxBuffered + 1);
  EXPECT_EQ(Collect(s, 1021000, 20000).size(), ReliableReceiver::kMaxBuffered + 1);
}

TEST(ReliableReceiverTest, DeliversInOrderAndAsksForAcknowledgementOfDuplicates) {
  ReliableReceiver r;
  std::vector<std::string> got;
  auto deliver = [&](const uint8_t* d, size_t n) { got.emplace_back(reinterpret_cast<const char*>(d), n); };
  auto feed = [&](uint32_t seq, const std::string& text) {
    r.onMessage(seq, reinterpret_cast<const uint8_t*>(text.data()), text.size(), deliver);
  };
  feed(1, "one");
  feed(2, "two");
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.bufferedCount(), 2u);
  feed(0, "zero");
  EXPECT_EQ(got, (std::vector<std::string>{"zero", "one", "two"}));
  EXPECT_EQ(r.next(), 3u);
  EXPECT_EQ(r.bufferedCount(), 0u);

  r.clearAckPending();
  feed(1, "one again");
  EXPECT_TRUE(r.ackPending());
  EXPECT_EQ(got.size(), 3u);

  // A duplicate of a buffered fragment keeps the first copy.
  feed(5, "five");
  feed(5, "FIVE");
  feed(4, "four");
  feed(3, "three");
  EXPECT_EQ(got.back(), "five");
}

TEST(ReliableReceiverTest, SelectiveBitsAndBitmap) {
  ReliableReceiver r;
  auto ignore = [](const uint8_t*, size_t) {};
  const uint8_t b = 0;
  for (uint32_t seq = 0; seq < 10; ++seq) r.onMessage(seq, &b, 1, ignore);
  uint8_t buffer[128];
  EXPECT_EQ(r.sackBits(), 0u);
  EXPECT_EQ(r.sackBitmap(buffer, 1024), 0u);

  r.onMessage(12, &b, 1, ignore);
  r.onMessage(15, &b, 1, ignore);
  EXPECT_EQ(r.sackBits(), 0b10010u);
  std::memset(buffer, 0xAA, sizeof buffer);
  EXPECT_EQ(r.sackBitmap(buffer, 1024), 5u);
  EXPECT_EQ(buffer[0], 0b10010);
  EXPECT_EQ(buffer[1], 0xAA);  // only ceil(5 / 8) bytes are written

  // Far above the 32-bit form; the bitmap reaches it, up to maxBits.
  r.onMessage(10 + 1 + 100, &b, 1, ignore);
  EXPECT_EQ(r.sackBits(), 0b10010u);
  EXPECT_EQ(r.sackBitmap(buffer, 1024), 101u);
  EXPECT_EQ(buffer[100 / 8] >> (100 % 8) & 1, 1);
  EXPECT_EQ(r.sackBitmap(buffer, 50), 50u);
  EXPECT_EQ(buffer[0], 0b10010);
}

TEST(ReliableReceiverTest, HoldsAtMost1024EarlyFragments) {
  ReliableReceiver r;
  size_t delivered = 0;
  auto count = [&](const uint8_t*, size_t) { ++delivered; };
  const uint8_t b = 7;
  for (uint32_t seq = 1; seq <= ReliableReceiver::kMaxBuffered + 1; ++seq) r.onMessage(seq, &b, 1, count);
  EXPECT_EQ(r.bufferedCount(), ReliableReceiver::kMaxBuffered);
  r.onMessage(0, &b, 1, count);
  EXPECT_EQ(delivered, ReliableReceiver::kMaxBuffered + 1);  // 0..1024; 1025 was dropped
  EXPECT_EQ(r.next(), ReliableReceiver::kMaxBuffered + 1);
  r.onMessage(ReliableReceiver::kMaxBuffered + 1, &b, 1, count);
  EXPECT_EQ(delivered, ReliableReceiver::kMaxBuffered + 2);
}

// Both halves over a lossy, reordering, duplicating link in both
// directions, with the RTT estimator's time-out, as the stream session
// drives them.
struct LinkCase {
  const char* name;
  double loss;
  double duplicate;
  int64_t jitterUs;
  uint64_t seed;
  bool wideAcks;
};

class ReliableChannelSimTest : public testing::TestWithParam<LinkCase> {};

TEST_P(ReliableChannelSimTest, EveryMessageArrivesOnceAndInOrder) {
  const LinkCase& c = GetParam();
  struct Fragment {
    uint32_t seq;
    std::vector<uint8_t> data;
  };
  struct Ack {
    uint32_t cumulative;
    std::vector<uint8_t> bitmap;
    size_t bits;
  };
  pl::test::LossyLink<Fragment> forward({c.loss, c.duplicate, 15000, c.jitterUs, c.seed});
  pl::test::LossyLink<Ack> backward({c.loss, c.duplicate, 15000, c.jitterUs, c.seed + 1000});

  ReliableSender sender;
  ReliableReceiver receiver;
  RttEstimator rtt;
  std::map<uint32_t, std::pair<int, int64_t>> sends;  // seq -> (sends, last)
  std::vector<std::string> delivered;
  bool backoffKept = true;

  constexpr int kMessages = 1500;
  int pushed = 0;
  int64_t now = 1000000;
  const int64_t end = now + 300 * 1000000LL;
  for (; now < end; now += 1000) {
    // An application that writes ten messages every millisecond, holding
    // at most 256 unacknowledged fragments.
    for (int i = 0; i < 10 && pushed < kMessages && sender.pendingCount() < 256; ++i, ++pushed) {
      Push(sender, "message " + std::to_string(pushed));
    }
    // Like the network thread: what arrived first, then the timers.
    for (Ack& a : backward.receive(now)) {
      int64_t sample = -1;
      sender.onAckWide(a.cumulative, a.bitmap.data(), a.bits, now, sample);
      rtt.sample(sample);
    }
    const int64_t rto = rtt.rtoUs();
    int budget = 64;  // datagrams the path takes per millisecond
    sender.collectDue(now, rto, [&](uint32_t seq, const std::vector<uint8_t>& data) {
      if (budget-- == 0) return false;
      auto& [count, last] = sends[seq];
      if (count > 0) {
        const int64_t wait = std::min<int64_t>(rto << std::min(count - 1, 5), 500000);
        if (now - last < wait) backoffKept = false;
      }
      ++count;
      last = now;
      forward.send(now, {seq, data});
      return true;
    });

    for (Fragment& f : forward.receive(now)) {
      receiver.onMessage(f.seq, f.data.data(), f.data.size(), [&](const uint8_t* d, size_t n) {
        delivered.emplace_back(reinterpret_cast<const char*>(d), n);
      });
    }
    if (receiver.ackPending()) {
      Ack a{receiver.next(), {}, 0};
      if (c.wideAcks) {
        a.bitmap.resize(128);
        a.bits = receiver.sackBitmap(a.bitmap.data(), 1024);
      } else {
        const uint32_t bits = receiver.sackBits();
        a.bitmap = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
                    static_cast<uint8_t>(bits >> 24)};
        a.bits = 32;
      }
      receiver.clearAckPending();
      backward.send(now, a);
    }
    if (pushed == kMessages && sender.pendingCount() == 0 && forward.idle()) break;
  }

  ASSERT_LT(now, end) << "the channel did not drain";
  ASSERT_EQ(delivered.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(delivered[i], "message " + std::to_string(i));
  EXPECT_TRUE(backoffKept);
  EXPECT_EQ(sender.bytesPending(), 0u);
  if (c.loss > 0) {
    EXPECT_GT(sender.retransmissions(), 0u);
  } else {
    EXPECT_EQ(sender.retransmissions(), 0u);
  }
  EXPECT_TRUE(rtt.hasSample);
  EXPECT_GE(rtt.minRttUs, 30000);  // never below the two one-way delays
  std::printf("[ sim ] %s: %llu retransmissions, srtt %lld us, done after %.2f s\n", c.name,
              static_cast<unsigned long long>(sender.retransmissions()), static_cast<long long>(rtt.srttUs),
              (now - 1000000) / 1e6);
}

INSTANTIATE_TEST_SUITE_P(Links, ReliableChannelSimTest,
                         testing::Values(LinkCase{"clean", 0, 0, 0, 1, false},
                                         LinkCase{"loss5", 0.05, 0, 0, 2, false},
                                         LinkCase{"loss10Reorder", 0.10, 0, 20000, 3, true},
                                         LinkCase{"loss20ReorderDup", 0.20, 0.10, 30000, 4, true},
                                         LinkCase{"loss30ReorderDup", 0.30, 0.20, 40000, 5, true},
                                         LinkCase{"loss30NarrowAcks", 0.30, 0.05, 40000, 6, false}),
                         [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pl::stream
