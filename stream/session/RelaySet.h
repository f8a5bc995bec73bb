// The relays of a stream session: UDP services that pair two parties
// presenting the same 16-byte token and forward datagrams between them.
// Probes each relay's round trip, binds the session's token at them in
// rank order (fastest answer first) after a start delay that gives direct
// candidates their chance, and reads the relays' answers. Relay datagrams
// travel in clear; their first byte (16..19) tells them from stream
// datagrams (1 or 2).
// Owned by its session; network thread only, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/Relay.h"

namespace pl::stream {

// Times start far back ("never"), since the session clock starts at 0.
inline constexpr int64_t kNeverUs = -(int64_t{1} << 62);

struct RelayState {
  RelayCandidate candidate;
  uint64_t probeNonce = 0;
  int64_t probeSentUs = 0;
  int64_t lastProbeUs = kNeverUs;
  int64_t probeRttUs = -1;  // -1 until a probe was answered
  int64_t lastBindUs = kNeverUs;
  bool bound = false;
  bool paired = false;  // the relay found the other party of the token
};

class RelaySet {
 public:
  static constexpr uint8_t kProbe = 16;
  static constexpr uint8_t kProbeAnswer = 17;
  static constexpr uint8_t kBind = 18;
  static constexpr uint8_t kBindAnswer = 19;
  static constexpr size_t kProbeSize = 9;
  static constexpr size_t kBindSize = 18;
  static constexpr int64_t kProbeEveryUs = 300000;
  static constexpr int64_t kBindEveryUs = 500000;
  static constexpr int64_t kRankStepUs = 250000;

  using SendFn = std::function<void(const Endpoint& to, const uint8_t* data, size_t size)>;

  RelaySet() = default;
  RelaySet(const RelaySet&) = delete;
  RelaySet& operator=(const RelaySet&) = delete;

  // Fresh states for `relays`, none measured or bound. `directFirst`: the
  // session has direct candidates, which get `delayMs` before any binding.
  void reset(const std::vector<RelayCandidate>& relays, bool directFirst, int32_t delayMs, uint32_t connId,
             uint8_t role);

  // How long after start relay `index` may be bound and greeted: the delay
  // for direct candidates, plus 250 ms for every relay ranked before it.
  int64_t relayStartDelayUs(size_t index) const;
  // The first relay at this address (compared normalised), or null.
  const RelayState* relayFor(const Endpoint& address) const;

  // Probes unmeasured relays every 300 ms and binds unpaired ones every
  // 500 ms once their start delay has passed, through `send`.
  void runRelayTimers(int64_t now, int64_t startUs, const SendFn& send);
  // True when the datagram is a relay datagram (consumed, answers applied).
  bool handleRelayPacket(const uint8_t* data, size_t size, const Endpoint& from, int64_t now);
  // Relays to greet: bound, with their start delay passed, in order.
  void helloTargets(int64_t now, int64_t startUs, std::vector<Endpoint>& out) const;

  const std::vector<RelayState>& states() const { return relays_; }

 private:
  // Whether relay `j` ranks before relay `i`.
  bool ranksBefore(size_t j, size_t i) const;

  std::vector<RelayState> relays_;
  int64_t baseDelayUs_ = 0;
  uint32_t connId_ = 0;
  uint8_t role_ = 0;
  uint64_t probes_ = 0;
};

}  // namespace pl::stream
