// The bulk (file) channel of a session: one fragment per datagram, taken
// by the send thread in the time media traffic leaves over at the bulk
// pacer's rate, which the network thread's bulk controller adjusts.
#include <algorithm>
#include <limits>

#include "stream/session/SessionCore.h"

namespace pl::stream {

int64_t SessionCore::bulkTimeoutUs() const { return std::max(mainRtoUs_.load(), bulkRtoUs_.load()); }

bool SessionCore::sendFileFragment(int64_t now, const Endpoint& to, size_t& bytes) {
  OutPacket packet;
  bool taken = false;
  {
    MutexLock guard(reliableLock_);
    ReliableSender& sender = senders_[kBulkChannel];
    sender.collectDue(now, bulkTimeoutUs(), [&](uint32_t sequence, const std::vector<uint8_t>& fragment) {
      if (taken) return false;
      Writer w(packet.payload(), kFragmentPayloadLimit);
      BeginRecord(w, kRecordFragment, fragment.size() + kFragmentHeaderSize);
      w.u8(kBulkChannel);
      w.u32(sequence);
      w.bytes(fragment.data(), fragment.size());
      packet.length = w.failed ? 0 : w.pos;  // a piece is at most 1101 bytes, so it always fits
      taken = true;
      return true;
    });
    bulkPending_ = sender.pendingCount();
  }
  if (!taken || packet.length == 0) return false;
  packet.enqueued = now;
  // A fragment that cannot be sealed is retransmitted after its time-out.
  transmit(packet, to);
  bytes = packet.length + kPacketOverhead;
  bulkIntervalBytes_ += bytes;
  bulkIntervalDatagrams_ += 1;
  bulkBytesTotal_ += bytes;
  return true;
}

int64_t SessionCore::fileNextDueUs(int64_t now) {
  int64_t due = std::numeric_limits<int64_t>::max();
  {
    MutexLock guard(reliableLock_);
    due = senders_[kBulkChannel].nextDueUs(bulkTimeoutUs());
  }
  if (due == std::numeric_limits<int64_t>::max()) return now + 5000;
  return std::max(due, now + 200);
}

void SessionCore::runBulkController(int64_t now) {
  BulkController::Interval interval;
  if (!bulk_.due(now, interval.elapsedUs)) return;
  interval.bytes = bulkIntervalBytes_.exchange(0);
  interval.datagrams = bulkIntervalDatagrams_.exchange(0);
  {
    MutexLock guard(reliableLock_);
    interval.retransmissions = senders_[kBulkChannel].retransmissions();
  }
  interval.baseDelayUs = rtt_.hasSample ? rtt_.minRttUs : kNoRttUs;
  if (bulkRtt_.hasSample) interval.baseDelayUs = std::min(interval.baseDelayUs, bulkRtt_.minRttUs);
  if (interval.bytes > 0 && config_.role == Role::Host) {
    MutexLock guard(controlLock_);
    interval.videoCongested =
        bitrate_.state == BitrateController::kDecrease || bitrate_.lossEwma > parityMin_ / 2;
  }
  {
    // The rate and the cap are read and the step stored under the send
    // lock, which setBulkRateCap holds too.
    MutexLock guard(sendLock_);
    const uint32_t rate = bulkRate_.load();
    const uint32_t next = bulk_.next(now, interval, rate, bulkCap_.load());
    if (next == rate) return;
    bulkRate_ = next;
    bulkPacer_.setRate(next, std::max<size_t>(next / 400, 16000));
  }
  sendWake_.notify_all();
}

}  // namespace pl::stream
