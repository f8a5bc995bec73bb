// File transfer over a real host and viewer session pair on loopback: one
// file (256 MiB unless PELLORA_TRANSFER_BENCH_MIB says otherwise) sent by
// the host's engine and received byte-exact by the viewer's, directly and
// through the lossy proxy with 2 % loss each way; against the bulk
// channel's own rate in the same run, measured with raw 32 KiB messages
// kept under the same backlog bound the engine uses. The counter "share"
// is the file rate over that baseline (the target is at least 0.8).
// PELLORA_TRANSFER_BENCH_CAP sets the bulk cap in bit/s (0: the session's).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "stream/Clock.h"
#include "stream/session/Session.h"
#include "stream/transfer/FileTransfer.h"
#include "stream/transfer/FileTransferCore.h"
#include "tests/support/streamsession/LossyProxy.h"
#include "tests/support/streamsession/SessionPair.h"

namespace {

namespace fs = std::filesystem;
namespace ps = pl::stream;
using pl::stream::NowUs;

// The limit for connecting a session pair, in milliseconds.
constexpr int kWaitMs = 60000;

// An unset, zero, negative or unparsable value gives 256 MiB. For example, "0.5" gives 524288
// bytes.
uint64_t FileBytes() {
  const char* text = std::getenv("PELLORA_TRANSFER_BENCH_MIB");
  const double mib = text ? std::atof(text) : 256.0;
  return uint64_t((mib > 0 ? mib : 256.0) * 1048576.0);
}

// Unset gives 0, and a 0 cap is never applied, which leaves the session's own cap.
uint32_t BulkCap() {
  const char* text = std::getenv("PELLORA_TRANSFER_BENCH_CAP");
  return text ? uint32_t(std::strtoul(text, nullptr, 10)) : 0;
}

// The baseline rates (bytes/s) of the bulk channel, clean and lossy.
double g_baseline[2] = {0, 0};

struct Folder {
  Folder() {
    std::string tmpl = (fs::temp_directory_path() / "pl-transfer-bench-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place. If it fails, path stays empty.
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void Fill(std::vector<char>& block, uint64_t offset) {
  // Each block's bytes depend only on its offset, so the same file comes out on every run.
  uint64_t x = offset * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= block.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(block.data() + i, &x, 8);
  }
}

void MakeSource(const fs::path& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  for (uint64_t offset = 0; offset < size; offset += block.size()) {
    Fill(block, offset);
    // The last block may be written only in part. For 1.5 MiB the second write is 512 KiB.
    out.write(block.data(), std::streamsize(std::min<uint64_t>(block.size(), size - offset)));
  }
}

// A short read sets eof on the stream that ended, so files of different lengths give different
// gcounts. The result is true only if both reach their end together with equal bytes.
bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), std::streamsize(p.size()));
    y.read(q.data(), std::streamsize(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), size_t(x.gcount())) != 0) return false;
  }
  return x.eof() && y.eof();
}

std::unique_ptr<pl::test::SessionPair> Connect(bool lossy, pl::test::SessionRecorder*& hostEvents,
                                               pl::test::SessionRecorder*& viewerEvents) {
  // Only the lossy runs put the proxy between the two sessions.
  auto pair = std::make_unique<pl::test::SessionPair>(pl::test::SessionPair::Options{.proxy = lossy, .seed = 7});
  // The recorders must not store the messages, since a run sends hundreds of MiB.
  pair->hostEvents.keepMessages = false;
  pair->viewerEvents.keepMessages = false;
  // Both pointers point into the pair and stay valid only as long as it does.
  hostEvents = &pair->hostEvents;
  viewerEvents = &pair->viewerEvents;
  return pair;
}

// Called after connect, so the handshake itself sees no loss.
void Impair(pl::test::SessionPair& pair, bool lossy) {
  if (!lossy) return;
  pair.proxy->setLogging(false);
  pl::test::Impairments loss;
  loss.loss = 0.02;
  pair.proxy->set(pl::test::Direction::ToHost, loss);
  pair.proxy->set(pl::test::Direction::ToViewer, loss);
}

