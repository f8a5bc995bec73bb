// The send-side network impairment of a session (a test aid): seeded random
// loss, a fixed delay with jitter, a rate limit, and the queue of datagrams
// held back until their due time.
// Owned by one session and used under its impairment lock; no lock inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/control/Pacer.h"
#include "stream/session/SessionTypes.h"

namespace pl::stream {

class Impairment {
 public:
  static constexpr uint64_t kSeed = 0x9E3779B97F4A7C15ull;
  static constexpr int64_t kMaxRateWaitUs = 60000;

  enum class Verdict { SendNow, Drop, Delay };

  struct Delayed {
    int64_t dueUs = 0;
    Endpoint to;
    std::vector<uint8_t> bytes;
  };

  Impairment() = default;
  Impairment(const Impairment&) = delete;
  Impairment& operator=(const Impairment&) = delete;

  void set(const NetworkImpairment& settings);
  // Loss, delay or a rate limit is set (jitter alone does not count).
  bool active() const;
  // The fate of one datagram of `size` bytes sent at `now`; `dueUs` is set
  // for Delay.
  Verdict judge(size_t size, int64_t now, int64_t& dueUs);
  // Keeps a copy, after every entry due no later.
  void hold(int64_t dueUs, const Endpoint& to, const uint8_t* data, size_t size);
  // Takes the entries due by `now`, in due order.
  std::vector<Delayed> takeDue(int64_t now);
  // The first due time, or -1 when nothing is held.
  int64_t firstDueUs() const { return held_.empty() ? -1 : held_.front().dueUs; }

  // xorshift64*, its output's top 53 bits as a fraction in [0, 1).
  double uniform();

 private:
  NetworkImpairment settings_;
  uint64_t state_ = kSeed;
  Pacer pacer_;
  std::deque<Delayed> held_;
};

}  // namespace pl::stream
