// The relay exchange of a session stepped through simulated time: ranking
// and start delays, probes and binds on the wire, and the relays' answers.
#include "stream/session/RelaySet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace pl::stream {
namespace {

// Endpoint::parse failing marks the test failed through EXPECT_TRUE, but the possibly unfilled
// endpoint is still returned, so the test runs on.
Endpoint At(const char* text) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::parse(text, 0, e));
  return e;
}

RelayCandidate Relay(const char* address, uint8_t tokenByte, const char* name) {
  RelayCandidate c;
  c.endpoint = At(address);
  // Every token byte is the same value, which is why a bind carries that value at byte 1 and a
  // bind answer built with another byte (0xB2) is rejected.
  c.token.fill(tokenByte);
  c.name = name;
  return c;
}

struct Sent {
  int64_t atUs;
  Endpoint to;
  std::vector<uint8_t> bytes;
};

class RelaySetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All three relays share one token byte, so a bind answer is matched to its relay by the
    // sender's endpoint. The mix of IPv4 and IPv6 addresses covers both families.
    relays_ = {Relay("192.0.2.1:3478", 0xA1, "first"), Relay("192.0.2.2:3478", 0xA1, "second"),
               Relay("[2001:db8::3]:3478", 0xA1, "third")};
  }

  void tick(int64_t now) {
    // kStart is passed on every tick, and the tests expect the first bind at kStart plus
    // relayStartDelayUs, so start delays are counted from it and not from `now`.
    set_.runRelayTimers(now, kStart, [&](const Endpoint& to, const uint8_t* data, size_t size) {
      sent_.push_back({now, to, std::vector<uint8_t>(data, data + size)});
    });
  }
  // Runs the timers every 10 ms up to `to`.
  void runUntil(int64_t to) {
    // clock_ persists, so each call resumes where the last stopped and leaves clock_ one step past
    // `to`. For example, runUntil(kStart) ticks once and leaves clock_ at kStart + 10000.
    for (; clock_ <= to; clock_ += 10000) tick(clock_);
  }
  std::vector<Sent> sent(uint8_t kind, const Endpoint& to) const {
    std::vector<Sent> out;
    for (const Sent& s : sent_) {
      // Datagrams are told apart by their first byte, the kind.
      if (s.bytes[0] == kind && s.to == to) out.push_back(s);
    }
    return out;
  }
  // The answer a relay would give to the latest probe sent to it.
  std::vector<uint8_t> probeAnswer(const Endpoint& relay) {
    // An answer echoes the probe's nonce with only the kind changed, so it matches the latest
    // probe. .back() needs at least one probe to have gone to that relay.
    std::vector<uint8_t> answer = sent(RelaySet::kProbe, relay).back().bytes;
    answer[0] = RelaySet::kProbeAnswer;
    return answer;
  }
  static std::vector<uint8_t> BindAnswer(uint8_t tokenByte, uint8_t status) {
    std::vector<uint8_t> answer(18, tokenByte);
    answer[0] = RelaySet::kBindAnswer;
    // As the tests use it, status 0 means bound but not paired, 1 means paired and 2 means
    // refused.
    answer[17] = status;
    return answer;
  }

  static constexpr int64_t kStart = 1000000;
  std::vector<RelayCandidate> relays_;
  RelaySet set_;
  std::vector<Sent> sent_;
  int64_t clock_ = kStart;
};

