/*
 * Reads and writes the saved session list in "sessions.json". ReadSession turns one JSON entry
 * into a Session: it falls back to defaults, accepts older key names and clamps ranged numbers,
 * while WriteSession writes the members back in a fixed order. load finds the file and fills the
 * list. Every change runs through changeLocked, which takes the lock file, re-reads the file into
 * list_ (rereadLocked), runs an editor on it and, when the editor reports a change, calls
 * saveLocked. saveLocked moves an unreadable file aside, renumbers sortOrder and writes the file.
 * Public methods take mutex_ before any of these helpers run.
 */
#include "lxc/SessionStore.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "foundation/Base64.h"
#include "foundation/CorruptFile.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/Hash.h"
#include "foundation/StateFile.h"
#include "foundation/UniqueFd.h"
#include "lxc/Keyring.h"
#include "lxc/SessionText.h"

namespace pl::lxc {
namespace {

constexpr std::string_view kFileName = "sessions.json";

// Where an older key name is still read, the newer one wins whenever it is
// present, whatever its value.
const json::Value& Member(const json::Value& e, std::string_view key, std::string_view older = {}) {
  // An entry {"fido": false} gives false for fidoRequired, while {"fidoRequired": true, "fido":
  // false} gives true, because the older key is consulted only when the newer one is absent.
  if (!older.empty() && !e.has(key)) return e.get(older);
  return e.get(key);
}

std::string Text(const json::Value& e, std::string_view key) { return e.get(key).asString(""); }

bool Flag(const json::Value& e, std::string_view key, bool def, std::string_view older = {}) {
  return Member(e, key, older).asBool(def);
}

// Clamped as a 64-bit number first and only then narrowed, so a huge value
// never wraps into the range.
int32_t Clamped(const json::Value& e, std::string_view key, int64_t def, int64_t lo, int64_t hi,
                std::string_view older = {}) {
  // For example, a screenWidth of 5000000000 becomes 2147483647 instead of a wrapped value, and a
  // streamBias of 150 or -5 becomes 100 or 0.
  return static_cast<int32_t>(std::clamp(Member(e, key, older).asInt64(def), lo, hi));
}

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// A port outside 1..65535 keeps its default instead of being cut to 16 bits.
uint16_t Port(const json::Value& e, std::string_view key, uint16_t def) {
  const int64_t v = e.get(key).asInt64(def);
  // So rdpPort 70000 or 0 reads as 3389, and a stored gatePort of 0 reads as 7440.
  return v >= 1 && v <= 65535 ? static_cast<uint16_t>(v) : def;
}

// `index` is the entry's position in the file's array; it becomes sortOrder when the entry has
// none, so unnumbered entries keep their file order.
Session ReadSession(const json::Value& e, size_t index) {
  Session s;
  s.id = Text(e, "id");
  s.label = Text(e, "label");
  s.host = Text(e, "host");
  s.rdpPort = Port(e, "rdpPort", 3389);
  s.sshPort = Port(e, "sshPort", 22);
  s.sshKey = Text(e, "sshKey");
  const json::Value& args = e.get("sshArgs");
  // WriteSession always stores one joined line (JoinArgs), which SplitArgs turns back into the
  // same list; an array form is read too, and any other type leaves the list empty.
  if (args.isArray()) {
    for (size_t i = 0; i < args.size(); ++i) s.sshArgs.push_back(args.at(i).asString(""));
  } else if (args.isString()) {
    s.sshArgs = SplitArgs(args.text);
  }
  s.username = Text(e, "username");
  s.domain = Text(e, "domain");
  s.fidoRequired = Flag(e, "fidoRequired", true, "fido");
  s.gateHost = Text(e, "gateHost");
  s.gatePort = Port(e, "gatePort", 7440);
  s.gateThumbprint = Text(e, "gateThumbprint");
  s.gatePlatform = Text(e, "gatePlatform");
  // The defaults of a newly added session, not those of a record made in memory, so a missing
  // fullscreen, width or height reads as full screen at 1920 x 1080.
  const Session added = NewSession();
  s.fullscreen = Flag(e, "fullscreen", added.fullscreen);
  s.screenWidth = Clamped(e, "screenWidth", added.screenWidth, kInt32Min, kInt32Max, "width");
  s.screenHeight = Clamped(e, "screenHeight", added.screenHeight, kInt32Min, kInt32Max, "height");
  s.playSound = Flag(e, "playSound", true, "sound");
  s.redirectMicrophone = Flag(e, "redirectMicrophone", false, "microphone");
  s.redirectClipboard = Flag(e, "redirectClipboard", true, "clipboard");
  s.redirectDrives = Flag(e, "redirectDrives", false, "drives");
  s.notes = Text(e, "notes");
  s.createdAt = e.get("createdAt").asInt64(0);
  s.lastConnectedAt = e.get("lastConnectedAt").asInt64(0);
  s.connectCount = e.get("connectCount").asInt64(0);
  s.protocol = Text(e, "protocol");
  // A missing protocol reads as empty text and, like any unknown value, becomes "rdp".
  if (s.protocol != "rdp" && s.protocol != "stream" && s.protocol != "console") s.protocol = "rdp";
  s.autoUpdateGate = Flag(e, "autoUpdateGate", false);
  s.useAllMonitors = Flag(e, "useAllMonitors", false);
  s.redirectPrinters = Flag(e, "redirectPrinters", false);
  s.redirectSmartcards = Flag(e, "redirectSmartcards", true);
  s.streamBias = Clamped(e, "streamBias", 50, 0, 100);
  s.streamAuto = Flag(e, "streamAuto", true);
  s.streamAudio = Flag(e, "streamAudio", true);
  s.streamMicrophone = Flag(e, "streamMicrophone", false);
  s.streamDirection = Clamped(e, "streamDirection", 0, 0, 2);
  s.streamCaptureMouse = Flag(e, "streamCaptureMouse", false);
  s.streamFitDisplay = Flag(e, "streamFitDisplay", false);
  s.streamEncoder = Clamped(e, "streamEncoder", 0, 0, 3);
  s.streamDecoder = Clamped(e, "streamDecoder", 0, 0, 2);
  s.streamCodec = Clamped(e, "streamCodec", 0, 0, 3);
  s.streamColor = Clamped(e, "streamColor", 0, 0, 4);
  s.streamPacing = Clamped(e, "streamPacing", 0, 0, 2);
  s.streamOverlay = Flag(e, "streamOverlay", false);
  // The position is capped at kInt32Max before it is used, so a huge index cannot wrap when
  // narrowed.
  s.sortOrder = Clamped(e, "sortOrder", static_cast<int64_t>(std::min<size_t>(index, kInt32Max)), kInt32Min, kInt32Max);
  s.thumbnailUpdatedAt = e.get("thumbnailUpdatedAt").asInt64(0);
  return s;
}

// The members in the file's fixed order.
json::Value WriteSession(const Session& s) {
  json::Value o = json::Value::Object();
  o.set("id", s.id);
  o.set("label", s.label);
  o.set("host", s.host);
  o.set("rdpPort", s.rdpPort);
  o.set("username", s.username);
  o.set("domain", s.domain);
  o.set("fidoRequired", s.fidoRequired);
  o.set("gateHost", s.gateHost);
  o.set("gatePort", s.gatePort);
  o.set("gateThumbprint", s.gateThumbprint);
  o.set("autoUpdateGate", s.autoUpdateGate);
  o.set("protocol", s.protocol);
  o.set("sshPort", s.sshPort);
  o.set("sshKey", s.sshKey);
  // A single shell-style line, quoted where needed, so ReadSession's SplitArgs gives back the same
  // arguments.
  o.set("sshArgs", JoinArgs(s.sshArgs));
  o.set("streamBias", s.streamBias);
  o.set("streamAuto", s.streamAuto);
  o.set("streamAudio", s.streamAudio);
  o.set("streamMicrophone", s.streamMicrophone);
  o.set("streamDirection", s.streamDirection);
  o.set("streamCaptureMouse", s.streamCaptureMouse);
  o.set("streamFitDisplay", s.streamFitDisplay);
  o.set("streamEncoder", s.streamEncoder);
  o.set("streamDecoder", s.streamDecoder);
  o.set("streamCodec", s.streamCodec);
  o.set("streamColor", s.streamColor);
  o.set("streamPacing", s.streamPacing);
  o.set("streamOverlay", s.streamOverlay);
  o.set("fullscreen", s.fullscreen);
  o.set("useAllMonitors", s.useAllMonitors);
  o.set("screenWidth", s.screenWidth);
  o.set("screenHeight", s.screenHeight);
  o.set("playSound", s.playSound);
  o.set("redirectMicrophone", s.redirectMicrophone);
  o.set("redirectClipboard", s.redirectClipboard);
  o.set("redirectDrives", s.redirectDrives);
  o.set("redirectPrinters", s.redirectPrinters);
  o.set("redirectSmartcards", s.redirectSmartcards);
  o.set("notes", s.notes);
  o.set("createdAt", s.createdAt);
  o.set("lastConnectedAt", s.lastConnectedAt);
  o.set("connectCount", s.connectCount);
  o.set("sortOrder", s.sortOrder);
  o.set("thumbnailUpdatedAt", s.thumbnailUpdatedAt);
  o.set("gatePlatform", s.gatePlatform);
  return o;
}

// The sessions of a file's object, ordered by sortOrder (stable: equal
// values keep their file order); entries without an id are skipped.
std::vector<Session> ReadList(const json::Value& root) {
  std::vector<Session> list;
  const json::Value& sessions = root.get("sessions");
  for (size_t n = 0; n < sessions.size(); ++n) {
    const json::Value& e = sessions.at(n);
    // `n` still counts skipped entries, so a later entry's default sortOrder is its true position
    // in the file.
    if (Text(e, "id").empty()) continue;
    list.push_back(ReadSession(e, n));
  }
  // Entries with sortOrder 2, 0 and 2 come out as the second, then the first, then the third.
  std::stable_sort(list.begin(), list.end(),
                   [](const Session& a, const Session& b) { return a.sortOrder < b.sortOrder; });
  return list;
}

// An exclusive advisory lock on the file beside the session file, held from
// construction until destruction (closing the descriptor lets it go). Every
// store of every instance takes it around its read-change-write.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor, and
    // with it the lock, out of child processes.
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // EINTR retries the wait. Any other failure closes the descriptor, which ends the loop and
    // leaves held() false. errno is restored after reset() so that changeLocked can report the
    // cause.
    while (fd_.get() >= 0 && ::flock(fd_.get(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int failed = errno;
      fd_.reset();
      errno = failed;
    }
  }
  bool held() const { return fd_.get() >= 0; }

 private:
  UniqueFd fd_;
};

// Eight random bytes give 16 hex digits.
std::string NewId() { return HexEncode(RandomBytes(8)); }

bool IsConsole(const Session& s) { return s.protocol == "console"; }

// The first session with that id, or end() when there is none.
std::vector<Session>::iterator FindId(std::vector<Session>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const Session& s) { return s.id == id; });
}

}  // namespace

