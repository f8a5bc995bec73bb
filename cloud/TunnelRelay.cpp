/*
 * Pumps bytes both ways between the application socket and the hub socket, one poll per step:
 * run() feeds any leftover hub bytes, then calls step() until it answers false. Application bytes
 * are scattered straight into record slots of up_, sealed there and flushed to the hub. Hub bytes
 * are read into buffer_ and opened by the channel, which calls deliver() for each record, and
 * sendDown() sends them before the next read reuses that buffer. localEnded_, hubEnded_ and
 * localFailed_ carry each side's state between steps.
 */
#include "cloud/TunnelRelay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace pl::cloud {

namespace {

constexpr short kProblem = POLLERR | POLLHUP;

}  // namespace

// Each queue gets kQueueHigh plus what one round may add on top: up_ a full read of record slots,
// since readLocal runs only below the mark, and down_ two reads' worth of plaintext. onRecord_
// captures this, which stays valid because the relay cannot be copied.
TunnelRelay::TunnelRelay(TcpSocket& local, TcpSocket& hub, RecordChannel& channel, const std::atomic<bool>& stopping)
    : local_(local),
      hub_(hub),
      channel_(channel),
      stopping_(stopping),
      buffer_(new uint8_t[kRelayRead]),
      up_(kQueueHigh + kSlotsPerRead * kMaxRecordWire),
      down_(kQueueHigh + 2 * kRelayRead),
      onRecord_([this](const uint8_t* data, size_t size) { deliver(data, size); }) {}

void TunnelRelay::run(const std::vector<uint8_t>& leftover) {
  // A bad record in the leftover ends the relay before any poll; fail() has already set the error.
  if (!leftover.empty() && !feedHub(leftover.data(), leftover.size())) return;
  while (step()) {
  }
}

bool TunnelRelay::step() {
  if (stopping_.load()) return false;
  if (localFailed_) {
    fail("the local side closed");
    return false;
  }
  // A side that closed ends the relay once what it sent has been passed on.
  if (localEnded_ && up_.pending() == 0) return false;
  if (hubEnded_ && down_.pending() == 0) return false;
  // Reading stops once either side has ended, and a side is not read while the queue it feeds
  // holds kQueueHigh (524288) bytes or more, so a hub that does not read cannot grow up_ without
  // bound.
  const bool wantLocal = !localEnded_ && !hubEnded_ && up_.pending() < kQueueHigh;
  const bool wantHub = !localEnded_ && !hubEnded_ && down_.pending() < kQueueHigh;
  short localReady = 0;
  short hubReady = 0;
  if (!wait(wantLocal, wantHub, localReady, hubReady)) return false;
  // Flushes come before reads so a round frees queue room first; a failed flush down only sets
  // localFailed_, which the next step turns into the error.
  if (down_.pending() && (localReady & (POLLOUT | kProblem))) flushDown();
  if (up_.pending() && (hubReady & (POLLOUT | kProblem)) && !flushUp()) {
    fail("the hub closed the connection");
    return false;
  }
  if (wantLocal && (localReady & (POLLIN | kProblem)) && !readLocalRounds()) return false;
  if (wantHub && (hubReady & (POLLIN | kProblem)) && !readHubRounds()) return false;
  return true;
}

bool TunnelRelay::wait(bool wantLocal, bool wantHub, short& localReady, short& hubReady) {
  const short localEvents = static_cast<short>((wantLocal ? POLLIN : 0) | (down_.pending() ? POLLOUT : 0));
  const short hubEvents = static_cast<short>((wantHub ? POLLIN : 0) | (up_.pending() ? POLLOUT : 0));
  // A side we want nothing from is left out: its hang-up would otherwise
  // wake every poll while the other side drains.
  pollfd fds[2] = {pollfd{localEvents ? local_.fd() : -1, localEvents, 0},
                   pollfd{hubEvents ? hub_.fd() : -1, hubEvents, 0}};
  const int rc = ::poll(fds, 2, kPollMs);
  if (rc < 0) {
    // An interrupted poll is an empty round: both ready masks stay 0 and step() just loops.
    if (errno == EINTR) return true;
    fail("wait: " + LastSocketError());
    return false;
  }
  // poll itself succeeded here, so errno is set by hand before the error text is built.
  if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
    errno = EBADF;
    fail("wait: " + LastSocketError());
    return false;
  }
  localReady = fds[0].revents;
  hubReady = fds[1].revents;
  return true;
}

bool TunnelRelay::readLocalRounds() {
  // Bulk data: after the first read, keep reading without another poll
  // while data is there and the hub keeps taking it.
  for (int round = 0; round < kReadRounds && up_.pending() < kQueueHigh && !stopping_.load(); ++round) {
    size_t count = 0;
    switch (readLocal(count)) {
      case LocalRead::kNothing:
        return true;
      case LocalRead::kEnded:
        localEnded_ = true;  // the application closed its connection
        return true;
      case LocalRead::kSealFailed:
        fail("record layer: seal failed");
        return false;
      case LocalRead::kRead:
        break;
    }
    // bytesUp_ counts plaintext from the application, not sealed wire bytes.
    bytesUp_ += count;
    if (!flushUp()) {
      fail("the hub closed the connection");
      return false;
    }
  }
  return true;
}

