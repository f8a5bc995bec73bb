// A simulated one-way datagram link for tests: seeded loss, duplication,
// and a random extra delay per copy that reorders datagrams. No sockets and
// no real time: the test sends at its simulated time and collects what has
// arrived by a later one.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace pl::test {

template <typename Datagram>
class LossyLink {
 public:
  struct Options {
    double loss = 0;            // chance that a datagram (each copy) is lost
    double duplicate = 0;       // chance that a second copy is sent
    int64_t delayUs = 10000;    // base one-way delay
    int64_t jitterUs = 0;       // uniform extra delay 0..jitterUs per copy (reorders)
    uint64_t seed = 1;
  };

  explicit LossyLink(const Options& options) : options_(options), rng_(options.seed) {}

  void send(int64_t nowUs, const Datagram& d) {
    ++sent_;
    const int copies = chance(options_.duplicate) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      if (chance(options_.loss)) {
        ++lost_;
        continue;
      }
      int64_t extra = 0;
      if (options_.jitterUs > 0) extra = std::uniform_int_distribution<int64_t>(0, options_.jitterUs)(rng_);
      inFlight_.emplace(nowUs + options_.delayUs + extra, d);
    }
  }

  // Every copy that has arrived by `nowUs`, in arrival order.
  std::vector<Datagram> receive(int64_t nowUs) {
    std::vector<Datagram> out;
    auto end = inFlight_.upper_bound(nowUs);
    for (auto it = inFlight_.begin(); it != end; ++it) out.push_back(std::move(it->second));
    inFlight_.erase(inFlight_.begin(), end);
    return out;
  }

  bool idle() const { return inFlight_.empty(); }
  uint64_t sent() const { return sent_; }
  uint64_t lost() const { return lost_; }

 private:
  bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Options options_;
  std::mt19937_64 rng_;
  std::multimap<int64_t, Datagram> inFlight_;
  uint64_t sent_ = 0;
  uint64_t lost_ = 0;
};

}  // namespace pl::test
