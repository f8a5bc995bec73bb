// A stream relay for tests, on loopback: answers probes (optionally late,
// or not at all), answers binds (or refuses them), pairs the two binders
// of one token (one per role) and forwards every other datagram between
// them. It keeps a log of what arrived so tests can check the session's
// probes, binds and their timing. A thread of its own; the settings and
// the log are guarded by an internal lock, any thread may use them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/UdpSocket.h"

namespace pl::test {

class TestRelay {
 public:
  // One datagram that reached the relay.
  struct Arrival {
    int64_t atUs = 0;  // stream::NowUs()
    uint8_t kind = 0;  // the first byte: 16 probe, 18 bind, else a datagram to forward
    size_t size = 0;
    stream::Endpoint from;
    uint8_t role = 0;  // binds: the role they carry
  };

  TestRelay();
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // 127.0.0.1 and the relay's port.
  stream::Endpoint endpoint() const;

  void setProbeDelayUs(int64_t us);
  void setAnswerProbes(bool on);
  // Refused binds get status 2 and pair nobody.
  void setRefuseBinds(bool on);

  std::vector<Arrival> arrivals() const;
  uint64_t forwarded() const { return forwarded_.load(); }

 private:
  using Token = std::array<uint8_t, 16>;
  struct Binding {
    stream::Endpoint party[2];  // host, viewer
    bool bound[2] = {false, false};
  };
  struct Answer {
    stream::Endpoint to;
    std::vector<uint8_t> bytes;
  };

  void run();
  void arrive(const uint8_t* data, size_t size, const stream::Endpoint& from, int64_t now);

  stream::UdpSocket socket_;

  mutable std::mutex lock_;
  int64_t probeDelayUs_ = 0;
  bool answerProbes_ = true;
  bool refuse_ = false;
  std::vector<Arrival> arrivals_;

  // Relay thread only.
  std::map<Token, Binding> bindings_;
  std::multimap<int64_t, Answer> late_;

  std::atomic<uint64_t> forwarded_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace pl::test
