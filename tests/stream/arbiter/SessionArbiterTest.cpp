#include "stream/arbiter/SessionArbiter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/LaunchParams.h"

namespace pl::stream {
namespace {

using msg::ControlAsk;
using msg::ControlChanged;
using msg::ControlDeny;
using msg::Participants;
using msg::Pointers;

constexpr auto kLead = ParticipantRole::Lead;
constexpr auto kWatch = ParticipantRole::Watch;

// The messages of a result for one recipient and one type, decoded.
template <typename T>
std::vector<T> To(const ArbiterResult& r, uint32_t to) {
  std::vector<T> out;
  for (const ArbiterMessage& m : r.messages) {
    if (m.to != to || m.bytes.empty() || m.bytes[0] != T::kType) continue;
    T decoded;
    EXPECT_TRUE(msg::Decode(m.bytes.data(), m.bytes.size(), decoded)) << "recipient " << to;
    out.push_back(decoded);
  }
  return out;
}

// Joins and connects each (id, role) in order; returns the last result.
ArbiterResult JoinAll(SessionArbiter& a, const std::vector<std::pair<uint32_t, ParticipantRole>>& who) {
  ArbiterResult r;
  for (const auto& [id, role] : who) {
    EXPECT_TRUE(a.join(id, "p" + std::to_string(id), role, 1000));
    r = {};
    a.connected(id, false, 2000, r);
  }
  return r;
}

TEST(SessionArbiterTest, JoinRefusesZeroDuplicatesAndANinth) {
  SessionArbiter a;
  EXPECT_FALSE(a.join(0, "zero", kLead, 1));
  for (uint32_t id = 1; id <= 8; ++id) EXPECT_TRUE(a.join(id, "p", kLead, 1));
  EXPECT_FALSE(a.join(3, "again", kLead, 1));
  EXPECT_FALSE(a.join(9, "ninth", kLead, 1));
  EXPECT_EQ(a.participants().size(), 8u);
  EXPECT_EQ(a.connectedCount(), 0u);

  SessionArbiter b;
  ASSERT_TRUE(b.join(1, std::string(70, 'L'), kLead, 1));
  EXPECT_EQ(b.find(1)->label, std::string(64, 'L'));
}

TEST(SessionArbiterTest, FirstConnectingLeadTakesControlAWatcherNever) {
  SessionArbiter a;
  ASSERT_TRUE(a.join(7, "watcher", kWatch, 1000));
  ASSERT_TRUE(a.join(8, "leader", kLead, 1000));
  ArbiterResult r;
  a.connected(7, true, 2000, r);
  EXPECT_FALSE(r.controllerChanged);
  ASSERT_EQ(To<Participants>(r, 7).size(), 1u);
  EXPECT_EQ(To<Participants>(r, 7)[0], (Participants{7, 0, {{7, 2, 1, "watcher"}}}));

  r = {};
  a.connected(8, false, 3000, r);
  EXPECT_TRUE(r.controllerChanged);
  EXPECT_EQ(r.controller, 8u);
  EXPECT_EQ(r.reason, ControlReason::Joined);
  // The list (still naming the host as controller) then the change, to both.
  const Participants list{8, 0, {{7, 2, 1, "watcher"}, {8, 1, 0, "leader"}}};
  EXPECT_EQ(To<Participants>(r, 8), std::vector<Participants>{list});
  for (uint32_t id : {7u, 8u}) EXPECT_EQ(To<ControlChanged>(r, id), (std::vector<ControlChanged>{{8, 6}}));
  EXPECT_EQ(a.find(8)->connectedUs, 3000);

  r = {};
  a.connected(8, true, 4000, r);  // already connected: nothing
  EXPECT_TRUE(r.messages.empty());
  EXPECT_FALSE(a.find(8)->viaRelay);
}

TEST(SessionArbiterTest, RequestAskOfferAndTimeout) {
  SessionArbiter a;
  a.requestTimeoutUs = 10000000;
  JoinAll(a, {{1, kLead}, {2, kLead}, {3, kLead}});
  ASSERT_EQ(a.controller(), 1u);

  ArbiterResult r;
  a.request(2, 5000000, r);
  EXPECT_EQ(To<ControlAsk>(r, 1), (std::vector<ControlAsk>{{2, "p2"}}));
  EXPECT_TRUE(a.queued(2));
  r = {};
  a.request(2, 5100000, r);  // already waiting
  EXPECT_TRUE(r.messages.empty());
  a.request(3, 6000000, r);
  r = {};

  // The controller hands over to 2: the change says "requested".
  a.offer(1, 2, 7000000, r);
  EXPECT_EQ(a.controller(), 2u);
  EXPECT_EQ(r.reason, ControlReason::Requested);
  EXPECT_FALSE(a.queued(2));
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(To<ControlChanged>(r, id), (std::vector<ControlChanged>{{2, 2}}));

  // 3's request waited 10 s: refused by the tick, and only then.
  r = {};
  a.tick(15999999, r);
  EXPECT_TRUE(r.denied.empty());
  a.tick(16000000, r);
  EXPECT_EQ(r.denied, std::vector<uint32_t>{3});
  EXPECT_EQ(To<ControlDeny>(r, 3), std::vector<ControlDeny>{{3}});
  EXPECT_FALSE(a.queued(3));

  // An offer from anyone but the controller, or to a non-lead, does nothing.
  r = {};
  a.offer(3, 1, 17000000, r);
  a.offer(2, 99, 17000000, r);
  EXPECT_TRUE(r.messages.empty());
  // Offering to someone who did not ask: "offered". Back to the host: "offered" too.
  a.offer(2, 3, 17000000, r);
  EXPECT_EQ(r.reason, ControlReason::Offered);
  EXPECT_EQ(a.controller(), 3u);
  r = {};
  a.offer(3, 0, 17000000, r);
  EXPECT_EQ(a.controller(), 0u);
  EXPECT_EQ(r.reason, ControlReason::Offered);
  EXPECT_FALSE(a.hostHolds());
}

TEST(SessionArbiterTest, ControllerDeniesAndWatchersAreDenied) {
  SessionArbiter a;
  JoinAll(a, {{1, kLead}, {2, kLead}, {5, kWatch}});
  ArbiterResult r;
  a.request(5, 1, r);
  EXPECT_EQ(r.denied, std::vector<uint32_t>{5});
  EXPECT_FALSE(a.queued(5));

  r = {};
  a.request(2, 1, r);
  a.deny(2, 2, 1, r);  // not the controller
  a.deny(1, 0, 1, r);  // not a participant
  EXPECT_TRUE(r.denied.empty());
  a.deny(1, 2, 1, r);
  EXPECT_EQ(r.denied, std::vector<uint32_t>{2});
  EXPECT_FALSE(a.queued(2));
  r = {};
  a.deny(1, 2, 1, r);  // no longer waiting
  EXPECT_TRUE(r.messages.empty());
}

TEST(SessionArbiterTest, HostTakeHoldsUntilAnAdminHandsControlOn) {
  SessionArbiter a;
  JoinAll(a, {{1, kLead}, {2, kLead}, {3, kLead}});
  ArbiterResult r;
  a.request(2, 1, r);
  a.request(3, 2, r);
  r = {};
  a.hostTake(3, r);
  EXPECT_EQ(r.denied, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(a.controller(), 0u);
  EXPECT_EQ(r.reason, ControlReason::HostTook);
  EXPECT_TRUE(a.hostHolds());
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(To<ControlChanged>(r, id), (std::vector<ControlChanged>{{0, 3}}));

  // Taking again while holding is announced again.
  r = {};
  a.hostTake(4, r);
  EXPECT_TRUE(r.controllerChanged);

  // Requests are refused and a connecting lead does not get control.
  r = {};
  a.request(1, 5, r);
  EXPECT_EQ(r.denied, std::vector<uint32_t>{1});
  ASSERT_TRUE(a.join(4, "late", kLead, 6));
  r = {};
  a.connected(4, false, 7, r);
  EXPECT_FALSE(r.controllerChanged);
  EXPECT_EQ(a.controller(), 0u);

  // The operator's command gives control to a lead.
  r = {};
  EXPECT_TRUE(a.adminSet(4, 8, r));
  EXPECT_EQ(a.controller(), 4u);
  EXPECT_EQ(r.reason, ControlReason::Admin);
  EXPECT_FALSE(a.hostHolds());
  r = {};
  EXPECT_TRUE(a.adminSet(4, 9, r));  // already in control: no message
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(a.adminSet(0, 10, r));
  EXPECT_TRUE(a.hostHolds());
  EXPECT_EQ(r.reason, ControlReason::Admin);
}

TEST(SessionArbiterTest, AdminSetRefusesWatchersAndUnconnected) {
  SessionArbiter a;
  JoinAll(a, {{1, kLead}, {2, kWatch}});
  ASSERT_TRUE(a.join(3, "pending", kLead, 1));
  ArbiterResult r;
  EXPECT_FALSE(a.adminSet(2, 1, r));
  EXPECT_FALSE(a.adminSet(3, 1, r));
  EXPECT_FALSE(a.adminSet(42, 1, r));
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(a.controller(), 1u);
}

TEST(SessionArbiterTest, LeaderLeavesWithNextOrHost) {
  struct Case {
    const char* leaderLeft;  // as the launch parameters carry it
    uint32_t successor;
  };
  for (const Case& c : {Case{"next", 3}, Case{"host", 0}, Case{"anything", 0}}) {
    SCOPED_TRACE(c.leaderLeft);
    LaunchParams params;
    params.leaderLeft = c.leaderLeft;
    SessionArbiter a;
    a.leaderLeft = LeaderLeftFromName(params.leaderLeft);
    JoinAll(a, {{1, kLead}, {2, kLead}, {3, kLead}, {4, kWatch}});
    ASSERT_TRUE(a.join(5, "unconnected", kLead, 1));
    ArbiterResult r;
    a.request(2, 10, r);
    a.request(3, 11, r);
    // 2 leaves before the controller does; 5 never connected and cannot ask.
    a.leave(2, 12, r);
    a.request(5, 13, r);
    r = {};
    a.leave(1, 14, r);
    EXPECT_EQ(a.controller(), c.successor);
    EXPECT_EQ(r.reason, ControlReason::LeaderLeft);
    EXPECT_FALSE(a.hostHolds());
    // Everyone left sees the list (still naming 1 as controller), then the change.
    for (uint32_t id : {3u, 4u}) {
      const auto lists = To<Participants>(r, id);
      ASSERT_EQ(lists.size(), 1u);
      EXPECT_EQ(lists[0].controller, 1u);
      EXPECT_EQ(lists[0].entries.size(), 2u);
      EXPECT_EQ(To<ControlChanged>(r, id), (std::vector<ControlChanged>{{c.successor, 4}}));
    }
    // Only the "next" rule consumes the waiting request.
    EXPECT_EQ(a.queued(3), c.successor != 3);

    if (c.successor == 0) {
      // The next lead to connect takes control.
      ASSERT_TRUE(a.join(6, "new", kLead, 20));
      r = {};
      a.connected(6, false, 21, r);
      EXPECT_EQ(a.controller(), 6u);
      EXPECT_EQ(r.reason, ControlReason::Joined);
    }
  }
}

TEST(SessionArbiterTest, NextSkipsRequestsOfThoseGoneOrNotLeads) {
  SessionArbiter a;
  a.leaderLeft = kLeaderLeftNext;
  JoinAll(a, {{1, kLead}, {2, kLead}});
  ArbiterResult r;
  a.request(2, 1, r);
  a.leave(2, 2, r);  // its request goes with it
  r = {};
  a.leave(1, 3, r);
  EXPECT_EQ(a.controller(), 0u);
  EXPECT_TRUE(r.controllerChanged);
  EXPECT_TRUE(r.messages.empty());  // nobody left to tell
}

TEST(SessionArbiterTest, PointersAreRelayedCoalescedAndForgottenWhenHidden) {
  SessionArbiter a;
  a.pointerIntervalUs = 50000;
  JoinAll(a, {{1, kLead}, {2, kLead}, {3, kLead}});
  ASSERT_EQ(a.controller(), 1u);
  ArbiterResult r;
  a.pointer(1, {10, 10, true}, 100000, r);  // the controller's pointer is the host's own
  EXPECT_TRUE(r.messages.empty());
  a.pointer(2, {20, 21, true}, 100000, r);
  // Each gets everyone's pointer but its own.
  EXPECT_EQ(To<Pointers>(r, 1), (std::vector<Pointers>{{{{2, 20, 21, true}}}}));
  EXPECT_EQ(To<Pointers>(r, 2), (std::vector<Pointers>{{}}));
  EXPECT_EQ(To<Pointers>(r, 3).size(), 1u);

  // Within the interval nothing goes out; the tick sends the latest state.
  r = {};
  a.pointer(3, {30, 31, true}, 120000, r);
  a.pointer(2, {22, 23, false}, 130000, r);
  EXPECT_TRUE(r.messages.empty());
  a.tick(149999, r);
  EXPECT_TRUE(r.messages.empty());
  a.tick(150000, r);
  EXPECT_EQ(To<Pointers>(r, 1), (std::vector<Pointers>{{{{2, 22, 23, false}, {3, 30, 31, true}}}}));
  // The hidden pointer was announced once and then dropped.
  ASSERT_EQ(a.pointerStates().size(), 1u);
  EXPECT_EQ(a.pointerStates()[0].id, 3u);
  r = {};
  a.tick(300000, r);
  EXPECT_TRUE(r.messages.empty());  // nothing changed

  // Handing control to 3 drops its pointer: it now moves the host's.
  a.offer(1, 3, 310000, r);
  EXPECT_TRUE(a.pointerStates().empty());
}

TEST(SessionArbiterTest, EightViewers) {
  SessionArbiter a;
  a.leaderLeft = kLeaderLeftNext;
  a.pointerIntervalUs = 0;
  std::vector<std::pair<uint32_t, ParticipantRole>> who;
  for (uint32_t id = 11; id <= 18; ++id) who.push_back({id, id == 18 ? kWatch : kLead});
  const ArbiterResult last = JoinAll(a, who);
  EXPECT_FALSE(a.join(19, "ninth", kLead, 3000));
  EXPECT_EQ(a.connectedCount(), 8u);
  for (uint32_t id = 11; id <= 18; ++id) {
    const auto lists = To<Participants>(last, id);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].self, id);
    EXPECT_EQ(lists[0].controller, 11u);
    EXPECT_EQ(lists[0].entries.size(), 8u);
  }

