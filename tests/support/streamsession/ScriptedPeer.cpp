/*
 * Builds and sends datagrams for a test peer and reads the replies. seal writes the packet header
 * into a buffer sized for header, payload and tag, copies the payload after the header and lets
 * the sealing cipher fill the tag in place. send takes the next number from the peer's own counter
 * unless the caller gives one. receive waits on the socket until a deadline, keeps the header of
 * whatever arrives and, when the opening cipher accepts it, parses its records; drain and
 * receiveUntil loop on receive against a deadline of their own. Failures are non-fatal gtest
 * expectations, so the test runs on.
 */
#include "tests/support/streamsession/ScriptedPeer.h"

#include <gtest/gtest.h>

#include "stream/Clock.h"
#include "stream/Leb128.h"
#include "stream/PacketHeader.h"

namespace pl::test {

// Least significant byte first: value 0x0102 with count 4 gives 02 01 00 00, and any bits beyond
// count bytes are dropped.
void AppendLe(std::vector<uint8_t>& out, uint64_t value, int count) {
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendRecord(std::vector<uint8_t>& payload, uint8_t type, const std::vector<uint8_t>& body) {
  payload.push_back(type);
  // The length goes into a stack buffer big enough for the longest encoding, and n is how many
  // bytes it used: a 200-byte body takes two length bytes.
  uint8_t length[stream::kMaxLeb128];
  const size_t n = stream::EncodeLeb128(body.size(), length);
  payload.insert(payload.end(), length, length + n);
  payload.insert(payload.end(), body.begin(), body.end());
}

std::vector<uint8_t> HelloBody(uint32_t version, uint8_t role, uint32_t connId, uint64_t timeUs) {
  std::vector<uint8_t> body;
  AppendLe(body, version, 4);
  body.push_back(role);
  AppendLe(body, connId, 4);
  AppendLe(body, timeUs, 8);
  return body;
}

ScriptedPeer::ScriptedPeer(uint8_t role, const stream::SessionKeys& keys, uint32_t connId) : connId_(connId) {
  std::string error;
  EXPECT_TRUE(socket_.open(0, error)) << error;
  // Role 1 seals with the host-to-viewer key and opens with the viewer-to-host key; any other role
  // gets the reverse pair.
  const bool host = role == 1;
  EXPECT_TRUE(sealer_.init(host ? keys.hostToViewer : keys.viewerToHost, error)) << error;
  EXPECT_TRUE(opener_.init(host ? keys.viewerToHost : keys.hostToViewer, error)) << error;
}

stream::Endpoint ScriptedPeer::endpoint() const {
  stream::Endpoint e;
  stream::Endpoint::parse("127.0.0.1", socket_.boundPort(), e);
  return e;
}

std::vector<uint8_t> ScriptedPeer::seal(const std::vector<uint8_t>& payload, uint8_t packetType, uint64_t sequence,
                                        uint32_t connId) {
  std::vector<uint8_t> unit(stream::kHeaderSize + payload.size() + stream::kTagSize);
  stream::WriteHeader(unit.data(), {packetType, connId, sequence});
  std::copy(payload.begin(), payload.end(), unit.begin() + stream::kHeaderSize);
  // The cipher gets the payload length and the whole buffer size; a result other than the full
  // unit size fails the expectation, but the unit is still returned.
  EXPECT_EQ(sealer_.seal(unit.data(), payload.size(), unit.size()), unit.size());
  return unit;
}

uint64_t ScriptedPeer::send(const stream::Endpoint& to, const std::vector<uint8_t>& payload, uint8_t packetType,
                            uint64_t sequence) {
  // A nonzero sequence leaves the counter alone, so the next automatic number follows the last
  // automatic one, not the given value.
  if (sequence == 0) sequence = ++sequence_;
  sendRaw(to, seal(payload, packetType, sequence, connId_));
  return sequence;
}

void ScriptedPeer::sendRaw(const stream::Endpoint& to, const std::vector<uint8_t>& bytes) {
  EXPECT_TRUE(socket_.sendTo(to, bytes.data(), bytes.size()));
}

void ScriptedPeer::sendRawBatch(const stream::Endpoint& to, const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<stream::UdpSocket::OutDatagram> out;
  for (const auto& d : datagrams) out.push_back({d.data(), d.size()});
  EXPECT_EQ(socket_.sendBatch(to, out.data(), out.size()), out.size());
}

bool ScriptedPeer::receive(int timeoutMs, SeenDatagram& out) {
  const int64_t deadline = stream::NowUs() + int64_t{timeoutMs} * 1000;
  std::vector<uint8_t> buffer(2048);
  for (;;) {
    // Time left in whole milliseconds, rounded down; with under 1 ms left the call returns false
    // instead of polling with a zero timeout.
    const int64_t left = (deadline - stream::NowUs()) / 1000;
    if (left <= 0) return false;
    stream::Endpoint from;
    const int n = socket_.receive(buffer.data(), buffer.size(), from, static_cast<int>(left));
    // Nothing arrived, or the receive failed: the loop works out the time left again and waits
    // again.
    if (n <= 0) continue;
    out = SeenDatagram{};
    out.direction = Direction::ToHost;
    out.atUs = stream::NowUs();
    out.size = static_cast<size_t>(n);
    stream::PacketHeader header;
    // A datagram too short for a header still counts as received, with only its size and arrival
    // time set and opened left false.
    if (!stream::ReadHeader(buffer.data(), out.size, header)) return true;
    out.packetType = header.type;
    out.sequence = header.sequence;
    const uint8_t* plain = nullptr;
    // A negative length means the cipher rejected the datagram; the header fields stay set, so
    // tests still see the rejected packet.
    const ptrdiff_t length = opener_.open(buffer.data(), out.size, &plain);
    if (length >= 0) {
      out.opened = true;
      ParseRecords(plain, static_cast<size_t>(length), out.records);
    }
    return true;
  }
}

std::vector<SeenDatagram> ScriptedPeer::drain(int timeoutMs) {
  std::vector<SeenDatagram> all;
  const int64_t deadline = stream::NowUs() + int64_t{timeoutMs} * 1000;
  SeenDatagram d;
  // The loop ends only when the deadline passes, so drain always takes about the full timeout,
  // however few datagrams come.
  for (int64_t left = timeoutMs; left > 0; left = (deadline - stream::NowUs()) / 1000) {
    if (receive(static_cast<int>(left), d)) all.push_back(d);
  }
  return all;
}

bool ScriptedPeer::receiveUntil(const std::function<bool(const SeenDatagram&)>& last, int timeoutMs,
                                std::vector<SeenDatagram>& out) {
  const int64_t deadline = stream::NowUs() + int64_t{timeoutMs} * 1000;
  SeenDatagram d;
  for (int64_t left = timeoutMs; left > 0; left = (deadline - stream::NowUs()) / 1000) {
    if (!receive(static_cast<int>(left), d)) continue;
    out.push_back(d);
    if (last(d)) return true;
  }
  return false;
}

}  // namespace pl::test
