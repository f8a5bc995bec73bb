// The receive path of a session: datagrams, records, the handshake and the
// delivery of frames, audio and messages. Network thread only.
#include <algorithm>

#include "foundation/Common.h"
#include "stream/msg/Messages.h"
#include "stream/session/SessionCore.h"

namespace pl::stream {

// Decodes each datagram on the network thread. Relay traffic is diverted first. The header is then
// checked against the connection id and the replay window before the cipher opens the payload.
// Only an authenticated datagram updates the replay window, the peer address, path-MTU state and
// statistics. handleRecords then walks its records and dispatches each by type: hellos drive the
// handshake and RTT, shards go to the frame assembler, fragments go through per-channel reliable
// receivers and reassembly, and acks and feedback update the senders and the bitrate. Assembled
// frames are delivered after the whole datagram has been read.
void SessionCore::handleDatagram(uint8_t* data, size_t size, const Endpoint& from, int64_t now) {
  if (handleRelayPacket(data, size, from, now)) return;
  PacketHeader header;
  if (!ReadHeader(data, size, header)) return;
  // The replay window is only queried here. The sequence is recorded after open succeeds, so a
  // datagram that fails authentication never advances the window.
  if (header.connId != config_.connId || !replay_.fresh(header.sequence)) return;
  const uint8_t* payload = nullptr;
  const ptrdiff_t length = receiveCipher_.open(data, size, &payload);
  if (length < 0) {
    MutexLock guard(statsLock_);
    ++stats_.authFailures;
    return;
  }
  // Captured before record() so the migration test below can compare against the highest sequence
  // seen before this datagram.
  const uint64_t previousHighest = replay_.started ? replay_.highest : 0;
  const bool first = !replay_.started;
  replay_.record(header.sequence);
  lastReceiveUs_ = now;

  bool moved = false;
  {
    MutexLock guard(peerLock_);
    if (!peerKnown_) {
      peer_ = from;
      peerKnown_ = true;
      moved = true;
    } else if (!(from == peer_) && (first || header.sequence > previousHighest)) {
      pl::LogWrite(pl::LogLevel::INFO, "stream session %08X: peer moved %s -> %s", config_.connId,
                   peer_.toString().c_str(), from.toString().c_str());
      peer_ = from;
      moved = true;
    }
  }
  const RelayState* relay = nullptr;
  if (moved) {
    relay = relays_.relayFor(from);
    if (relay) {
      pl::LogWrite(pl::LogLevel::INFO, "stream session %08X: path goes through relay %s (%s, probe rtt %.1f ms)",
                   config_.connId, pl::LogSafeText(relay->candidate.name).c_str(), from.toString().c_str(),
                   std::max<int64_t>(relay->probeRttUs, 0) / 1000.0);
    }
    // A new path starts again from the smallest datagram size.
    pathMtu_.restart(datagramSize_);
  }
  {
    MutexLock guard(statsLock_);
    ++stats_.datagramsReceived;
    stats_.bytesReceived += size;
    // statsPeer_ belongs to the network thread, so the address string is rebuilt only when the
    // source changes, not for every datagram.
    if (!(from == statsPeer_)) {
      statsPeer_ = from;
      stats_.peer = from.toString();
    }
    // Relay fields change only when the path moved, so they keep describing the current path
    // between moves.
    if (moved) {
      stats_.viaRelay = relay != nullptr;
      stats_.relayName = relay ? relay->candidate.name : std::string();
      stats_.relayRttUs = relay ? std::max<int64_t>(relay->probeRttUs, 0) : 0;
    }
  }
  if (config_.role == Role::Viewer) delayTracker_.onDatagram(header.sequence);
  // A Handshake-type packet may carry other records, but only its hello records are acted on.
  handleRecords(payload, static_cast<size_t>(length), from, now, header.type == uint8_t(PacketType::Handshake));
}

void SessionCore::handleRecords(const uint8_t* payload, size_t size, const Endpoint& from, int64_t now,
                                bool handshakeOnly) {
  const bool host = config_.role == Role::Host;
  std::vector<AssembledFrame> frames;
  Reader r(payload, size);
  Record record;
  while (NextRecord(r, record)) {
    if (handshakeOnly && record.type != kRecordHello && record.type != kRecordHelloAck) continue;
    Reader body(record.body, record.size);
    switch (record.type) {
      case kRecordHello:
      case kRecordHelloAck:
        handleHello(record, from, now);
        break;
      case kRecordPing:
        if (record.size >= kPingBodySize) {
          const uint32_t counter = body.u32();
          const uint64_t time = body.u64();
          // The pong echoes counter and time unchanged, so the pinging side measures RTT against
          // its own clock.
          queueControlPacket([&](Writer& w) {
            BeginRecord(w, kRecordPong, kPingBodySize);
            w.u32(counter);
            w.u64(time);
          });
        }
        break;
      case kRecordPong:
        if (record.size >= kPingBodySize) {
          body.u32();
          const uint64_t time = body.u64();
          // A time of 0 or one later than now is rejected, so no negative or absurd RTT sample
          // reaches rtt_.
          if (time >= 1 && time <= static_cast<uint64_t>(now)) {
            rtt_.sample(now - static_cast<int64_t>(time));
            mainRtoUs_ = rtt_.rtoUs();
          }
        }
        break;
      case kRecordVideoShard:
        if (!host) handleShard(record, now, frames);
        break;
      case kRecordAudio:
        // The audio payload is whatever follows the fixed audio header; records shorter than that
        // header are dropped.
        if (record.size >= kAudioHeaderSize && callbacks_.onAudio) {
          const uint32_t sequence = body.u32();
          const uint64_t timestamp = body.u64();
          const auto codec = static_cast<AudioCodec>(body.u8());
          callbacks_.onAudio(sequence, timestamp, codec, record.body + kAudioHeaderSize,
                             record.size - kAudioHeaderSize);
        }
        break;
      case kRecordFragment:
        handleFragment(record);
        break;
      case kRecordAck:
      case kRecordWideAck:
        handleAck(record, now);
        break;
      case kRecordFeedback:
        if (host) handleFeedback(record, now);
        break;
      case kRecordNack:
        if (host) handleNack(record.body, record.size);
        break;
      case kRecordClose:
        // Returns at once: later records in this datagram are skipped and frames assembled from it
        // are not delivered.
        closeFromNetwork("closed by peer");
        return;
      case kRecordMtuProbe:
        if (record.size >= 2) {
          const uint16_t probed = body.u16();
          // Probes naming a size outside this range get no ack.
          if (probed >= kMinDatagram && probed <= 1472) {
            queueControlPacket([&](Writer& w) {
              BeginRecord(w, kRecordMtuAck, 2);
              w.u16(probed);
            });
          }
        }
        break;
      case kRecordMtuAck:
        if (record.size >= 2) onMtuAck(body.u16(), now);
        break;
      default:
        // 0, 12 (ignored) and unknown types.
        break;
    }
  }
  // Frames are delivered only after all records are handled, outside the control lock that
  // handleShard takes.
  if (callbacks_.onFrame) {
    for (const AssembledFrame& frame : frames) callbacks_.onFrame(frame);
  }
}

void SessionCore::handleHello(const Record& record, const Endpoint& from, int64_t now) {
  Hello hello;
  if (!ReadHello(record, hello)) return;
  // A hello counts only with the same protocol version, the same connection id and the opposite
  // role, so a session never handshakes with a copy of itself.
  if (hello.version != kProtocolVersion || hello.role == static_cast<uint8_t>(config_.role) ||
      hello.connId != config_.connId) {
    return;
  }
  // A Hello is answered with a HelloAck echoing the sender's time. A HelloAck's echoed time yields
  // an RTT sample, bounded like a pong.
  if (record.type == kRecordHello) {
    sendHandshake(from, kRecordHelloAck, hello.timeUs);
  } else if (hello.timeUs >= 1 && hello.timeUs <= static_cast<uint64_t>(now)) {
    rtt_.sample(now - static_cast<int64_t>(hello.timeUs));
    mainRtoUs_ = rtt_.rtoUs();
  }
  // The first valid hello or ack completes the handshake. Reliable messages queued before it are
  // flushed right away.
  if (state_.load() == SessionState::Connecting) {
    setState(SessionState::Connected, "handshake with " + from.toString());
    flushReliable(now);
  }
}

void SessionCore::handleShard(const Record& record, int64_t now, std::vector<AssembledFrame>& frames) {
  Reader body(record.body, record.size);
  VideoShardHeader header;
  if (!ReadVideoShardHeader(body, header)) return;
  // Only first transmissions feed the delay tracker; retransmitted shards still reach the
  // assembler.
  if (!(header.flags & kShardFlagRetransmission)) {
    delayTracker_.onPacket(now, header.sendTime, record.size + kPacketOverhead);
  }
  MutexLock guard(controlLock_);
  assembler_.addShard(header, record.body + kVideoShardHeaderSize, record.size - kVideoShardHeaderSize, now, frames);
}

void SessionCore::handleFragment(const Record& record) {
  if (record.size < kFragmentHeaderSize) return;
  Reader body(record.body, record.size);
  const Channel channel = body.u8();
  const uint32_t sequence = body.u32();
  if (channel >= kChannelCount) return;
  std::vector<std::vector<uint8_t>> released;
  {
    MutexLock guard(reliableLock_);
    // Released messages are copied out so that reassembly and the callbacks run after the reliable
    // lock is let go.
    receivers_[channel].onMessage(sequence, record.body + kFragmentHeaderSize, record.size - kFragmentHeaderSize,
                                  [&](const uint8_t* data, size_t size) { released.emplace_back(data, data + size); });
  }
  std::vector<uint8_t>& buffer = reassembly_[channel];
  for (const std::vector<uint8_t>& fragment : released) {
    if (fragment.empty()) continue;
    // Each fragment starts with one flag byte whose bit 0 means more follow. Fragments {1,a,b}
    // then {0,c} deliver the message "abc".
    const size_t bytes = fragment.size() - 1;
    // A message that would exceed kMaxMessageSize is discarded, and the buffer's memory is
    // released as well.
    if (buffer.size() + bytes > kMaxMessageSize) {
      pl::LogWrite(pl::LogLevel::WARN, "stream session %08X: oversized message on channel %u dropped", config_.connId,
                   unsigned{channel});
      buffer.clear();
      buffer.shrink_to_fit();
      continue;
    }
    buffer.insert(buffer.end(), fragment.begin() + 1, fragment.end());
    if (fragment[0] & 1) continue;
    std::vector<uint8_t> message;
    message.swap(buffer);
    if (message.empty()) continue;
    // A keyframe request on channel 0 triggers onKeyframeRequest on the host and is still passed
    // to onMessage.
    if (config_.role == Role::Host && channel == 0 && message[0] == msg::kRequestKeyframe &&
        callbacks_.onKeyframeRequest) {
      callbacks_.onKeyframeRequest();
    }
    if (callbacks_.onMessage) callbacks_.onMessage(channel, message.data(), message.size());
  }
}

void SessionCore::handleAck(const Record& record, int64_t now) {
  Reader body(record.body, record.size);
  const Channel channel = body.u8();
  const uint32_t cumulative = body.u32();
  if (body.failed || channel >= kChannelCount) return;
  int64_t sample = -1;
  bool windowOpened = false;  // fragments held back by the bulk window may go now
  if (record.type == kRecordAck) {
    const uint32_t bits = body.u32();
    if (body.failed) return;
    MutexLock guard(reliableLock_);
    if (channel == kBulkChannel) {
      // The window is checked before and after the ack, so the sender is woken only when this ack
      // turns a full bulk window into an open one.
      const bool full = senders_[channel].windowFull();
      senders_[channel].onAck(cumulative, bits, now, sample);
      bulkPending_ = senders_[channel].pendingCount();
      windowOpened = full && !senders_[channel].windowFull();
    } else {
      senders_[channel].onAck(cumulative, bits);
    }
  } else {
    const uint16_t count = body.u16();
    // The bitmap spans count bits rounded up to whole bytes: a count of 10 takes 2 bytes.
    const uint8_t* bitmap = body.take((size_t{count} + 7) / 8);
    if (body.failed || count > kWideAckMaxBits) return;
    MutexLock guard(reliableLock_);
    if (channel == kBulkChannel) {
      const bool full = senders_[channel].windowFull();
      senders_[channel].onAckWide(cumulative, bitmap, count, now, sample);
      bulkPending_ = senders_[channel].pendingCount();
      windowOpened = full && !senders_[channel].windowFull();
    } else {
      int64_t unused = -1;
      senders_[channel].onAckWide(cumulative, bitmap, count, now, unused);
    }
  }
  // Only bulk-channel acks produce a sample. It feeds the bulk estimator, the bulk RTO and the
  // bulk controller, and leaves the main RTT alone.
  if (sample >= 0) {
    bulkRtt_.sample(sample);
    bulkRtoUs_ = bulkRtt_.rtoUs();
    bulk_.onSample(sample);
  }
  if (windowOpened) wakeSender();
}

void SessionCore::handleFeedback(const Record& record, int64_t now) {
  Reader body(record.body, record.size);
  FeedbackReport report;
  if (!report.read(body)) return;
  lastFeedbackReceivedUs_ = now;
  feedbackSeen_ = true;
  uint32_t target = 0;
  {
    MutexLock guard(controlLock_);
    // Until rtt_ has a sample, kNoRttUs (100 ms) is passed as both the smoothed and the minimum
    // RTT.
    bitrate_.onFeedback(report, now, rtt_.hasSample ? rtt_.srttUs : kNoRttUs,
                        rtt_.hasSample ? rtt_.minRttUs : kNoRttUs);
    target = bitrate_.targetBps;
  }
  videoTarget_ = target;
  {
    const uint32_t rate = MediaPacerRate(target);
    MutexLock guard(sendLock_);
    // The burst is rate/160, at least 64000. A rate of 20,000,000 gives 125,000, while 8,000,000
    // gives 50,000, which is raised to 64000.
    mediaPacer_.setRate(rate, std::max<size_t>(rate / 160, 64000));
  }
  if (callbacks_.onFeedback) callbacks_.onFeedback(report);
}

void SessionCore::queueHello(int64_t now) {
  std::vector<Endpoint> targets;
  Endpoint peer;
  // Once a peer is known, hellos go only to it. Before that, they go to every configured candidate
  // plus the targets relays_ adds.
  if (knownPeer(peer)) targets.push_back(peer);
  if (targets.empty()) {
    targets = config_.candidates;
    relays_.helloTargets(now, startUs_, targets);
  }
  for (const Endpoint& to : targets) sendHandshake(to, kRecordHello, static_cast<uint64_t>(now));
}

void SessionCore::sendHandshake(const Endpoint& to, uint8_t type, uint64_t timeUs) {
  // Built on the stack and handed straight to transmit, bypassing the send queues. The hello must
  // fit the current datagram size.
  OutPacket packet;
  packet.type = uint8_t(PacketType::Handshake);
  Writer w(packet.payload(), datagramSize_.load() - kPacketOverhead);
  Hello hello;
  hello.role = static_cast<uint8_t>(config_.role);
  hello.connId = config_.connId;
  hello.timeUs = timeUs;
  WriteHello(w, type, hello);
  packet.length = w.pos;
  transmit(packet, to);
}

}  // namespace pl::stream