TEST_F(RelaySetTest, WithoutCandidatesTheFirstRelayBindsAtOnceAndTheOthersEvery250ms) {
  set_.reset(relays_, false, 1500, 7, 2);
  EXPECT_EQ(set_.relayStartDelayUs(0), 0);
  EXPECT_EQ(set_.relayStartDelayUs(1), 250000);
  EXPECT_EQ(set_.relayStartDelayUs(2), 500000);
  runUntil(kStart + 1200000);
  for (size_t i = 0; i < relays_.size(); ++i) {
    SCOPED_TRACE(i);
    const auto binds = sent(RelaySet::kBind, relays_[i].endpoint);
    // The third relay starts at 500 ms and refreshes at 1000 ms, so all three send at least two
    // binds by 1.2 s.
    ASSERT_GE(binds.size(), 2u);
    EXPECT_EQ(binds[0].atUs, kStart + 250000 * static_cast<int64_t>(i));
    EXPECT_EQ(binds[1].atUs - binds[0].atUs, 500000);
    // 18 bytes: the kind, the token and the session's role.
    EXPECT_EQ(binds[0].bytes.size(), 18u);
    EXPECT_EQ(binds[0].bytes[1], 0xA1);
    EXPECT_EQ(binds[0].bytes[17], 2);
    // Probes go out at once, every 300 ms while unanswered, each with its own nonce.
    const auto probes = sent(RelaySet::kProbe, relays_[i].endpoint);
    // The probes go out at 0, 300, 600, 900 and 1200 ms, which makes five.
    ASSERT_EQ(probes.size(), 5u);
    EXPECT_EQ(probes[0].atUs, kStart);
    EXPECT_EQ(probes[1].atUs, kStart + 300000);
    EXPECT_EQ(probes[0].bytes.size(), 9u);
    EXPECT_NE(probes[0].bytes, probes[1].bytes);
    EXPECT_EQ(probes[0].bytes[8], i + 1);  // the relay's index in the nonce's top byte
  }
}

TEST_F(RelaySetTest, DirectCandidatesGetTheirDelayAndAnsweredRelaysRankFirst) {
  set_.reset(relays_, true, 1500, 7, 1);
  // With direct candidates, the first-ranked relay waits 1500 ms (the third reset argument, in ms)
  // and each later rank waits 250 ms more.
  EXPECT_EQ(set_.relayStartDelayUs(0), 1500000);
  EXPECT_EQ(set_.relayStartDelayUs(2), 2000000);
  runUntil(kStart);
  // The third answers first, after 40 ms; then the second, after 20 ms.
  EXPECT_TRUE(set_.handleRelayPacket(probeAnswer(relays_[2].endpoint).data(), 9, relays_[2].endpoint, kStart + 40000));
  EXPECT_TRUE(set_.handleRelayPacket(probeAnswer(relays_[1].endpoint).data(), 9, relays_[1].endpoint, kStart + 20000));
  // The RTT is the answer time minus the one probe sent at kStart.
  EXPECT_EQ(set_.states()[2].probeRttUs, 40000);
  EXPECT_EQ(set_.relayStartDelayUs(1), 1500000);  // fastest
  EXPECT_EQ(set_.relayStartDelayUs(2), 1750000);
  EXPECT_EQ(set_.relayStartDelayUs(0), 2000000);  // never answered
  // A second answer for a measured relay changes nothing.
  set_.handleRelayPacket(probeAnswer(relays_[2].endpoint).data(), 9, relays_[2].endpoint, kStart + 90000);
  EXPECT_EQ(set_.states()[2].probeRttUs, 40000);
  runUntil(kStart + 2100000);
  EXPECT_EQ(sent(RelaySet::kBind, relays_[1].endpoint)[0].atUs, kStart + 1500000);
  EXPECT_EQ(sent(RelaySet::kBind, relays_[2].endpoint)[0].atUs, kStart + 1750000);
  EXPECT_EQ(sent(RelaySet::kBind, relays_[0].endpoint)[0].atUs, kStart + 2000000);
  // Measured relays are not probed again.
  EXPECT_EQ(sent(RelaySet::kProbe, relays_[1].endpoint).size(), 1u);
  // The unanswered relay keeps probing every 300 ms until 2.1 s, so it sends 8 probes.
  EXPECT_GT(sent(RelaySet::kProbe, relays_[0].endpoint).size(), 5u);
}

