/*
 * One thread receives with a 1 ms timeout, handles each datagram in arrive, then sends any delayed
 * probe answers that are due. The destructor stops it by setting the flag and interrupting the
 * socket. arrive copies the settings into locals under the lock and acts on them without it.
 */
#include "tests/support/streamsession/TestRelay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stream/Clock.h"
#include "tests/support/streamsession/SessionPair.h"

namespace pl::test {

TestRelay::TestRelay() {
  std::string error;
  EXPECT_TRUE(socket_.open(0, error)) << error;
  thread_ = std::thread([this] { run(); });
}

TestRelay::~TestRelay() {
  stop_ = true;
  socket_.interrupt();
  thread_.join();
}

stream::Endpoint TestRelay::endpoint() const { return LoopbackEndpoint(socket_.boundPort()); }

void TestRelay::setProbeDelayUs(int64_t us) {
  std::lock_guard<std::mutex> guard(lock_);
  probeDelayUs_ = us;
}

void TestRelay::setAnswerProbes(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  answerProbes_ = on;
}

void TestRelay::setRefuseBinds(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  refuse_ = on;
}

std::vector<TestRelay::Arrival> TestRelay::arrivals() const {
  std::lock_guard<std::mutex> guard(lock_);
  return arrivals_;
}

void TestRelay::run() {
  std::vector<uint8_t> buffer(2048);
  while (!stop_.load()) {
    stream::Endpoint from;
    // The short timeout bounds how late a delayed answer goes out and how long a stop takes to be
    // noticed.
    const int n = socket_.receive(buffer.data(), buffer.size(), from, 1);
    const int64_t now = stream::NowUs();
    if (n > 0) arrive(buffer.data(), static_cast<size_t>(n), from, now);
    // late_ is ordered by due time, so only its front needs checking.
    while (!late_.empty() && late_.begin()->first <= now) {
      const Answer& a = late_.begin()->second;
      socket_.sendTo(a.to, a.bytes.data(), a.bytes.size());
      late_.erase(late_.begin());
    }
  }
}

void TestRelay::arrive(const uint8_t* data, size_t size, const stream::Endpoint& from, int64_t now) {
  Arrival arrival{now, data[0], size, from, 0};
  int64_t probeDelay = 0;
  bool answerProbes = true, refuse = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Only an 18-byte bind has its role logged, taken from its last byte.
    if (data[0] == 18 && size == 18) arrival.role = data[17];
    arrivals_.push_back(arrival);
    probeDelay = probeDelayUs_;
    answerProbes = answerProbes_;
    refuse = refuse_;
  }
  if (data[0] == 16) {
    // Only a 9-byte probe is answered: it is echoed back with its first byte set to 17.
    if (size != 9 || !answerProbes) return;
    std::vector<uint8_t> answer(data, data + size);
    answer[0] = 17;
    if (probeDelay > 0) {
      late_.emplace(now + probeDelay, Answer{from, std::move(answer)});
    } else {
      socket_.sendTo(from, answer.data(), answer.size());
    }
    return;
  }
  if (data[0] == 18) {
    const uint8_t role = size == 18 ? data[17] : 0;
    if (role != 1 && role != 2) return;
    Token token;
    // The token is the 16 bytes after the kind byte.
    std::memcpy(token.data(), data + 1, token.size());
    uint8_t status = 2;
    if (!refuse) {
      Binding& b = bindings_[token];
      b.party[role - 1] = from;
      b.bound[role - 1] = true;
      // Status 1 when the other role has already bound this token, 0 while it has not, 2 when
      // binds are refused; a new bind from the same role replaces that role's address.
      status = b.bound[2 - role] ? 1 : 0;
    }
    std::vector<uint8_t> answer(data, data + size);
    answer[0] = 19;
    answer[17] = status;
    socket_.sendTo(from, answer.data(), answer.size());
    return;
  }
  // A datagram is forwarded only when both sides of a binding are bound and the sender matches one
  // side's address; bindings are searched in order and the first match wins.
  for (const auto& entry : bindings_) {
    const Binding& b = entry.second;
    for (int side = 0; side < 2; ++side) {
      if (b.bound[side] && b.bound[1 - side] && b.party[side] == from) {
        socket_.sendTo(b.party[1 - side], data, size);
        ++forwarded_;
        return;
      }
    }
  }
}

}  // namespace pl::test