TunnelRelay::LocalRead TunnelRelay::readLocal(size_t& count) {
  uint8_t* slots = up_.space(kSlotsPerRead * kMaxRecordWire);
  iovec parts[kSlotsPerRead];
  for (int k = 0; k < kSlotsPerRead; ++k)
    parts[k] = iovec{slots + k * kMaxRecordWire + kRecordPayloadOffset, kMaxRecordPayload};
  // Any result other than kDone or kWouldBlock, an error as much as an orderly close, is taken as
  // the end of the application side.
  const IoResult result = local_.tryRecvInto(parts, kSlotsPerRead, count);
  if (result == IoResult::kWouldBlock) return LocalRead::kNothing;
  if (result != IoResult::kDone) return LocalRead::kEnded;
  // Every slot but the last filled one is full, so the sealed records lie
  // back to back.
  size_t left = count;
  size_t wire = 0;
  // Example: a count of two full payloads plus 10 bytes seals three records, the last with 10
  // bytes, and commits count plus three times kRecordOverhead.
  for (int k = 0; left > 0; ++k) {
    const size_t length = std::min(left, kMaxRecordPayload);
    if (!channel_.sealInPlace(slots + k * kMaxRecordWire, length)) return LocalRead::kSealFailed;
    wire += length + kRecordOverhead;
    left -= length;
  }
  up_.commit(wire);
  return LocalRead::kRead;
}

bool TunnelRelay::readHubRounds() {
  for (int round = 0; round < kReadRounds && down_.pending() < kQueueHigh && !localFailed_ && !stopping_.load();
       ++round) {
    size_t count = 0;
    const IoResult result = hub_.tryRecv(buffer_.get(), kRelayRead, count);
    if (result == IoResult::kWouldBlock) return true;
    if (result != IoResult::kDone) {
      hubEnded_ = true;
      return true;
    }
    // feedHub sends or copies every view before returning, so the next tryRecv may overwrite
    // buffer_.
    if (!feedHub(buffer_.get(), count)) return false;
  }
  return true;
}

bool TunnelRelay::feedHub(const uint8_t* data, size_t size) {
  std::string error;
  if (!channel_.feed(data, size, onRecord_, error)) {
    fail("record layer: " + error);
    drainDown();
    return false;
  }
  sendDown();
  return true;
}

void TunnelRelay::deliver(const uint8_t* data, size_t size) {
  if (localFailed_ || size == 0) return;
  // Only a record lying inside buffer_ can be sent from there, and only until the next hub read;
  // kMaxViews bounds the gathered send to 1 + 16 parts.
  if (data >= buffer_.get() && data < buffer_.get() + kRelayRead && viewCount_ < kMaxViews) {
    views_[viewCount_++] = iovec{const_cast<uint8_t*>(data), size};
    return;
  }
  // Elsewhere (a record completed in the channel's own buffer, whose pointer
  // dies with the call) or too many: copied, keeping the order.
  queueViews();
  down_.append(data, size);
}

void TunnelRelay::queueViews() {
  for (int i = 0; i < viewCount_; ++i)
    down_.append(static_cast<const uint8_t*>(views_[i].iov_base), views_[i].iov_len);
  viewCount_ = 0;
}

void TunnelRelay::sendDown() {
  if (localFailed_) {
    viewCount_ = 0;
    return;
  }
  iovec parts[1 + kMaxViews];
  int count = 0;
  // The queue goes first: its bytes are older than any view.
  if (down_.pending() > 0) parts[count++] = iovec{const_cast<uint8_t*>(down_.data()), down_.pending()};
  for (int i = 0; i < viewCount_; ++i) parts[count++] = views_[i];
  if (count == 0) return;
  size_t sent = 0;
  const IoResult result = local_.sendSomeFrom(parts, count, sent);
  if (result != IoResult::kDone && result != IoResult::kWouldBlock) {
    localFailed_ = true;
    viewCount_ = 0;
    return;
  }
  bytesDown_ += sent;
  // The sent count is split in the same order. Example: 100 queued, views of 300 and 200, 250
  // sent: the queue empties, and the first view's last 150 bytes and the whole second view are
  // queued.
  size_t taken = sent;
  const size_t fromQueue = std::min(taken, down_.pending());
  down_.consume(fromQueue);
  taken -= fromQueue;
  for (int i = 0; i < viewCount_; ++i) {
    const auto* p = static_cast<const uint8_t*>(views_[i].iov_base);
    const size_t n = views_[i].iov_len;
    if (taken >= n) {
      taken -= n;
      continue;
    }
    down_.append(p + taken, n - taken);
    taken = 0;
  }
  viewCount_ = 0;
}

bool TunnelRelay::flushUp() {
  size_t sent = 0;
  return up_.flush(hub_, sent);
}

void TunnelRelay::flushDown() {
  size_t sent = 0;
  if (!down_.flush(local_, sent)) localFailed_ = true;
  bytesDown_ += sent;
}

void TunnelRelay::drainDown() {
  queueViews();
  // Only the application side is polled here; the loop ends when the queue is empty, the local
  // side fails, a poll error other than EINTR occurs, or the tunnel stops.
  while (down_.pending() > 0 && !localFailed_ && !stopping_.load()) {
    pollfd p{local_.fd(), POLLOUT, 0};
    const int rc = ::poll(&p, 1, kPollMs);
    if (rc < 0 && errno != EINTR) return;
    if (rc > 0) flushDown();
  }
}

void TunnelRelay::fail(const std::string& text) {
  // The first failure's text is kept; later calls leave it unchanged.
  if (!stopping_.load() && error_.empty()) error_ = text;
}

}  // namespace pl::cloud
