/*
 * Keeps the client list as normalised JSON records guarded by mutex_. Each mutating method locates
 * its record by a linear id search, changes it in memory, then calls saveLocked. saveLocked
 * re-normalises every record, renumbers sortOrder from list position and rewrites the whole file.
 * load is the only reader of the file: it skips records without an id, normalises the rest and
 * orders them by their stored sortOrder. unusableFile_ links the two: while a broken file could
 * not be renamed, every save is refused until a retried rename succeeds.
 */
#include "help/HelpBook.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/CorruptFile.h"
#include "foundation/DataDirs.h"
#include "foundation/Hash.h"
#include "foundation/StateFile.h"

namespace pl::clientui {

namespace {

constexpr char kLogPrefix[] = "help book: ";

// Keeps ASCII digits only: "123-456 789" becomes "123456789", and text without digits becomes "".
std::string Digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

// Gives "" when the key is missing or its value is not text.
std::string TextOf(const json::Value& record, std::string_view key) { return record.get(key).asString(""); }

// Only these four keys survive. A negative duration becomes 0, and a missing start becomes 0.
json::Value CleanVisit(const json::Value& visit) {
  json::Value v = json::Value::Object();
  v.set("start", visit.get("start").asInt64(0));
  v.set("seconds", std::max<int64_t>(0, visit.get("seconds").asInt64(0)));
  v.set("code", Digits(TextOf(visit, "code")));
  v.set("end", TextOf(visit, "end"));
  return v;
}

// Any JSON value as a client record of the stored shape, keys in the stored
// order. Visits are normalised but not capped.
json::Value Clean(const json::Value& record, int32_t sortOrder) {
  // Unknown keys are dropped. The position comes from the argument, never from the record.
  json::Value c = json::Value::Object();
  c.set("id", TextOf(record, "id"));
  c.set("name", TextOf(record, "name"));
  c.set("code", Digits(TextOf(record, "code")));
  c.set("notes", TextOf(record, "notes"));
  c.set("createdAt", record.get("createdAt").asInt64(0));
  c.set("sortOrder", sortOrder);
  json::Value visits = json::Value::Array();
  const json::Value& stored = record.get("visits");
  if (stored.isArray()) {
    for (const json::Value& visit : stored.items) visits.push(CleanVisit(visit));
  }
  c.set("visits", std::move(visits));
  return c;
}

}  // namespace

// State is reset first, so every early return leaves an empty book. path_ stays empty when there
// is no directory, which makes each later save fail.
bool HelpBook::load(std::string& error) {
  pl::MutexLock lock(mutex_);
  clients_.clear();
  path_.clear();
  unusableFile_ = false;
  const std::wstring dir = ClientDataDirectory();
  if (dir.empty()) {
    error = "the data directory cannot be used";
    return false;
  }
  const std::wstring path = PathJoin(dir, L"tessant.json");
  path_ = ToUtf8(path);

  json::Value root;
  switch (ReadStateFile(path, root)) {
    case StateRead::kOk:
      break;
    case StateRead::kMissing:
      // No file yet: the first save creates it.
      return true;
    case StateRead::kUnreadable:
      // There but unreadable (a directory, over the size limit, no access):
      // an empty book, with the file kept out of the way of the next save.
      unusableFile_ = !setAsideLocked();
      return true;
    case StateRead::kCorrupt:
      // The result is false, but the book stays usable as an empty list.
      unusableFile_ = !setAsideLocked();
      error = path_ + " is corrupt";
      return false;
  }
  const json::Value& clients = root.get("clients");
  if (clients.isArray()) {
    for (size_t i = 0; i < clients.items.size(); ++i) {
      const json::Value& element = clients.items[i];
      // A record without an id could never be found by id, so it is skipped.
      if (TextOf(element, "id").empty()) continue;
      // A record lacking sortOrder takes its array index.
      const int64_t order = element.get("sortOrder").asInt64(static_cast<int64_t>(i));
      clients_.push_back(Clean(element, static_cast<int32_t>(order)));
    }
  }
  // Stable, so equal positions keep file order: stored orders 2, 0, 2 load as the second, first,
  // third record.
  std::stable_sort(clients_.begin(), clients_.end(), [](const json::Value& a, const json::Value& b) {
    return a.get("sortOrder").asInt64(0) < b.get("sortOrder").asInt64(0);
  });
  return true;
}

json::Value HelpBook::list() const {
  pl::MutexLock lock(mutex_);
  json::Value out = json::Value::Array();
  for (const json::Value& client : clients_) out.push(client);
  return out;
}

bool HelpBook::get(const std::string& id, json::Value& record) const {
  pl::MutexLock lock(mutex_);
  const ptrdiff_t i = findLocked(id);
  if (i < 0) return false;
  record = clients_[static_cast<size_t>(i)];
  return true;
}

size_t HelpBook::count() const {
  pl::MutexLock lock(mutex_);
  return clients_.size();
}

std::string HelpBook::save(const json::Value& record, std::string& error) {
  pl::MutexLock lock(mutex_);
  // The code is checked before any lookup: "123 456 789" passes as "123456789", while "12345678"
  // fails without changing anything.
  const std::string code = Digits(TextOf(record, "code"));
  if (code.size() != 9) {
    error = "the code must be nine digits";
    return "";
  }
  const std::string id = TextOf(record, "id");
  std::string result;
  const ptrdiff_t i = id.empty() ? -1 : findLocked(id);
  // Only name, code and notes change; id, createdAt, visits and position stay.
  if (i >= 0) {
    json::Value& client = clients_[static_cast<size_t>(i)];
    client.set("name", TextOf(record, "name"));
    client.set("code", code);
    client.set("notes", TextOf(record, "notes"));
    result = id;
  } else {
    // The new client goes to the end of the list. A record carrying an unknown id still gets a
    // fresh id, not its own.
    json::Value client = Clean(record, static_cast<int32_t>(clients_.size()));
    // Eight random bytes as hex text: a 16-character id.
    result = HexEncode(RandomBytes(8));
    client.set("id", result);
    client.set("createdAt", UnixNow());
    client.set("visits", json::Value::Array());
    clients_.push_back(std::move(client));
  }
  // When the write fails, the change stays in memory even though "" is returned.
  return saveLocked(error) ? result : std::string();
}

bool HelpBook::remove(const std::string& id, std::string& error) {
  pl::MutexLock lock(mutex_);
  const ptrdiff_t i = findLocked(id);
  if (i < 0) {
    error = "no such client";
    return false;
  }
  // Later clients move up one place; saveLocked renumbers their positions.
  clients_.erase(clients_.begin() + i);
  return saveLocked(error);
}

bool HelpBook::move(const std::string& id, int step, std::string& error) {
  pl::MutexLock lock(mutex_);
  const ptrdiff_t i = findLocked(id);
  if (i < 0) {
    error = "no such client";
    return false;
  }
  const ptrdiff_t last = static_cast<ptrdiff_t>(clients_.size()) - 1;
  // Any negative step moves one place up; zero or positive moves one place down. For example, i =
  // 0 with step -1 gives target 0, so nothing is written.
  const ptrdiff_t target = step < 0 ? std::max<ptrdiff_t>(0, i - 1) : std::min(last, i + 1);
  if (target == i) return true;
  std::swap(clients_[static_cast<size_t>(i)], clients_[static_cast<size_t>(target)]);
  return saveLocked(error);
}

bool HelpBook::addVisit(const std::string& id, const json::Value& visit, std::string& error) {
  pl::MutexLock lock(mutex_);
  const ptrdiff_t i = findLocked(id);
  if (i < 0) {
    error = "no such client";
    return false;
  }
  json::Value& client = clients_[static_cast<size_t>(i)];
  // The visit is appended as given; saveLocked normalises it. With 500 visits stored, adding one
  // erases the single oldest.
  json::Value visits = client.get("visits");
  if (!visits.isArray()) visits = json::Value::Array();
  visits.push(visit);
  if (visits.items.size() > kMaxVisits) {
    visits.items.erase(visits.items.begin(),
                       visits.items.begin() + static_cast<ptrdiff_t>(visits.items.size() - kMaxVisits));
  }
  client.set("visits", std::move(visits));
  return saveLocked(error);
}

bool HelpBook::setCode(const std::string& id, const std::string& code, std::string& error) {
  pl::MutexLock lock(mutex_);
  const std::string digits = Digits(code);
  if (digits.size() != 9) {
    error = "the code must be nine digits";
    return false;
  }
  const ptrdiff_t i = findLocked(id);
  if (i < 0) {
    error = "no such client";
    return false;
  }
  clients_[static_cast<size_t>(i)].set("code", digits);
  return saveLocked(error);
}

bool HelpBook::saveLocked(std::string& error) {
  // Positions are rewritten as 0..n-1 in list order. Visits appended by addVisit are normalised
  // here too.
  for (size_t i = 0; i < clients_.size(); ++i) clients_[i] = Clean(clients_[i], static_cast<int32_t>(i));
  json::Value root = json::Value::Object();
  root.set("version", "1");
  json::Value clients = json::Value::Array();
  for (const json::Value& client : clients_) clients.push(client);
  root.set("clients", std::move(clients));

  // Never written relative to the working directory, nor over a file that
  // could not be read (a failed rename leaves errno for the text below).
  if (path_.empty()) errno = ENOENT;
  // The rename is retried on every save; the write goes ahead only once the unusable file is out
  // of the way.
  if (!path_.empty() && unusableFile_) unusableFile_ = !setAsideLocked();
  const bool ok = !path_.empty() && !unusableFile_ && WriteStateFile(ToWide(path_), root, 0600);
  if (!ok) {
    // errno is captured before the text is built, since building it may change errno.
    const int saved = errno;
    error = "cannot write " + path_ + ": " + ::strerror(saved);
    return false;
  }
  ::chmod(path_.c_str(), 0600);
  return true;
}

// Every stored record has a non-empty id, so an empty id never matches.
ptrdiff_t HelpBook::findLocked(const std::string& id) const {
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i].get("id").asString("") == id) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

// The prefix tags the log line written when the file is set aside.
bool HelpBook::setAsideLocked() { return SetAsideCorruptFile(ToWide(path_), kLogPrefix); }

}  // namespace pl::clientui
