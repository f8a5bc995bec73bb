// The inner state and the two threads of a Session. Shared (shared_ptr) by
// the Session and by both threads, so it outlives a Session destroyed from
// one of its own callbacks until the last thread has left.
//
// Locks, in the only order they nest: reliable, then send, then peer or
// impairment, then stats (declared with PL_ACQUIRED_AFTER, so clang checks
// it). The control lock is never held with another. No lock is held while a
// callback runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Mutex.h"
#include "stream/PacketCipher.h"
#include "stream/PacketHeader.h"
#include "stream/ReplayWindow.h"
#include "stream/UdpSocket.h"
#include "stream/control/BitrateController.h"
#include "stream/control/DelayTracker.h"
#include "stream/control/Pacer.h"
#include "stream/control/ReliableReceiver.h"
#include "stream/control/ReliableSender.h"
#include "stream/control/RttEstimator.h"
#include "stream/fec/FrameAssembler.h"
#include "stream/fec/ShardHistory.h"
#include "stream/session/BulkController.h"
#include "stream/session/Impairment.h"
#include "stream/session/NackWindow.h"
#include "stream/session/PathMtu.h"
#include "stream/session/Records.h"
#include "stream/session/RelaySet.h"
#include "stream/session/Session.h"

namespace pl::stream {

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  static constexpr size_t kBufferSize = 1536;
  static constexpr size_t kMinDatagram = 1200;
  static constexpr size_t kFragmentPayloadLimit = kMinDatagram - kPacketOverhead;  // 1171
  static constexpr size_t kFragmentPiece = 1100;
  static constexpr size_t kLargeFragment = 256;
  static constexpr size_t kQueueLimit = 16;
  static constexpr int64_t kNoRttUs = 100000;
  // Datagrams read by one system call.
  static constexpr size_t kReceiveBatch = 64;
  // With receive coalescing: slots of the largest UDP payload, fewer of them.
  static constexpr size_t kCoalescedSlot = 65536;
  static constexpr size_t kCoalescedBatch = 8;
  // Datagrams handled at most per network-thread pass, coalesced ones
  // counted one by one; the rest of a read waits for the next pass.
  static constexpr size_t kReceivePerPass = 256;
  // Packets the send thread picks before it seals and sends them together.
  static constexpr size_t kSendBatch = 32;
  // Sent packets kept for reuse by the video path: the data shards of the
  // largest frame, so a steady stream of large frames allocates none.
  static constexpr size_t kSparePackets = size_t{kMaxBlocks} * kMaxDataShards;

  // One datagram in the making: the 13 header bytes, then the payload.
  struct OutPacket {
    uint8_t buffer[kBufferSize];
    size_t length = 0;  // payload bytes
    uint8_t type = 2;
    int64_t enqueued = 0;
    uint32_t frame = 0;
    bool video = false;
    bool stamp = false;
    size_t stampOffset = 0;
    uint8_t* payload() { return buffer + kHeaderSize; }
  };
  using PacketPtr = std::unique_ptr<OutPacket>;
  using Queue = std::deque<PacketPtr>;
  using WriteFn = std::function<void(Writer&)>;

  SessionCore();
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  bool start(const SessionConfig& config, Session::Callbacks callbacks, std::string& error);
  void close(CloseReason reason);
  SessionState state() const { return state_.load(); }
  uint16_t localPort() const { return boundPort_.load(); }
  SessionStats stats() const;
  uint64_t fileBacklogBytes() const;
  void setBulkRateCap(uint32_t bitsPerSecond);
  void setBitrateLimits(uint32_t minBps, uint32_t maxBps, uint32_t startBps);
  void setParityBounds(double minFraction, double maxFraction);
  void setLatencyBudget(int64_t us);
  void setImpairment(const NetworkImpairment& impairment);
  void sendVideoFrame(const uint8_t* data, size_t size, const EncodedFrameInfo& info);
  void sendAudio(uint32_t sequence, uint64_t timestamp, AudioCodec codec, const uint8_t* data, size_t size);
  // Appends to the audio queue (send lock held), first dropping the oldest
  // packets while kQueueLimit wait: late audio is worth less than fresh.
  static void PushAudio(Queue& queue, PacketPtr packet);
  bool sendMessage(Channel channel, const uint8_t* data, size_t size);

 private:
  // The media pacer's rate for a video target: twice it, at least 2 Mbit/s.
  static uint32_t MediaPacerRate(uint32_t target);