bool SessionStore::load(std::string& error) {
  MutexLock lock(mutex_);
  // Cleared before anything can fail, so a failed load leaves an empty list and no pending
  // set-aside from earlier.
  list_.clear();
  setAside_ = false;
  const std::wstring dir = ClientDataDirectory();
  if (dir.empty()) {
    // With path_ empty, changeLocked refuses every later change.
    path_.clear();
    error = "the data directory cannot be used";
    return false;
  }
  const std::wstring path = PathJoin(dir, ToWide(kFileName));
  path_ = ToUtf8(path);
  json::Value root;
  switch (ReadStateFile(path, root)) {
    case StateRead::kMissing:
      return true;
    case StateRead::kUnreadable:
      // The list stays empty but the file is kept; the next change moves it aside before writing.
      setAside_ = true;
      return true;
    case StateRead::kCorrupt:
      setAside_ = true;
      error = path_ + " is corrupt";
      return false;
    case StateRead::kOk:
      break;
  }
  list_ = ReadList(root);
  return true;
}

bool SessionStore::save(std::string& error) {
  MutexLock lock(mutex_);
  // An editor that changes nothing but reports kChanged makes the store re-read the file and write
  // it back in normal form.
  return changeLocked([](std::vector<Session>&, std::string&) { return Edit::kChanged; }, error);
}

