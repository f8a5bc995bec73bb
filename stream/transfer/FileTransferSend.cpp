// File transfer, the sending side: queueing files and folders, the offer,
// window-limited chunks, the done message and the receiver's answers.
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "foundation/Common.h"
#include "stream/transfer/FileTransferCore.h"
#include "stream/transfer/TransferNames.h"

namespace pl::stream {
namespace {

// Each chunk is as large as one FileData message can carry.
constexpr size_t kChunkBytes = msg::kMaxFileDataBytes;

std::unique_ptr<FileTransferCore::Outgoing> MakeOutgoing(const std::filesystem::path& path, std::string name,
                                                         const struct stat& st, bool folder) {
  auto item = std::make_unique<FileTransferCore::Outgoing>();
  item->info.outgoing = true;
  item->info.name = std::move(name);
  // A folder entry has size 0; for an empty root, `st` is all zero, so only `folder` decides its
  // fields.
  item->info.size = folder ? 0 : uint64_t(st.st_size);
  item->info.path = PathToUtf8(path);
  // A file counts as executable when the owner's execute bit is set.
  item->flags = folder ? kOfferFolder : ((st.st_mode & S_IXUSR) ? kOfferExecutable : 0);
  return item;
}

// Appends the files (and empty folders) under `root`, named from the
// root's own name down.
void CollectFolder(const std::filesystem::path& root, std::vector<std::unique_ptr<FileTransferCore::Outgoing>>& out) {
  namespace fs = std::filesystem;
  // Names are taken relative to the root's parent, so they start with the root's own name:
  // "/a/Photos/x.jpg" becomes "Photos/x.jpg".
  const fs::path base = root.parent_path();
  std::error_code ec;
  // An empty root becomes a single folder entry named after it.
  if (fs::is_empty(root, ec) && !ec) {
    struct stat st {};
    const std::string name = SanitizeRelativePath(PathToUtf8(root.filename()));
    if (!name.empty()) out.push_back(MakeOutgoing(root, name, st, true));
    return;
  }
  WalkFolder(root, [&](const fs::path& path, const struct stat& st) {
    const std::string name = SanitizeRelativePath(PathToUtf8(path.lexically_relative(base)));
    if (name.empty()) return false;  // nothing under it can be named either
    if (S_ISREG(st.st_mode)) {
      out.push_back(MakeOutgoing(path, name, st, false));
    } else if (S_ISDIR(st.st_mode)) {
      std::error_code emptyError;
      // Only empty folders become entries; the receiver creates every other folder as the parent
      // of a file it writes.
      if (fs::is_empty(path, emptyError) && !emptyError) out.push_back(MakeOutgoing(path, name, st, true));
    }
    return true;
  });
}

}  // namespace

std::vector<std::unique_ptr<FileTransferCore::Outgoing>> FileTransferCore::Collect(
    const std::vector<std::filesystem::path>& paths) {
  std::vector<std::unique_ptr<Outgoing>> out;
  for (const std::filesystem::path& given : paths) {
    // "/a/Photos/" names the folder Photos, not an empty last segment.
    std::filesystem::path path = given.lexically_normal();
    // The root path itself, such as "/", is kept as given.
    if (!path.has_filename() && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    struct stat st;
    // lstat does not follow a symbolic link; a path that cannot be examined is skipped without an
    // error.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      const std::string name = SanitizeRelativePath(PathToUtf8(path.filename()));
      if (!name.empty()) out.push_back(MakeOutgoing(path, name, st, false));
    } else if (S_ISDIR(st.st_mode)) {
      CollectFolder(path, out);
    }
    // Symbolic links given directly, devices and pipes are not sent.
  }
  return out;
}

void FileTransferCore::enqueue(std::vector<std::unique_ptr<Outgoing>> items) {
  // The items get their ids only when startNextOutgoing takes them.
  for (auto& item : items) queue_.push_back(std::move(item));
}

void FileTransferCore::startNextOutgoing(int64_t now) {
  // Only one outgoing transfer runs at a time; the next starts once current_ is empty.
  if (current_ || queue_.empty()) return;
  current_ = std::move(queue_.front());
  queue_.pop_front();
  // Ids are handed out at start, so queued items that are cancelled never use one.
  current_->info.id = nextId();
  current_->info.startedUs = now;
}

void FileTransferCore::pumpOutgoing(int64_t now) {
  startNextOutgoing(now);
  if (!current_) return;
  Outgoing& out = *current_;
  const auto fail = [this, now](const char* text) { failOutgoing(text, now); };
  // The queued state is the offer step: every check must pass before FileOffer is sent.
  if (out.info.state == TransferState::queued) {
    if (!options_.allowSend) return fail("sending files is disabled on this side");
    // While disconnected the transfer just waits; it does not fail.
    if (!connected_) return;
    if (!capsKnown_) {
      // After connecting, the peer has kCapsWaitUs (3 s) to report its capabilities. Example:
      // connected at 10 s and still unknown at 13.5 s, the transfer fails.
      if (now - connectedUs_ <= kCapsWaitUs) return;
      return fail("the other side does not support file transfer (it needs Pellora 1.21 or newer)");
    }
    if (!peerCaps_.accepts) return fail("the other side does not accept files");
    // A peer maxFileSize of 0 means it sets no limit.
    if (peerCaps_.maxFileSize != 0 && peerCaps_.maxFileSize < out.info.size) {
      return fail("the file is larger than the other side allows");
    }
    uint64_t mtime = 0;
    if (!(out.flags & kOfferFolder)) {
      out.file = OpenForReading(PathFromUtf8(out.info.path));
      if (!out.file) return fail("cannot open the file for reading");
      struct stat st;
      // An mtime of 0 means none is known; the receiver then leaves the file's time alone.
      if (::fstat(::fileno(out.file.get()), &st) == 0 && st.st_mtim.tv_sec > 0) mtime = uint64_t(st.st_mtim.tv_sec);
    }
    if (!sendMsg(msg::Encode(msg::FileOffer{out.info.id, out.info.size, mtime, out.flags, out.info.name}))) {
      return fail("the session is closed");
    }
    out.info.state = TransferState::offered;
    emit(out.info);
    // Chunks wait for FileAccept, which moves the transfer to active.
    return;
  }
  // Offered and finishing transfers wait for the peer's answer.
  if (out.info.state != TransferState::active || out.doneSent) return;

  // With no link the backlog counts as 0.
  uint64_t backlog = link_ ? link_->fileBacklogBytes() : 0;
  chunk_.resize(kChunkBytes);
  // Both limits are checked before each chunk, so a cycle can go past them by up to one chunk.
  // Example: with 4194000 bytes unacknowledged, one more chunk is still sent.
  while (out.sent - out.acked <= kMaxUnacked && backlog <= kMaxBacklog) {
    if (out.sent < out.info.size) {
      const size_t len = size_t(std::min<uint64_t>(out.info.size - out.sent, kChunkBytes));
      if (std::fread(chunk_.data(), 1, len, out.file.get()) != len) {
        return fail("read error (the file changed or vanished while sending)");
      }
      if (!sendMsg(msg::Encode(msg::FileData{out.info.id, out.sent, chunk_.data(), len}))) {
        return fail("the session is closed");
      }
      // `sent` counts bytes handed to the session, while `acked` moves only with FileAck.
      out.sent += len;
      bytesSent_ += len;
      // The session adds about 8 bytes for every fragment of 1100.
      backlog += len + 8 * (len / 1100);
    } else {
      // With every byte sent, FileDone carries the total, and the transfer waits in finishing for
      // FileComplete.
      if (!sendMsg(msg::Encode(msg::FileDone{out.info.id, out.sent}))) return fail("the session is closed");
      out.doneSent = true;
      out.info.state = TransferState::finishing;
      return;
    }
  }
}

void FileTransferCore::finishOutgoing(std::unique_ptr<Outgoing>& outgoing, TransferState state,
                                      const std::string& text, int64_t now) {
  // Moving the pointer out empties current_ before the reports, so the next startNextOutgoing can
  // take the next item.
  std::unique_ptr<Outgoing> item = std::move(outgoing);
  item->file.reset();
  item->info.state = state;
  item->info.error = text;
  item->info.finishedUs = now;
  // A done transfer shows its full size, since acknowledgements may not have caught up.
  if (state == TransferState::done) item->info.bytes = item->info.size;
  emit(item->info);
  recordFinished(item->info, now);
  if (item->fromOutbox) outboxFollowUp(*item, state, now);
}

void FileTransferCore::failOutgoing(const char* text, int64_t now) {
  // A receiver that was offered the file holds a ".part" for it: tell it,
  // or that file would wait for data until the session ends.
  const TransferState state = current_->info.state;
  // A queued transfer was never offered, so the peer holds nothing to cancel.
  if (state == TransferState::offered || state == TransferState::active || state == TransferState::finishing) {
    sendMsg(msg::Encode(msg::FileCancel{current_->info.id, uint8_t(FileRejectReason::cancelled)}));
  }
  finishOutgoing(current_, TransferState::failed, text, now);
}

void FileTransferCore::onAccept(const msg::FileAccept& m, int64_t now) {
  if (!current_ || current_->info.id != m.id || current_->info.state != TransferState::offered) return;
  Outgoing& out = *current_;
  const bool folder = (out.flags & kOfferFolder) != 0;
  // The receiver names the offset to start from; one past the size fails, and a file is moved to
  // it (a folder has no file). Example: offset 0 of a 1000-byte file seeks to the start.
  if (m.offset > out.info.size ||
      (!folder && ::fseeko(out.file.get(), off_t(m.offset), SEEK_SET) != 0)) {
    return failOutgoing("the other side asked to resume past the end", now);
  }
  // Progress starts at the accepted offset.
  out.sent = out.acked = out.info.bytes = m.offset;
  out.info.state = TransferState::active;
  emit(out.info);
}

void FileTransferCore::onReject(const msg::FileReject& m, int64_t now) {
  if (!current_ || current_->info.id != m.id) return;
  finishOutgoing(current_, TransferState::failed, FileRejectReasonText(m.reason), now);
}

void FileTransferCore::onAck(const msg::FileAck& m, int64_t) {
  if (!current_ || current_->info.id != m.id) return;
  Outgoing& out = *current_;
  // Only an acknowledgement that moves forward and stays within what was sent counts; duplicates
  // and stale ones are ignored. Example: acked 1000, sent 5000, an ack of 3000 adds 2000 to
  // progressBytes_.
  if (out.acked < m.bytes && m.bytes <= out.sent) {
    progressBytes_ += m.bytes - out.acked;
    out.acked = out.info.bytes = m.bytes;
  }
}

void FileTransferCore::onComplete(const msg::FileComplete& m, int64_t now) {
  if (!current_ || current_->info.id != m.id) return;
  // The text comes from the receiver's reason code.
  if (!m.ok) return finishOutgoing(current_, TransferState::failed, FileRejectReasonText(m.reason), now);
  // Bytes not yet acknowledged are added to progress, so the rate includes the end of the file; a
  // folder, with size 0, adds nothing.
  if (current_->acked < current_->info.size) progressBytes_ += current_->info.size - current_->acked;
  finishOutgoing(current_, TransferState::done, "", now);
}

void FileTransferCore::onCancelOutgoing(uint32_t id, uint8_t reason, int64_t now) {
  if (!current_ || current_->info.id != id) return;
  // A receiver that could not write the file (a full disk) or got a wrong
  // size says so in the reason: that is a failure, not a cancellation.
  if (reason == uint8_t(FileRejectReason::writeFailed) || reason == uint8_t(FileRejectReason::sizeMismatch)) {
    return finishOutgoing(current_, TransferState::failed, FileRejectReasonText(reason), now);
  }
  // Any other reason, cancelled included, ends the transfer as cancelled.
  finishOutgoing(current_, TransferState::cancelled, "cancelled by the other side", now);
}

}  // namespace pl::stream
