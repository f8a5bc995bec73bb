/*
 * Runs the proxy thread that relays datagrams between a viewer and a host and impairs each one on
 * the way. The constructor opens both sockets and starts run(). run() polls the sockets, hands
 * each datagram to arrive() and flushes the time-ordered pending_ queue through deliver().
 * arrive() decrypts a copy under lock_ for the log and the filter, then draws loss, duplication,
 * jitter, bit flips and truncation from the seeded generator. Copies that are due now go out at
 * once and the rest wait in pending_. The setters share lock_ with arrive(), so settings can
 * change while traffic flows.
 */
#include "tests/support/streamsession/LossyProxy.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>

#include "stream/Clock.h"
#include "stream/PacketHeader.h"
#include "stream/Reader.h"

namespace pl::test {

// Each record is a type byte, then a varint body length, then that many body bytes. A reader
// failure, or a length longer than what is left, ends parsing and keeps the records already read.
void ParseRecords(const uint8_t* plain, size_t size, std::vector<SeenRecord>& out) {
  stream::Reader r(plain, size);
  while (r.remaining() > 0) {
    SeenRecord record;
    record.type = r.u8();
    const uint64_t bodySize = r.varint();
    if (r.failed || bodySize > r.remaining()) break;
    const uint8_t* body = r.take(static_cast<size_t>(bodySize));
    record.body.assign(body, body + bodySize);
    out.push_back(std::move(record));
  }
}

LossyProxy::LossyProxy(const stream::Endpoint& host, uint64_t seed) : host_(host), rng_(seed) {
  std::string error;
  EXPECT_TRUE(viewerSide_.open(0, error)) << error;
  EXPECT_TRUE(hostSide_.open(0, error)) << error;
  // The thread is started only after both sockets are opened, because run() polls their fds from
  // its first round.
  thread_ = std::thread([this] { run(); });
}

LossyProxy::~LossyProxy() {
  stop_ = true;
  // run() checks stop_ at the top of each round, and its poll waits at most 2 ms, so join returns
  // soon after stop_ is set.
  viewerSide_.interrupt();
  thread_.join();
}

void LossyProxy::setKeys(const stream::SessionKeys& keys) {
  std::lock_guard<std::mutex> guard(lock_);
  std::string error;
  // Both directions need a cipher. The && skips the second init when the first fails, and
  // haveKeys_ then stays false, so arrive() opens nothing.
  haveKeys_ = openers_[int(Direction::ToHost)].init(keys.viewerToHost, error) &&
              openers_[int(Direction::ToViewer)].init(keys.hostToViewer, error);
  EXPECT_TRUE(haveKeys_) << error;
}

void LossyProxy::setLogging(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  logging_ = on;
}

void LossyProxy::set(Direction direction, const Impairments& impairments) {
  std::lock_guard<std::mutex> guard(lock_);
  impairments_[int(direction)] = impairments;
}

void LossyProxy::setFilter(Filter filter) {
  std::lock_guard<std::mutex> guard(lock_);
  filter_ = std::move(filter);
}

std::vector<SeenDatagram> LossyProxy::seen() const {
  std::lock_guard<std::mutex> guard(lock_);
  return seen_;
}

void LossyProxy::run() {
  std::vector<uint8_t> buffer(2048);
  while (!stop_.load()) {
    int64_t now = stream::NowUs();
    // Releases every held copy whose due time has passed, earliest first. Equal due times leave
    // the multimap in insertion order.
    while (!pending_.empty() && pending_.begin()->first <= now) {
      deliver(pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
    int timeoutMs = 2;
    // Sleeps no longer than until the next due copy, capped at 2 ms. For example, a copy due in
    // 1500 us gives 1 ms, and one already overdue gives 0.
    if (!pending_.empty()) timeoutMs = static_cast<int>(std::clamp<int64_t>((pending_.begin()->first - now) / 1000, 0, 2));
    pollfd fds[2] = {{viewerSide_.fd(), POLLIN, 0}, {hostSide_.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    // A round counts as idle only when poll timed out and nothing is held back, which is what
    // idleRounds() promises.
    if (ready == 0 && pending_.empty()) ++idleRounds_;
    if (ready <= 0) continue;
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      stream::UdpSocket& socket = side == 0 ? viewerSide_ : hostSide_;
      // Drains at most 64 datagrams per socket per round, so one busy side cannot hold off the
      // pending queue or the other side.
      for (int i = 0; i < 64; ++i) {
        stream::Endpoint from;
        const int n = socket.receive(buffer.data(), buffer.size(), from, 0);
        if (n <= 0) break;
        now = stream::NowUs();
        if (side == 0) {
          // The viewer's address is taken from its latest datagram, and replies go there.
          viewer_ = from;
          arrive(Direction::ToHost, buffer.data(), static_cast<size_t>(n), now);
        } else if (from == host_) {
          arrive(Direction::ToViewer, buffer.data(), static_cast<size_t>(n), now);
        }
      }
    }
  }
}

void LossyProxy::arrive(Direction direction, const uint8_t* data, size_t size, int64_t now) {
  SeenDatagram seen;
  seen.direction = direction;
  seen.atUs = now;
  seen.size = size;
  Filter filter;
  Impairments imp;
  {
    std::lock_guard<std::mutex> guard(lock_);
    imp = impairments_[int(direction)];
    filter = filter_;
    stream::PacketHeader header;
    if (haveKeys_ && stream::ReadHeader(data, size, header)) {
      seen.packetType = header.type;
      seen.sequence = header.sequence;
      // open() takes a writable buffer, so it works on a copy and the bytes to forward stay as
      // received.
      std::vector<uint8_t> copy(data, data + size);
      const uint8_t* plain = nullptr;
      const ptrdiff_t length = openers_[int(direction)].open(copy.data(), copy.size(), &plain);
      if (length >= 0) {
        seen.opened = true;
        ParseRecords(plain, static_cast<size_t>(length), seen.records);
      }
    }
    // Only datagrams that opened are logged, and only while logging is on.
    if (logging_ && seen.opened) seen_.push_back(seen);
  }
  // The filter runs with lock_ released, so it can call the proxy's setters without deadlocking on
  // the non-recursive mutex.
  if (filter && !filter(seen)) return;
  if (imp.blackhole) return;
  if (imp.maxSize > 0 && size > imp.maxSize) return;
  std::uniform_real_distribution<double> unit(0, 1);
  int copies = 1;
  std::vector<Pending> out;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // All draws happen under lock_ because rng_ is shared. With the same seed and the same arrival
    // order, the draws repeat.
    if (unit(rng_) < imp.duplicate) copies = 2;
    for (int c = 0; c < copies; ++c) {
      // Loss is drawn per copy, so a duplicated datagram can lose one copy and keep the other.
      if (unit(rng_) < imp.loss) continue;
      Pending p{now + imp.delayUs, direction, std::vector<uint8_t>(data, data + size)};
      // Jitter adds 0..jitterUs inclusive to each copy separately, so copies and consecutive
      // datagrams can swap order.
      if (imp.jitterUs > 0) p.dueUs += std::uniform_int_distribution<int64_t>(0, imp.jitterUs)(rng_);
      // Bit flips spare the header: the byte index is drawn from kHeaderSize to size-1.
      if (size > stream::kHeaderSize && unit(rng_) < imp.bitFlip) {
        const size_t at = std::uniform_int_distribution<size_t>(stream::kHeaderSize, size - 1)(rng_);
        p.bytes[at] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(rng_));
      }
      // Truncation keeps between 1 and size-1 bytes, for example 1..99 of a 100-byte datagram.
      if (size > 1 && unit(rng_) < imp.truncate) {
        p.bytes.resize(std::uniform_int_distribution<size_t>(1, size - 1)(rng_));
      }
      out.push_back(std::move(p));
    }
  }
  for (Pending& p : out) {
    // Copies with no remaining delay are sent right away instead of waiting for the next round.
    if (p.dueUs <= now) {
      deliver(p);
    } else {
      const int64_t due = p.dueUs;
      pending_.emplace(due, std::move(p));
    }
  }
}

void LossyProxy::deliver(const Pending& p) {
  if (p.direction == Direction::ToHost) {
    hostSide_.sendTo(host_, p.bytes.data(), p.bytes.size());
  } else if (!viewer_.empty()) {
    viewerSide_.sendTo(viewer_, p.bytes.data(), p.bytes.size());
  }
  ++forwarded_[int(p.direction)];
}

}  // namespace pl::test
