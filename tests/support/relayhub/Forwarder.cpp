#include "tests/support/relayhub/Forwarder.h"

#include <poll.h>

#include <cerrno>

namespace pl::test {

namespace {

constexpr size_t kRead = 262144;
constexpr size_t kHigh = 4 * kRead;

struct Queue {
  std::vector<uint8_t> bytes;
  size_t sent = 0;
  size_t pending() const { return bytes.size() - sent; }
  void compact() {
    if (sent == bytes.size()) {
      bytes.clear();
      sent = 0;
    } else if (sent > 0 && sent >= bytes.size() - sent) {  // amortised: only a large prefix
      bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(sent));
      sent = 0;
    }
  }
  // False when the socket cannot be written to any more.
  bool flush(pl::cloud::TcpSocket& socket) {
    if (pending() == 0) return true;
    const long n = socket.sendSome(bytes.data() + sent, pending());
    if (n < 0) return false;
    sent += static_cast<size_t>(n);
    if (sent == bytes.size()) compact();
    return true;
  }
};

}  // namespace

Forwarder::Forwarder(pl::cloud::TcpSocket& a, pl::cloud::TcpSocket& b, Transform aToB, Transform bToA)
    : a_(a), b_(b), aToB_(std::move(aToB)), bToA_(std::move(bToA)) {}

std::string Forwarder::run(const std::atomic<bool>& stop) {
  Queue qa;  // waiting for a
  Queue qb;  // waiting for b
  qa.bytes = std::move(toA);
  qb.bytes = std::move(toB);
  qa.bytes.reserve(kHigh + 2 * kRead);
  qb.bytes.reserve(kHigh + 2 * kRead);
  std::vector<uint8_t> buffer(kRead);
  bool aEnded = false, bEnded = false, endAfterFlush = false;
  std::string error;
  for (;;) {
    if (stop.load()) return "stopped";
    if (aEnded && qb.pending() == 0) return {};
    if (bEnded && qa.pending() == 0) return {};
    if (endAfterFlush && qa.pending() == 0 && qb.pending() == 0) return {};
    const bool open = !aEnded && !bEnded && !endAfterFlush;
    const bool readA = open && qb.pending() < kHigh;
    const bool readB = open && qa.pending() < kHigh;
    pollfd fds[2];
    const short aEvents = static_cast<short>((readA ? POLLIN : 0) | (qa.pending() ? POLLOUT : 0));
    const short bEvents = static_cast<short>((readB ? POLLIN : 0) | (qb.pending() ? POLLOUT : 0));
    // A side we want nothing from is left out, so its hang-up cannot spin us.
    fds[0] = pollfd{aEvents ? a_.fd() : -1, aEvents, 0};
    fds[1] = pollfd{bEvents ? b_.fd() : -1, bEvents, 0};
    const int rc = ::poll(fds, 2, 250);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return "wait: " + pl::cloud::LastSocketError();
    }
    if (rc == 0) continue;
    const short problem = POLLERR | POLLHUP;
    if (qa.pending() && (fds[0].revents & (POLLOUT | problem)) && !qa.flush(a_)) return "send failed";
    if (qb.pending() && (fds[1].revents & (POLLOUT | problem)) && !qb.flush(b_)) return "send failed";
    const auto pass = [&](pl::cloud::TcpSocket& from, Queue& to, pl::cloud::TcpSocket& toSocket, Transform& t,
                          bool& ended) -> bool {
      // After the first read, keep reading without another poll while data
      // is there and the other side keeps taking it.
      for (int round = 0; round < 8 && to.pending() < kHigh && !endAfterFlush; ++round) {
        const int n = round == 0 ? from.recv(buffer.data(), buffer.size()) : from.tryRecv(buffer.data(), buffer.size());
        if (n == -2) break;
        if (n <= 0) {
          ended = true;
          break;
        }
        to.compact();
        const Step step = t(buffer.data(), static_cast<size_t>(n), to.bytes, error);
        if (step == Step::Fail) return false;
        if (step == Step::EndAfterFlush) endAfterFlush = true;
        if (!to.flush(toSocket)) {
          error = "send failed";
          return false;
        }
      }
      return true;
    };
    if (readA && (fds[0].revents & (POLLIN | problem)) && !pass(a_, qb, b_, aToB_, aEnded)) return error;
    if (readB && (fds[1].revents & (POLLIN | problem)) && !pass(b_, qa, a_, bToA_, bEnded)) return error;
  }
}

}  // namespace pl::test
