// A UDP proxy thread between a viewer and a host on loopback, for tests:
// per direction seeded loss, delay, jitter, reordering, duplication, bit
// flips, truncation, a datagram size ceiling and a blackhole. Given the
// session keys it also opens each datagram (on a copy, read-only) and keeps
// the records it saw, so tests can check what went over the wire without
// trusting the session's own counters.
//
// The viewer sends to viewerPort(); the proxy forwards to the host and
// sends the host's answers back to the viewer's latest address. Settings
// and the log are guarded by an internal lock; any thread may use them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/PacketCipher.h"
#include "stream/SessionKeys.h"
#include "stream/UdpSocket.h"

namespace pl::test {

enum class Direction { ToHost = 0, ToViewer = 1 };

struct Impairments {
  double loss = 0;
  double duplicate = 0;
  double bitFlip = 0;    // chance of flipping one payload bit
  double truncate = 0;   // chance of cutting the datagram short
  int64_t delayUs = 0;
  int64_t jitterUs = 0;  // uniform extra 0..jitterUs per copy: reorders
  size_t maxSize = 0;    // datagrams above this are dropped; 0: no ceiling
  bool blackhole = false;
};

// One record of a datagram the proxy opened.
struct SeenRecord {
  uint8_t type = 0;
  std::vector<uint8_t> body;
};

struct SeenDatagram {
  Direction direction = Direction::ToHost;
  int64_t atUs = 0;  // stream::NowUs() on arrival at the proxy
  size_t size = 0;
  uint8_t packetType = 0;
  uint64_t sequence = 0;
  bool opened = false;
  std::vector<SeenRecord> records;
};

// The records of a decrypted payload, up to the first framing error.
void ParseRecords(const uint8_t* plain, size_t size, std::vector<SeenRecord>& out);

class LossyProxy {
 public:
  // Returns whether to forward the datagram (called on the proxy thread
  // with the opened view when keys are known; no proxy lock held).
  using Filter = std::function<bool(const SeenDatagram&)>;

  LossyProxy(const stream::Endpoint& host, uint64_t seed);
  ~LossyProxy();
  LossyProxy(const LossyProxy&) = delete;
  LossyProxy& operator=(const LossyProxy&) = delete;

  // Keys to open datagrams with; without them nothing is opened.
  void setKeys(const stream::SessionKeys& keys);
  // Whether opened datagrams are kept in the log (on by default).
  void setLogging(bool on);
  void set(Direction direction, const Impairments& impairments);
  void setFilter(Filter filter);

  uint16_t viewerPort() const { return viewerSide_.boundPort(); }
  std::vector<SeenDatagram> seen() const;
  uint64_t forwarded(Direction direction) const { return forwarded_[int(direction)].load(); }
  // Poll rounds that found both sockets empty and nothing held back. Once
  // two more than now have passed, a whole empty round began after this
  // call: whatever was sent to the proxy before it has been passed on.
  uint64_t idleRounds() const { return idleRounds_.load(); }

 private:
  struct Pending {
    int64_t dueUs;
    Direction direction;
    std::vector<uint8_t> bytes;
  };
  void run();
  void arrive(Direction direction, const uint8_t* data, size_t size, int64_t now);
  void deliver(const Pending& p);

  stream::Endpoint host_;
  stream::UdpSocket viewerSide_;
  stream::UdpSocket hostSide_;
  stream::Endpoint viewer_;  // proxy thread only

  mutable std::mutex lock_;
  Impairments impairments_[2];
  std::mt19937_64 rng_;
  bool haveKeys_ = false;
  bool logging_ = true;
  stream::PacketCipher openers_[2];
  Filter filter_;
  std::vector<SeenDatagram> seen_;
  std::multimap<int64_t, Pending> pending_;  // proxy thread only

  std::atomic<uint64_t> forwarded_[2] = {0, 0};
  std::atomic<uint64_t> idleRounds_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pl::test