  // Lifecycle and threads (SessionCore.cpp).
  bool setState(SessionState next, const std::string& reason);
  void closeFromNetwork(const std::string& reason);
  // The peer's address into `out`; false while no peer is known.
  bool knownPeer(Endpoint& out) const PL_EXCLUDES(peerLock_);
  void stopThreads();
  void networkLoop();
  void runTimers(int64_t now);
  void runViewerTimers(int64_t now);
  void refreshStats();

  // Receive path (SessionReceive.cpp).
  void handleDatagram(uint8_t* data, size_t size, const Endpoint& from, int64_t now);
  void handleRecords(const uint8_t* payload, size_t size, const Endpoint& from, int64_t now, bool handshakeOnly);
  void handleHello(const Record& record, const Endpoint& from, int64_t now);
  void handleShard(const Record& record, int64_t now, std::vector<AssembledFrame>& frames);
  void handleFragment(const Record& record);
  void handleAck(const Record& record, int64_t now);
  void handleFeedback(const Record& record, int64_t now);
  void queueHello(int64_t now);
  void sendHandshake(const Endpoint& to, uint8_t type, uint64_t timeUs);

  // Relays and path-MTU discovery (SessionRelays.cpp, SessionMtu.cpp).
  bool handleRelayPacket(const uint8_t* data, size_t size, const Endpoint& from, int64_t now);
  void runRelayTimers(int64_t now);
  void runMtuTimers(int64_t now);
  void queueMtuProbe(size_t size, int64_t now);
  void onMtuAck(size_t size, int64_t now);

  // NACK service (SessionNack.cpp).
  void handleNack(const uint8_t* body, size_t size);
  void queueShard(const Shard& shard, bool retransmission);

  // The bulk channel (SessionBulk.cpp).
  // Both run on the send thread with the send lock let go: they take the
  // reliable lock, which comes first.
  bool sendFileFragment(int64_t now, const Endpoint& to, size_t& bytes) PL_EXCLUDES(reliableLock_, sendLock_);
  int64_t fileNextDueUs(int64_t now) PL_EXCLUDES(reliableLock_, sendLock_);
  void runBulkController(int64_t now) PL_EXCLUDES(sendLock_);
  // The retransmission time-out of bulk fragments: the main one, or the
  // bulk channel's own once it has measured a larger one.
  int64_t bulkTimeoutUs() const;

  // Send path (SessionSend.cpp).
  PacketPtr newPacket(uint8_t type) const;
  // Up to `count` sent packets for reuse (under the send lock), each reset.
  std::vector<PacketPtr> takeSpares(size_t count) PL_EXCLUDES(sendLock_);
  void recycle(std::vector<PacketPtr>& sent) PL_REQUIRES(sendLock_);
  void queueControlPacket(const WriteFn& write, uint8_t type = 2) PL_EXCLUDES(sendLock_);
  PacketPtr makeShardPacket(const Shard& shard, bool retransmission, PacketPtr reuse = nullptr) const;
  // Writes the header and the send time and seals: the datagram's size, 0
  // when sealing failed.
  size_t seal(OutPacket& packet);
  bool transmit(OutPacket& packet, const Endpoint& to) PL_EXCLUDES(impairmentLock_, statsLock_);
  void transmitBatch(std::vector<PacketPtr>& packets, const Endpoint& to) PL_EXCLUDES(impairmentLock_, statsLock_);
  // The queue whose front goes next (send lock held), charging the media
  // pacer for a paced one; null with `wait` set when a pacer holds it back.
  Queue* pickQueue(int64_t now, int64_t& wait) PL_REQUIRES(sendLock_);
  void rawSend(const Endpoint& to, const uint8_t* data, size_t size, int64_t now)
      PL_EXCLUDES(impairmentLock_, statsLock_);
  void socketSend(const Endpoint& to, const uint8_t* data, size_t size) PL_EXCLUDES(statsLock_);
  void flushReliable(int64_t now) PL_EXCLUDES(reliableLock_, sendLock_);
  void sendAcks() PL_EXCLUDES(reliableLock_, sendLock_);
  void sendFeedback(int64_t now);
  void sendNacks(const std::vector<NackEntry>& nacks);
  void sendLoop();
  void wakeSender() PL_EXCLUDES(sendLock_);

  // Fixed after start.
  SessionConfig config_;
  Session::Callbacks callbacks_;
  UdpSocket socket_;
  PacketCipher sendCipher_;
  PacketCipher receiveCipher_;

