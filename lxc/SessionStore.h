// The user's ordered list of saved sessions and its file "sessions.json" in
// the client data directory, rewritten whole (atomically, mode 0600) after
// every change.
//
// Owned by the client application for the life of the program; called from
// the main thread and from worker threads. One mutex guards the list and is
// held for the whole of each operation, file write included; the keyring
// call of remove runs after it is released. `modify` is the way to change
// part of a session from a flow or a page: the change is applied to the
// stored record under the mutex, so concurrent changes to other fields are
// never overwritten by a stale copy.
//
// A file that exists but cannot be read or parsed is kept: the next save
// first moves it aside to "sessions.json.corrupt-<unix time>" (one ERROR
// line), and refuses to write when that fails.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
  bool load(std::string& error);
  bool save(std::string& error);

  std::vector<Session> all() const;
  // False, `out` untouched, when no session has the id.
  bool get(const std::string& id, Session& out) const;
  // By id, then by whole label; else the one session whose label begins
  // with the text (or, failing that, whose host equals it), if exactly one.
  bool find(const std::string& text, Session& out) const;

  // Appends the session under a new random id (16 hex digits) with
  // createdAt now and saves. The id, or empty text when the save failed (the
  // session stays in the list).
  std::string add(Session session, std::string& error);
  // Replaces the stored session of the same id whole and saves; "no such
  // session" when there is none.
  bool update(const Session& session, std::string& error);
  // Runs `change` on the stored session of that id under the store's mutex,
  // then saves once. The id cannot be changed. `change` must not call the
  // store. "no such session" when there is none (nothing runs).
  bool modify(const std::string& id, const std::function<void(Session&)>& change, std::string& error);
  // Removes the session and saves, then deletes its keyring item.
  bool remove(const std::string& id, std::string& error);
  // Swaps the session with its nearest neighbour of the same kind (console
  // sessions and all others are ordered apart): towards the front for a
  // negative step, else towards the back. At either end nothing changes and
  // the result is true.
  bool move(const std::string& id, int step, std::string& error);
  // A copy placed right after the source under a new id and `label`, with
  // fresh counters and times; the keyring item is not copied. The new id,
  // or empty text.
  std::string duplicate(const std::string& id, const std::string& label, std::string& error);
  // One more connection, now. False when the id is unknown or saving failed.
  bool markConnected(const std::string& id);

 private:
  bool saveLocked(std::string& error);
  Session* findLocked(const std::string& id);

  mutable std::mutex mutex_;
  std::string path_;           // UTF-8; empty until the first load
  bool setAside_ = false;      // the file on disk is unreadable and must be moved aside before a save
  std::vector<Session> list_;  // guarded by mutex_, as are the two above
};

}  // namespace pl::lxc
