// The values a stream session is configured with and reports: roles,
// states, channel numbers, the configuration, the network-impairment test
// aid and the statistics snapshot.
// Plain values; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/Relay.h"
#include "stream/SessionKeys.h"

namespace pl::stream {

// Which end of the stream a session is: the host sends video and audio, the
// viewer reassembles them and sends feedback.
enum class Role : uint8_t { Host = 1, Viewer = 2 };

enum class SessionState : uint8_t { Idle = 0, Connecting = 1, Connected = 2, Closed = 3 };

// "idle", "connecting", "connected" or "closed" ("?" for anything else).
const char* SessionStateName(SessionState state);

// Chosen by the owner and carried in the close record; the session gives it
// no meaning.
using CloseReason = uint8_t;

// Reliable channel: 0 and 1 carry control messages, 2 is the bulk (file)
// channel.
using Channel = uint8_t;
inline constexpr Channel kChannelCount = 3;
inline constexpr Channel kBulkChannel = 2;

// The codec byte of an audio record; the session carries it unchanged.
enum class AudioCodec : uint8_t { Opus = 1 };

// Largest reliable message in bytes.
inline constexpr size_t kMaxMessageSize = 1u << 20;

struct SessionConfig {
  Role role = Role::Viewer;
  uint32_t connId = 0;
  DirectionKeys hostToViewer;
  DirectionKeys viewerToHost;
  uint16_t localPort = 0;  // 0: any free port
  std::vector<Endpoint> candidates;
  std::vector<RelayCandidate> relays;
  int32_t relayDelayMs = 1500;
  int32_t handshakeTimeoutMs = 10000;
  int32_t silenceTimeoutMs = 8000;
  bool pathMtuDiscovery = true;
  uint32_t bulkRateCap = 0;  // bit/s; 0: 400,000,000
};

// A test aid applied in front of the socket on the send side. Off while
// loss, delayMs and rateBps are all zero, whatever jitterMs holds.
struct NetworkImpairment {
  double loss = 0;  // chance of dropping a datagram, 0..1
  int delayMs = 0;
  int jitterMs = 0;
  int rateBps = 0;  // bit/s; 0: no limit
};

struct SessionStats {
  int64_t srttUs = 100000;
  int64_t minRttUs = 100000;
  uint32_t targetBitrate = 0;
  double lossRate = 0;
  int64_t queueDelayUs = 0;
  uint64_t datagramsSent = 0, datagramsReceived = 0;
  uint64_t bytesSent = 0, bytesReceived = 0;
  uint64_t authFailures = 0;
  uint64_t sendErrors = 0;
  uint64_t staleShardsDropped = 0;
  uint64_t shardsRetransmitted = 0;
  uint64_t reliableRetransmits = 0;
  struct {
    uint64_t framesDelivered = 0, framesLost = 0, shardsReceived = 0, shardsDuplicate = 0, shardsStale = 0,
             shardsRebuilt = 0, nacksSent = 0;
  } assembler;
  std::string peer;
  uint64_t datagramSize = 1200;
  uint32_t mtuProbes = 0;
  bool viaRelay = false;
  std::string relayName;
  int64_t relayRttUs = 0;
  uint32_t bulkRate = 0;
  int64_t bulkQueueDelayUs = 0;
  uint64_t bulkBytesSent = 0;
  uint64_t bulkRetransmits = 0;
  uint64_t bulkBacklogBytes = 0;
};

}  // namespace pl::stream
