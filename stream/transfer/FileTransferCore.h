// The protocol state of one end of file transfer: the outgoing queue and
// the sender's steps, the incoming transfers and the receiver's steps, the
// dispatch of bulk-channel messages, the finished list and counters, the
// pending reports, the rate samples and the outbox watcher.
//
// Owned by a FileTransfer, which drives it from its worker thread under its
// state lock and copies the peer's capabilities in before each cycle. Not
// thread-safe; every method takes the current time (NowUs) as `now`, so
// tests drive it step by step against a fake link.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stream/msg/Messages.h"
#include "stream/session/SessionTypes.h"
#include "stream/transfer/TransferFiles.h"
#include "stream/transfer/TransferLink.h"
#include "stream/transfer/TransferTypes.h"

namespace pl::stream {

class FileTransferCore {
 public:
  // One file or folder entry to send.
  struct Outgoing {
    TransferInfo info;
    FilePtr file;  // none for a folder entry and before the offer
    uint64_t sent = 0;
    uint64_t acked = 0;
    bool doneSent = false;
    bool fromOutbox = false;
    std::string outboxRoot;
    uint8_t flags = 0;
  };

  // One file being received into its ".part" file.
  struct Incoming {
    TransferInfo info;
    FilePtr file;
    std::string partPath;
    std::string destination;  // the folder joined with the name, before numbering
    uint64_t written = 0;
    uint64_t ackedBytes = 0;
    int64_t lastAckUs = 0;
    int64_t mtime = 0;
    uint8_t flags = 0;
  };

  struct RateSample {
    int64_t timeUs = 0;
    uint64_t progressBytes = 0;
  };

  struct OutboxEntry {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t changedUs = 0;
    int64_t notBeforeUs = 0;
    bool queued = false;
  };

  // Limits of the sender: bytes sent but not acknowledged before the next
  // chunk, and bytes estimated waiting in the session's bulk queue.
  static constexpr uint64_t kMaxUnacked = 4194303;
  static constexpr uint64_t kMaxBacklog = 786431;
  static constexpr int64_t kCapsWaitUs = 3000000;
  static constexpr int64_t kAckIntervalUs = 100000;
  static constexpr uint64_t kAckBytes = 262144;
  static constexpr size_t kFinishedKept = 50;

  FileTransferCore() = default;
  FileTransferCore(const FileTransferCore&) = delete;
  FileTransferCore& operator=(const FileTransferCore&) = delete;

  // Set before a run; the lists and counters carry over between runs.
  void configure(TransferLink* link, Role role, const FileTransferOptions& options);
  const FileTransferOptions& options() const { return options_; }

  // The peer's situation as the engine saw it at the start of the cycle.
  void setConnected(bool connected, int64_t connectedUs);
  void setPeerCaps(bool known, const msg::FileCaps& caps);

  // Builds the transfers for files and folders (reads only the file
  // system; any thread, no state touched) and appends them to the queue.
  static std::vector<std::unique_ptr<Outgoing>> Collect(const std::vector<std::filesystem::path>& paths);
  void enqueue(std::vector<std::unique_ptr<Outgoing>> items);

  uint32_t nextId();
  void startNextOutgoing(int64_t now);
  void pumpOutgoing(int64_t now);
  void finishOutgoing(std::unique_ptr<Outgoing>& outgoing, TransferState state, const std::string& text, int64_t now);
  void onAccept(const msg::FileAccept& m, int64_t now);
  void onReject(const msg::FileReject& m, int64_t now);
  void onAck(const msg::FileAck& m, int64_t now);
  void onComplete(const msg::FileComplete& m, int64_t now);
  void onCancelOutgoing(uint32_t id, uint8_t reason, int64_t now);

  void onOffer(const msg::FileOffer& m, int64_t now);
  void onData(const msg::FileData& m, int64_t now);
  void onDone(const msg::FileDone& m, int64_t now);
  void onCancelIncoming(uint32_t id, int64_t now);
  void finishIncoming(uint32_t id, TransferState state, const std::string& text, int64_t now, bool sendCancel,
                      FileRejectReason reason);
  void recordFinished(const TransferInfo& info, int64_t now);

  // One bulk-channel message; undecodable and unknown ones are dropped.
  void handleEvent(const uint8_t* data, size_t size, int64_t now);

  // Every transfer in both directions ends "cancelled"; the running ones
  // tell the peer.
  void cancelAll(int64_t now);
  // The end of a run: as cancelAll with "the session ended", queued
  // transfers unreported, and no report left pending.
  void shutdown(int64_t now);

  // FileAck for incoming transfers whose last acknowledgement is old.
  void sendDueAcks(int64_t now);
  void sampleRate(int64_t now);
  void pollOutbox(int64_t now, bool enabled);

  // How long the worker may sleep before the next cycle.
  int64_t waitUs() const;

  std::vector<TransferInfo> takeReports();
  FileTransferStats stats() const;
  std::vector<TransferInfo> transfers() const;

 private:
  bool sendMsg(const std::vector<uint8_t>& bytes, Channel channel = kBulkChannel);
  void emit(const TransferInfo& info) { reports_.push_back(info); }
  void failOutgoing(const char* text, int64_t now);
  void reject(const msg::FileOffer& m, FileRejectReason reason);
  void failCompletion(uint32_t id, const std::string& text, FileRejectReason reason, int64_t now);
  void sendAck(Incoming& incoming, int64_t now);
  void outboxFollowUp(const Outgoing& outgoing, TransferState state, int64_t now);
  void endOutgoingRun(const std::string& text, int64_t now, bool report);

  TransferLink* link_ = nullptr;
  Role role_ = Role::Viewer;
  FileTransferOptions options_;

  bool connected_ = false;
  int64_t connectedUs_ = 0;
  bool capsKnown_ = false;
  msg::FileCaps peerCaps_;

  std::deque<std::unique_ptr<Outgoing>> queue_;
  std::unique_ptr<Outgoing> current_;
  std::map<uint32_t, std::unique_ptr<Incoming>> incoming_;
  std::deque<TransferInfo> finished_;
  std::vector<TransferInfo> reports_;
  uint64_t completed_ = 0, failed_ = 0, bytesReceived_ = 0, bytesSent_ = 0, progressBytes_ = 0;
  uint32_t idCounter_ = 1;
  std::vector<uint8_t> chunk_;

  std::deque<RateSample> samples_;
  std::map<std::string, OutboxEntry> outbox_;
  int64_t lastOutboxPollUs_ = 0;
  bool outboxPolled_ = false;
};

}  // namespace pl::stream