  // Lock-free on purpose: flags, counters and settings that each stand
  // alone, read on both threads' hot paths and by the owner.
  std::atomic<SessionState> state_{SessionState::Idle};
  std::atomic<bool> stop_{false};
  std::atomic<bool> closeSent_{false};
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<uint64_t> sendSequence_{0};
  std::atomic<size_t> datagramSize_{kMinDatagram};
  std::atomic<uint32_t> videoTarget_{5000000};
  std::atomic<int64_t> currentRttUs_{kNoRttUs};
  std::atomic<int64_t> mainRtoUs_{RttEstimator::kInitialRtoUs};
  std::atomic<int64_t> bulkRtoUs_{0};  // 0 until the bulk channel has a sample
  std::atomic<uint32_t> bulkRate_{2000000};
  std::atomic<uint32_t> bulkCap_{400000000};
  std::atomic<uint64_t> bulkBytesTotal_{0};
  std::atomic<uint64_t> bulkIntervalBytes_{0};
  std::atomic<uint64_t> bulkIntervalDatagrams_{0};
  std::atomic<uint32_t> mtuProbes_{0};
  std::atomic<size_t> bulkPending_{0};
  std::atomic<uint64_t> shardsRetransmitted_{0};
  std::atomic<bool> impairmentOn_{false};

  mutable Mutex peerLock_ PL_ACQUIRED_AFTER(sendLock_);
  Endpoint peer_ PL_GUARDED_BY(peerLock_);
  bool peerKnown_ PL_GUARDED_BY(peerLock_) = false;

  Mutex sendLock_ PL_ACQUIRED_AFTER(reliableLock_);
  std::condition_variable sendWake_;
  Queue controlQueue_ PL_GUARDED_BY(sendLock_), audioQueue_ PL_GUARDED_BY(sendLock_),
      videoQueue_ PL_GUARDED_BY(sendLock_), largeQueue_ PL_GUARDED_BY(sendLock_);
  std::vector<PacketPtr> spare_ PL_GUARDED_BY(sendLock_);
  Pacer mediaPacer_ PL_GUARDED_BY(sendLock_);
  Pacer bulkPacer_ PL_GUARDED_BY(sendLock_);

  mutable Mutex controlLock_;
  BitrateController bitrate_ PL_GUARDED_BY(controlLock_);
  double parityMin_ PL_GUARDED_BY(controlLock_) = 0.1;
  double parityMax_ PL_GUARDED_BY(controlLock_) = 0.2;
  int64_t latencyBudgetUs_ PL_GUARDED_BY(controlLock_) = 80000;
  FrameAssembler assembler_ PL_GUARDED_BY(controlLock_);
  ShardHistory history_ PL_GUARDED_BY(controlLock_) {32, 16u << 20};
  std::vector<Shard> reusableShards_ PL_GUARDED_BY(controlLock_);  // the last frame the history let go

  mutable Mutex reliableLock_;
  ReliableSender senders_[kChannelCount] PL_GUARDED_BY(reliableLock_);
  ReliableReceiver receivers_[kChannelCount] PL_GUARDED_BY(reliableLock_);

  mutable Mutex statsLock_ PL_ACQUIRED_AFTER(peerLock_, impairmentLock_);
  SessionStats stats_ PL_GUARDED_BY(statsLock_);

  Mutex impairmentLock_ PL_ACQUIRED_AFTER(sendLock_);
  Impairment impairment_ PL_GUARDED_BY(impairmentLock_);

  // Network thread only.
  ReplayWindow replay_;
  RttEstimator rtt_;
  RttEstimator bulkRtt_;
  DelayTracker delayTracker_;
  std::vector<uint8_t> reassembly_[kChannelCount];
  Endpoint statsPeer_;
  int64_t startUs_ = 0, lastHelloUs_ = 0, lastPingUs_ = 0, lastReceiveUs_ = 0;
  int64_t lastFeedbackSentUs_ = 0, lastFeedbackReceivedUs_ = 0, lastKeyframeRequestUs_ = 0;
  bool feedbackSeen_ = false;
  uint32_t pingCounter_ = 0;
  RelaySet relays_;
  PathMtu pathMtu_;
  NackWindow nackWindow_;
  BulkController bulk_;

  Mutex threadLock_;  // guards started_ and taking the threads out for joining
  bool started_ PL_GUARDED_BY(threadLock_) = false;
  std::thread networkThread_ PL_GUARDED_BY(threadLock_);
  std::thread sendThread_ PL_GUARDED_BY(threadLock_);
};

}  // namespace pl::stream
