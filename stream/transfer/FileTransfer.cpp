// The file-transfer engine: its worker thread, the two locks, message
// intake from the session, caps, reports and the end of a run.
#include "stream/transfer/FileTransfer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "foundation/Common.h"
#include "foundation/Mutex.h"
#include "stream/Clock.h"
#include "stream/session/Session.h"

namespace pl::stream {
namespace {

class SessionLink : public TransferLink {
 public:
  explicit SessionLink(Session* session) : session_(session) {}
  bool sendMessage(Channel channel, const uint8_t* data, size_t size) override {
    return session_->sendMessage(channel, data, size);
  }
  uint64_t fileBacklogBytes() const override { return session_->fileBacklogBytes(); }

 private:
  Session* session_;
};

}  // namespace

struct FileTransfer::Engine {
  void workerLoop();
  void wake();
  // Ends the run from the worker's own callback: everything is cancelled
  // towards the peer now, while the transport is surely alive.
  void stopFromWorker();
  bool begin(const std::shared_ptr<Engine>& self, TransferLink* transport, Role role,
             const FileTransferOptions& settings, Callback report) PL_REQUIRES(controlLock);

  std::unique_ptr<SessionLink> sessionLink;
  TransferLink* link = nullptr;
  FileTransferOptions options;  // fixed during a run
  Callback callback;

  // Lock-free on purpose: flags that the owner and the session's threads
  // raise for the worker, which looks at them on each pass. connectedUs is
  // written before connected, so a worker that sees one sees the other.
  std::atomic<bool> running{false};
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> stoppedByCallback{false};  // the run ended inside the callback
  std::atomic<bool> capsSent{false};
  std::atomic<bool> connected{false};
  std::atomic<int64_t> connectedUs{0};
  std::atomic<bool> outboxEnabled{false};
  std::atomic<bool> cancelRequested{false};
  std::atomic<std::thread::id> workerId{};

  // Event lock: the queue of copied bulk messages, the peer's caps and the
  // wake-up flag. Never held together with the state lock. Whether the caps
  // are known is kept with them, so the worker never pairs "known" with
  // caps copied before they arrived (which read as "refuses files").
  Mutex eventLock;
  std::condition_variable eventCv;
  std::deque<std::vector<uint8_t>> events PL_GUARDED_BY(eventLock);
  bool capsKnown PL_GUARDED_BY(eventLock) = false;
  msg::FileCaps peerCaps PL_GUARDED_BY(eventLock);
  bool woken PL_GUARDED_BY(eventLock) = false;

  // State lock: the whole transfer state.
  mutable Mutex stateLock;
  FileTransferCore core PL_GUARDED_BY(stateLock);