void SessionStore::rereadLocked() {
  json::Value root;
  switch (ReadStateFile(ToWide(path_), root)) {
    case StateRead::kMissing:
      // Deleted by its owner: no sessions are left.
      list_.clear();
      setAside_ = false;
      return;
    case StateRead::kUnreadable:
    case StateRead::kCorrupt:
      // Nothing can be taken from it; it is kept aside and the list last
      // read is written in its place.
      setAside_ = true;
      return;
    case StateRead::kOk:
      list_ = ReadList(root);
      // The file is readable again, so nothing needs to be moved aside.
      setAside_ = false;
      return;
  }
}

bool SessionStore::changeLocked(const Editor& edit, std::string& error) {
  if (path_.empty()) {
    error = "the session file has not been loaded";
    return false;
  }
  const std::string lockPath = path_ + ".lock";
  // The lock lives until this function returns, so it covers the re-read, the edit and the write
  // together.
  const FileLock fileLock(lockPath);
  if (!fileLock.held()) {
    // errno is copied at once because building the message could overwrite it.
    const int failed = errno;
    error = "cannot lock " + lockPath + ": " + std::strerror(failed);
    return false;
  }
  // Re-reading here means the edit applies to what is on disk now. With kFailed or kUnchanged,
  // list_ still ends up holding the file as re-read.
  rereadLocked();
  switch (edit(list_, error)) {
    case Edit::kFailed:
      return false;
    case Edit::kUnchanged:
      return true;
    case Edit::kChanged:
      break;
  }
  return saveLocked(error);
}

