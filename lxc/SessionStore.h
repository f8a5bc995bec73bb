// The user's ordered list of saved sessions and its file "sessions.json" in
// the client data directory, rewritten whole (atomically, mode 0600) after
// every change.
//
// The file is shared: other windows' and instances' stores, the console
// program and the user's editor write it too. So every change starts from
// the file as it is on disk at that moment, not from the list in memory:
// the change re-reads it, applies only what it means to change, and writes
// it back, all under an advisory lock (flock) on "sessions.json.lock"
// beside it, which serialises the stores of every instance. Writers that
// take no lock are covered by the re-read right before the atomic write.
// The list in memory is what the last load or change read, plus that change.
//
// Owned by the client application for the life of the program; called from
// the main thread and from worker threads. One mutex guards the list and is
// held for the whole of each operation, file lock, read and write included
// (the mutex is always taken before the file lock); the keyring call of
// remove runs after it is released. `modify` is the way to change part of a
// session from a flow or a page: the change is applied to the stored
// record, so changes to its other fields are never overwritten.
//
// A file that exists but cannot be read or parsed is kept: the next change
// keeps the list last read, first moves the file aside to
// "sessions.json.corrupt-<unix time>" (one ERROR line), and refuses to write
// when that fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "foundation/Mutex.h"
#include "lxc/Session.h"

namespace pl::lxc {

class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // (Re)reads the file of the client data directory, replacing the list. A
  // missing or unreadable file gives an empty list and true; a file that is
  // no JSON object gives an empty list and false ("<path> is corrupt").
  // Entries without an id are skipped; the list is ordered by sortOrder.
  bool load(std::string& error) PL_EXCLUDES(mutex_);
  // Rewrites the file as it is on disk, in this store's form (sortOrder
  // renumbered, members in their order).
  bool save(std::string& error) PL_EXCLUDES(mutex_);

  std::vector<Session> all() const PL_EXCLUDES(mutex_);
  // False, `out` untouched, when no session has the id.
  bool get(const std::string& id, Session& out) const PL_EXCLUDES(mutex_);
  // By id, then by whole label; else the one session whose label begins
  // with the text (or, failing that, whose host equals it), if exactly one.
  bool find(const std::string& text, Session& out) const PL_EXCLUDES(mutex_);

  // Appends the session under a new random id (16 hex digits) with
  // createdAt now and saves. The id, or empty text when the save failed (the
  // session stays in the list).
  std::string add(Session session, std::string& error) PL_EXCLUDES(mutex_);
  // Replaces the stored session of the same id whole and saves; "no such
  // session" when there is none.
  bool update(const Session& session, std::string& error) PL_EXCLUDES(mutex_);
  // Runs `change` on the stored session of that id under the store's mutex,
  // then saves once. The id cannot be changed. `change` must not call the
  // store. "no such session" when there is none (nothing runs).
  bool modify(const std::string& id, const std::function<void(Session&)>& change, std::string& error)
      PL_EXCLUDES(mutex_);
  // Removes the session and saves, then deletes its keyring item.
  bool remove(const std::string& id, std::string& error) PL_EXCLUDES(mutex_);
  // Swaps the session with its nearest neighbour of the same kind (console
  // sessions and all others are ordered apart): towards the front for a
  // negative step, else towards the back. At either end nothing changes and
  // the result is true.
  bool move(const std::string& id, int step, std::string& error) PL_EXCLUDES(mutex_);
  // A copy placed right after the source under a new id and `label`, with
  // fresh counters and times; the keyring item is not copied. The new id,
  // or empty text.
  std::string duplicate(const std::string& id, const std::string& label, std::string& error) PL_EXCLUDES(mutex_);
  // One more connection, now. False when the id is unknown or saving failed.
  bool markConnected(const std::string& id) PL_EXCLUDES(mutex_);

 private:
  // What a change made of the list it was given.
  enum class Edit {
    kChanged,    // write the list
    kUnchanged,  // nothing to write; the operation succeeds
    kFailed,     // nothing to write; the error text says why
  };
  using Editor = std::function<Edit(std::vector<Session>& list, std::string& error)>;

  // Under the file lock: re-reads the file into the list, runs `edit` on it
  // and writes the result when it changed. False when the edit failed, the
  // file could not be locked or written.
  bool changeLocked(const Editor& edit, std::string& error) PL_REQUIRES(mutex_);
  // The same for the first session with that id, found in the list re-read;
  // "no such session" when there is none.
  using SessionEditor = std::function<Edit(std::vector<Session>& list, std::vector<Session>::iterator session)>;
  bool changeSessionLocked(const std::string& id, const SessionEditor& edit, std::string& error) PL_REQUIRES(mutex_);
  // The list from the file as it is now; a file that cannot be read keeps
  // the list last read and is marked to be moved aside.
  void rereadLocked() PL_REQUIRES(mutex_);
  bool saveLocked(std::string& error) PL_REQUIRES(mutex_);

  mutable pl::Mutex mutex_;
  std::string path_ PL_GUARDED_BY(mutex_);             // UTF-8; empty until the first load
  bool setAside_ PL_GUARDED_BY(mutex_) = false;        // the file on disk is unreadable: move it aside before a write
  std::vector<Session> list_ PL_GUARDED_BY(mutex_);
};

}  // namespace pl::lxc
