// Fuzzes the reader of the terminal hand-off document. Properties:
//   - a refused document leaves the record exactly as it was;
//   - an accepted one has a non-empty server and pipe, and writing it and
//     reading that back gives the same record and the same text again.
#include <cstdint>
#include <string>
#include <string_view>

#include "help/term/Launch.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::tessant::term::Launch;

using pl::fuzz::Check;

Launch Sentinel() {
  Launch l;
  l.server = "sentinel";
  l.pipe = "sentinel";
  l.keys.hostToViewer.key.fill(0x5A);
  l.keys.viewerToHost.salt.fill(0xA5);
  l.connId = 77;
  l.check = "sentinel";
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Launch out = Sentinel();
  if (!pl::tessant::term::LaunchFromJson(text, out)) {
    Check(pl::tessant::term::LaunchToJson(out) == pl::tessant::term::LaunchToJson(Sentinel()),
          "refused document leaves the record untouched");
    return 0;
  }
  Check(!out.server.empty() && !out.pipe.empty(), "server and pipe present");
  const std::string written = pl::tessant::term::LaunchToJson(out);
  Launch again;
  Check(pl::tessant::term::LaunchFromJson(written, again), "written document reads back");
  Check(pl::tessant::term::LaunchToJson(again) == written, "same text after a round trip");
  return 0;
}
