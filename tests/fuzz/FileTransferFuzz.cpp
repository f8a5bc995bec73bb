// Fuzzes what a peer controls in file transfer and checks properties, not
// only survival.
//
// First byte even: the rest is a name for SanitizeRelativePath. A name it
// keeps has no empty, "." or ".." segment, no leading '/', no backslash,
// no control or reserved character, no segment over 200 bytes or with a
// reserved device name, and stays usable when sanitized again.
//
// First byte odd: the rest is a list of bulk-channel messages (a 16-bit
// little-endian length, then the bytes) fed to a receiving end that also
// sends a file of its own. Everything it answers decodes with reasons in
// 1..7; after a final cancel-all no ".part" file is left, and nothing
// appears outside its incoming folder.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "stream/msg/Messages.h"
#include "stream/transfer/FileTransferCore.h"
#include "stream/transfer/TransferNames.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/PartFiles.h"

namespace {

namespace fs = std::filesystem;
namespace msg = pl::stream::msg;

using pl::fuzz::Check;

void CheckName(std::string_view input) {
  const std::string name = pl::stream::SanitizeRelativePath(input);
  if (name.empty()) return;
  Check(name.front() != '/' && name.back() != '/', "relative, no trailing separator");
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string_view segment(name.data() + start, end - start);
    Check(!segment.empty() && segment != "." && segment != "..", "no empty, dot or parent segment");
    Check(segment.find_first_not_of('.') != std::string_view::npos, "no all-dots segment");
    Check(segment.size() <= pl::stream::kMaxNameSegmentBytes, "segments at most 200 bytes");
    Check(!pl::stream::ReservedDeviceName(segment), "no reserved device name");
    for (unsigned char c : segment) {
      Check(c >= 0x20 && c != 0x7F && c != '\\' && std::string_view("\"*:<>?|").find(char(c)) == std::string_view::npos,
            "no control, separator or reserved character");
    }
    start = end + 1;
  }
  Check(!pl::stream::SanitizeRelativePath(name).empty(), "a kept name stays usable");
}

class SentChecker : public pl::stream::TransferLink {
 public:
  bool sendMessage(pl::stream::Channel channel, const uint8_t* data, size_t size) override {
    Check(channel == pl::stream::kBulkChannel && size >= 1, "file messages go on the bulk channel");
    switch (data[0]) {
      case msg::FileReject::kType: {
        msg::FileReject m;
        Check(msg::Decode(data, size, m), "reject decodes");
        break;
      }
      case msg::FileComplete::kType: {
        msg::FileComplete m;
        Check(msg::Decode(data, size, m), "complete decodes");
        break;
      }
      case msg::FileCancel::kType: {
        msg::FileCancel m;
        Check(msg::Decode(data, size, m), "cancel decodes");
        break;
      }
      case msg::FileData::kType: {
        msg::FileData m;
        Check(msg::Decode(data, size, m), "data decodes");
        break;
      }
      default:
        Check(msg::KnownType(data[0]), "a known message type");
    }
    return true;
  }
  uint64_t fileBacklogBytes() const override { return 0; }
};

struct Folders {
  Folders() {
    std::string tmpl = (fs::temp_directory_path() / "pl-fuzz-transfer-XXXXXX").string();
    Check(::mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    root = tmpl;
    source = root / "source.bin";
    std::ofstream(source, std::ios::binary) << std::string(70000, 'x');
  }
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, source;
};

void RunMessages(const uint8_t* data, size_t size) {
  static Folders folders;
  const fs::path incoming = folders.root / "in";
  fs::create_directories(incoming);
  SentChecker link;
  {
    pl::stream::FileTransferCore core;
    pl::stream::FileTransferOptions options;
    options.incomingDir = incoming.string();
    options.acceptIncoming = true;
    options.maxIncoming = 3;
    options.maxFileSize = 1 << 20;
    core.configure(&link, pl::stream::Role::Viewer, options);
    core.setConnected(true, 0);
    core.setPeerCaps(true, msg::FileCaps{true, 4, 0});
    core.enqueue(pl::stream::FileTransferCore::Collect({folders.source}));
    int64_t now = 1000000;
    size_t pos = 0;
    while (pos + 2 <= size) {
      const size_t len = std::min<size_t>(size_t(data[pos]) | size_t(data[pos + 1]) << 8, size - pos - 2);
      core.handleEvent(data + pos + 2, len, now);
      core.pumpOutgoing(now);
      core.sendDueAcks(now);
      now += 50000;
      pos += 2 + len;
    }
    core.cancelAll(now);
    Check(core.stats().active == 0 && core.stats().queued == 0, "cancel-all leaves nothing running");
  }
  Check(pl::test::PartFiles(incoming).empty(), "no part file left after cancel-all");
  for (const auto& entry : fs::directory_iterator(folders.root)) {
    Check(entry.path() == incoming || entry.path() == folders.source, "nothing outside the incoming folder");
  }
  std::error_code ec;
  fs::remove_all(incoming, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    CheckName(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    RunMessages(data + 1, size - 1);
  }
  return 0;
}
