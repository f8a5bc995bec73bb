/*
 * Implements the arbiter as event handlers that update the participant list, the controller and
 * the queue of control requests, and append the resulting messages to the caller's ArbiterResult.
 * setController is where control changes hands: it clears hostHolds_ for a participant, sends
 * ControlChanged to every connected participant and drops the new controller's relayed pointer.
 * Requests wait in arrival order, so tick times out the oldest first and leave picks its successor
 * from the front. Pointer updates set pointersDirty_, and flushPointers sends them at most once
 * per pointerIntervalUs.
 */
#include "stream/arbiter/SessionArbiter.h"

#include <algorithm>

namespace pl::stream {

bool IsInputMessage(uint8_t type) {
  switch (type) {
    case msg::kSendSas:
    case msg::Key::kType:
    case msg::MouseMove::kType:
    case msg::MouseAbsolute::kType:
    case msg::MouseButton::kType:
    case msg::MouseWheel::kType:
    case msg::Gamepad::kType:
    case msg::kReleaseAll:
    case msg::GamepadRemoved::kType:
    case msg::InputMark::kType:
    case msg::ClipboardText::kType:
      return true;
    default:
      return false;
  }
}

// A linear search; join keeps the list at kMaxParticipants entries or fewer.
const ArbiterParticipant* SessionArbiter::find(uint32_t id) const {
  for (const ArbiterParticipant& p : participants_) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

ArbiterParticipant* SessionArbiter::findMutable(uint32_t id) {
  return const_cast<ArbiterParticipant*>(static_cast<const SessionArbiter*>(this)->find(id));
}

bool SessionArbiter::isConnected(uint32_t id) const {
  const ArbiterParticipant* p = find(id);
  return p != nullptr && p->connected;
}

bool SessionArbiter::queued(uint32_t id) const {
  return std::any_of(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
}

size_t SessionArbiter::connectedCount() const {
  return static_cast<size_t>(
      std::count_if(participants_.begin(), participants_.end(), [](const ArbiterParticipant& p) { return p.connected; }));
}

// Id 0 stands for the host's own user, so it is refused even when controller_ is 0.
bool SessionArbiter::inputAllowed(uint32_t id) const { return id != 0 && id == controller_ && isConnected(id); }

bool SessionArbiter::join(uint32_t id, const std::string& label, ParticipantRole role, int64_t nowUs) {
  // Ids must be unique and nonzero because 0 means the host in controller_, offer and adminSet.
  // Joining only registers the participant; it is not listed or given control until connected().
  if (id == 0 || find(id) != nullptr || participants_.size() >= kMaxParticipants) return false;
  ArbiterParticipant p;
  p.id = id;
  // Bytes past msg::kMaxLabelBytes are dropped, so labels in Participants and ControlAsk stay
  // within that bound.
  p.label = label.substr(0, msg::kMaxLabelBytes);
  p.role = role;
  p.joinedUs = nowUs;
  participants_.push_back(std::move(p));
  return true;
}

// The refusal is sent to the participant and also recorded in result.denied for the owner.
void SessionArbiter::sendDeny(uint32_t id, ArbiterResult& result) {
  result.messages.push_back({id, msg::Encode(msg::ControlDeny{id})});
  result.denied.push_back(id);
}

// Builds one list of connected participants, then sends each a copy with `self` set to the
// recipient's id. Participants that have only joined are neither listed nor sent the list.
void SessionArbiter::broadcastParticipants(ArbiterResult& result) {
  msg::Participants list;
  list.controller = controller_;
  for (const ArbiterParticipant& p : participants_) {
    if (!p.connected) continue;
    list.entries.push_back({p.id, static_cast<uint8_t>(p.role), static_cast<uint8_t>(p.viaRelay ? 1 : 0), p.label});
  }
  for (const ArbiterParticipant& p : participants_) {
    if (!p.connected) continue;
    list.self = p.id;
    result.messages.push_back({p.id, msg::Encode(list)});
  }
}

void SessionArbiter::removePointer(uint32_t id) {
  std::erase_if(pointers_, [id](const PointerState& s) { return s.id == id; });
}

// For id 0 (the host's user), hostHolds_ keeps what the caller set: hostTake and adminSet set it,
// while offer and leave clear it. That value decides whether a lead that connects or requests
// later gets control at once.
void SessionArbiter::setController(uint32_t id, ControlReason reason, ArbiterResult& result) {
  controller_ = id;
  if (id != 0) hostHolds_ = false;
  result.controllerChanged = true;
  result.controller = id;
  result.reason = reason;
  const std::vector<uint8_t> changed = msg::Encode(msg::ControlChanged{id, static_cast<uint8_t>(reason)});
  for (const ArbiterParticipant& p : participants_) {
    if (p.connected) result.messages.push_back({p.id, changed});
  }
  // The controller's pointer is the host's real pointer.
  removePointer(id);
}

void SessionArbiter::flushPointers(int64_t nowUs, ArbiterResult& result) {
  // For example, with a 50000 µs interval and the last flush at 1000000, a change at 1030000 stays
  // pending (dirty) until the first call at or after 1050000.
  if (!pointersDirty_ || nowUs - lastPointerFlushUs_ < pointerIntervalUs) return;
  pointersDirty_ = false;
  lastPointerFlushUs_ = nowUs;
  // Each recipient gets every other pointer, but not its own.
  for (const ArbiterParticipant& p : participants_) {
    if (!p.connected) continue;
    msg::Pointers others;
    for (const PointerState& s : pointers_) {
      if (s.id != p.id) others.entries.push_back({s.id, s.x, s.y, s.visible});
    }
    result.messages.push_back({p.id, msg::Encode(others)});
  }
  // A hidden pointer is announced once, then forgotten.
  std::erase_if(pointers_, [](const PointerState& s) { return !s.visible; });
}

bool SessionArbiter::removeRequest(uint32_t id) {
  const auto it = std::find_if(requests_.begin(), requests_.end(), [id](const Request& r) { return r.id == id; });
  if (it == requests_.end()) return false;
  requests_.erase(it);
  return true;
}

// Each requester is told only if it is still connected; either way the queue ends empty.
void SessionArbiter::denyAllRequests(ArbiterResult& result) {
  while (!requests_.empty()) {
    const uint32_t id = requests_.front().id;
    requests_.pop_front();
    if (isConnected(id)) sendDeny(id, result);
  }
}

void SessionArbiter::connected(uint32_t id, bool viaRelay, int64_t nowUs, ArbiterResult& result) {
  ArbiterParticipant* p = findMutable(id);
  // Unknown ids and repeated connects are ignored, so a second call neither re-broadcasts nor
  // resets connectedUs.
  if (p == nullptr || p->connected) return;
  p->connected = true;
  p->viaRelay = viaRelay;
  p->connectedUs = nowUs;
  const bool lead = p->role == ParticipantRole::Lead;
  // The list goes out before any ControlChanged, so the newcomer already knows the participant
  // that change names. Only a lead arriving while nobody controls and the host does not hold takes
  // control, with reason Joined.
  broadcastParticipants(result);
  if (controller_ == 0 && !hostHolds_ && lead) setController(id, ControlReason::Joined, result);
}

// Unknown, unconnected or already-controlling senders are ignored, and a watch is refused. With no
// controller, a lead gets control at once unless the host holds it. Otherwise the request is
// queued once and the controller is asked with the requester's label; repeats do not ask again.
void SessionArbiter::request(uint32_t id, int64_t nowUs, ArbiterResult& result) {
  const ArbiterParticipant* p = find(id);
  if (p == nullptr || !p->connected || id == controller_) return;
  if (p->role != ParticipantRole::Lead) {
    sendDeny(id, result);
    return;
  }
  if (controller_ == 0) {
    if (hostHolds_) {
      sendDeny(id, result);
    } else {
      setController(id, ControlReason::Requested, result);
    }
    return;
  }
  if (queued(id)) return;
  requests_.push_back({id, nowUs});
  result.messages.push_back({controller_, msg::Encode(msg::ControlAsk{id, p->label})});
}

// Only the current controller may hand control on.
void SessionArbiter::offer(uint32_t from, uint32_t to, int64_t /*nowUs*/, ArbiterResult& result) {
  if (from == 0 || from != controller_) return;
  // Giving control to 0 returns it to the host without holding, so the next lead that requests
  // gets it immediately.
  if (to == 0) {
    hostHolds_ = false;
    setController(0, ControlReason::Offered, result);
    return;
  }
  const ArbiterParticipant* target = find(to);
  if (target == nullptr || !target->connected || target->role != ParticipantRole::Lead) return;
  // A target that had asked is taken off the queue, and the change is reported as Requested rather
  // than Offered.
  const bool asked = removeRequest(to);
  setController(to, asked ? ControlReason::Requested : ControlReason::Offered, result);
}

void SessionArbiter::deny(uint32_t from, uint32_t to, int64_t /*nowUs*/, ArbiterResult& result) {
  // Only the controller may refuse, and only someone else. A target that is not queued is ignored
  // silently.
  if (from == 0 || from != controller_ || to == 0 || to == from) return;
  if (removeRequest(to) && isConnected(to)) sendDeny(to, result);
}

void SessionArbiter::hostTake(int64_t /*nowUs*/, ArbiterResult& result) {
  // While this holds, lead requests are refused and newly connected leads do not take control. It
  // lasts until an offer to 0, a controller leaving without a successor, or a participant being
  // given control.
  hostHolds_ = true;
  denyAllRequests(result);
  // Announced even when the host already controls, so every viewer learns
  // that the host's user holds control now.
  setController(0, ControlReason::HostTook, result);
}

// Unlike offer, this does not check who asks. It returns false only for a nonzero id that is not a
// connected lead; naming the current controller sends nothing.
bool SessionArbiter::adminSet(uint32_t id, int64_t /*nowUs*/, ArbiterResult& result) {
  if (id == 0) {
    hostHolds_ = true;
    denyAllRequests(result);
    setController(0, ControlReason::Admin, result);
    return true;
  }
  const ArbiterParticipant* p = find(id);
  if (p == nullptr || !p->connected || p->role != ParticipantRole::Lead) return false;
  removeRequest(id);
  if (controller_ != id) setController(id, ControlReason::Admin, result);
  return true;
}

void SessionArbiter::leave(uint32_t id, int64_t nowUs, ArbiterResult& result) {
  const auto it =
      std::find_if(participants_.begin(), participants_.end(), [id](const ArbiterParticipant& p) { return p.id == id; });
  if (it == participants_.end()) return;
  const bool wasConnected = it->connected;
  // The participant is removed first, so it can be neither chosen as successor nor sent any
  // message below.
  participants_.erase(it);
  removeRequest(id);
  removePointer(id);
  // Its pointer, now removed, still has to vanish from the others' views.
  if (wasConnected) pointersDirty_ = true;

  if (id != controller_) {
    if (wasConnected) broadcastParticipants(result);
    flushPointers(nowUs, result);
    return;
  }

  uint32_t successor = 0;
  // Takes the oldest request first; entries whose sender is no longer a connected lead are
  // discarded while searching.
  if (leaderLeft == kLeaderLeftNext) {
    while (!requests_.empty() && successor == 0) {
      const uint32_t candidate = requests_.front().id;
      requests_.pop_front();
      const ArbiterParticipant* p = find(candidate);
      if (p != nullptr && p->connected && p->role == ParticipantRole::Lead) successor = candidate;
    }
  }
  // Without a successor, control returns to the host unheld, so the next lead request gets it at
  // once.
  if (successor == 0) hostHolds_ = false;
  // This list still names the departed controller; the change that follows corrects it.
  if (wasConnected) broadcastParticipants(result);
  setController(successor, ControlReason::LeaderLeft, result);
  flushPointers(nowUs, result);
}

void SessionArbiter::pointer(uint32_t id, const msg::Pointer& p, int64_t nowUs, ArbiterResult& result) {
  // The controller's pointer is not relayed because it is the host's real pointer. Each
  // participant has at most one entry, which is replaced in place.
  if (id == controller_ || !isConnected(id)) return;
  auto it = std::find_if(pointers_.begin(), pointers_.end(), [id](const PointerState& s) { return s.id == id; });
  if (it == pointers_.end()) {
    pointers_.push_back({id, p.x, p.y, p.visible});
  } else {
    *it = {id, p.x, p.y, p.visible};
  }
  pointersDirty_ = true;
  flushPointers(nowUs, result);
}

void SessionArbiter::tick(int64_t nowUs, ArbiterResult& result) {
  // Requests are pushed with each call's nowUs, so they stay in time order while the owner passes
  // non-decreasing times. For example, with the 30 s default, a request made at 5 s is refused at
  // the first tick at or after 35 s.
  while (!requests_.empty() && nowUs - requests_.front().atUs >= requestTimeoutUs) {
    const uint32_t id = requests_.front().id;
    requests_.pop_front();
    if (isConnected(id)) sendDeny(id, result);
  }
  flushPointers(nowUs, result);
}

}  // namespace pl::stream