TEST_F(RelaySetTest, BindAnswersDecideRefreshesAndHelloTargets) {
  set_.reset(relays_, false, 1500, 7, 2);
  runUntil(kStart + 600000);
  std::vector<Endpoint> targets;
  set_.helloTargets(clock_, kStart, targets);
  // No bind has been answered yet, so there is no hello target.
  EXPECT_TRUE(targets.empty());

  // Refused: only logged, binds go on, no hellos through it.
  EXPECT_TRUE(set_.handleRelayPacket(BindAnswer(0xA1, 2).data(), 18, relays_[0].endpoint, clock_));
  EXPECT_FALSE(set_.states()[0].bound);
  // Bound, not paired: greeted, and the binding refreshed every 500 ms.
  set_.handleRelayPacket(BindAnswer(0xA1, 0).data(), 18, relays_[0].endpoint, clock_);
  EXPECT_TRUE(set_.states()[0].bound);
  EXPECT_FALSE(set_.states()[0].paired);
  // Paired: refreshes stop.
  set_.handleRelayPacket(BindAnswer(0xA1, 1).data(), 18, relays_[1].endpoint, clock_);
  EXPECT_TRUE(set_.states()[1].paired);
  set_.helloTargets(clock_, kStart, targets);
  // The targets follow relay index order, and a paired relay stays a target.
  EXPECT_EQ(targets, (std::vector<Endpoint>{relays_[0].endpoint, relays_[1].endpoint}));

  const size_t firstBinds = sent(RelaySet::kBind, relays_[0].endpoint).size();
  const size_t secondBinds = sent(RelaySet::kBind, relays_[1].endpoint).size();
  runUntil(kStart + 2600000);
  // From 610 ms to 2.6 s, refreshes every 500 ms add four binds for the bound but unpaired relay.
  EXPECT_EQ(sent(RelaySet::kBind, relays_[0].endpoint).size(), firstBinds + 4);
  EXPECT_EQ(sent(RelaySet::kBind, relays_[1].endpoint).size(), secondBinds);
}

TEST_F(RelaySetTest, ForeignAndMalformedRelayDatagramsAreSwallowedOrPassedOn) {
  set_.reset(relays_, false, 1500, 7, 2);
  runUntil(kStart);
  const Endpoint stranger = At("198.51.100.9:3478");
  std::vector<uint8_t> answer = probeAnswer(relays_[0].endpoint);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    Endpoint from;
    bool consumed;
  };
  std::vector<uint8_t> wrongNonce = answer;
  // Flipping one bit inside the nonce is enough to stop the answer from matching.
  wrongNonce[3] ^= 1;
  std::vector<uint8_t> longer = answer;
  longer.push_back(0);
  const Case cases[] = {
      {"probe answer from no relay", answer, stranger, true},
      {"wrong nonce", wrongNonce, relays_[0].endpoint, true},
      {"probe answer of 10 bytes", longer, relays_[0].endpoint, true},
      {"bind answer with another token", BindAnswer(0xB2, 1), relays_[0].endpoint, true},
      {"a probe (meant for relays)", {16, 1, 2, 3, 4, 5, 6, 7, 8}, stranger, true},
      {"a bind (meant for relays)", std::vector<uint8_t>(18, 18), stranger, true},
      {"a stream datagram", {2, 0, 0, 0, 0}, relays_[0].endpoint, false},
      {"a handshake datagram", {1, 0, 0, 0, 0}, relays_[0].endpoint, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_.handleRelayPacket(c.bytes.data(), c.bytes.size(), c.from, kStart + 5000), c.consumed);
  }
  EXPECT_FALSE(set_.handleRelayPacket(nullptr, 0, stranger, kStart));
  // None of the consumed cases may have recorded an RTT or a binding.
  for (const RelayState& r : set_.states()) {
    EXPECT_EQ(r.probeRttUs, -1);
    EXPECT_FALSE(r.bound);
  }
  // An IPv4 relay answers from its address in either form.
  Endpoint plain;
  // The endpoint is built by hand as a bare sockaddr_in rather than through Endpoint::parse, and
  // the relayFor check shows it names the first relay.
  plain.length = sizeof(sockaddr_in);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&plain.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(3478);
  v4->sin_addr.s_addr = htonl(0xC0000201);
  EXPECT_EQ(set_.relayFor(plain), &set_.states()[0]);
  EXPECT_TRUE(set_.handleRelayPacket(answer.data(), answer.size(), plain, kStart + 5000));
  // 5000 is kStart + 5000 minus the probe at kStart, which shows this answer is the first one
  // accepted.
  EXPECT_EQ(set_.states()[0].probeRttUs, 5000);
}

}  // namespace
}  // namespace pl::stream
