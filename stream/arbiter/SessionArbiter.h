// The host's referee between the (up to eight) participants of a shared
// stream: keeps the participant list, decides who controls the host's
// input (one participant, or the host's own user), runs requests, offers,
// refusals and time-outs of the hand-over, picks a successor when the
// controller leaves, and relays the participants' pointers to each other.
// It does no networking: every operation appends the messages it wants
// sent to an ArbiterResult, which the host program delivers and applies.
//
// Owned by the host program for the life of the shared session. Not
// thread-safe: the owner calls it from one thread or under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "stream/arbiter/Roles.h"
#include "stream/msg/Messages.h"

namespace pl::stream {

struct ArbiterParticipant {
  uint32_t id = 0;  // never 0
  std::string label;  // at most 64 bytes
  ParticipantRole role = ParticipantRole::Lead;
  bool viaRelay = false;
  bool connected = false;
  int64_t joinedUs = 0;
  int64_t connectedUs = 0;
};

struct ArbiterMessage {
  uint32_t to = 0;
  std::vector<uint8_t> bytes;  // one encoded application message
};

struct ArbiterResult {
  std::vector<ArbiterMessage> messages;  // in the order produced
  bool controllerChanged = false;
  uint32_t controller = 0;
  ControlReason reason = ControlReason::Joined;
  std::vector<uint32_t> denied;
};

// Messages that act on the host's input, clipboard or secure attention
// sequence: obeyed only from the participant in control.
bool IsInputMessage(uint8_t type);

class SessionArbiter {
 public:
  static constexpr size_t kMaxParticipants = 8;

  struct Request {
    uint32_t id;
    int64_t atUs;
  };
  struct PointerState {
    uint32_t id;
    uint16_t x, y;
    bool visible;
  };

  // Set by the owner: kLeaderLeftNext hands control to the oldest waiting
  // lead when the controller leaves; anything else returns it to the host.
  uint8_t leaderLeft = kLeaderLeftHost;
  int64_t requestTimeoutUs = 30000000;
  int64_t pointerIntervalUs = 50000;

  SessionArbiter() = default;
  SessionArbiter(const SessionArbiter&) = delete;
  SessionArbiter& operator=(const SessionArbiter&) = delete;

  // False (nothing changes) for id 0, an id already present, or a ninth participant.
  bool join(uint32_t id, const std::string& label, ParticipantRole role, int64_t nowUs);
  void connected(uint32_t id, bool viaRelay, int64_t nowUs, ArbiterResult& result);
  void leave(uint32_t id, int64_t nowUs, ArbiterResult& result);
  void request(uint32_t id, int64_t nowUs, ArbiterResult& result);
  void offer(uint32_t from, uint32_t to, int64_t nowUs, ArbiterResult& result);
  void deny(uint32_t from, uint32_t to, int64_t nowUs, ArbiterResult& result);
  void hostTake(int64_t nowUs, ArbiterResult& result);
  // Control to participant `id` (a connected lead), or to the host with 0.
  bool adminSet(uint32_t id, int64_t nowUs, ArbiterResult& result);
  void pointer(uint32_t id, const msg::Pointer& p, int64_t nowUs, ArbiterResult& result);
  // Request time-outs and delayed pointer broadcasts; call regularly.
  void tick(int64_t nowUs, ArbiterResult& result);

  // Whether an input message (IsInputMessage) from participant `id` may be
  // obeyed: only the connected participant in control.
  bool inputAllowed(uint32_t id) const;

  const ArbiterParticipant* find(uint32_t id) const;
  ArbiterParticipant* findMutable(uint32_t id);
  bool isConnected(uint32_t id) const;
  bool queued(uint32_t id) const;
  size_t connectedCount() const;
  uint32_t controller() const { return controller_; }
  bool hostHolds() const { return hostHolds_; }
  const std::vector<ArbiterParticipant>& participants() const { return participants_; }
  const std::vector<PointerState>& pointerStates() const { return pointers_; }

 private:
  void setController(uint32_t id, ControlReason reason, ArbiterResult& result);
  void broadcastParticipants(ArbiterResult& result);
  void flushPointers(int64_t nowUs, ArbiterResult& result);
  bool removeRequest(uint32_t id);
  void sendDeny(uint32_t id, ArbiterResult& result);
  // Removes every waiting request, refusing each connected requester.
  void denyAllRequests(ArbiterResult& result);
  void removePointer(uint32_t id);

  std::vector<ArbiterParticipant> participants_;
  uint32_t controller_ = 0;
  bool hostHolds_ = false;
  std::deque<Request> requests_;
  std::vector<PointerState> pointers_;
  bool pointersDirty_ = false;
  int64_t lastPointerFlushUs_ = 0;
};

}  // namespace pl::stream