bool SessionStore::changeSessionLocked(const std::string& id, const SessionEditor& edit, std::string& error) {
  return changeLocked(
      [&](std::vector<Session>& list, std::string& why) {
        // The search runs in the list just re-read, so a session that another writer removed since
        // the last load gives "no such session".
        const auto it = FindId(list, id);
        if (it == list.end()) {
          why = "no such session";
          return Edit::kFailed;
        }
        return edit(list, it);
      },
      error);
}

bool SessionStore::saveLocked(std::string& error) {
  const std::wstring path = ToWide(path_);
  if (setAside_) {
    // When the move fails nothing is written, so the unreadable file is not overwritten, and
    // setAside_ stays true so the next change tries again.
    if (!SetAsideCorruptFile(path, "sessions: ")) {
      error = "cannot move the unreadable " + path_ + " aside";
      return false;
    }
    setAside_ = false;
  }
  json::Value root = json::Value::Object();
  root.set("version", "1");
  json::Value sessions = json::Value::Array();
  for (size_t i = 0; i < list_.size(); ++i) {
    // The list in memory and the file agree afterwards: after any edit, three sessions carry 0, 1
    // and 2 in list order.
    list_[i].sortOrder = static_cast<int32_t>(std::min<size_t>(i, kInt32Max));
    sessions.push(WriteSession(list_[i]));
  }
  root.set("sessions", std::move(sessions));
  if (!WriteStateFile(path, root, 0600)) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<Session> SessionStore::all() const {
  MutexLock lock(mutex_);
  return list_;
}

bool SessionStore::get(const std::string& id, Session& out) const {
  MutexLock lock(mutex_);
  for (const Session& s : list_) {
    if (s.id == id) {
      out = s;
      return true;
    }
  }
  return false;
}

bool SessionStore::find(const std::string& text, Session& out) const {
  MutexLock lock(mutex_);
  const Session* candidate = nullptr;
  size_t candidates = 0;
  for (const Session& s : list_) {
    // An exact id or label returns at once, before any prefix candidates are counted. With empty
    // text only an exact match, such as an empty label, can succeed.
    if (s.id == text || s.label == text) {
      out = s;
      return true;
    }
    if (text.empty()) continue;
    // A session counts once even when both its label prefix and its host match. Labels "web1" and
    // "web2" with the text "web" give two candidates, so the result is false.
    if (s.label.compare(0, text.size(), text) == 0 || s.host == text) {
      candidate = &s;
      ++candidates;
    }
  }
  if (candidates != 1) return false;
  out = *candidate;
  return true;
}

std::string SessionStore::add(Session session, std::string& error) {
  MutexLock lock(mutex_);
  session.id = NewId();
  session.createdAt = UnixNow();
  // The id is copied before `session` is moved into the list inside the editor.
  const std::string id = session.id;
  const bool saved = changeLocked(
      [&session](std::vector<Session>& list, std::string&) {
        list.push_back(std::move(session));
        return Edit::kChanged;
      },
      error);
  return saved ? id : std::string();
}

bool SessionStore::update(const Session& session, std::string& error) {
  // Goes through modify, so the stored record is found by id and its id is kept.
  return modify(session.id, [&session](Session& stored) { stored = session; }, error);
}

bool SessionStore::modify(const std::string& id, const std::function<void(Session&)>& change, std::string& error) {
  MutexLock lock(mutex_);
  return changeSessionLocked(
      id,
      [&](std::vector<Session>&, std::vector<Session>::iterator it) {
        change(*it);
        // Restored after `change`, so a change cannot rename the session.
        it->id = id;
        return Edit::kChanged;
      },
      error);
}

bool SessionStore::remove(const std::string& id, std::string& error) {
  bool found = false;
  bool saved = false;
  {
    MutexLock lock(mutex_);
    saved = changeSessionLocked(
        id,
        [&](std::vector<Session>& list, std::vector<Session>::iterator it) {
          // Set only when the session was found in the re-read list, so the keyring item is
          // cleared whenever the entry was erased there, whether or not the write then succeeded.
          found = true;
          list.erase(it);
          return Edit::kChanged;
        },
        error);
  }
  // Outside the mutex: a keyring call can wait for the daemon (or an unlock
  // prompt), and other callers must not wait behind it.
  if (found) keyring::Clear(id);
  return saved;
}

bool SessionStore::move(const std::string& id, int step, std::string& error) {
  MutexLock lock(mutex_);
  return changeSessionLocked(
      id,
      [&](std::vector<Session>& list, std::vector<Session>::iterator it) {
        // Other-kind sessions are stepped over. In [A rdp, C console, B rdp], moving B with a
        // negative step skips C and swaps with A, giving [B, C, A]. A step of 0 counts as towards
        // the back.
        const size_t i = static_cast<size_t>(it - list.begin());
        const bool console = IsConsole(list[i]);
        size_t j = i;
        while (true) {
          if (step < 0) {
            if (j == 0) return Edit::kUnchanged;
            --j;
          } else {
            if (j + 1 >= list.size()) return Edit::kUnchanged;
            ++j;
          }
          if (IsConsole(list[j]) == console) break;
        }
        std::swap(list[i], list[j]);
        return Edit::kChanged;
      },
      error);
}

std::string SessionStore::duplicate(const std::string& id, const std::string& label, std::string& error) {
  MutexLock lock(mutex_);
  std::string newId;
  const bool saved = changeSessionLocked(
      id,
      [&](std::vector<Session>& list, std::vector<Session>::iterator it) {
        Session copy = *it;
        copy.id = NewId();
        copy.label = label;
        copy.createdAt = UnixNow();
        copy.lastConnectedAt = 0;
        copy.connectCount = 0;
        copy.thumbnailUpdatedAt = 0;
        newId = copy.id;
        // `it` points into the re-read list, so it + 1 places the copy right after the source.
        list.insert(it + 1, std::move(copy));
        return Edit::kChanged;
      },
      error);
  return saved ? newId : std::string();
}

bool SessionStore::markConnected(const std::string& id) {
  // The error text is discarded; only the result tells of an unknown id or a failed write.
  std::string error;
  return modify(
      id,
      [](Session& s) {
        s.lastConnectedAt = UnixNow();
        ++s.connectCount;
      },
      error);
}

}  // namespace pl::lxc
