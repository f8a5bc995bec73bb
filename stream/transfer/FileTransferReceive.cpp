// File transfer, the receiving side: checking an offer, writing the
// ".part" file, acknowledgements, moving the finished file into place, and
// ending incoming transfers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "foundation/Common.h"
#include "stream/transfer/FileTransferCore.h"
#include "stream/transfer/TransferNames.h"

namespace pl::stream {

// Only tells the peer and logs; no state is kept for the refused offer.
void FileTransferCore::reject(const msg::FileOffer& m, FileRejectReason reason) {
  sendMsg(msg::Encode(msg::FileReject{m.id, uint8_t(reason)}));
  LogWrite(LogLevel::WARN, "file transfer: offer '%s' (%s) rejected: %s", LogSafeText(m.name).c_str(),
           FormatBytes(m.size).c_str(), FileRejectReasonText(uint8_t(reason)));
}

void FileTransferCore::onOffer(const msg::FileOffer& m, int64_t now) {
  namespace fs = std::filesystem;
  // The checks run in this order, so the first one that fails decides the reason sent back.
  if (!options_.acceptIncoming || options_.incomingDir.empty()) return reject(m, FileRejectReason::notAccepting);
  // A repeated offer for an id already being received is ignored without an answer.
  if (incoming_.count(m.id)) return;
  if (incoming_.size() >= options_.maxIncoming) return reject(m, FileRejectReason::busy);
  // A maxFileSize of 0 means no limit.
  if (options_.maxFileSize != 0 && options_.maxFileSize < m.size) return reject(m, FileRejectReason::tooLarge);
  const std::string name = SanitizeRelativePath(m.name);
  // A name that sanitizes to nothing is refused rather than written into the incoming folder
  // itself.
  if (name.empty()) return reject(m, FileRejectReason::badName);
  const fs::path destination = PathFromUtf8(options_.incomingDir) / PathFromUtf8(name);

  // A folder entry only creates the folder and answers at once with FileComplete, ok when the path
  // exists as a directory; no Incoming entry, report or finished entry is made for it.
  if (m.flags & kOfferFolder) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    const bool ok = !ec && fs::is_directory(destination, ec);
    sendMsg(msg::Encode(msg::FileComplete{m.id, ok, uint8_t(FileRejectReason::writeFailed)}));
    return;
  }

  std::error_code ec;
  fs::create_directories(destination.parent_path(), ec);  // a failure shows in the next step
  fs::path final;
  fs::path part;
  // CreatePartFile fills `final`, the name the finished file is meant to get, and `part`, the file
  // written meanwhile.
  FilePtr file = CreatePartFile(destination, final, part);
  if (!file) {
    LogWrite(LogLevel::WARN, "file transfer: cannot create '%s.part': %s", LogSafeText(PathToUtf8(destination)).c_str(),
             std::strerror(errno));
    return reject(m, FileRejectReason::writeFailed);
  }
  auto in = std::make_unique<Incoming>();
  in->info.id = m.id;
  in->info.outgoing = false;
  in->info.name = name;
  in->info.size = m.size;
  in->info.path = PathToUtf8(final);
  in->info.state = TransferState::active;
  in->info.startedUs = now;
  in->file = std::move(file);
  in->partPath = PathToUtf8(part);
  in->destination = PathToUtf8(destination);
  in->lastAckUs = now;
  // The offered time is unsigned; values above INT64_MAX are clamped so the cast stays
  // non-negative.
  in->mtime = int64_t(std::min<uint64_t>(m.mtime, uint64_t(INT64_MAX)));
  in->flags = m.flags;
  // Without a sent FileAccept the peer never sends data, so the part file is closed and deleted
  // and the offer is dropped without a report. The offset is always 0: this receiver starts every
  // file from the beginning.
  if (!sendMsg(msg::Encode(msg::FileAccept{m.id, 0}))) {
    in->file.reset();
    ::unlink(in->partPath.c_str());
    return;
  }
  emit(in->info);
  LogWrite(LogLevel::INFO, "file transfer: receiving '%s' (%s) -> '%s'", LogSafeText(name).c_str(),
           FormatBytes(m.size).c_str(), LogSafeText(in->info.path).c_str());
  incoming_[m.id] = std::move(in);
}

void FileTransferCore::sendAck(Incoming& in, int64_t now) {
  sendMsg(msg::Encode(msg::FileAck{in.info.id, in.written}));
  in.ackedBytes = in.written;
  in.lastAckUs = now;
}

