// The send path of a session: packets, the four queues, reliable
// fragmentation and batching, acknowledgements, feedback, video, audio,
// the impairment in front of the socket, and the send thread.
#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "stream/Clock.h"
#include "stream/Leb128.h"
#include "stream/control/MediaThread.h"
#include "stream/control/QualityPolicy.h"
#include "stream/session/SessionCore.h"

namespace pl::stream {

// Every packet that is not recycled starts here. The session's data packets all use type 2, and
// recycle resets a reused packet to the same type.
SessionCore::PacketPtr SessionCore::newPacket(uint8_t type) const {
  // The buffer is left unset (it is written before it is read), so a new
  // packet costs no zeroing.
  PacketPtr packet = std::make_unique_for_overwrite<OutPacket>();
  packet->type = type;
  return packet;
}

// Pops up to count packets from the spare pool under sendLock_. It returns fewer, possibly none,
// when the pool is short: asking for 10 with 4 spares returns 4 and empties the pool. Callers then
// fall back to newPacket.
std::vector<SessionCore::PacketPtr> SessionCore::takeSpares(size_t count) {
  std::vector<PacketPtr> taken;
  MutexLock guard(sendLock_);
  const size_t n = std::min(count, spare_.size());
  taken.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    taken.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  return taken;
}

// sendLoop calls this with sendLock_ held again after a batch is sent. The fields are reset so a
// reused packet reads like a fresh one.
void SessionCore::recycle(std::vector<PacketPtr>& sent) {
  // Reusing sent packets spares the allocator: packets made on the owner's
  // thread and freed on the send thread made the two contend for its locks.
  for (PacketPtr& packet : sent) {
    // Once the pool holds kSparePackets, the remaining packets are not kept and are freed by the
    // clear below.
    if (!packet || spare_.size() >= kSparePackets) continue;
    packet->length = 0;
    packet->type = 2;
    packet->enqueued = 0;
    packet->frame = 0;
    packet->video = false;
    packet->stamp = false;
    packet->stampOffset = 0;
    spare_.push_back(std::move(packet));
  }
  sent.clear();
}

// The write callback fills at most one datagram's payload. A failed or empty write drops the
// packet silently, and callers get no result. No size limit is applied to the control queue here.
void SessionCore::queueControlPacket(const WriteFn& write, uint8_t type) {
  PacketPtr packet = newPacket(type);
  Writer w(packet->payload(), datagramSize_.load() - kPacketOverhead);
  write(w);
  if (w.failed || w.pos == 0) return;
  packet->length = w.pos;
  packet->enqueued = NowUs();
  {
    MutexLock guard(sendLock_);
    controlQueue_.push_back(std::move(packet));
  }
  sendWake_.notify_one();
}

// Builds one video-shard record. The retransmission flag is set on a copy of the header, so the
// stored shard keeps its flags. On overflow it returns null, and a reused packet passed in is then
// freed.
SessionCore::PacketPtr SessionCore::makeShardPacket(const Shard& shard, bool retransmission, PacketPtr reuse) const {
  PacketPtr packet = reuse ? std::move(reuse) : newPacket(2);
  Writer w(packet->payload(), datagramSize_.load() - kPacketOverhead);
  BeginRecord(w, kRecordVideoShard, kVideoShardHeaderSize + shard.payload.size());
  const size_t headerAt = w.pos;
  VideoShardHeader header = shard.header;
  if (retransmission) header.flags |= kShardFlagRetransmission;
  WriteVideoShardHeader(w, header);
  w.bytes(shard.payload.data(), shard.payload.size());
  if (w.failed) return nullptr;
  packet->length = w.pos;
  packet->frame = header.frame;
  packet->video = true;
  packet->stamp = true;
  // Points at the send-time field inside the shard header. seal writes the clock there at the
  // moment of sending, not at queueing.
  packet->stampOffset = headerAt + kShardSendTimeOffset;
  return packet;
}

// Numbers the packet and encrypts it in place, returning the sealed size or 0 on failure.
size_t SessionCore::seal(OutPacket& packet) {
  PacketHeader header;
  header.type = packet.type;
  header.connId = config_.connId;
  // fetch_add returns the previous value, so the first sealed packet is number 1. Numbers follow
  // the order of sealing, not of queueing.
  header.sequence = sendSequence_.fetch_add(1) + 1;
  WriteHeader(packet.buffer, header);
  // The low 32 bits of the microsecond clock are written little-endian, but only when all 4 bytes
  // lie inside the payload's length.
  if (packet.stamp && packet.stampOffset + 4 <= packet.length) {
    const uint32_t now32 = static_cast<uint32_t>(NowUs());
    uint8_t* at = packet.payload() + packet.stampOffset;
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(now32 >> (8 * i));
  }
  return sendCipher_.seal(packet.buffer, packet.length, sizeof(packet.buffer));
}

// A failed seal sends nothing, but its sequence number is already used.
bool SessionCore::transmit(OutPacket& packet, const Endpoint& to) {
  const size_t sealed = seal(packet);
  if (sealed == 0) return false;
  rawSend(to, packet.buffer, sealed, NowUs());
  return true;
}

// With the impairment on, each packet goes through rawSend, which does its own counting.
void SessionCore::transmitBatch(std::vector<PacketPtr>& packets, const Endpoint& to) {
  if (impairmentOn_.load()) {
    // The impairment judges every datagram on its own.
    for (PacketPtr& packet : packets) transmit(*packet, to);
    return;
  }
  UdpSocket::OutDatagram datagrams[kSendBatch];
  size_t count = 0;
  uint64_t bytes = 0;
  for (PacketPtr& packet : packets) {
    if (count == kSendBatch) break;  // never: the send thread picks at most kSendBatch
    const size_t sealed = seal(*packet);
    if (sealed == 0) continue;
    datagrams[count++] = {packet->buffer, sealed};
    bytes += sealed;
  }
  if (count == 0) return;
  // sendBatch reports how many datagrams went out whole. Sent counts cover every sealed datagram,
  // and the shortfall counts as errors: 8 sealed with 6 whole adds 2 errors.
  const size_t whole = socket_.sendBatch(to, datagrams, count);
  MutexLock guard(statsLock_);
  stats_.datagramsSent += count;
  stats_.bytesSent += bytes;
  stats_.sendErrors += count - whole;
}

// Used for datagrams whose sent counts were already added by rawSend. Only an incomplete send is
// counted here.
void SessionCore::socketSend(const Endpoint& to, const uint8_t* data, size_t size) {
  const bool whole = socket_.sendTo(to, data, size);
  MutexLock guard(statsLock_);
  if (!whole) ++stats_.sendErrors;
}

// Every datagram is counted as sent before the impairment judges it, including ones it then drops.
// Lock order is impairmentLock_ then statsLock_, the same order socketSend uses inside the
// impairment lock.
void SessionCore::rawSend(const Endpoint& to, const uint8_t* data, size_t size, int64_t now) {
  if (!impairmentOn_.load()) {
    const bool whole = socket_.sendTo(to, data, size);
    MutexLock guard(statsLock_);
    ++stats_.datagramsSent;
    stats_.bytesSent += size;
    if (!whole) ++stats_.sendErrors;
    return;
  }
  bool held = false;
  {
    MutexLock guard(impairmentLock_);
    {
      MutexLock statsGuard(statsLock_);
      ++stats_.datagramsSent;
      stats_.bytesSent += size;
    }
    int64_t due = now;
    switch (impairment_.judge(size, now, due)) {
      case Impairment::Verdict::Drop:
        return;
      case Impairment::Verdict::Delay:
        impairment_.hold(due, to, data, size);
        held = true;
        break;
      case Impairment::Verdict::SendNow:
        socketSend(to, data, size);
        break;
    }
  }
  // The send thread is woken after the impairment lock is released. It then recomputes the next
  // due time of held datagrams and sends them when due.
  if (held) wakeSender();
}

// Splits the message into pieces of at most kFragmentPiece bytes, each prefixed with one byte: 1
// while more pieces follow, 0 on the last. A message of two and a half pieces gives three
// fragments flagged 1, 1, 0.
bool SessionCore::sendMessage(Channel channel, const uint8_t* data, size_t size) {
  if (channel >= kChannelCount || size == 0 || size > kMaxMessageSize || data == nullptr) return false;
  const SessionState current = state_.load();
  if (current == SessionState::Idle || current == SessionState::Closed) return false;
  {
    MutexLock guard(reliableLock_);
    std::vector<uint8_t> fragment;
    fragment.reserve(kFragmentPiece + 1);
    for (size_t at = 0; at < size; at += kFragmentPiece) {
      const size_t piece = std::min(kFragmentPiece, size - at);
      fragment.assign(1, at + piece < size ? 1 : 0);
      fragment.insert(fragment.end(), data + at, data + at + piece);
      senders_[channel].push(fragment.data(), fragment.size());
    }
    // The send thread reads this count to decide whether to spend bulk pacing on file fragments.
    if (channel == kBulkChannel) bulkPending_ = senders_[channel].pendingCount();
  }
  if (channel == kBulkChannel) {
    wakeSender();
  } else if (state_.load() == SessionState::Connected) {
    flushReliable(NowUs());
  }
  return true;
}

void SessionCore::flushReliable(int64_t now) {
  const int64_t rto = mainRtoUs_.load();
  // Runs on every network-thread pass: the send thread is woken only when
  // something was queued.
  bool queued = false;
  MutexLock reliableGuard(reliableLock_);
  // Only channels 0 and 1 are flushed here. Bulk fragments leave through sendFileFragment on the
  // send thread.
  for (Channel channel = 0; channel < kBulkChannel; ++channel) {
    PacketPtr batch;
    Writer batchWriter;
    auto queueBatch = [&] {
      if (!batch || batchWriter.pos == 0) return;
      batch->length = batchWriter.pos;
      batch->enqueued = now;
      MutexLock guard(sendLock_);
      controlQueue_.push_back(std::move(batch));
      queued = true;
    };
    // Small fragments share one packet per channel, which is queued when the next record would not
    // fit. Returning false once the large queue is full ends collection for that channel.
    senders_[channel].collectDue(now, rto, [&](uint32_t sequence, const std::vector<uint8_t>& fragment) {
      const size_t body = fragment.size() + kFragmentHeaderSize;
      auto write = [&](Writer& w) {
        BeginRecord(w, kRecordFragment, body);
        w.u8(channel);
        w.u32(sequence);
        w.bytes(fragment.data(), fragment.size());
      };
      // Fragments above kLargeFragment each get a packet of their own on the paced large queue, so
      // they do not jump ahead of media.
      if (fragment.size() > kLargeFragment) {
        PacketPtr packet = newPacket(2);
        Writer w(packet->payload(), kFragmentPayloadLimit);
        write(w);
        if (w.failed) return true;  // cannot happen for a piece of at most 1100 bytes
        packet->length = w.pos;
        packet->enqueued = now;
        MutexLock guard(sendLock_);
        if (largeQueue_.size() >= kQueueLimit) return false;
        largeQueue_.push_back(std::move(packet));
        queued = true;
        return true;
      }
      uint8_t scratch[kMaxLeb128];
      // Type byte plus LEB128 length plus body. A 100-byte body needs a one-byte length, so the
      // record is 102 bytes.
      const size_t recordSize = 1 + EncodeLeb128(body, scratch) + body;
      if (batch && batchWriter.remaining() < recordSize) queueBatch();
      if (!batch) {
        batch = newPacket(2);
        batchWriter = Writer(batch->payload(), kFragmentPayloadLimit);
      }
      write(batchWriter);
      return true;
    });
    queueBatch();
  }
  if (queued) sendWake_.notify_one();
}

// Collects every pending acknowledgement into one control packet.
void SessionCore::sendAcks() {
  MutexLock reliableGuard(reliableLock_);
  if (!receivers_[0].ackPending() && !receivers_[1].ackPending() && !receivers_[2].ackPending()) return;
  // Written while queueControlPacket runs, still under the reliable lock.
  queueControlPacket([&](Writer& w) PL_REQUIRES(reliableLock_) {
    for (Channel channel = 0; channel < kChannelCount; ++channel) {
      ReliableReceiver& receiver = receivers_[channel];
      if (!receiver.ackPending()) continue;
      // The bulk channel gets a bitmap of up to kWideAckMaxBits. Its body is 7 + bytes: channel 1,
      // next 4, bit count 2. For example, 13 bits round up to 2 bytes, giving a 9-byte body.
      if (channel == kBulkChannel) {
        uint8_t bitmap[kWideAckMaxBits / 8];
        const size_t bits = receiver.sackBitmap(bitmap, kWideAckMaxBits);
        const size_t bytes = (bits + 7) / 8;
        BeginRecord(w, kRecordWideAck, 7 + bytes);
        w.u8(channel);
        w.u32(receiver.next());
        w.u16(static_cast<uint16_t>(bits));
        w.bytes(bitmap, bytes);
      } else {
        BeginRecord(w, kRecordAck, kAckBodySize);
        w.u8(channel);
        w.u32(receiver.next());
        w.u32(receiver.sackBits());
      }
      receiver.clearAckPending();
    }
  });
}

void SessionCore::sendFeedback(int64_t now) {
  const FeedbackReport report = delayTracker_.makeReport(now);
  queueControlPacket([&](Writer& w) {
    BeginRecord(w, kRecordFeedback, FeedbackReport::kSize);
    report.write(w);
  });
}

// Queues one control packet per entry. Pairs beyond kNackMaxPairs are left out. The body is 4
// frame bytes, a 2-byte count and 2 bytes per pair, so 3 pairs make 12 bytes.
void SessionCore::sendNacks(const std::vector<NackEntry>& nacks) {
  for (const NackEntry& entry : nacks) {
    const size_t pairs = std::min(entry.pairs.size(), kNackMaxPairs);
    queueControlPacket([&](Writer& w) {
      BeginRecord(w, kRecordNack, 6 + 2 * pairs);
      w.u32(entry.frame);
      w.u16(static_cast<uint16_t>(pairs));
      for (size_t i = 0; i < pairs; ++i) {
        w.u8(entry.pairs[i].first);
        w.u8(entry.pairs[i].second);
      }
    });
  }
}

// Splits the frame into shards with parity and queues them for the send thread. The shards are
// then stored in history for retransmission.
void SessionCore::sendVideoFrame(const uint8_t* data, size_t size, const EncodedFrameInfo& info) {
  if (state_.load() != SessionState::Connected || size == 0 || data == nullptr) return;
  double parity = 0;
  // An earlier frame's shards, evicted from the history, lend their storage.
  std::vector<Shard> shards;
  {
    MutexLock guard(controlLock_);
    // The parity share depends on the loss average, the current RTT and whether the frame is a
    // keyframe.
    parity = FrameParityFraction(parityMin_, parityMax_, bitrate_.lossEwma, currentRttUs_.load(), info.keyframe);
    shards = std::move(reusableShards_);
  }
  // The erasure code runs with no lock held, so a large keyframe never
  // holds up the network thread's feedback and NACK handling.
  PacketizeFrame(data, size, info, parity, 1, shards, datagramSize_.load() - 70);
  if (shards.empty()) return;
  std::vector<PacketPtr> packets;
  packets.reserve(shards.size());
  std::vector<PacketPtr> spares = takeSpares(shards.size());
  for (const Shard& shard : shards) {
    PacketPtr reuse;
    if (!spares.empty()) {
      reuse = std::move(spares.back());
      spares.pop_back();
    }
    if (PacketPtr packet = makeShardPacket(shard, false, std::move(reuse))) packets.push_back(std::move(packet));
  }
  {
    // Moved, not copied: the control lock is held only briefly, even for a
    // large keyframe.
    MutexLock guard(controlLock_);
    // history_.store hands back the shards it evicts, and the next frame reuses their storage.
    reusableShards_ = history_.store(info.frame, std::move(shards));
  }
  size_t dropped = 0;
  {
    MutexLock guard(sendLock_);
    const int64_t now = NowUs();
    // The purge runs only when the oldest queued video packet has waited more than 60 ms. It then
    // drops every queued shard of an earlier frame.
    if (!videoQueue_.empty() && now - videoQueue_.front()->enqueued > 60000) {
      const size_t before = videoQueue_.size();
      videoQueue_.erase(std::remove_if(videoQueue_.begin(), videoQueue_.end(),
                                       [&](const PacketPtr& p) { return p->frame < info.frame; }),
                        videoQueue_.end());
      dropped = before - videoQueue_.size();
      if (dropped > 0) {
        MutexLock statsGuard(statsLock_);
        stats_.staleShardsDropped += dropped;
      }
    }
    for (PacketPtr& packet : packets) {
      packet->enqueued = now;
      videoQueue_.push_back(std::move(packet));
    }
  }
  sendWake_.notify_one();
  // The keyframe request is made after sendLock_ is released, and only when shards were actually
  // dropped.
  if (dropped > 0 && callbacks_.onKeyframeRequest) callbacks_.onKeyframeRequest();
}

void SessionCore::sendAudio(uint32_t sequence, uint64_t timestamp, AudioCodec codec, const uint8_t* data,
                            size_t size) {
  // An empty payload is allowed; only a null pointer with a nonzero size is refused.
  if (state_.load() != SessionState::Connected || (size > 0 && data == nullptr)) return;
  PacketPtr packet = newPacket(2);
  Writer w(packet->payload(), datagramSize_.load() - kPacketOverhead);
  BeginRecord(w, kRecordAudio, kAudioHeaderSize + size);
  w.u32(sequence);
  w.u64(timestamp);
  w.u8(static_cast<uint8_t>(codec));
  if (size > 0) w.bytes(data, size);
  if (w.failed) return;
  packet->length = w.pos;
  packet->enqueued = NowUs();
  {
    MutexLock guard(sendLock_);
    PushAudio(audioQueue_, std::move(packet));
  }
  sendWake_.notify_one();
}

// Drops the oldest entries until there is room, so the queue never grows past kQueueLimit and the
// newest audio wins.
void SessionCore::PushAudio(Queue& queue, PacketPtr packet) {
  while (queue.size() > kQueueLimit - 1) queue.pop_front();
  queue.push_back(std::move(packet));
}

// Control and audio are unpaced and always go first. Video comes before large reliable packets,
// and both pass through mediaPacer_. The pacer is charged only when a packet is picked; when it
// asks for a wait, that delay becomes the caller's wait and nothing is picked.
SessionCore::Queue* SessionCore::pickQueue(int64_t now, int64_t& wait) {
  if (!controlQueue_.empty()) return &controlQueue_;
  if (!audioQueue_.empty()) return &audioQueue_;
  Queue* paced = !videoQueue_.empty() ? &videoQueue_ : !largeQueue_.empty() ? &largeQueue_ : nullptr;
  if (!paced) return nullptr;
  const size_t bytes = paced->front()->length + kPacketOverhead;
  const int64_t delay = mediaPacer_.delayFor(bytes, now);
  if (delay > 0) {
    wait = delay;
    return nullptr;
  }
  mediaPacer_.consume(bytes, now);
  return paced;
}

// Holds sendLock_ except while sealing and sending. Each pass first releases due impaired
// datagrams, then sends a batch from the queues. When no queued packet can be taken, it tries one
// file fragment under bulkPacer_.
void SessionCore::sendLoop() {
  pthread_setname_np(pthread_self(), "stream send");
  EnterMediaThreadClass(L"Games");
  std::vector<PacketPtr> batch;
  batch.reserve(kSendBatch);
  MutexLock lock(sendLock_);
  while (!stop_.load()) {
    const int64_t now = NowUs();
    int64_t wait = 5000;
    int64_t firstDue = -1;
    {
      // Also after the impairment is switched off: what it holds still goes.
      MutexLock guard(impairmentLock_);
      for (const Impairment::Delayed& d : impairment_.takeDue(now)) socketSend(d.to, d.bytes.data(), d.bytes.size());
      firstDue = impairment_.firstDueUs();
    }
    Endpoint peer;
    if (knownPeer(peer)) {
      // Each pick is the one a pass of its own would make (priority order,
      // pacer charged); the picked packets are then sealed and sent with one
      // system call, the lock released meanwhile.
      while (batch.size() < kSendBatch) {
        Queue* source = pickQueue(now, wait);
        if (!source) break;
        batch.push_back(std::move(source->front()));
        source->pop_front();
      }
      if (!batch.empty()) {
        lock.unlock();
        transmitBatch(batch, peer);
        lock.lock();
        recycle(batch);
        // After a send the loop goes straight to the next pass, so queues drain without sleeping.
        continue;
      }
      if (bulkPending_.load() > 0) {
        // Readiness is checked against a minimum-size datagram. The pacer is charged afterwards
        // with the bytes actually sent.
        const int64_t bulkDelay = bulkPacer_.delayFor(kMinDatagram, now);
        if (bulkDelay > 0) {
          wait = std::min(wait, bulkDelay);
        } else {
          lock.unlock();
          size_t bytes = 0;
          const bool sent = sendFileFragment(now, peer, bytes);
          // When no fragment went out, the sleep is shortened to when the file side next has
          // something due.
          const int64_t due = sent ? now : fileNextDueUs(now);
          lock.lock();
          if (sent) {
            bulkPacer_.consume(bytes, now);
            continue;
          }
          wait = std::min(wait, due - now);
        }
      }
    }
    if (firstDue >= 0) wait = std::min(wait, firstDue - now);
    // The default wait is 5 ms, and the floor of 200 µs keeps a due time in the past from spinning
    // the loop. A negative firstDue means nothing is held.
    sendWake_.wait_for(lock.native(), std::chrono::microseconds(std::max<int64_t>(wait, 200)));
  }
  LeaveMediaThreadClass();
}

}  // namespace pl::stream
