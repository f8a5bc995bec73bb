/*
 * Each direction reads into one buffer, passes it through its transform and sends the result at
 * once; what the socket does not take waits in the other side's Output queue. Reading a side
 * pauses while the queue it feeds holds kHigh bytes or more, which bounds memory without stalling
 * the other direction.
 */
#include "tests/support/relayhub/Forwarder.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace pl::test {

namespace {

constexpr size_t kRead = 65536;
constexpr size_t kHigh = 8 * kRead;

}  // namespace

void Forwarder::Output::append(const uint8_t* data, size_t size) {
  // Views are settled first so the copied bytes land after them and order is kept.
  settle();
  bytes_.insert(bytes_.end(), data, data + size);
}

std::vector<uint8_t>& Forwarder::Output::bytes() {
  settle();
  return bytes_;
}

void Forwarder::Output::view(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // With all 16 view slots used, the earlier views are copied into the queue to make room.
  if (viewCount_ == static_cast<int>(sizeof views_ / sizeof views_[0])) settle();
  views_[viewCount_++] = iovec{const_cast<uint8_t*>(data), size};
}

void Forwarder::Output::settle() {
  // Drop the sent prefix only once it outweighs the rest: amortised O(1)
  // per byte instead of moving the queue on every append.
  if (sent_ > 0 && sent_ >= bytes_.size() - sent_) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<ptrdiff_t>(sent_));
    sent_ = 0;
  }
  for (int i = 0; i < viewCount_; ++i) {
    const auto* p = static_cast<const uint8_t*>(views_[i].iov_base);
    bytes_.insert(bytes_.end(), p, p + views_[i].iov_len);
  }
  viewCount_ = 0;
}

void Forwarder::Output::consume(size_t size) {
  sent_ += size;
  if (sent_ == bytes_.size()) {
    bytes_.clear();
    sent_ = 0;
  }
}

bool Forwarder::Output::flush(pl::cloud::TcpSocket& socket) {
  iovec parts[1 + sizeof views_ / sizeof views_[0]];
  int count = 0;
  if (pending() > 0) parts[count++] = iovec{bytes_.data() + sent_, pending()};
  for (int i = 0; i < viewCount_; ++i) parts[count++] = views_[i];
  if (count == 0) return true;
  size_t taken = 0;
  const pl::cloud::IoResult sent = socket.sendSomeFrom(parts, count, taken);
  if (sent != pl::cloud::IoResult::kDone && sent != pl::cloud::IoResult::kWouldBlock) {
    // The views point into the read buffer, which the next read overwrites, so they are dropped
    // here.
    viewCount_ = 0;
    return false;
  }
  // The queue's part was sent first. Example: 10 queued, views of 5 and 8, 17 taken: the queue
  // empties, the first view is done, the second keeps its last 6 bytes.
  const size_t fromQueue = std::min(taken, pending());
  consume(fromQueue);
  taken -= fromQueue;
  // Views the socket took whole are done; the rest is copied aside.
  int first = 0;
  while (first < viewCount_ && taken >= views_[first].iov_len) taken -= views_[first++].iov_len;
  if (first < viewCount_) {
    views_[first].iov_base = static_cast<uint8_t*>(views_[first].iov_base) + taken;
    views_[first].iov_len -= taken;
  }
  std::copy(views_ + first, views_ + viewCount_, views_);
  viewCount_ -= first;
  // Copies what remains of the views into the queue before the buffer they point into is read into
  // again.
  settle();
  return true;
}

Forwarder::Forwarder(pl::cloud::TcpSocket& a, pl::cloud::TcpSocket& b, Transform aToB, Transform bToA)
    : a_(a), b_(b), aToB_(std::move(aToB)), bToA_(std::move(bToA)) {}

std::string Forwarder::run(const std::atomic<bool>& stop) {
  Output qa;  // waiting for a
  Output qb;  // waiting for b
  qa.bytes_ = std::move(toA);
  qb.bytes_ = std::move(toB);
  qa.bytes_.reserve(kHigh + 2 * kRead);
  qb.bytes_.reserve(kHigh + 2 * kRead);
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
    // The 250 ms timeout bounds how long a set `stop` goes unnoticed.
    const int rc = ::poll(fds, 2, 250);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return "wait: " + pl::cloud::LastSocketError();
    }
    if (rc == 0) continue;
    const short problem = POLLERR | POLLHUP;
    // An error or hang-up also triggers a flush, so the failure shows up as a failed send.
    if (qa.pending() && (fds[0].revents & (POLLOUT | problem)) && !qa.flush(a_)) return "send failed";
    if (qb.pending() && (fds[1].revents & (POLLOUT | problem)) && !qb.flush(b_)) return "send failed";
    const auto pass = [&](pl::cloud::TcpSocket& from, Output& to, pl::cloud::TcpSocket& toSocket, Transform& t,
                          bool& ended) -> bool {
      // After the first read, keep reading without another poll while data
      // is there and the other side keeps taking it.
      for (int round = 0; round < 8 && to.pending() < kHigh && !endAfterFlush; ++round) {
        size_t n = 0;
        const pl::cloud::IoResult read = from.tryRecv(buffer.data(), buffer.size(), n);
        if (read == pl::cloud::IoResult::kWouldBlock) break;
        // Any result other than data or would-block (end of stream or an error) marks this side
        // ended.
        if (read != pl::cloud::IoResult::kDone) {
          ended = true;
          break;
        }
        const Step step = t(buffer.data(), n, to, error);
        if (step == Step::Fail) return false;
        if (step == Step::EndAfterFlush) endAfterFlush = true;
        // Flushing after each read sends or copies the views before the next recv reuses `buffer`.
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
