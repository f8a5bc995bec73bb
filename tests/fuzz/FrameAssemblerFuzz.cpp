// Fuzzes the video shard header reader and the frame assembler, checking
// properties as well as survival:
// - a header that reads writes back to the same 38 bytes and is in range;
// - whatever shards and ticks arrive, frames come out in increasing order,
//   NACK entries are bounded, and the frames held stay within their bounds;
// - in round-trip mode a packetized frame with at most m shards of each
//   block lost, shuffled, comes out byte for byte.
// Input: byte 0 bit 0 chooses the mode. Operations mode: a list of
// operations, each one byte (low two bits): 0-1 a shard (u16 length, then
// that many bytes: header and payload), 2 a tick (time step in 0.5 ms,
// RTT in ms), 3 a latency budget in 2 ms steps or, when odd, a reset.
// Round-trip mode: 3 bytes of frame size, a parity byte, 2 bytes of
// payload size, then the seed of the losses and the frame's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "stream/Reader.h"
#include "stream/Writer.h"
#include "stream/fec/FrameAssembler.h"
#include "stream/fec/VideoShard.h"
#include "tests/support/FuzzCheck.h"

namespace {

using pl::stream::AssembledFrame;
using pl::stream::FrameAssembler;
using pl::stream::NackEntry;
using pl::stream::VideoShardHeader;

using pl::fuzz::Check;

struct Input {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint32_t le(int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
};

struct Observer {
  bool any = false;
  uint32_t last = 0;
  uint64_t released = 0;

  void frames(const std::vector<AssembledFrame>& out) {
    for (const AssembledFrame& f : out) {
      Check(!any || f.frame > last, "frames leave in increasing order");
      Check(f.data.size() <= size_t{64} * 48 * 1402, "frame size bound");
      any = true;
      last = f.frame;
      ++released;
    }
  }
};

void CheckAssembler(const FrameAssembler& a, const Observer& o) {
  Check(a.partialCount() <= FrameAssembler::kMaxPartials, "partial count bound");
  Check(a.heldBytes() <= FrameAssembler::kMaxHeldBytes, "held bytes bound");
  Check(a.counters().framesDelivered == o.released, "delivered count");
}

void Operations(Input in) {
  FrameAssembler a;
  Observer observer;
  int64_t now = 1'000'000;
  std::vector<AssembledFrame> out;
  std::vector<NackEntry> nacks;
  while (in.more()) {
    const uint8_t op = in.u8() & 3;
    out.clear();
    if (op <= 1) {
      const size_t length = std::min<size_t>(in.le(2), in.size - in.pos);
      const uint8_t* bytes = in.data + in.pos;
      in.pos += length;
      // An exact-size copy, so a read past the end is seen by the sanitizers.
      const std::vector<uint8_t> record(bytes, bytes + length);
      pl::stream::Reader r(record.data(), record.size());
      VideoShardHeader h;
      const bool ok = pl::stream::ReadVideoShardHeader(r, h);
      if (ok) {
        Check(pl::stream::VideoShardHeaderValid(h), "a header read is in range");
        uint8_t again[pl::stream::kVideoShardHeaderSize];
        pl::stream::Writer w(again, sizeof again);
        pl::stream::WriteVideoShardHeader(w, h);
        Check(!w.failed && std::memcmp(again, record.data(), sizeof again) == 0, "header round trip");
      } else {
        Check(r.failed || !pl::stream::VideoShardHeaderValid(h), "a refused header is invalid");
      }
      // The assembler checks the header itself, so it also gets refused ones.
      const uint8_t* payload = record.data() + r.pos;
      a.addShard(h, payload, record.size() - r.pos, now, out);
    } else if (op == 2) {
      now += int64_t{in.u8()} * 500;
      const int64_t rtt = int64_t{in.u8()} * 1000;
      bool keyframeNeeded = false;
      nacks.clear();
      a.tick(now, rtt, out, nacks, keyframeNeeded);
      for (const NackEntry& n : nacks) {
        Check(!n.pairs.empty() && n.pairs.size() <= FrameAssembler::kMaxNackPairs, "NACK entry size");
      }
    } else {
      const uint8_t v = in.u8();
      if (v & 1) {
        a.resetUntilKeyframe();
      } else {
        a.setLatencyBudgetUs(int64_t{v} * 2000);
      }
    }
    observer.frames(out);
    CheckAssembler(a, observer);
  }
}

void RoundTrip(Input in) {
  const size_t size = 1 + in.le(3) % 400'000;
  const double parity = in.u8() / 100.0;
  const size_t maxPayload = in.le(2);
  std::mt19937 random(in.le(4));
  std::vector<uint8_t> frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = in.more() ? in.u8() : static_cast<uint8_t>(random());

  pl::stream::EncodedFrameInfo info;
  info.frame = 3;
  info.keyframe = true;
  info.codec = 1;
  std::vector<pl::stream::Shard> shards;
  pl::stream::PacketizeFrame(frame.data(), size, info, parity, 1, shards, maxPayload);
  Check(!shards.empty(), "a frame up to 400 kB is packetized");
  std::vector<const pl::stream::Shard*> sent;
  for (size_t at = 0; at < shards.size();) {
    const int k = shards[at].header.dataShards, m = shards[at].header.parityShards;
    std::vector<int> order(k + m);
    for (int i = 0; i < k + m; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    const int lose = m == 0 ? 0 : static_cast<int>(random() % (m + 1));
    for (int i = lose; i < k + m; ++i) sent.push_back(&shards[at + order[i]]);
    at += k + m;
  }
  std::shuffle(sent.begin(), sent.end(), random);
  FrameAssembler a;
  std::vector<AssembledFrame> out;
  for (const pl::stream::Shard* s : sent) a.addShard(s->header, s->payload.data(), s->payload.size(), 1000, out);
  Check(out.size() == 1 && out[0].data == frame, "frame round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data, size, 1};
  if (data[0] & 1) {
    RoundTrip(in);
  } else {
    Operations(in);
  }
  return 0;
}