void FileTransferCore::onData(const msg::FileData& m, int64_t now) {
  const auto found = incoming_.find(m.id);
  if (found == incoming_.end()) return;
  Incoming& in = *found->second;
  // Data must continue exactly at `written` and not run past the offered size. Since written never
  // exceeds size, the subtraction cannot wrap. Example: size 1000, written 600, a 500-byte chunk
  // at offset 600 fails.
  if (m.offset != in.written || m.size > in.info.size - in.written) {
    return finishIncoming(m.id, TransferState::failed, "data arrived out of order", now, true,
                          FileRejectReason::sizeMismatch);
  }
  if (std::fwrite(m.data, 1, m.size, in.file.get()) != m.size) {
    return finishIncoming(m.id, TransferState::failed, "write error (disk full?)", now, true,
                          FileRejectReason::writeFailed);
  }
  in.written += m.size;
  in.info.bytes = in.written;
  bytesReceived_ += m.size;
  progressBytes_ += m.size;
  // An acknowledgement goes out once 256 KiB are unacknowledged or 100 ms have passed since the
  // last one; sendDueAcks covers a pause in the data.
  if (in.written - in.ackedBytes >= kAckBytes || now - in.lastAckUs >= kAckIntervalUs) sendAck(in, now);
}

void FileTransferCore::sendDueAcks(int64_t now) {
  for (auto& [id, in] : incoming_) {
    // Only transfers with bytes written since their last acknowledgement get one.
    if (in->written > in->ackedBytes && now - in->lastAckUs >= kAckIntervalUs) sendAck(*in, now);
  }
}

void FileTransferCore::failCompletion(uint32_t id, const std::string& text, FileRejectReason reason, int64_t now) {
  // The failure reaches the peer through FileComplete with ok false, so finishIncoming sends no
  // FileCancel as well.
  sendMsg(msg::Encode(msg::FileComplete{id, false, uint8_t(reason)}));
  finishIncoming(id, TransferState::failed, text, now, false, reason);
}

void FileTransferCore::onDone(const msg::FileDone& m, int64_t now) {
  const auto found = incoming_.find(m.id);
  if (found == incoming_.end()) return;
  Incoming& in = *found->second;
  // Both the sender's total and the offered size must equal what was written.
  if (in.written != m.total || in.written != in.info.size) {
    return failCompletion(m.id, "size mismatch", FileRejectReason::sizeMismatch, now);
  }
  // Checked before it gets its name: every byte on the disk (flush and
  // fsync), the mode and the offered time set, the close confirmed.
  std::FILE* file = in.file.get();
  bool written = std::fflush(file) == 0;
  const int fd = ::fileno(file);
  if (written) {
    ::fchmod(fd, FinishedFileMode(in.flags & kOfferExecutable));
    if (in.mtime != 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(in.mtime), 0}};
      ::futimens(fd, times);
    }
    written = ::fsync(fd) == 0;
  }
  // fclose runs even when an earlier step failed; release hands the pointer over so the FilePtr
  // does not close it again. written ends false if the flush, the fsync or the close failed.
  written = std::fclose(in.file.release()) == 0 && written;
  if (!written) return failCompletion(m.id, "write error (disk full?)", FileRejectReason::writeFailed, now);

  // The name chosen at the offer, or, when that was taken meanwhile, the
  // next free number of the offered name ("a (2).txt", not "a (2) (2).txt").
  std::filesystem::path final;
  const std::filesystem::path chosen = PathFromUtf8(in.info.path);
  // MoveNoReplace failing with EEXIST means the chosen name was taken since the offer; any other
  // error fails the transfer.
  if (MoveNoReplace(PathFromUtf8(in.partPath), chosen)) {
    final = chosen;
  } else if (errno != EEXIST || !MoveToFreeName(PathFromUtf8(in.partPath), PathFromUtf8(in.destination), final)) {
    return failCompletion(m.id, "cannot rename the finished file into place", FileRejectReason::writeFailed, now);
  }
  // With partPath cleared, nothing later can unlink the finished file by that path.
  in.partPath.clear();
  in.info.path = PathToUtf8(final);
  sendMsg(msg::Encode(msg::FileComplete{m.id, true, uint8_t(FileRejectReason::writeFailed)}));
  in.info.state = TransferState::done;
  in.info.error.clear();
  in.info.finishedUs = now;
  emit(in.info);
  recordFinished(in.info, now);
  // The entry is erased directly, so no cancellation, unlink or second report follows.
  incoming_.erase(found);
}

void FileTransferCore::finishIncoming(uint32_t id, TransferState state, const std::string& text, int64_t now,
                                      bool sendCancel, FileRejectReason reason) {
  const auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  // The entry leaves the map before anything else happens, so endOutgoingRun's loop over the first
  // entry always makes progress.
  std::unique_ptr<Incoming> in = std::move(found->second);
  incoming_.erase(found);
  in->file.reset();
  // A done file was already renamed into place; any other outcome deletes its ".part" file.
  if (state != TransferState::done && !in->partPath.empty()) ::unlink(in->partPath.c_str());
  if (sendCancel) sendMsg(msg::Encode(msg::FileCancel{id, uint8_t(reason)}));
  in->info.state = state;
  in->info.error = text;
  in->info.finishedUs = now;
  emit(in->info);
  recordFinished(in->info, now);
}

// No FileCancel goes back, since the peer sent this one.
void FileTransferCore::onCancelIncoming(uint32_t id, int64_t now) {
  finishIncoming(id, TransferState::cancelled, "cancelled by the other side", now, false,
                 FileRejectReason::cancelled);
}

}  // namespace pl::stream
