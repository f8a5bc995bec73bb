// The user's list of remote-help clients (name, nine-digit code, notes,
// creation time, position and visit history), kept in memory as JSON records
// and written whole to "tessant.json" in the client data directory after
// every change.
//
// Owned by the application object for the life of the program. Every public
// operation holds one internal mutex for its whole duration, file write
// included, so any thread may call; nothing outside the file system and the
// random generator is called under it. Failures come back as short texts;
// nothing throws on bad input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Json.h"
#include "foundation/Mutex.h"

namespace pl::clientui {

class HelpBook {
 public:
  // Visits kept per client; the oldest go first.
  static constexpr size_t kMaxVisits = 500;

  HelpBook() = default;
  HelpBook(const HelpBook&) = delete;
  HelpBook& operator=(const HelpBook&) = delete;

  // Rebuilds the list from the file. A missing file is an empty book (true).
  // A file that exists but cannot be read or parsed is renamed to
  // "tessant.json.corrupt-<unix time>" (one ERROR line) so that the next save
  // cannot destroy it; the book is then empty and, when the text was not a
  // JSON object, the result is false with "<path> is corrupt". False with
  // "the data directory cannot be used" when there is none (every save then
  // fails).
  bool load(std::string& error);

  // Copies of all client records, in list order.
  json::Value list() const;
  // False (no text) when no client has the id.
  bool get(const std::string& id, json::Value& record) const;
  size_t count() const;

  // Updates the client named by the record's "id" ("name", "code", "notes"),
  // or adds a new one with a fresh id when the id is empty or unknown. The
  // code must hold nine digits once everything else is dropped. Returns the
  // client's id, or "" with the error text.
  std::string save(const json::Value& record, std::string& error);
  bool remove(const std::string& id, std::string& error);
  // Swaps the client with its upper (step < 0) or lower neighbour; at either
  // end nothing changes and nothing is written.
  bool move(const std::string& id, int step, std::string& error);
  // Appends the visit, keeping the last kMaxVisits.
  bool addVisit(const std::string& id, const json::Value& visit, std::string& error);
  bool setCode(const std::string& id, const std::string& code, std::string& error);

 private:
  // Normalises every record, renumbers the positions and writes the file
  // (mode 0600). On failure the change stays in memory and the file keeps
  // its previous content.
  bool saveLocked(std::string& error) PL_REQUIRES(mutex_);
  // Index of the client with the id, or -1.
  ptrdiff_t findLocked(const std::string& id) const PL_REQUIRES(mutex_);
  // Renames an unusable file out of the way; false when it is still there.
  bool setAsideLocked() PL_REQUIRES(mutex_);

  mutable pl::Mutex mutex_;
  std::string path_ PL_GUARDED_BY(mutex_);  // UTF-8; empty until load
  std::vector<json::Value> clients_ PL_GUARDED_BY(mutex_);
  // The file at path_ could not be read or parsed and is not yet set aside:
  // no save may replace it.
  bool unusableFile_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace pl::clientui
