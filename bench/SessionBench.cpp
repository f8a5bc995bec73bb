// Video over a real session pair (host -> lossy proxy -> viewer on
// loopback): frames delivered, frame latency from submit to assembled, the
// share within the 80 ms latency budget and the CPU time of each session
// thread; and the highest rate the session sustains with its caps lifted
// (host straight to viewer, so the proxy thread is not what is measured),
// against the raw UDP ceiling of one sender thread in the same run.
// PELLORA_SESSION_BENCH_SECONDS sets the length of each case (10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "stream/Clock.h"
#include "stream/UdpSocket.h"
#include "stream/control/MediaThread.h"
#include "stream/session/Session.h"
#include "tests/support/BenchThreads.h"
#include "tests/support/streamsession/LossyProxy.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"

namespace {

using pl::stream::NowUs;
namespace ps = pl::stream;

constexpr int kFps = 60;
constexpr int64_t kBudgetUs = 80000;

double Seconds() { return pl::test::BenchSeconds("PELLORA_SESSION_BENCH_SECONDS", 10); }

struct VideoResult {
  int sent = 0;
  int delivered = 0;
  int onTime = 0;
  double p50Ms = 0, p99Ms = 0;
  double cpuHostNet = 0, cpuHostSend = 0, cpuViewerNet = 0, cpuViewerSend = 0;
  ps::SessionStats hostStats, viewerStats;
  uint64_t receiveBufferDrops = 0;  // the whole system's, while the case ran
  bool ok = false;
};

// The system's count of UDP datagrams dropped for a full receive buffer.
uint64_t UdpReceiveBufferErrors() {
  std::ifstream in("/proc/net/snmp");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("Udp:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value) {
      if (name == "RcvbufErrors") return std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

// Streams `bps` of 60 fps video for `seconds`, through the proxy with
// `loss` each way when `viaProxy`, else straight from host to viewer; the
// session's rate controller is pinned to `bps`.
VideoResult RunVideo(uint32_t bps, double loss, double seconds, bool viaProxy = true) {
  VideoResult result;
  const ps::SessionKeys keys = pl::test::MakeSessionKeys();
  const uint32_t connId = pl::test::NextConnId();
  const int frames = static_cast<int>(seconds * kFps);
  std::vector<int64_t> submitted(frames + 1, 0), latency(frames + 1, -1);
  std::mutex lock;
  std::atomic<bool> keyframeWanted{false};
  std::atomic<bool> connected{false};

  ps::Session host, viewer;
  ps::SessionConfig config;
  config.connId = connId;
  config.hostToViewer = keys.hostToViewer;
  config.viewerToHost = keys.viewerToHost;
  config.role = ps::Role::Host;
  ps::Session::Callbacks hostCallbacks;
  hostCallbacks.onKeyframeRequest = [&] { keyframeWanted = true; };
  hostCallbacks.onState = [&](ps::SessionState s, const std::string&) {
    if (s == ps::SessionState::Connected) connected = true;
  };
  std::string error;
  std::set<int> before = pl::test::ThreadIds();
  if (!host.start(config, std::move(hostCallbacks), error)) return result;
  const std::vector<int> hostThreads = pl::test::NewThreadIds(before);
  std::unique_ptr<pl::test::LossyProxy> proxy;
  if (viaProxy) {
    proxy = std::make_unique<pl::test::LossyProxy>(pl::test::LoopbackEndpoint(host.localPort()), 7);
    proxy->setLogging(false);
    pl::test::Impairments impairments;
    impairments.loss = loss;
    proxy->set(pl::test::Direction::ToHost, impairments);
    proxy->set(pl::test::Direction::ToViewer, impairments);
  }
  config.role = ps::Role::Viewer;
  config.candidates = {pl::test::LoopbackEndpoint(proxy ? proxy->viewerPort() : host.localPort())};
  ps::Session::Callbacks viewerCallbacks;
  viewerCallbacks.onFrame = [&](const ps::AssembledFrame& f) {
    std::lock_guard<std::mutex> guard(lock);
    if (f.frame >= 1 && f.frame <= static_cast<uint32_t>(frames) && submitted[f.frame] > 0 && !f.data.empty()) {
      latency[f.frame] = f.completedUs - submitted[f.frame];
    }
  };
  before = pl::test::ThreadIds();
  if (!viewer.start(config, std::move(viewerCallbacks), error)) return result;
  const std::vector<int> viewerThreads = pl::test::NewThreadIds(before);
  const int64_t waitUntil = NowUs() + 10000000;
  while (!connected && NowUs() < waitUntil) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!connected) return result;
  host.setBitrateLimits(bps, bps, bps);

  // Frames come from a thread of the media class, as a host's encoder
  // thread would send them.
  const bool media = ps::EnterMediaThreadClass(L"Games");
  const size_t frameBytes = bps / 8 / kFps;
  std::vector<uint8_t> frame(frameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 131 + 7);
  const uint64_t dropsBefore = UdpReceiveBufferErrors();
  const int64_t start = NowUs();
  for (int n = 1; n <= frames; ++n) {
    const int64_t due = start + static_cast<int64_t>(n - 1) * 1000000 / kFps;
    while (NowUs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ps::EncodedFrameInfo info;
    info.frame = static_cast<uint32_t>(n);
    info.codec = 1;
    info.keyframe = n == 1 || keyframeWanted.exchange(false);
    {
      std::lock_guard<std::mutex> guard(lock);
      submitted[n] = NowUs();
    }
    host.sendVideoFrame(frame.data(), frame.size(), info);
  }
  if (media) ps::LeaveMediaThreadClass();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  result.receiveBufferDrops = UdpReceiveBufferErrors() - dropsBefore;
  result.hostStats = host.stats();
  result.viewerStats = viewer.stats();
  result.cpuHostNet = hostThreads.size() > 0 ? pl::test::ThreadCpuSeconds(hostThreads[0]) : 0;
  result.cpuHostSend = hostThreads.size() > 1 ? pl::test::ThreadCpuSeconds(hostThreads[1]) : 0;
  result.cpuViewerNet = viewerThreads.size() > 0 ? pl::test::ThreadCpuSeconds(viewerThreads[0]) : 0;
  result.cpuViewerSend = viewerThreads.size() > 1 ? pl::test::ThreadCpuSeconds(viewerThreads[1]) : 0;
  std::vector<int64_t> seen;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (int n = 1; n <= frames; ++n) {
      if (latency[n] >= 0) seen.push_back(latency[n]);
    }
  }
  result.sent = frames;
  result.delivered = static_cast<int>(seen.size());
  std::sort(seen.begin(), seen.end());
  result.onTime = static_cast<int>(std::count_if(seen.begin(), seen.end(), [](int64_t l) { return l <= kBudgetUs; }));
  if (!seen.empty()) {
    result.p50Ms = seen[seen.size() / 2] / 1000.0;
    result.p99Ms = seen[std::min(seen.size() - 1, seen.size() * 99 / 100)] / 1000.0;
  }
  result.ok = true;
  return result;
}

void Report(benchmark::State& state, const VideoResult& r, double seconds) {
  state.counters["frames_sent"] = r.sent;
  state.counters["delivered_pct"] = r.sent ? 100.0 * r.delivered / r.sent : 0;
  state.counters["on_time_pct"] = r.sent ? 100.0 * r.onTime / r.sent : 0;
  state.counters["p50_ms"] = r.p50Ms;
  state.counters["p99_ms"] = r.p99Ms;
  state.counters["cpu_host_net_pct"] = 100.0 * r.cpuHostNet / seconds;
  state.counters["cpu_host_send_pct"] = 100.0 * r.cpuHostSend / seconds;
  state.counters["cpu_viewer_net_pct"] = 100.0 * r.cpuViewerNet / seconds;
  state.counters["cpu_viewer_send_pct"] = 100.0 * r.cpuViewerSend / seconds;
}

// Args: Mbit/s, loss in percent.
void BM_SessionVideo(benchmark::State& state) {
  const double seconds = Seconds();
  VideoResult r;
  for (auto _ : state) r = RunVideo(static_cast<uint32_t>(state.range(0)) * 1000000, state.range(1) / 100.0, seconds);
  if (!r.ok) state.SkipWithError("the session pair did not connect");
  Report(state, r, seconds);
}
BENCHMARK(BM_SessionVideo)->Args({20, 0})->Args({20, 5})->Args({50, 0})->Args({50, 5})->Iterations(1)->Unit(benchmark::kSecond);

// The loopback ceiling the session is compared with: one thread sending
// 1200-byte datagrams with one system call each, as fast as the socket
// takes them, from a socket opened as the session's are (same options), and
// a second thread reading them in batches (so the reader is not what
// limits it). Both run in the media class, as the session's threads do.
// The rate that arrived, in Mbit/s; `sentMbps` gets the rate sent.
double RawCeilingMbps(double seconds, double& sentMbps) {
  ps::UdpSocket sender, receiver;
  std::string error;
  if (!sender.open(0, error) || !receiver.open(0, error)) return 0;
  const ps::Endpoint to = pl::test::LoopbackEndpoint(receiver.boundPort());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread reader([&] {
    const bool media = ps::EnterMediaThreadClass(L"Games");
    constexpr size_t kSlots = 64;
    std::vector<uint8_t> storage(kSlots * 1536);
    ps::UdpSocket::InDatagram slots[kSlots];
    for (size_t i = 0; i < kSlots; ++i) {
      slots[i].buffer = storage.data() + i * 1536;
      slots[i].capacity = 1536;
    }
    while (!stop) {
      const int n = receiver.receiveBatch(slots, kSlots, 5);
      for (int i = 0; i < n; ++i) received += slots[i].length == 1200 ? 1 : 0;
    }
    if (media) ps::LeaveMediaThreadClass();
  });
  const bool media = ps::EnterMediaThreadClass(L"Games");
  std::vector<uint8_t> datagram(1200, 0x5A);
  uint64_t sent = 0;
  const int64_t start = NowUs();
  const int64_t end = start + static_cast<int64_t>(seconds * 1e6);
  while (NowUs() < end) {
    if (sender.sendTo(to, datagram.data(), datagram.size())) {
      ++sent;
    } else {
      std::this_thread::yield();
    }
  }
  const double elapsed = (NowUs() - start) / 1e6;
  if (media) ps::LeaveMediaThreadClass();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  reader.join();
  sentMbps = sent * 1200.0 * 8 / elapsed / 1e6;
  return received.load() * 1200.0 * 8 / elapsed / 1e6;
}

// The highest rate at which at least 99 % of frames arrive within the
// budget with no loss: doubling from 50 Mbit/s, then bisecting three times.
// A rate counts as sustained when one of two runs meets the mark, so that
// one stall of a loaded machine does not end the search. A frame holds at
// most 64 x 48 shards of 1130 bytes, so 60 fps cannot go above about
// 1,660 Mbit/s.
void BM_SessionCeiling(benchmark::State& state) {
  const double seconds = std::max(1.0, Seconds() / 5);
  constexpr uint32_t kLargestMbps = 64 * 48 * 1130 * 8 * kFps / 1000000;
  double raw = 0, sustained = 0;
  auto sustains = [&](uint32_t mbps) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const VideoResult r = RunVideo(mbps * 1000000, 0, seconds, false);
      std::fprintf(stderr,
                   "ceiling probe %u Mbit/s: %d of %d frames, %d on time, p50 %.1f ms, p99 %.1f ms; cpu %% host net "
                   "%.0f send %.0f, viewer net %.0f send %.0f; datagrams sent %llu (errors %llu), received %llu, stale "
                   "shards dropped %llu, frames lost %llu, shards rebuilt %llu, nacks %llu; udp receive buffer drops "
                   "%llu\n",
                   mbps, r.delivered, r.sent, r.onTime, r.p50Ms, r.p99Ms, 100 * r.cpuHostNet / seconds,
                   100 * r.cpuHostSend / seconds, 100 * r.cpuViewerNet / seconds, 100 * r.cpuViewerSend / seconds,
                   static_cast<unsigned long long>(r.hostStats.datagramsSent),
                   static_cast<unsigned long long>(r.hostStats.sendErrors),
                   static_cast<unsigned long long>(r.viewerStats.datagramsReceived),
                   static_cast<unsigned long long>(r.hostStats.staleShardsDropped),
                   static_cast<unsigned long long>(r.viewerStats.assembler.framesLost),
                   static_cast<unsigned long long>(r.viewerStats.assembler.shardsRebuilt),
                   static_cast<unsigned long long>(r.viewerStats.assembler.nacksSent),
                   static_cast<unsigned long long>(r.receiveBufferDrops));
      if (r.ok && r.onTime * 100 >= r.sent * 99) return true;
    }
    return false;
  };
  // The raw ceiling is measured before and after the search and the higher
  // one kept, so a busy moment of the machine does not lower the bar.
  double rawSent = 0;
  auto measureRaw = [&] {
    double sentMbps = 0;
    const double mbps = RawCeilingMbps(seconds, sentMbps);
    std::fprintf(stderr, "raw udp: %.0f Mbit/s sent, %.0f Mbit/s received\n", sentMbps, mbps);
    if (mbps > raw) {
      raw = mbps;
      rawSent = sentMbps;
    }
  };
  for (auto _ : state) {
    measureRaw();
    uint32_t good = 0, bad = 0;
    for (uint32_t mbps = 50; good < kLargestMbps; mbps = std::min(2 * mbps, kLargestMbps)) {
      if (!sustains(mbps)) {
        bad = mbps;
        break;
      }
      good = mbps;
    }
    for (int step = 0; step < 3 && bad > 0 && good > 0; ++step) {
      const uint32_t middle = (good + bad) / 2;
      if (sustains(middle)) {
        good = middle;
      } else {
        bad = middle;
      }
    }
    sustained = good;
    measureRaw();
  }
  state.counters["raw_udp_mbps"] = raw;
  state.counters["raw_udp_sent_mbps"] = rawSent;
  state.counters["session_sustained_mbps"] = sustained;
  state.counters["share_of_raw_pct"] = raw > 0 ? 100.0 * sustained / raw : 0;
}
BENCHMARK(BM_SessionCeiling)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
