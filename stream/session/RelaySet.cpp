/*
 * Keeps per-relay probe and bind state. runRelayTimers sends probes and binds through the caller's
 * send function, handleRelayPacket applies the relays' answers, and helloTargets and
 * relayStartDelayUs read the result. Ranks are recomputed from the measured round trips on every
 * call, so a relay's start delay changes as other relays answer. reset must run first, since it
 * sets the base delay, connection id and role that the bind datagrams and delays use.
 */
#include "stream/session/RelaySet.h"

#include <algorithm>
#include <cstring>

#include "foundation/Common.h"

namespace pl::stream {

void RelaySet::reset(const std::vector<RelayCandidate>& relays, bool directFirst, int32_t delayMs, uint32_t connId,
                     uint8_t role) {
  relays_.clear();
  for (const RelayCandidate& candidate : relays) relays_.push_back(RelayState{candidate});
  // A negative delayMs counts as 0. Example: 150 ms with direct candidates gives 150000 µs;
  // without direct candidates relays may start at once.
  baseDelayUs_ = directFirst ? int64_t{std::max<int32_t>(delayMs, 0)} * 1000 : 0;
  connId_ = connId;
  role_ = role;
  probes_ = 0;
}

bool RelaySet::ranksBefore(size_t j, size_t i) const {
  const int64_t a = relays_[j].probeRttUs, b = relays_[i].probeRttUs;
  // A measured relay ranks before an unmeasured one, and a faster one before a slower one.
  // Example: 20 ms ranks before 35 ms.
  if (a >= 0 && b < 0) return true;
  if (a >= 0 && b >= 0 && a != b) return a < b;
  // Here exactly one of the two is measured and it is i, so j is not ahead. Equal times, or two
  // unmeasured relays, fall through to list order.
  if ((a < 0) != (b < 0)) return false;
  return j < i;
}

int64_t RelaySet::relayStartDelayUs(size_t index) const {
  int64_t delay = baseDelayUs_;
  for (size_t j = 0; j < relays_.size(); ++j) {
    // Example: with a base of 500 ms and two relays ranked ahead, the delay is 1000 ms.
    if (j != index && ranksBefore(j, index)) delay += kRankStepUs;
  }
  return delay;
}

const RelayState* RelaySet::relayFor(const Endpoint& address) const {
  const Endpoint normalized = address.normalized();
  for (const RelayState& relay : relays_) {
    if (relay.candidate.endpoint.normalized() == normalized) return &relay;
  }
  return nullptr;
}

void RelaySet::runRelayTimers(int64_t now, int64_t startUs, const SendFn& send) {
  for (size_t i = 0; i < relays_.size(); ++i) {
    RelayState& relay = relays_[i];
    // Probing stops for good once a relay has answered, because probeRttUs is then at least 1.
    if (relay.probeRttUs < 0 && now - relay.lastProbeUs >= kProbeEveryUs) {
      relay.lastProbeUs = relay.probeSentUs = now;
      // The relay's index in the top byte and the probe count in the next
      // two keep nonces apart; the time and connection id fill the rest.
      const uint64_t count = ++probes_;
      const uint64_t mixed = (static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull) ^ connId_;
      relay.probeNonce = (uint64_t{static_cast<uint8_t>(i + 1)} << 56) | ((count & 0xFFFF) << 40) |
                         (mixed & 0xFFFFFFFFFFull);
      // The probe is the type byte followed by the nonce's eight bytes, least significant first,
      // the same order handleRelayPacket reads back.
      uint8_t probe[kProbeSize] = {kProbe};
      for (int b = 0; b < 8; ++b) probe[1 + b] = static_cast<uint8_t>(relay.probeNonce >> (8 * b));
      send(relay.candidate.endpoint, probe, sizeof(probe));
    }
    // Binds repeat every interval until the relay reports a pairing, even after it has confirmed
    // the binding.
    if (!relay.paired && now - startUs >= relayStartDelayUs(i) && now - relay.lastBindUs >= kBindEveryUs) {
      relay.lastBindUs = now;
      uint8_t bind[kBindSize] = {kBind};
      std::memcpy(bind + 1, relay.candidate.token.data(), 16);
      // The 16-byte token sits at bytes 1..16 and the role at byte 17, which makes up kBindSize of
      // 18.
      bind[17] = role_;
      send(relay.candidate.endpoint, bind, sizeof(bind));
    }
  }
}

bool RelaySet::handleRelayPacket(const uint8_t* data, size_t size, const Endpoint& from, int64_t now) {
  if (size == 0) return false;
  const uint8_t kind = data[0];
  // Returning true makes the caller drop the datagram rather than treat it as stream traffic.
  if (kind == kProbe || kind == kBind) return true;  // requests meant for relays
  if (kind != kProbeAnswer && kind != kBindAnswer) return false;
  const Endpoint normalized = from.normalized();
  RelayState* relay = nullptr;
  // This loop does not stop at the first match, so the last relay at that address is chosen,
  // unlike relayFor.
  for (RelayState& candidate : relays_) {
    if (candidate.candidate.endpoint.normalized() == normalized) relay = &candidate;
  }
  // A relay answer from an address not in the list is still consumed.
  if (!relay) return true;
  if (kind == kProbeAnswer) {
    // Only the first answer of the right size counts; a repeat after measurement is ignored.
    if (size != kProbeSize || relay->probeRttUs >= 0) return true;
    uint64_t nonce = 0;
    for (int b = 0; b < 8; ++b) nonce |= uint64_t{data[1 + b]} << (8 * b);
    if (nonce != relay->probeNonce) return true;
    relay->probeRttUs = std::max<int64_t>(1, now - relay->probeSentUs);
    pl::LogWrite(pl::LogLevel::INFO, "stream session %08X: relay %s answers in %.1f ms", connId_,
                 pl::LogSafeText(relay->candidate.name).c_str(), relay->probeRttUs / 1000.0);
    return true;
  }
  // The answer must echo this relay's own token, or it is dropped.
  if (size != kBindSize || std::memcmp(data + 1, relay->candidate.token.data(), 16) != 0) return true;
  const uint8_t status = data[17];
  // Status 0 means bound and still waiting, 1 means paired, and 2 or more is a refusal that leaves
  // the state as it was.
  if (status >= 2) {
    pl::LogWrite(pl::LogLevel::WARN, "stream session %08X: relay %s refused the binding", connId_,
                 pl::LogSafeText(relay->candidate.name).c_str());
    return true;
  }
  if (!relay->bound) {
    pl::LogWrite(pl::LogLevel::INFO, "stream session %08X: bound at relay %s", connId_,
                 pl::LogSafeText(relay->candidate.name).c_str());
  }
  relay->bound = true;
  // A later answer with status 0 clears paired again, which makes runRelayTimers resume binding.
  relay->paired = status == 1;
  return true;
}

void RelaySet::helloTargets(int64_t now, int64_t startUs, std::vector<Endpoint>& out) const {
  for (size_t i = 0; i < relays_.size(); ++i) {
    const RelayState& relay = relays_[i];
    // Targets come out in list order, not rank order.
    if ((relay.bound || relay.paired) && now - startUs >= relayStartDelayUs(i)) out.push_back(relay.candidate.endpoint);
  }
}

}  // namespace pl::stream
