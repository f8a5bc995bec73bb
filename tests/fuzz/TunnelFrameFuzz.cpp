// Fuzzes the relay frame decoders and checks properties, not only survival:
// every decoded frame is a view inside the input, an accepted buffer
// re-encodes to one that decodes to the same frames (and is never longer,
// since re-encoding uses the shortest lengths), a refused buffer still
// leaves only whole frames behind, and an Open payload that decodes
// survives its own encoder.
#include <cstdint>
#include <vector>

#include "cloud/TunnelFrame.h"
#include "stream/ByteWriter.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::cloud::Frame;
using pl::cloud::FrameType;
using pl::cloud::OpenPayload;

using pl::fuzz::Check;

bool SameBytes(const Frame& a, const Frame& b) {
  if (a.size != b.size) return false;
  for (size_t i = 0; i < a.size; ++i) {
    if (a.data[i] != b.data[i]) return false;
  }
  return true;
}

void CheckOpen(const uint8_t* data, size_t size) {
  OpenPayload open;
  if (!pl::cloud::DecodeOpen(data, size, open)) return;
  Check(open.kind == 1 || open.kind == 2, "open kind");
  Check(open.host.size() <= 64 && open.extra.size() <= 255, "open limits");
  const std::vector<uint8_t> framed = pl::cloud::EncodeOpen(open);
  std::vector<uint8_t> buffer;
  pl::cloud::AppendFrame(buffer, 1, FrameType::Open, framed.data(), framed.size());
  std::vector<Frame> frames;
  Check(pl::cloud::DecodeFrames(buffer.data(), buffer.size(), frames) && frames.size() == 1,
        "encoded open frame decodes");
  OpenPayload back;
  Check(pl::cloud::DecodeOpen(frames[0].data, frames[0].size, back), "encoded open payload decodes");
  Check(back.kind == open.kind && back.host == open.host && back.port == open.port && back.extra == open.extra,
        "open round trip");
  Check(frames[0].size <= size, "open re-encoding is never longer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so a read past the end is seen by the sanitizers.
  const std::vector<uint8_t> input(data, data + size);
  const uint8_t* begin = input.data();
  const uint8_t* end = begin + input.size();

  std::vector<Frame> frames;
  const bool ok = pl::cloud::DecodeFrames(begin, input.size(), frames);
  size_t covered = 0;
  for (const Frame& f : frames) {
    Check(f.data >= begin && f.data <= end && f.size <= static_cast<size_t>(end - f.data), "frame view in bounds");
    const int type = static_cast<int>(f.type);
    Check(type >= 1 && type <= 5, "frame type");
    if (f.type == FrameType::Close) Check(f.size == 1, "close size");
    if (f.type == FrameType::Window) Check(f.size == 4, "window size");
    if (f.type == FrameType::Open) CheckOpen(f.data, f.size);
    covered = static_cast<size_t>(f.data + f.size - begin);
  }
  if (ok) Check(covered == input.size(), "accepted buffer ends at a frame end");

  if (ok) {
    std::vector<uint8_t> rebuilt;
    for (const Frame& f : frames) {
      if (f.type == FrameType::Open || f.type == FrameType::Extension) {
        pl::stream::ByteWriter w;
        w.blob(f.data, f.size);
        pl::cloud::AppendFrame(rebuilt, f.streamId, f.type, w.bytes.data(), w.bytes.size());
      } else {
        pl::cloud::AppendFrame(rebuilt, f.streamId, f.type, f.data, f.size);
      }
    }
    std::vector<Frame> again;
    Check(pl::cloud::DecodeFrames(rebuilt.data(), rebuilt.size(), again), "re-encoded buffer decodes");
    Check(again.size() == frames.size(), "re-encoded frame count");
    Check(rebuilt.size() <= input.size(), "re-encoding is never longer");
    for (size_t i = 0; i < frames.size(); ++i) {
      Check(again[i].streamId == frames[i].streamId && again[i].type == frames[i].type &&
                SameBytes(again[i], frames[i]),
            "re-encoded frame equal");
    }
  }

  // The whole input as an Open payload, and as Close and Window payloads.
  CheckOpen(begin, input.size());
  pl::cloud::CloseCode code = 0;
  if (pl::cloud::DecodeClose(begin, input.size(), code)) Check(input.size() == 1 && code <= 2, "close");
  uint32_t window = 0;
  if (pl::cloud::DecodeWindow(begin, input.size(), window)) Check(input.size() == 4, "window");
  return 0;
}
