// File transfer: ids, dispatch, cancellation, the finished list, reports,
// statistics and the rate.
#include "stream/transfer/FileTransferCore.h"

#include "foundation/Common.h"
#include "stream/transfer/TransferNames.h"

namespace pl::stream {

// Only the link, role, options and the peer's connection and capability state are reset here; the
// queue, the current transfer, the incoming map, the finished list, the counters and idCounter_
// keep their values.
void FileTransferCore::configure(TransferLink* link, Role role, const FileTransferOptions& options) {
  link_ = link;
  role_ = role;
  options_ = options;
  connected_ = false;
  connectedUs_ = 0;
  capsKnown_ = false;
  peerCaps_ = {};
}

void FileTransferCore::setConnected(bool connected, int64_t connectedUs) {
  connected_ = connected;
  connectedUs_ = connectedUs;
}

// When known is false the previous peerCaps_ stay stored, but each reader in this code checks
// capsKnown_ before looking at peerCaps_.
void FileTransferCore::setPeerCaps(bool known, const msg::FileCaps& caps) {
  capsKnown_ = known;
  if (known) peerCaps_ = caps;
}

bool FileTransferCore::sendMsg(const std::vector<uint8_t>& bytes, Channel channel) {
  // A null link counts as a failed send; callers such as pumpOutgoing turn a false result into
  // "the session is closed".
  return link_ && link_->sendMessage(channel, bytes.data(), bytes.size());
}

uint32_t FileTransferCore::nextId() {
  // The counter is cut to 31 bits, and a zero low part is skipped by taking the next value.
  // Example: idCounter_ 5 gives 0x80000005 on the host and 5 on the viewer.
  uint32_t id = idCounter_++ & 0x7FFFFFFFu;
  if (id == 0) id = idCounter_++ & 0x7FFFFFFFu;
  // Bit 31 tells whose id it is, so the two sides' ids never collide.
  return role_ == Role::Host ? (id | 0x80000000u) : id;
}

void FileTransferCore::handleEvent(const uint8_t* data, size_t size, int64_t now) {
  // An empty message has no type byte and is dropped.
  if (size == 0) return;
  // The first byte selects the message type; each case decodes into its own struct and drops the
  // message when decoding fails.
  switch (data[0]) {
    case msg::FileOffer::kType: {
      msg::FileOffer m;
      if (msg::Decode(data, size, m)) onOffer(m, now);
      break;
    }
    case msg::FileAccept::kType: {
      msg::FileAccept m;
      if (msg::Decode(data, size, m)) onAccept(m, now);
      break;
    }
    case msg::FileReject::kType: {
      msg::FileReject m;
      if (msg::Decode(data, size, m)) onReject(m, now);
      break;
    }
    case msg::FileData::kType: {
      msg::FileData m;
      if (msg::Decode(data, size, m)) onData(m, now);
      break;
    }
    case msg::FileAck::kType: {
      msg::FileAck m;
      if (msg::Decode(data, size, m)) onAck(m, now);
      break;
    }
    case msg::FileDone::kType: {
      msg::FileDone m;
      if (msg::Decode(data, size, m)) onDone(m, now);
      break;
    }
    case msg::FileComplete::kType: {
      msg::FileComplete m;
      if (msg::Decode(data, size, m)) onComplete(m, now);
      break;
    }
    case msg::FileCancel::kType: {
      msg::FileCancel m;
      // FileCancel is used in both directions, so the id has to tell whether it concerns a file
      // this end sends or one it receives.
      if (!msg::Decode(data, size, m)) break;
      // The peer made the id (and this end receives it) when its bit 31
      // differs from whether this end is the host.
      const bool peerMade = ((m.id >> 31) != 0) != (role_ == Role::Host);
      // Example: on the host, id 0x80000005 has bit 31 set and the host flag is true, so the id is
      // its own and the current send is cancelled; on the viewer the same id counts as the peer's,
      // and the incoming transfer ends.
      if (peerMade) {
        onCancelIncoming(m.id, now);
      } else {
        onCancelOutgoing(m.id, m.reason, now);
      }
      break;
    }
    default:
      break;
  }
}

void FileTransferCore::endOutgoingRun(const std::string& text, int64_t now, bool report) {
  if (current_) {
    // A current transfer still queued was never offered, so the peer holds nothing for it and gets
    // no FileCancel.
    if (current_->info.state != TransferState::queued) {
      sendMsg(msg::Encode(msg::FileCancel{current_->info.id, uint8_t(FileRejectReason::cancelled)}));
    }
    // finishOutgoing always emits a report, whatever `report` says, and runs the outbox follow-up
    // for outbox files.
    finishOutgoing(current_, TransferState::cancelled, text, now);
  }
  // Queued items never reached startNextOutgoing, so they are ended directly: they have no id on
  // the wire and no open file.
  while (!queue_.empty()) {
    std::unique_ptr<Outgoing> item = std::move(queue_.front());
    queue_.pop_front();
    item->info.state = TransferState::cancelled;
    item->info.error = text;
    item->info.finishedUs = now;
    // With report false, as from shutdown, queued items are still counted and listed among the
    // finished but not reported.
    if (report) emit(item->info);
    recordFinished(item->info, now);
  }
  // finishIncoming erases the entry it is given, so taking the first entry each time empties the
  // map; every one sends a FileCancel and removes its ".part" file.
  while (!incoming_.empty()) {
    finishIncoming(incoming_.begin()->first, TransferState::cancelled, text, now, true,
                   FileRejectReason::cancelled);
  }
}

void FileTransferCore::cancelAll(int64_t now) { endOutgoingRun("cancelled", now, true); }

void FileTransferCore::shutdown(int64_t now) {
  // The reports emitted while ending the current and incoming transfers are discarded together
  // with any older ones.
  endOutgoingRun("the session ended", now, false);
  reports_.clear();
}

// Only done counts as completed; failed and cancelled transfers both add to failed_.
void FileTransferCore::recordFinished(const TransferInfo& info, int64_t) {
  if (info.state == TransferState::done) {
    ++completed_;
  } else {
    ++failed_;
  }
  // Only the newest kFinishedKept (50) entries are kept: the 51st push drops the oldest.
  finished_.push_back(info);
  while (finished_.size() > kFinishedKept) finished_.pop_front();
  LogWrite(LogLevel::INFO, "file transfer: %s '%s' %s (%s%s%s)", info.outgoing ? "sent" : "received",
           LogSafeText(info.name).c_str(), TransferStateName(info.state), FormatBytes(info.bytes).c_str(),
           info.error.empty() ? "" : ": ", info.error.c_str());
}

void FileTransferCore::sampleRate(int64_t now) {
  // A sample is added at most every 100 ms of `now`, and samples more than 2 s older than now are
  // dropped while at least one remains, so the rate covers about the last two seconds.
  if (samples_.empty() || now - samples_.back().timeUs >= 100000) samples_.push_back({now, progressBytes_});
  while (samples_.size() > 1 && now - samples_.front().timeUs > 2000000) samples_.pop_front();
}

int64_t FileTransferCore::waitUs() const {
  // 4 ms while the current file still has data to send; 50 ms while anything is being received or
  // the current transfer waits to be offered; otherwise 250 ms.
  if (current_ && current_->info.state == TransferState::active && !current_->doneSent) return 4000;
  if (!incoming_.empty() || (current_ && current_->info.state == TransferState::queued)) return 50000;
  return 250000;
}

std::vector<TransferInfo> FileTransferCore::takeReports() {
  std::vector<TransferInfo> out;
  // The swap hands the pending reports to the caller and leaves reports_ empty for the next cycle.
  out.swap(reports_);
  return out;
}

FileTransferStats FileTransferCore::stats() const {
  FileTransferStats s;
  s.capsKnown = capsKnown_;
  s.peerAccepts = capsKnown_ && peerCaps_.accepts;
  // Queued transfers count as queued; offered, active and finishing ones count as active with
  // their sizes and bytes; any other state is not counted.
  auto count = [&s](const TransferInfo& info) {
    if (info.state == TransferState::queued) {
      ++s.queued;
    } else if (info.state == TransferState::offered || info.state == TransferState::active ||
               info.state == TransferState::finishing) {
      ++s.active;
      s.activeSize += info.size;
      s.activeBytes += info.bytes;
    }
  };
  if (current_) count(current_->info);
  for (const auto& item : queue_) count(item->info);
  for (const auto& [id, item] : incoming_) count(item->info);
  // The rate is in bits per second. Example: 250000 bytes of progress over 2000000 µs gives 250000
  // * 8000000 / 2000000 = 1000000.
  if (samples_.size() >= 2 && samples_.back().timeUs > samples_.front().timeUs) {
    s.rateBps = double(samples_.back().progressBytes - samples_.front().progressBytes) * 8000000.0 /
                double(samples_.back().timeUs - samples_.front().timeUs);
  }
  s.completed = completed_;
  s.failed = failed_;
  s.bytesReceived = bytesReceived_;
  s.bytesSent = bytesSent_;
  if (!finished_.empty()) {
    s.hasLast = true;
    s.last = finished_.back();
  }
  return s;
}

std::vector<TransferInfo> FileTransferCore::transfers() const {
  std::vector<TransferInfo> out;
  // The order is the current transfer, then the queue in order, the incoming ones by id, then the
  // finished ones oldest first.
  if (current_) out.push_back(current_->info);
  for (const auto& item : queue_) out.push_back(item->info);
  for (const auto& [id, item] : incoming_) out.push_back(item->info);
  out.insert(out.end(), finished_.begin(), finished_.end());
  return out;
}

}  // namespace pl::stream
