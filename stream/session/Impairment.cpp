/*
 * Decides each outgoing datagram's fate from the settings: loss by a seeded random draw, then
 * pacing against the rate limit, then fixed delay plus jitter. Delayed datagrams are copied into a
 * queue kept sorted by due time, from which the caller drains the due ones with takeDue and can
 * schedule a wake-up from firstDueUs.
 */
#include "stream/session/Impairment.h"

#include <algorithm>

namespace pl::stream {

void Impairment::set(const NetworkImpairment& settings) {
  settings_ = settings;
  // A zero rate leaves the pacer as last configured; judge skips it then anyway.
  if (settings_.rateBps > 0) pacer_.setRate(static_cast<uint32_t>(settings_.rateBps), 1500);
}

bool Impairment::active() const { return settings_.loss > 0 || settings_.delayMs > 0 || settings_.rateBps > 0; }

double Impairment::uniform() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  const uint64_t out = state_ * 0x2545F4914F6CDD1Dull;
  // The top 53 bits scaled by 2^-53 give a fraction in [0, 1).
  return static_cast<double>(out >> 11) * 0x1.0p-53;
}

Impairment::Verdict Impairment::judge(size_t size, int64_t now, int64_t& dueUs) {
  // The draw is taken even at zero loss, so the sequence advances once per datagram.
  if (uniform() < settings_.loss) return Verdict::Drop;
  dueUs = now;
  if (settings_.rateBps > 0) {
    const int64_t wait = pacer_.delayFor(size, now);
    // A datagram that would wait too long is dropped without consuming pacer budget.
    if (wait > kMaxRateWaitUs) return Verdict::Drop;
    pacer_.consume(size, now);
    dueUs += wait;
  }
  if (settings_.delayMs > 0 || settings_.jitterMs > 0) {
    int64_t jitter = 0;
    if (settings_.jitterMs > 0) {
      const uint64_t span = 2 * static_cast<uint64_t>(settings_.jitterMs) + 1;
      // Reuses the state from the loss draw; with jitterMs 5 the span is 11 and the jitter runs
      // from -5 to +5 ms.
      jitter = static_cast<int64_t>(state_ % span) - settings_.jitterMs;
    }
    dueUs += (settings_.delayMs + jitter) * 1000;
  }
  // A negative delay plus jitter can leave dueUs at or before now, giving SendNow.
  return dueUs > now ? Verdict::Delay : Verdict::SendNow;
}

void Impairment::hold(int64_t dueUs, const Endpoint& to, const uint8_t* data, size_t size) {
  // upper_bound places equal due times after existing ones, so they leave in arrival order.
  auto at = std::upper_bound(held_.begin(), held_.end(), dueUs,
                             [](int64_t due, const Delayed& d) { return due < d.dueUs; });
  held_.insert(at, Delayed{dueUs, to, std::vector<uint8_t>(data, data + size)});
}

std::vector<Impairment::Delayed> Impairment::takeDue(int64_t now) {
  std::vector<Delayed> due;
  while (!held_.empty() && held_.front().dueUs <= now) {
    due.push_back(std::move(held_.front()));
    held_.pop_front();
  }
  return due;
}

}  // namespace pl::stream