// Raw 32 KiB messages on channel 2, kept under the engine's backlog bound.
void BM_BulkChannel(benchmark::State& state) {
  const bool lossy = state.range(0) != 0;
  const uint64_t total = FileBytes();
  for (auto _ : state) {
    pl::test::SessionRecorder *hostEvents, *viewerEvents;
    auto pair = Connect(lossy, hostEvents, viewerEvents);
    std::atomic<uint64_t> received{0};
    viewerEvents->onMessageHook = [&](ps::Channel channel, const uint8_t*, size_t size) {
      if (channel == ps::kBulkChannel) received += size;
    };
    if (!pair->connect(kWaitMs)) {
      state.SkipWithError(("no session: " + pair->error).c_str());
      return;
    }
    if (BulkCap()) pair->host->setBulkRateCap(BulkCap());
    Impair(*pair, lossy);
    std::vector<uint8_t> chunk(32768 + 13, 0x5A);
    const int64_t start = NowUs();
    uint64_t sent = 0;
    while (sent < total) {
      // The same backlog bound as the engine, so that the two rates compare like for like.
      if (pair->host->fileBacklogBytes() > ps::FileTransferCore::kMaxBacklog) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        continue;
      }
      // On a failed send the loop stops, and only what was sent counts.
      if (!pair->host->sendMessage(ps::kBulkChannel, chunk.data(), chunk.size())) break;
      sent += chunk.size();
    }
    // Waits up to 4000 s for the viewer to receive every byte sent. The time includes that drain.
    while (received.load() < sent && NowUs() - start < 4000000000ll) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double seconds = double(NowUs() - start) / 1e6;
    state.SetIterationTime(seconds);
    // BM_FileTransfer reads this baseline. It is set only if the bulk run of the same argument is
    // registered first.
    g_baseline[lossy] = double(received.load()) / seconds;
    state.counters["MB_per_s"] = g_baseline[lossy] / 1e6;
    state.counters["bulk_retransmits"] = double(pair->host->stats().bulkRetransmits);
  }
}

void BM_FileTransfer(benchmark::State& state) {
  const bool lossy = state.range(0) != 0;
  const uint64_t total = FileBytes();
  Folder folder;
  const fs::path source = folder.path / "source.bin";
  const fs::path incoming = folder.path / "in";
  fs::create_directories(incoming);
  // The source is written once, before and outside the timed runs.
  MakeSource(source, total);
  for (auto _ : state) {
    pl::test::SessionRecorder *hostEvents, *viewerEvents;
    auto pair = Connect(lossy, hostEvents, viewerEvents);
    ps::FileTransfer sender, receiver;
    std::mutex lock;
    std::condition_variable changed;
    ps::TransferInfo last;
    bool finished = false;
    // Each recorder forwards its messages to its own engine and tells it when the session is
    // connected.
    for (auto [events, engine] : {std::pair{hostEvents, &sender}, std::pair{viewerEvents, &receiver}}) {
      events->onMessageHook = [engine](ps::Channel c, const uint8_t* d, size_t n) { engine->onMessage(c, d, n); };
      events->onStateHook = [engine](ps::SessionState s, const std::string&) {
        if (s == ps::SessionState::Connected) engine->onConnected();
      };
    }
    ps::FileTransferOptions receiving;
    receiving.incomingDir = incoming.string();
    receiving.acceptIncoming = true;
    sender.start(pair->host.get(), ps::Role::Host, ps::FileTransferOptions{}, nullptr);
    receiver.start(pair->viewer.get(), ps::Role::Viewer, receiving, [&](const ps::TransferInfo& info) {
      // Only states at or after done end the wait. last keeps the final report.
      if (info.state < ps::TransferState::done) return;
      std::lock_guard<std::mutex> hold(lock);
      last = info;
      finished = true;
      changed.notify_all();
    });
    // The hooks and engines are set up before connecting, so both engines see the Connected state.
    if (!pair->connect(kWaitMs)) {
      state.SkipWithError(("no session: " + pair->error).c_str());
      return;
    }
    if (BulkCap()) pair->host->setBulkRateCap(BulkCap());
    Impair(*pair, lossy);
    const int64_t start = NowUs();
    sender.send({source});
    {
      std::unique_lock<std::mutex> hold(lock);
      // Waits up to two hours. If it times out, last still holds its default state and the check
      // below skips.
      changed.wait_for(hold, std::chrono::hours(2), [&] { return finished; });
    }
    const double seconds = double(NowUs() - start) / 1e6;
    state.SetIterationTime(seconds);
    sender.stop();
    receiver.stop();
    if (last.state != ps::TransferState::done) {
      state.SkipWithError(("transfer ended " + last.error).c_str());
      return;
    }
    if (!SameBytes(source, last.path)) {
      state.SkipWithError("the received file differs from the source");
      return;
    }
    // The received copy is removed so that the next iteration's file does not meet it in the
    // incoming folder.
    fs::remove(last.path);
    const double rate = double(total) / seconds;
    state.counters["MB_per_s"] = rate / 1e6;
    // Without a baseline from this run, share reports 0.
    state.counters["share"] = g_baseline[lossy] > 0 ? rate / g_baseline[lossy] : 0;
    state.counters["bulk_retransmits"] = double(pair->host->stats().bulkRetransmits);
  }
}

// Each bulk channel run is registered before the file transfer with the same argument, so that
// g_baseline is filled before it is read.
BENCHMARK(BM_BulkChannel)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileTransfer)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkChannel)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileTransfer)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
