// The file-transfer engine of one end of a stream session: files and
// folders sent to the peer and received from it on the bulk channel, an
// outbox folder whose settled files are sent, statistics and reports.
//
// Owned by the program that owns the session: one engine per session,
// started with the session (which must outlive the run) and stopped before
// it goes. One worker thread does every file operation and protocol step;
// the session's threads only hand it copies of messages.
//
// Threads: start, stop, send, cancelAll, stats, transfers and
// setOutboxEnabled from any owner thread; onConnected and onMessage from
// the session's threads. The report callback runs on the worker thread with
// no lock held: it may call send, cancelAll, stats and transfers, and also
// stop or destroy the engine (the run then ends right there: every running
// transfer is cancelled towards the peer before the call returns, and the
// callback is not called again).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "stream/session/SessionTypes.h"
#include "stream/transfer/FileTransferCore.h"
#include "stream/transfer/TransferLink.h"
#include "stream/transfer/TransferTypes.h"

namespace pl::stream {

class Session;

class FileTransfer {
 public:
  using Callback = std::function<void(const TransferInfo&)>;
  using Outgoing = FileTransferCore::Outgoing;
  using Incoming = FileTransferCore::Incoming;
  using RateSample = FileTransferCore::RateSample;
  using OutboxEntry = FileTransferCore::OutboxEntry;

  FileTransfer();
  // Stops the run and waits for the worker (or, from the worker's own
  // callback, ends the run without waiting).
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Starts the worker. False, changing nothing, for a null transport or
  // while running. Lists and counters carry over from an earlier run.
  bool start(Session* session, Role role, const FileTransferOptions& options, Callback callback);
  bool start(TransferLink* link, Role role, const FileTransferOptions& options, Callback callback);
  // Ends every unfinished transfer (the peer gets FileCancel), waits for the
  // worker; the callback does not see these final states.
  void stop();

  // The session reached the connected state: sends this end's FileCaps.
  void onConnected();
  void sendCaps();
  // Every application message the session receives; true when it belongs
  // to file transfer (all of channel 2, FileCaps on channel 0).
  bool onMessage(Channel channel, const uint8_t* data, size_t length);

  // Queues files and folders (folders recursively, links skipped).
  void send(const std::vector<std::filesystem::path>& paths);
  // Cancels every transfer in both directions.
  void cancelAll();

  FileTransferStats stats() const;
  // Current, queued, incoming by id, then the finished ones oldest first.
  std::vector<TransferInfo> transfers() const;

  // The outbox watcher runs only while this is on (off at construction).
  void setOutboxEnabled(bool on);
  bool outboxEnabled() const;

 private:
  struct Engine;
  std::shared_ptr<Engine> engine_;
};

}  // namespace pl::stream
