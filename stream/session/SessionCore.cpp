/*
 * Runs a session's lifecycle. start claims the sending key, opens the ciphers and the socket, and
 * launches a network thread and a send thread that each hold a shared reference to the core. close
 * sends close records, marks the state closed and joins those threads. The network thread reads
 * datagrams in batches, handles each one, then sends acks and runs timers that drive hellos,
 * pings, MTU probing, the bulk controller, viewer frame assembly and statistics. Shared data is
 * split across several locks and atomics, and each setter takes the lock of the state it changes.
 */
#include "stream/session/SessionCore.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>

#include "foundation/Common.h"
#include "foundation/Hash.h"
#include "stream/Clock.h"
#include "stream/control/MediaThread.h"
#include "stream/msg/Messages.h"

namespace pl::stream {

namespace {

// Used when the configuration or setBulkRateCap gives 0, meaning no cap was asked for.
constexpr uint32_t kMaxBulkCap = 400000000;

// Sending keys used by any session of this process, by digest. A nonce is
// the salt and the sequence number, and every session counts from 1, so a
// second session sealing with the same key would repeat nonces.
bool ClaimSendingKey(const DirectionKeys& keys) {
  static std::mutex lock;
  // This set lives for the whole process, so a key stays claimed after the session that used it
  // has closed.
  static std::set<std::vector<uint8_t>> used;
  std::array<uint8_t, 36> material{};
  std::copy(keys.key.begin(), keys.key.end(), material.begin());
  // The key fills the first 32 bytes and the salt follows it.
  std::copy(keys.salt.begin(), keys.salt.end(), material.begin() + 32);
  std::vector<uint8_t> digest = Sha256(material.data(), material.size());
  // Only the digest is kept; the copied key material is wiped.
  pl::SecureZero(material.data(), material.size());
  std::lock_guard<std::mutex> guard(lock);
  // insert reports false for a digest already present, so each sending key is claimed at most
  // once.
  return used.insert(std::move(digest)).second;
}

}  // namespace

const char* SessionStateName(SessionState state) {
  switch (state) {
    case SessionState::Idle: return "idle";
    case SessionState::Connecting: return "connecting";
    case SessionState::Connected: return "connected";
    case SessionState::Closed: return "closed";
  }
  return "?";
}

uint32_t SessionCore::MediaPacerRate(uint32_t target) {
  // Example: a 5 Mbit/s target gives 10 Mbit/s, and 500 kbit/s gives 1 Mbit/s, which is raised to
  // 2 Mbit/s. The clamp to 0x7FFFFFFF keeps the doubling inside uint32_t.
  return std::max<uint32_t>(2 * std::min<uint32_t>(target, 0x7FFFFFFF), 2000000);
}

SessionCore::SessionCore() {
  bitrate_.configure(500000, 20000000, 5000000);
  bitrate_.lossTolerance = std::min(0.1, parityMax_ / 2);
  mediaPacer_.setRate(MediaPacerRate(5000000), 64000);
  bulkPacer_.setRate(2000000, 64000);
  // Bulk fragments further ahead than the peer can hold out of order would
  // be dropped there, and would lie beyond its acknowledgements' bitmap.
  senders_[kBulkChannel].setWindow(ReliableReceiver::kMaxBuffered);
}

SessionCore::~SessionCore() {
  // Only reached once no thread holds the core; a thread still attached
  // here would be a joinable std::thread, which must not be destroyed.
  if (networkThread_.joinable()) networkThread_.detach();
  if (sendThread_.joinable()) sendThread_.detach();
}

bool SessionCore::start(const SessionConfig& config, Session::Callbacks callbacks, std::string& error) {
  {
    MutexLock guard(threadLock_);
    // started_ and config_ are set under threadLock_, so two concurrent start calls cannot both
    // pass.
    if (started_) {
      error = "session already started";
      return false;
    }
    started_ = true;
    config_ = config;
  }
  const bool host = config_.role == Role::Host;
  const DirectionKeys& sending = host ? config_.hostToViewer : config_.viewerToHost;
  const DirectionKeys& receiving = host ? config_.viewerToHost : config_.hostToViewer;
  // The steps short-circuit, so error holds the text of the first one that failed and later steps
  // do not run.
  const bool ready = sendCipher_.init(sending, error) && receiveCipher_.init(receiving, error) &&
                     socket_.open(config_.localPort, error);
  // The key is claimed only after everything else has succeeded, so a failed open leaves the key
  // usable.
  const bool fresh = ready && ClaimSendingKey(sending);
  // The key copies are wiped on both the success and the failure path.
  config_.hostToViewer.clear();
  config_.viewerToHost.clear();
  if (!fresh) {
    if (ready) error = "session keys already used";
    socket_.close();
    MutexLock guard(threadLock_);
    // Clearing started_ lets a failed start be tried again.
    started_ = false;
    return false;
  }
  socket_.setDontFragment(config_.pathMtuDiscovery);
  boundPort_ = socket_.boundPort();
  callbacks_ = std::move(callbacks);
  // datagramSize_ is set to 1200 here, before any thread reads it.
  pathMtu_.restart(datagramSize_);
  relays_.reset(config_.relays, !config_.candidates.empty(), config_.relayDelayMs, config_.connId,
                static_cast<uint8_t>(config_.role));
  nackWindow_.reset();
  {
    MutexLock guard(statsLock_);
    stats_.viaRelay = false;
    stats_.relayName.clear();
  }
  uint32_t target = 0;
  {
    MutexLock guard(controlLock_);
    // Unlike the constructor's defaults, a started session's minimum bitrate is 1 Mbit/s.
    bitrate_.configure(1000000, 20000000, 5000000);
    bitrate_.lossTolerance = std::min(0.1, parityMax_ / 2);
    target = bitrate_.targetBps;
  }
  videoTarget_ = target;
  const uint32_t cap = config_.bulkRateCap ? config_.bulkRateCap : kMaxBulkCap;
  bulkCap_ = cap;
  // The bulk rate starts at 2 Mbit/s, or at the cap when the cap is lower.
  bulkRate_ = std::min<uint32_t>(cap, 2000000);
  {
    MutexLock guard(sendLock_);
    mediaPacer_.setRate(MediaPacerRate(target), 64000);
    bulkPacer_.setRate(bulkRate_.load(), 16000);
  }
  bulkBytesTotal_ = 0;
  bulkIntervalBytes_ = 0;
  bulkIntervalDatagrams_ = 0;
  bulkRtt_ = RttEstimator{};
  bulkRtoUs_ = 0;
  bulk_.reset();
  // The handshake time-out is measured from startUs_.
  startUs_ = lastReceiveUs_ = NowUs();
  state_ = SessionState::Connecting;
  stop_ = false;
  // shared_from_this requires the core to be owned by a shared_ptr, which Session's constructor
  // ensures.
  std::shared_ptr<SessionCore> self = shared_from_this();
  // Both threads are stored under threadLock_, so stopThreads finds either both or neither.
  MutexLock guard(threadLock_);
  networkThread_ = std::thread([self] { self->networkLoop(); });
  sendThread_ = std::thread([self] { self->sendLoop(); });
  return true;
}

bool SessionCore::setState(SessionState next, const std::string& reason) {
  // The exchange makes a repeated move to the same state a no-op. Example: a local close after the
  // network has already closed reports Closed once.
  const SessionState previous = state_.exchange(next);
  if (previous == next) return false;
  pl::LogWrite(pl::LogLevel::INFO, "stream session %08X: %s -> %s (%s)", config_.connId, SessionStateName(previous),
               SessionStateName(next), reason.c_str());
  if (callbacks_.onState) callbacks_.onState(next, reason);
  return true;
}

void SessionCore::wakeSender() {
  // Taking the lock orders the wake after a waiter's last look at the queues.
  { MutexLock guard(sendLock_); }
  sendWake_.notify_all();
}

void SessionCore::closeFromNetwork(const std::string& reason) {
  setState(SessionState::Closed, reason);
  stop_ = true;
  wakeSender();
}

bool SessionCore::knownPeer(Endpoint& out) const {
  MutexLock guard(peerLock_);
  if (peerKnown_) out = peer_;
  return peerKnown_;
}

void SessionCore::close(CloseReason reason) {
  const SessionState now = state_.load();
  // From Idle or Closed nothing is sent. closeSent_ makes concurrent or repeated close calls send
  // the records only once.
  if ((now == SessionState::Connecting || now == SessionState::Connected) && !closeSent_.exchange(true)) {
    Endpoint peer;
    if (knownPeer(peer)) {
      for (int i = 0; i < 3; ++i) {
        OutPacket packet;
        // The body is the one-byte reason, and the writer is limited to the current datagram size
        // minus overhead.
        Writer w(packet.payload(), datagramSize_.load() - kPacketOverhead);
        BeginRecord(w, kRecordClose, 1);
        w.u8(reason);
        packet.length = w.pos;
        // Each of the three copies is sealed and sent at once; none is acknowledged.
        transmit(packet, peer);
      }
    }
    setState(SessionState::Closed, "closed locally");
  }
  {
    MutexLock guard(threadLock_);
    started_ = true;  // a closed session never starts again
  }
  stop_ = true;
  wakeSender();
  // The interrupt lets a network thread waiting in receiveBatch return and see stop_.
  socket_.interrupt();
  stopThreads();
}

void SessionCore::stopThreads() {
  std::thread network, sender;
  {
    MutexLock guard(threadLock_);
    // The threads are moved out under the lock and joined after it, so a second close finds
    // nothing left to join.
    network = std::move(networkThread_);
    sender = std::move(sendThread_);
  }
  for (std::thread* t : {&network, &sender}) {
    if (!t->joinable()) continue;
    // When close runs on one of the session's own threads, for example inside a callback, joining
    // that thread would wait on itself, so it is detached and ends when its loop exits.
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

void SessionCore::networkLoop() {
  pthread_setname_np(pthread_self(), "stream net");
  TimerResolution resolution;
  EnterMediaThreadClass(L"Games");
  // Datagrams are read many to a system call, and where the system offers
  // it, runs of one sender's datagrams come coalesced into one slot. Slots
  // may trade buffers, all of which are slices of this one block.
  const bool coalesced = socket_.enableCoalescing();
  const size_t slotBytes = coalesced ? kCoalescedSlot : kBufferSize;
  const size_t slotCount = coalesced ? kCoalescedBatch : kReceiveBatch;
  std::vector<uint8_t> storage(slotCount * slotBytes);
  std::vector<UdpSocket::InDatagram> slots(slotCount);
  for (size_t i = 0; i < slotCount; ++i) {
    slots[i].buffer = storage.data() + i * slotBytes;
    slots[i].capacity = slotBytes;
  }
  // Read but not yet handled: slots [next, filled), the first from byte `at`.
  size_t filled = 0, next = 0, at = 0;
  while (!stop_.load()) {
    int n = 0;
    // At most kReceivePerPass datagrams before the acks and timers run; the
    // rest of a batch waits in its slots for the next pass.
    for (size_t handled = 0; handled < kReceivePerPass && !stop_.load();) {
      if (next == filled) {
        if (handled > 0 && filled < slots.size()) break;  // the last read took all that waited
        // The last argument is 1 only for a pass's first read.
        n = socket_.receiveBatch(slots.data(), slots.size(), handled == 0 ? 1 : 0);
        filled = n > 0 ? static_cast<size_t>(n) : 0;
        next = at = 0;
        if (n <= 0) break;
      }
      const UdpSocket::InDatagram& slot = slots[next];
      // A positive segment means the slot holds several datagrams of that size back to back, the
      // last possibly shorter. Example: length 3000 with segment 1200 gives 1200, 1200 and 600.
      const size_t step = slot.segment > 0 ? slot.segment : slot.length;
      if (at < slot.length) {
        handleDatagram(slot.buffer + at, std::min(step, slot.length - at), slot.from, NowUs());
        ++handled;
        at += step;
      }
      if (at >= slot.length) {
        ++next;
        at = 0;
      }
    }
    // A read error while not stopping ends the loop with the state Closed.
    if (n < 0 && !stop_.load()) {
      setState(SessionState::Closed, "socket error");
      break;
    }
    if (stop_.load()) break;
    sendAcks();
    runTimers(NowUs());
    // The loop also ends when a timer has closed the session.
    if (state_.load() == SessionState::Closed) break;
  }
  LeaveMediaThreadClass();
}

void SessionCore::runTimers(int64_t now) {
  const SessionState current = state_.load();
  if (current == SessionState::Connecting) {
    runRelayTimers(now);
    // While connecting, a hello is queued at least 100 ms after the previous one.
    if (now - lastHelloUs_ > 99999) {
      lastHelloUs_ = now;
      queueHello(now);
    }
    if (now - startUs_ > int64_t{config_.handshakeTimeoutMs} * 1000) closeFromNetwork("handshake timed out");
    return;
  }
  if (current != SessionState::Connected) return;
  if (now - lastReceiveUs_ > int64_t{config_.silenceTimeoutMs} * 1000) {
    closeFromNetwork("peer went silent");
    return;
  }
  // While connected, a ping carrying a counter and the send time goes out every 250 ms or so.
  if (now - lastPingUs_ > 249999) {
    lastPingUs_ = now;
    const uint32_t counter = ++pingCounter_;
    queueControlPacket([&](Writer& w) {
      BeginRecord(w, kRecordPing, kPingBodySize);
      w.u32(counter);
      w.u64(static_cast<uint64_t>(now));
    });
  }
  flushReliable(now);
  runMtuTimers(now);
  runBulkController(now);
  // Published for other threads, kNoRttUs until the first RTT sample.
  currentRttUs_ = rtt_.hasSample ? rtt_.srttUs : kNoRttUs;
  if (config_.role == Role::Viewer) {
    runViewerTimers(now);
  } else if (feedbackSeen_ && now - lastFeedbackReceivedUs_ > 500000) {
    MutexLock guard(controlLock_);
    bitrate_.onFeedbackTimeout(now);
    videoTarget_ = bitrate_.targetBps;
  }
  refreshStats();
}

void SessionCore::runViewerTimers(int64_t now) {
  // Feedback goes out about every 20 ms.
  if (now - lastFeedbackSentUs_ > 19999) {
    lastFeedbackSentUs_ = now;
    sendFeedback(now);
  }
  const int64_t rtt = currentRttUs_.load();
  std::vector<AssembledFrame> frames;
  std::vector<NackEntry> nacks;
  bool keyframeNeeded = false;
  FrameAssembler::Counters counters;
  {
    MutexLock guard(controlLock_);
    // The budget is at least 1.5 RTT plus 20 ms. Example: an RTT of 40 ms raises a 50 ms budget to
    // 80 ms.
    assembler_.setLatencyBudgetUs(std::max<int64_t>(latencyBudgetUs_, rtt * 3 / 2 + 20000));
    // Frames and NACKs are gathered under the lock and handed out after it is released, so onFrame
    // runs with no lock held.
    assembler_.tick(now, rtt, frames, nacks, keyframeNeeded);
    counters = assembler_.counters();
  }
  delayTracker_.setVideoStats(static_cast<uint32_t>(counters.framesDelivered),
                              static_cast<uint32_t>(counters.framesLost),
                              static_cast<uint32_t>(counters.shardsRebuilt), static_cast<uint32_t>(counters.nacksSent));
  if (callbacks_.onFrame) {
    for (const AssembledFrame& frame : frames) callbacks_.onFrame(frame);
  }
  sendNacks(nacks);
  // Keyframe requests go at most every 150 ms, as a reliable message on channel 0.
  if (keyframeNeeded && now - lastKeyframeRequestUs_ > 149999) {
    lastKeyframeRequestUs_ = now;
    const std::vector<uint8_t> request = msg::EncodeRequestKeyframe();
    sendMessage(0, request.data(), request.size());
  }
}

void SessionCore::refreshStats() {
  // Each source is read under its own lock in turn, and stats_ is written only under statsLock_,
  // so stats() waits just for the copy.
  SessionStats fresh;
  {
    MutexLock guard(controlLock_);
    fresh.targetBitrate = bitrate_.targetBps;
    fresh.lossRate = bitrate_.lossEwma;
    fresh.queueDelayUs = bitrate_.queuingDelayUs;
    const FrameAssembler::Counters& c = assembler_.counters();
    fresh.assembler = {c.framesDelivered, c.framesLost, c.shardsReceived, c.shardsDuplicate,
                       c.shardsStale,     c.shardsRebuilt, c.nacksSent};
  }
  // On the viewer, the delay tracker's queuing delay replaces the controller's.
  if (config_.role == Role::Viewer) fresh.queueDelayUs = delayTracker_.queuingDelayUs();
  {
    MutexLock guard(reliableLock_);
    // Channels 0 and 1 count as reliable messages; bulk retransmissions are counted apart.
    fresh.reliableRetransmits = senders_[0].retransmissions() + senders_[1].retransmissions();
    fresh.bulkRetransmits = senders_[kBulkChannel].retransmissions();
    fresh.bulkBacklogBytes = senders_[kBulkChannel].bytesPending();
  }
  MutexLock guard(statsLock_);
  stats_.srttUs = rtt_.hasSample ? rtt_.srttUs : kNoRttUs;
  stats_.minRttUs = rtt_.hasSample ? rtt_.minRttUs : kNoRttUs;
  stats_.targetBitrate = fresh.targetBitrate;
  stats_.lossRate = fresh.lossRate;
  stats_.queueDelayUs = fresh.queueDelayUs;
  stats_.assembler = fresh.assembler;
  stats_.reliableRetransmits = fresh.reliableRetransmits;
  stats_.bulkRetransmits = fresh.bulkRetransmits;
  stats_.bulkBacklogBytes = fresh.bulkBacklogBytes;
  stats_.bulkQueueDelayUs = bulk_.queueDelayUs();
}

SessionStats SessionCore::stats() const {
  SessionStats copy;
  {
    MutexLock guard(statsLock_);
    copy = stats_;
  }
  // These atomics are read outside statsLock_, so a snapshot may mix slightly different moments.
  copy.shardsRetransmitted = shardsRetransmitted_.load();
  copy.datagramSize = datagramSize_.load();
  copy.bulkRate = bulkRate_.load();
  copy.bulkBytesSent = bulkBytesTotal_.load();
  copy.mtuProbes = mtuProbes_.load();
  return copy;
}

uint64_t SessionCore::fileBacklogBytes() const {
  MutexLock guard(reliableLock_);
  return senders_[kBulkChannel].bytesPending();
}

void SessionCore::setBulkRateCap(uint32_t bitsPerSecond) {
  const uint32_t cap = bitsPerSecond ? bitsPerSecond : kMaxBulkCap;
  // Under the send lock, as the controller's steps are: a step judged
  // against the old cap cannot land after this cut.
  MutexLock guard(sendLock_);
  bulkCap_ = cap;
  // A cap only ever lowers the current rate; a raised cap leaves the climb to the bulk controller.
  // The burst is the larger of 16000 and cap/400, e.g. 100000 for 40 Mbit/s.
  if (cap < bulkRate_.load()) {
    bulkRate_ = cap;
    bulkPacer_.setRate(cap, std::max<size_t>(16000, cap / 400));
  }
}

void SessionCore::setBitrateLimits(uint32_t minBps, uint32_t maxBps, uint32_t startBps) {
  uint32_t target = 0;
  {
    MutexLock guard(controlLock_);
    const double tolerance = bitrate_.lossTolerance;
    // A startBps of 0 keeps the current target. lossTolerance is saved and put back around
    // configure, so new limits keep the value setParityBounds set.
    bitrate_.configure(minBps, maxBps, startBps ? startBps : bitrate_.targetBps);
    bitrate_.lossTolerance = tolerance;
    target = bitrate_.targetBps;
  }
  videoTarget_ = target;
  // The pacer follows at once rather than at the next feedback, so frames
  // sent right after raising the limits are not held to the old rate.
  const uint32_t rate = MediaPacerRate(target);
  MutexLock guard(sendLock_);
  // Example: a 5 Mbit/s target gives a 10 Mbit/s rate and a burst of 62500, raised to 64000.
  mediaPacer_.setRate(rate, std::max<size_t>(rate / 160, 64000));
}

void SessionCore::setParityBounds(double minFraction, double maxFraction) {
  MutexLock guard(controlLock_);
  parityMin_ = minFraction;
  // Example: (0.2, 0.1) stores 0.2 for both bounds.
  parityMax_ = std::max(maxFraction, minFraction);
  // Example: a maximum of 0.3 gives a tolerance of 0.1, and 0.1 gives 0.05.
  bitrate_.lossTolerance = std::min(0.1, parityMax_ / 2);
}

void SessionCore::setLatencyBudget(int64_t us) {
  MutexLock guard(controlLock_);
  // The stored budget lets runViewerTimers reapply it with its RTT floor on each pass.
  latencyBudgetUs_ = us;
  assembler_.setLatencyBudgetUs(us);
}

void SessionCore::setImpairment(const NetworkImpairment& impairment) {
  MutexLock guard(impairmentLock_);
  impairment_.set(impairment);
  // Cached as a flag so readers can check it without taking impairmentLock_.
  impairmentOn_ = impairment_.active();
}

}  // namespace pl::stream
