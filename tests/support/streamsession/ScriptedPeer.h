// A hand-driven stream peer for tests: a loopback UDP socket and the two
// packet ciphers of one role, sending datagrams built byte by byte (any
// header, any sequence number, any records) and opening what comes back.
// One test thread drives it; no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/PacketCipher.h"
#include "stream/SessionKeys.h"
#include "stream/UdpSocket.h"
#include "tests/support/streamsession/LossyProxy.h"

namespace pl::test {

// Appends one record (type, LEB128 length, body) to a payload.
void AppendRecord(std::vector<uint8_t>& payload, uint8_t type, const std::vector<uint8_t>& body);
// A hello or hello-ack body: version, role, connection id, time.
std::vector<uint8_t> HelloBody(uint32_t version, uint8_t role, uint32_t connId, uint64_t timeUs);
// Little-endian bytes of `value`, `count` of them.
void AppendLe(std::vector<uint8_t>& out, uint64_t value, int count);

class ScriptedPeer {
 public:
  // `role` 1 seals as the host, 2 as the viewer.
  ScriptedPeer(uint8_t role, const stream::SessionKeys& keys, uint32_t connId);
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  stream::Endpoint endpoint() const;
  // A sealed datagram: header (type, connection id, sequence) and payload.
  std::vector<uint8_t> seal(const std::vector<uint8_t>& payload, uint8_t packetType, uint64_t sequence,
                            uint32_t connId);
  // Seals with the next sequence number (or `sequence` when not 0) and sends.
  uint64_t send(const stream::Endpoint& to, const std::vector<uint8_t>& payload, uint8_t packetType = 2,
                uint64_t sequence = 0);
  void sendRaw(const stream::Endpoint& to, const std::vector<uint8_t>& bytes);
  // Sends datagrams with one batched send: a run of equal-sized ones goes
  // as one segmented send where the system allows, so a receiver that
  // coalesces gets them many to a slot.
  void sendRawBatch(const stream::Endpoint& to, const std::vector<std::vector<uint8_t>>& datagrams);
  // The next datagram within `timeoutMs`, opened; false when none came.
  bool receive(int timeoutMs, SeenDatagram& out);
  // Datagrams until `timeoutMs` passed, opened.
  std::vector<SeenDatagram> drain(int timeoutMs);
  // Appends datagrams, opened, up to the first for which `last` holds;
  // false when none did within `timeoutMs`.
  bool receiveUntil(const std::function<bool(const SeenDatagram&)>& last, int timeoutMs,
                    std::vector<SeenDatagram>& out);

  uint32_t connId() const { return connId_; }
  uint64_t lastSequence() const { return sequence_; }

 private:
  uint32_t connId_;
  stream::UdpSocket socket_;
  stream::PacketCipher sealer_;
  stream::PacketCipher opener_;
  uint64_t sequence_ = 0;
};

}  // namespace pl::test