  Mutex controlLock;  // serialises start, stop and destruction
  std::thread worker;
};

void FileTransfer::Engine::wake() {
  {
    MutexLock hold(eventLock);
    woken = true;
  }
  eventCv.notify_one();
}

void FileTransfer::Engine::workerLoop() {
  while (!stopRequested.load()) {
    std::deque<std::vector<uint8_t>> taken;
    bool known = false;
    msg::FileCaps caps;
    {
      MutexLock hold(eventLock);
      taken.swap(events);
      known = capsKnown;
      caps = peerCaps;
      woken = false;
    }
    const int64_t now = NowUs();
    std::vector<TransferInfo> reports;
    int64_t waitUs = 0;
    {
      MutexLock hold(stateLock);
      core.setConnected(connected.load(), connectedUs.load());
      core.setPeerCaps(known, caps);
      for (const auto& bytes : taken) core.handleEvent(bytes.data(), bytes.size(), now);
      if (cancelRequested.exchange(false)) core.cancelAll(now);
      core.pumpOutgoing(now);
      core.pollOutbox(now, outboxEnabled.load());
      core.sendDueAcks(now);
      core.sampleRate(now);
      reports = core.takeReports();
    }
    for (const TransferInfo& info : reports) {
      // Stopped from the callback: no more reports. A stop from another
      // thread lets the cycle's reports through; only the shutdown's own
      // are not reported.
      if (stoppedByCallback.load()) break;
      if (callback) callback(info);
    }
    {
      MutexLock hold(stateLock);
      waitUs = core.waitUs();
    }
    MutexLock hold(eventLock);
    eventCv.wait_for(hold.native(), std::chrono::microseconds(waitUs), [this]() PL_REQUIRES(eventLock) {
      return !events.empty() || woken || stopRequested.load() || cancelRequested.load();
    });
  }
  {
    MutexLock hold(stateLock);
    core.shutdown(NowUs());
  }
  running = false;
  workerId = std::thread::id();
}

void FileTransfer::Engine::stopFromWorker() {
  {
    MutexLock hold(stateLock);
    core.shutdown(NowUs());
  }
  stoppedByCallback = true;
  stopRequested = true;
  wake();
}

FileTransfer::FileTransfer() : engine_(std::make_shared<Engine>()) {}

FileTransfer::~FileTransfer() {
  Engine& e = *engine_;
  if (std::this_thread::get_id() == e.workerId.load()) {
    // Destroyed from its own callback: the worker holds the engine until it
    // has ended, and sends nothing more through a transport that the owner
    // may free as soon as it likes.
    e.stopFromWorker();
    {
      MutexLock hold(e.stateLock);
      e.core.configure(nullptr, Role::Viewer, e.options);
    }
    e.worker.detach();
    return;
  }
  stop();
}

bool FileTransfer::start(Session* session, Role role, const FileTransferOptions& options, Callback callback) {
  if (!session) return false;
  MutexLock control(engine_->controlLock);
  if (engine_->running.load()) return false;
  engine_->sessionLink = std::make_unique<SessionLink>(session);
  return engine_->begin(engine_, engine_->sessionLink.get(), role, options, std::move(callback));
}

bool FileTransfer::start(TransferLink* link, Role role, const FileTransferOptions& options, Callback callback) {
  if (!link) return false;
  MutexLock control(engine_->controlLock);
  return engine_->begin(engine_, link, role, options, std::move(callback));
}

bool FileTransfer::Engine::begin(const std::shared_ptr<Engine>& self, TransferLink* transport, Role role,
                                 const FileTransferOptions& settings, Callback report) {
  if (running.load()) return false;
  if (worker.joinable()) {
    if (std::this_thread::get_id() == worker.get_id()) return false;
    worker.join();  // the previous run has ended (stopped from its callback)
  }
  link = transport;
  options = settings;
  callback = std::move(report);
  {
    MutexLock hold(stateLock);
    core.configure(link, role, options);
  }
  {
    MutexLock hold(eventLock);
    events.clear();
    capsKnown = false;
    peerCaps = {};
    woken = false;
  }
  stopRequested = false;
  stoppedByCallback = false;
  connected = false;
  capsSent = false;
  cancelRequested = false;
  running = true;
  worker = std::thread([self] {
    self->workerId = std::this_thread::get_id();
    self->workerLoop();
  });
  const bool accepts = options.acceptIncoming && !options.incomingDir.empty();
  LogWrite(LogLevel::INFO, "file transfer: ready, incoming '%s'%s, outbox '%s'",
           LogSafeText(options.incomingDir).c_str(), accepts ? "" : " (refused)",
           LogSafeText(options.outboxDir).c_str());
  return true;
}

void FileTransfer::stop() {
  Engine& e = *engine_;
  if (std::this_thread::get_id() == e.workerId.load()) {
    if (!e.stopRequested.load()) e.stopFromWorker();
    return;
  }
  MutexLock control(e.controlLock);
  if (!e.running.load() && !e.worker.joinable()) return;
  e.stopRequested = true;
  e.wake();
  if (e.worker.joinable()) e.worker.join();
  e.running = false;
}

void FileTransfer::onConnected() {
  Engine& e = *engine_;
  e.connectedUs = NowUs();
  e.connected = true;
  sendCaps();
  e.wake();
}

void FileTransfer::sendCaps() {
  Engine& e = *engine_;
  // Claimed before sending, so onConnected and an owner's call cannot both
  // send; given back when the session would not take the message.
  if (!e.link || e.capsSent.exchange(true)) return;
  msg::FileCaps caps;
  caps.accepts = e.options.acceptIncoming && !e.options.incomingDir.empty();
  caps.maxIncoming = e.options.maxIncoming;
  caps.maxFileSize = e.options.maxFileSize;
  const std::vector<uint8_t> bytes = msg::Encode(caps);
  if (!e.link->sendMessage(0, bytes.data(), bytes.size())) e.capsSent = false;
}

bool FileTransfer::onMessage(Channel channel, const uint8_t* data, size_t length) {
  Engine& e = *engine_;
  if (!e.running.load() || e.stopRequested.load()) return channel == kBulkChannel;
  if (channel == kBulkChannel) {
    {
      MutexLock hold(e.eventLock);
      e.events.emplace_back(data, data + length);
    }
    e.eventCv.notify_one();
    return true;
  }
  if (channel == 0 && length >= 1 && data[0] == msg::FileCaps::kType) {
    msg::FileCaps caps;
    if (!msg::Decode(data, length, caps)) return true;
    {
      MutexLock hold(e.eventLock);
      e.capsKnown = true;
      e.peerCaps = caps;
    }
    LogWrite(LogLevel::INFO, "file transfer: peer %s incoming files", caps.accepts ? "accepts" : "refuses");
    e.wake();
    return true;
  }
  return false;
}

void FileTransfer::send(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::unique_ptr<Outgoing>> items = FileTransferCore::Collect(paths);
  if (items.empty()) return;
  {
    MutexLock hold(engine_->stateLock);
    engine_->core.enqueue(std::move(items));
  }
  engine_->wake();
}

void FileTransfer::cancelAll() {
  engine_->cancelRequested = true;
  engine_->wake();
}

FileTransferStats FileTransfer::stats() const {
  MutexLock hold(engine_->stateLock);
  return engine_->core.stats();
}

std::vector<TransferInfo> FileTransfer::transfers() const {
  MutexLock hold(engine_->stateLock);
  return engine_->core.transfers();
}

void FileTransfer::setOutboxEnabled(bool on) {
  engine_->outboxEnabled = on;
  engine_->wake();
}

bool FileTransfer::outboxEnabled() const { return engine_->outboxEnabled.load(); }

}  // namespace pl::stream
