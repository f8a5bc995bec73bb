// File transfer, the outbox: files that settle in the outbox folder are
// sent and then moved into its "Sent" folder; failed ones are retried a
// minute later.
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "foundation/Common.h"
#include "stream/transfer/FileTransferCore.h"
#include "stream/transfer/TransferNames.h"

namespace pl::stream {
namespace {

constexpr int64_t kOutboxPollUs = 1000000;
constexpr int64_t kOutboxRetryUs = 60000000;

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Hidden files, office lock files and names of files still being written.
bool Ignored(const std::string& name) {
  return name.empty() || name[0] == '.' || name.compare(0, 2, "~$") == 0 || EndsWith(name, ".part") ||
         EndsWith(name, ".tmp") || EndsWith(name, ".crdownload");
}

}  // namespace

void FileTransferCore::pollOutbox(int64_t now, bool enabled) {
  namespace fs = std::filesystem;
  if (options_.outboxDir.empty() || !options_.allowSend || !enabled) return;
  if (outboxPolled_ && now - lastOutboxPollUs_ < kOutboxPollUs) return;
  outboxPolled_ = true;
  lastOutboxPollUs_ = now;
  const fs::path root = PathFromUtf8(options_.outboxDir);
  struct stat rootStat;
  if (::stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) return;
  const fs::path sent = root / "Sent";

  std::set<std::string> seen;
  WalkFolder(root, [&](const fs::path& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return path != sent;
    if (!S_ISREG(st.st_mode) || Ignored(PathToUtf8(path.filename()))) return true;
    const std::string key = PathToUtf8(path);
    seen.insert(key);
    OutboxEntry& entry = outbox_[key];
    const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (entry.size != uint64_t(st.st_size) || entry.mtimeNs != mtimeNs) {
      entry.size = uint64_t(st.st_size);
      entry.mtimeNs = mtimeNs;
      entry.changedUs = now;
      return true;
    }
    if (entry.queued || now < entry.notBeforeUs || now - entry.changedUs < int64_t(options_.outboxSettleMs) * 1000 ||
        !capsKnown_ || !peerCaps_.accepts) {
      return true;
    }
    if (!OpenForReading(path)) return true;  // retried at the next walk
    auto item = std::make_unique<Outgoing>();
    item->info.outgoing = true;
    item->info.name = SanitizeRelativePath(PathToUtf8(path.lexically_relative(root)));
    item->info.size = uint64_t(st.st_size);
    item->info.path = key;
    item->flags = (st.st_mode & S_IXUSR) ? kOfferExecutable : 0;
    item->fromOutbox = true;
    item->outboxRoot = options_.outboxDir;
    if (item->info.name.empty()) return true;
    entry.queued = true;
    LogWrite(LogLevel::INFO, "file transfer: outbox picked up '%s' (%s)", LogSafeText(key).c_str(),
             FormatBytes(item->info.size).c_str());
    queue_.push_back(std::move(item));
    return true;
  });
  for (auto entry = outbox_.begin(); entry != outbox_.end();) {
    entry = seen.count(entry->first) ? std::next(entry) : outbox_.erase(entry);
  }
}

void FileTransferCore::outboxFollowUp(const Outgoing& outgoing, TransferState state, int64_t now) {
  namespace fs = std::filesystem;
  if (state != TransferState::done) {
    OutboxEntry& entry = outbox_[outgoing.info.path];
    entry.queued = false;
    entry.notBeforeUs = now + kOutboxRetryUs;
    return;
  }
  const fs::path source = PathFromUtf8(outgoing.info.path);
  const fs::path root = PathFromUtf8(outgoing.outboxRoot);
  const fs::path wanted = root / "Sent" / source.lexically_relative(root);
  std::error_code ec;
  fs::create_directories(wanted.parent_path(), ec);
  fs::path final;
  // Another file system under the outbox: a whole copy (never over an
  // existing file), then the source goes. A copy that fails leaves nothing
  // in "Sent" and the file where it was; with its entry gone, the next walk
  // offers it again.
  if (!MoveToFreeName(source, wanted, final) && CopyToFreeName(source, wanted, final)) fs::remove(source, ec);
  outbox_.erase(outgoing.info.path);
}

}  // namespace pl::stream
