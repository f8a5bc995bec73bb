/*
 * Converts a terminal hand-off record to and from compact JSON and writes it to a new private
 * file. LaunchToJson and LaunchFromJson pass key material through a json::Value as Base64 text,
 * then wipe that tree's strings before returning. ReadKeys decodes one direction's key and salt
 * into fixed-size arrays, and WriteLaunchFile serialises through LaunchToJson and wipes the text
 * once it is written.
 */
#include "help/term/Launch.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/Base64.h"
#include "foundation/Common.h"
#include "foundation/DataDirs.h"
#include "foundation/Hash.h"
#include "foundation/Json.h"
#include "foundation/JsonWipe.h"
#include "foundation/UniqueFd.h"

namespace pl::tessant::term {

namespace {

// Builds the {"key","salt"} object for one direction, the shape ReadKeys accepts.
json::Value KeyObject(const stream::DirectionKeys& keys) {
  json::Value o = json::Value::Object();
  o.set("key", Base64Encode(keys.key.data(), keys.key.size()));
  o.set("salt", Base64Encode(keys.salt.data(), keys.salt.size()));
  return o;
}

// Fills `out` only when both fields decode to exactly the sizes of out's arrays; otherwise `out`
// keeps its bytes.
bool ReadKeys(const json::Value& object, stream::DirectionKeys& out) {
  if (!object.isObject()) return false;
  std::vector<uint8_t> key, salt;
  key.reserve(64);
  salt.reserve(64);
  // Read in place: a copied text would be freed unwiped.
  const json::Value& keyText = object.get("key");
  const json::Value& saltText = object.get("salt");
  // The checks short-circuit in order, so the salt is decoded only after the key has decoded to
  // the right length.
  const bool ok = keyText.isString() && saltText.isString() && Base64Decode(keyText.text, key) &&
                  key.size() == out.key.size() && Base64Decode(saltText.text, salt) && salt.size() == out.salt.size();
  if (ok) {
    std::memcpy(out.key.data(), key.data(), key.size());
    std::memcpy(out.salt.data(), salt.data(), salt.size());
  }
  // Both scratch buffers are wiped on success and on failure alike.
  SecureClear(key);
  SecureClear(salt);
  return ok;
}

}  // namespace

std::string LaunchToJson(const Launch& launch) {
  json::Value o = json::Value::Object();
  o.set("server", launch.server);
  o.set("pipe", launch.pipe);
  o.set("h2v", KeyObject(launch.keys.hostToViewer));
  o.set("v2h", KeyObject(launch.keys.viewerToHost));
  o.set("connId", launch.connId);
  o.set("check", launch.check);
  o.set("name", launch.name);
  o.set("code", launch.code);
  // Room for the worst case (every byte escaped as \u00XX), so the text is
  // never moved and no unwiped copy of the keys is freed.
  std::string text;
  // Example: a 20-byte server, a 10-byte pipe and the other texts empty reserve 256 + 6 * 30 = 436
  // bytes.
  text.reserve(256 + 6 * (launch.server.size() + launch.pipe.size() + launch.check.size() + launch.name.size() +
                          launch.code.size()));
  o.dumpTo(text, -1, 0);
  // Wipes the tree's strings only; the returned text holds the keys and is the caller's to wipe.
  json::SecureClearTexts(o);  // the keys passed through it as Base64
  return text;
}

bool LaunchFromJson(std::string_view text, Launch& out) {
  json::Value root;
  if (!json::Value::tryParse(text, root)) return false;
  // Built in a local so that `out` is assigned only after every check has passed.
  Launch launch;
  bool ok = root.isObject();
  if (ok) {
    launch.server = root.get("server").asString("");
    launch.pipe = root.get("pipe").asString("");
    launch.check = root.get("check").asString("");
    launch.name = root.get("name").asString("");
    launch.code = root.get("code").asString("");
    // Reads the value as 64 bits and keeps the low 32. For example, 4294967297 becomes 1, and -1
    // becomes 4294967295; a missing member gives 0.
    launch.connId = static_cast<uint32_t>(static_cast<uint64_t>(root.get("connId").asInt64(0)));
    ok = !launch.server.empty() && !launch.pipe.empty() && ReadKeys(root.get("h2v"), launch.keys.hostToViewer) &&
         ReadKeys(root.get("v2h"), launch.keys.viewerToHost);
  }
  if (ok) out = launch;
  // Runs on both paths, so the parsed key texts never outlive the call.
  json::SecureClearTexts(root);
  return ok;
}

bool WriteLaunchFile(const Launch& launch, std::wstring& path, std::string& error) {
  const std::wstring dir = ClientDataDirectory();
  if (dir.empty()) {
    error = "the data directory cannot be used";
    return false;
  }
  // Eight random bytes give the 16 hex characters of the name.
  const std::wstring file = PathJoin(dir, L"tessant-" + ToWide(HexEncode(RandomBytes(8))) + L".json");
  const std::string target = ToUtf8(file);
  // O_EXCL makes a name collision fail instead of overwriting, and O_NOFOLLOW refuses a link at
  // the final name.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    error = "cannot create " + target + ": " + ::strerror(errno);
    return false;
  }
  std::string text = LaunchToJson(launch);
  size_t done = 0;
  int failure = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried without counting as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 counts as EIO, so the loop cannot spin forever.
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  SecureClear(text);
  // release() hands the descriptor to close so UniqueFd does not close it a second time. A close
  // error is kept only when no write error came first.
  if (::close(fd.release()) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(target.c_str());
    error = "cannot write " + target + ": " + ::strerror(failure);
    return false;
  }
  path = file;
  return true;
}

}  // namespace pl::tessant::term