  ArbiterResult r;
  for (uint32_t id = 12; id <= 18; ++id) a.pointer(id, {static_cast<uint16_t>(id), 0, true}, 4000, r);
  r = {};
  a.pointer(12, {1, 1, true}, 5000, r);
  EXPECT_EQ(To<Pointers>(r, 11)[0].entries.size(), 7u);
  EXPECT_EQ(To<Pointers>(r, 12)[0].entries.size(), 6u);

  // Requests queue in arrival order; the watcher's is refused.
  r = {};
  for (uint32_t id : {15u, 13u, 18u, 12u}) a.request(id, 6000 + id, r);
  EXPECT_EQ(r.denied, std::vector<uint32_t>{18});
  EXPECT_EQ(To<ControlAsk>(r, 11).size(), 3u);
  r = {};
  a.leave(11, 7000, r);
  EXPECT_EQ(a.controller(), 15u);
  EXPECT_TRUE(a.queued(13));
  EXPECT_TRUE(a.queued(12));
}

TEST(SessionArbiterTest, OnlyTheControllersInputIsObeyed) {
  SessionArbiter a;
  JoinAll(a, {{1, kLead}, {2, kLead}});
  ASSERT_TRUE(a.join(3, "unconnected", kLead, 1));
  struct Row {
    uint8_t type;
    bool input;
  };
  const Row rows[] = {
      {msg::Key::kType, true},         {msg::MouseMove::kType, true},   {msg::MouseAbsolute::kType, true},
      {msg::MouseButton::kType, true}, {msg::MouseWheel::kType, true},  {msg::Gamepad::kType, true},
      {msg::kReleaseAll, true},        {msg::GamepadRemoved::kType, true}, {msg::InputMark::kType, true},
      {msg::kSendSas, true},           {msg::ClipboardText::kType, true}, {msg::Pointer::kType, false},
      {msg::SetQuality::kType, false}, {msg::kControlRequest, false},    {msg::FileOffer::kType, false},
  };
  for (const Row& row : rows) EXPECT_EQ(IsInputMessage(row.type), row.input) << int(row.type);

  EXPECT_TRUE(a.inputAllowed(1));
  EXPECT_FALSE(a.inputAllowed(2));
  EXPECT_FALSE(a.inputAllowed(3));
  EXPECT_FALSE(a.inputAllowed(0));  // the host's own user is not a participant
  ArbiterResult r;
  a.offer(1, 2, 10, r);
  EXPECT_FALSE(a.inputAllowed(1));
  EXPECT_TRUE(a.inputAllowed(2));
  a.hostTake(20, r);
  EXPECT_FALSE(a.inputAllowed(2));
}

TEST(RolesTest, EncodingsMapInOnePlace) {
  EXPECT_STREQ(ParticipantRoleName(2), "watch");
  EXPECT_STREQ(ParticipantRoleName(1), "lead");
  EXPECT_STREQ(ParticipantRoleName(7), "lead");
  EXPECT_EQ(ParticipantRoleFromName("watch"), kWatch);
  EXPECT_EQ(ParticipantRoleFromName("admin"), kLead);
  EXPECT_EQ(ParticipantRoleFromName("Watch"), kLead);
  EXPECT_EQ(LeaderLeftFromName("next"), kLeaderLeftNext);
  EXPECT_EQ(LeaderLeftFromName("host"), kLeaderLeftHost);
  EXPECT_STREQ(LeaderLeftName(kLeaderLeftNext), "next");
  EXPECT_STREQ(LeaderLeftName(5), "host");
  const char* names[] = {"unknown", "offered", "requested", "hostTook", "leaderLeft", "admin", "joined", "unknown"};
  for (int reason = 0; reason <= 7; ++reason) EXPECT_STREQ(ControlReasonName(reason), names[reason]);

  // The launch parameters carry the same texts both ways.
  LaunchParams p;
  p.participantRole = 2;
  p.leaderLeft = "next";
  LaunchParams back;
  std::string error;
  ASSERT_TRUE(LaunchParams::fromJson(p.toJson(), back, error)) << error;
  EXPECT_EQ(back.participantRole, 2);
  EXPECT_EQ(back.leaderLeft, "next");
}

}  // namespace
}  // namespace pl::stream
