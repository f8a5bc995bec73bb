// Bulk transfer on the session's file channel, host to viewer:
// - over loopback at the 400 Mbit/s cap: the time until the wire rate
//   reaches the cap, the rate held after that (mean and lowest 500 ms
//   window, in % of the cap), the bytes delivered and each session
//   thread's CPU; against one plain UDP sender thread's ceiling;
// - behind a 100 Mbit/s tbf bottleneck on the loopback of a private
//   network namespace: the share of the bottleneck the transfer gets once
//   settled and the queuing delay it causes (the pings' smoothed round
//   trip over their minimum); against a greedy plain UDP sender, which
//   fills the bottleneck's queue;
// - 20 Mbit/s of 60 fps video beside a bulk transfer through one 30 Mbit/s
//   tbf bottleneck, against the same video alone: the frames that arrive
//   within the latency budget, the bulk rate and the queuing delay;
// - the reliable sender taking one due fragment with many in flight,
//   against a plain walk over every fragment held.
// PELLORA_BULK_BENCH_SECONDS sets the length of each transfer (10).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "stream/Clock.h"
#include "stream/UdpSocket.h"
#include "stream/control/ReliableSender.h"
#include "stream/session/Session.h"
#include "tests/support/BenchThreads.h"
#include "tests/support/streamsession/NetNamespace.h"
#include "tests/support/streamsession/SessionPair.h"
#include "tests/support/streamsession/TestKeys.h"

namespace {

namespace ps = pl::stream;
using ps::NowUs;

constexpr uint32_t kCap = 400000000;
constexpr uint64_t kBottleneckBps = 100000000;

double Seconds() { return pl::test::BenchSeconds("PELLORA_BULK_BENCH_SECONDS", 10); }

struct Transfer {
  bool ok = false;
  double timeToCapS = -1;   // first 100 ms sample at 95 % of the cap or more
  double heldMeanPct = 0;   // wire rate after that, mean of 500 ms windows
  double heldMinPct = 0;    // and the lowest window
  double settledMbps = 0;   // wire rate from a third of the run on
  double goodputMbps = 0;   // message bytes delivered, same span
  double queueMeanMs = 0;   // smoothed round trip over the minimum, same span
  double queueMaxMs = 0;
  double cpuHostNetPct = 0, cpuHostSendPct = 0, cpuViewerNetPct = 0, cpuViewerSendPct = 0;
  uint64_t retransmits = 0;
};

// Starts the pair's host, then its viewer with `viewerCallbacks`, and waits
// until both are connected. Each session starts its network thread, then
// its send thread: their ids go to `hostThreads` and `viewerThreads`.
bool StartPair(pl::test::SessionPair& pair, ps::Session::Callbacks viewerCallbacks, std::vector<int>& hostThreads,
               std::vector<int>& viewerThreads) {
  ps::SessionConfig config;
  config.connId = pair.connId;
  config.hostToViewer = pair.keys.hostToViewer;
  config.viewerToHost = pair.keys.viewerToHost;
  config.role = ps::Role::Host;
  std::string error;
  const std::set<int> before = pl::test::ThreadIds();
  if (!pair.host->start(config, pair.hostEvents.callbacks(), error)) return false;
  const std::set<int> hostTasks = pl::test::ThreadIds();
  hostThreads = pl::test::NewThreadIds(before);
  config.role = ps::Role::Viewer;
  config.candidates = {pl::test::LoopbackEndpoint(pair.host->localPort())};
  if (!pair.viewer->start(config, std::move(viewerCallbacks), error)) return false;
  if (!pair.viewerEvents.waitForState(ps::SessionState::Connected, 10000) ||
      !pair.hostEvents.waitForState(ps::SessionState::Connected, 10000)) {
    return false;
  }
  viewerThreads = pl::test::NewThreadIds(hostTasks);
  return true;
}

// Keeps the host's bulk channel busy: messages of a file transfer's data
// size or so, a few at a time (so that no push holds the session's
// reliable lock for long), up to 8 MiB waiting.
class BulkFeeder {
 public:
  explicit BulkFeeder(ps::Session& host) : chunk_(64 << 10) {
    for (size_t i = 0; i < chunk_.size(); ++i) chunk_[i] = static_cast<uint8_t>(i * 131 + 7);
    thread_ = std::thread([this, &host] {
      while (!stop_.load()) {
        if (host.fileBacklogBytes() < (8u << 20)) {
          host.sendMessage(ps::kBulkChannel, chunk_.data(), chunk_.size());
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~BulkFeeder() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::vector<uint8_t> chunk_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Streams bulk messages from host to viewer for `seconds`, sampling every 100 ms.
Transfer RunTransfer(double seconds, double referenceBps) {
  Transfer t;
  std::atomic<uint64_t> delivered{0};
  pl::test::SessionPair pair({});
  // Count the bytes in the viewer's own callback (SessionPair's recorder
  // would keep every message).
  ps::Session::Callbacks callbacks = pair.viewerEvents.callbacks();
  callbacks.onMessage = [&](ps::Channel, const uint8_t*, size_t size) { delivered += size; };
  std::vector<int> host, viewer;
  if (!StartPair(pair, std::move(callbacks), host, viewer) || host.size() != 2 || viewer.size() != 2) return t;
  {
    BulkFeeder feeder(*pair.host);
    double cpu0[4];
    const int ids[4] = {host[0], host[1], viewer[0], viewer[1]};
    for (int i = 0; i < 4; ++i) cpu0[i] = pl::test::ThreadCpuSeconds(ids[i]);

    const int64_t start = NowUs();
    struct Sample {
      int64_t at;
      uint64_t wire, goodput;
      int64_t queueUs;
    };
    std::vector<Sample> samples;
    const int64_t end = start + static_cast<int64_t>(seconds * 1e6);
    for (int64_t next = start; next <= end; next += 100000) {
      while (NowUs() < next) std::this_thread::sleep_for(std::chrono::microseconds(500));
      const ps::SessionStats s = pair.host->stats();
      samples.push_back({NowUs(), s.bulkBytesSent, delivered.load(), s.srttUs - s.minRttUs});
    }
    const double elapsed = (NowUs() - start) / 1e6;
    double cpu[4];
    for (int i = 0; i < 4; ++i) cpu[i] = 100.0 * (pl::test::ThreadCpuSeconds(ids[i]) - cpu0[i]) / elapsed;
    t.cpuHostNetPct = cpu[0];
    t.cpuHostSendPct = cpu[1];
    t.cpuViewerNetPct = cpu[2];
    t.cpuViewerSendPct = cpu[3];
    t.retransmits = pair.host->stats().bulkRetransmits;
    feeder.stop();

    auto rate = [&](size_t a, size_t b, bool goodput) {
      const double bytes = goodput ? double(samples[b].goodput - samples[a].goodput)
                                   : double(samples[b].wire - samples[a].wire);
      return bytes * 8 / ((samples[b].at - samples[a].at) / 1e6);
    };
    size_t reached = samples.size();
    for (size_t i = 1; i < samples.size(); ++i) {
      if (rate(i - 1, i, false) >= 0.95 * referenceBps) {
        reached = i;
        break;
      }
    }
    if (reached < samples.size()) {
      t.timeToCapS = (samples[reached].at - start) / 1e6;
      double sum = 0, low = 1e18;
      int windows = 0;
      for (size_t i = reached; i + 5 < samples.size(); i += 5) {
        const double r = rate(i, i + 5, false);
        sum += r;
        low = std::min(low, r);
        ++windows;
      }
      if (windows > 0) {
        t.heldMeanPct = 100.0 * sum / windows / referenceBps;
        t.heldMinPct = 100.0 * low / referenceBps;
      }
    }
    const size_t from = samples.size() / 3;
    t.settledMbps = rate(from, samples.size() - 1, false) / 1e6;
    t.goodputMbps = rate(from, samples.size() - 1, true) / 1e6;
    double qsum = 0;
    for (size_t i = from; i < samples.size(); ++i) {
      qsum += samples[i].queueUs / 1000.0;
      t.queueMaxMs = std::max(t.queueMaxMs, samples[i].queueUs / 1000.0);
    }
    t.queueMeanMs = qsum / static_cast<double>(samples.size() - from);
    t.ok = true;
  }
  return t;
}

// A plain UDP sender thread that sends 1138-byte datagrams (a bulk
// datagram's size) as fast as it can, while the main thread sends a small
// probe every 10 ms that the receiver echoes: the rate the receiver gets
// and the probes' round trip over their minimum.
struct Plain {
  double mbps = 0;
  double queueMeanMs = 0;
};

Plain RunPlain(double seconds) {
  Plain result;
  ps::UdpSocket tx, rx, probe;
  std::string error;
  if (!tx.open(0, error) || !rx.open(0, error) || !probe.open(0, error)) return result;
  const ps::Endpoint to = pl::test::LoopbackEndpoint(rx.boundPort());
  const ps::Endpoint back = pl::test::LoopbackEndpoint(probe.boundPort());
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0};
  std::thread sender([&] {
    std::vector<uint8_t> d(1138, 2);
    while (!stop.load()) tx.sendTo(to, d.data(), d.size());
  });
  std::thread receiver([&] {
    std::vector<uint8_t> buffer(2048);
    while (!stop.load()) {
      ps::Endpoint from;
      const int n = rx.receive(buffer.data(), buffer.size(), from, 5);
      if (n == 9 && buffer[0] == 9) {
        rx.sendTo(back, buffer.data(), 9);
      } else if (n > 0) {
        received += static_cast<uint64_t>(n);
      }
    }
  });
  std::vector<double> rtts;
  const int64_t start = NowUs();
  uint64_t firstBytes = 0;
  int64_t firstAt = 0;
  while (NowUs() - start < static_cast<int64_t>(seconds * 1e6)) {
    if (firstAt == 0 && NowUs() - start > seconds * 1e6 / 3) {
      firstAt = NowUs();
      firstBytes = received.load();
    }
    uint8_t p[9] = {9};
    const int64_t sent = NowUs();
    for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<uint8_t>(sent >> (8 * i));
    probe.sendTo(to, p, sizeof(p));
    uint8_t answer[64];
    ps::Endpoint from;
    if (probe.receive(answer, sizeof(answer), from, 200) == 9 && firstAt != 0) rtts.push_back((NowUs() - sent) / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double bytes = static_cast<double>(received.load() - firstBytes);
  result.mbps = bytes * 8 / ((NowUs() - firstAt) / 1e6) / 1e6;
  stop = true;
  sender.join();
  receiver.join();
  if (!rtts.empty()) {
    const double low = *std::min_element(rtts.begin(), rtts.end());
    double sum = 0;
    for (double r : rtts) sum += r - low;
    result.queueMeanMs = sum / static_cast<double>(rtts.size());
  }
  return result;
}

void Report(benchmark::State& state, const Transfer& t) {
  state.counters["time_to_cap_s"] = t.timeToCapS;
  state.counters["held_mean_pct"] = t.heldMeanPct;
  state.counters["held_min_pct"] = t.heldMinPct;
  state.counters["settled_wire_mbps"] = t.settledMbps;
  state.counters["goodput_mbps"] = t.goodputMbps;
  state.counters["queue_mean_ms"] = t.queueMeanMs;
  state.counters["queue_max_ms"] = t.queueMaxMs;
  state.counters["cpu_host_net_pct"] = t.cpuHostNetPct;
  state.counters["cpu_host_send_pct"] = t.cpuHostSendPct;
  state.counters["cpu_viewer_net_pct"] = t.cpuViewerNetPct;
  state.counters["cpu_viewer_send_pct"] = t.cpuViewerSendPct;
  state.counters["retransmits"] = static_cast<double>(t.retransmits);
}

void BM_PlainUdpLoopback(benchmark::State& state) {
  Plain p;
  for (auto _ : state) p = RunPlain(Seconds());
  state.counters["received_mbps"] = p.mbps;
  state.counters["queue_mean_ms"] = p.queueMeanMs;
}
BENCHMARK(BM_PlainUdpLoopback)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BulkLoopbackAtCap(benchmark::State& state) {
  Transfer t;
  for (auto _ : state) t = RunTransfer(Seconds(), kCap);
  if (!t.ok) state.SkipWithError("the session pair did not connect");
  Report(state, t);
}
BENCHMARK(BM_BulkLoopbackAtCap)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();


pl::test::NetNamespaceOptions Bottleneck() {
  pl::test::NetNamespaceOptions o;
  o.mtu = 1500;
  o.rateBps = kBottleneckBps;
  o.latencyMs = 50;
  return o;
}

void BM_PlainUdpBottleneck(benchmark::State& state) {
  Plain p;
  std::string reason;
  bool ran = false;
  for (auto _ : state) ran = pl::test::RunInNetNamespace(Bottleneck(), [&] { p = RunPlain(Seconds()); }, reason);
  if (!ran) {
    state.SkipWithError(reason.c_str());
    return;
  }
  state.counters["received_mbps"] = p.mbps;
  state.counters["share_pct"] = 100.0 * p.mbps * 1e6 / kBottleneckBps;
  state.counters["queue_mean_ms"] = p.queueMeanMs;
}
BENCHMARK(BM_PlainUdpBottleneck)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_BulkBottleneck(benchmark::State& state) {
  Transfer t;
  std::string reason;
  bool ran = false;
  for (auto _ : state) {
    ran = pl::test::RunInNetNamespace(Bottleneck(), [&] { t = RunTransfer(Seconds(), kBottleneckBps); }, reason);
  }
  if (!ran) {
    state.SkipWithError(reason.c_str());
    return;
  }
  if (!t.ok) state.SkipWithError("the session pair did not connect");
  Report(state, t);
  state.counters["share_pct"] = 100.0 * t.settledMbps * 1e6 / kBottleneckBps;
}
BENCHMARK(BM_BulkBottleneck)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

constexpr uint64_t kSharedBottleneckBps = 30000000;
constexpr uint32_t kVideoBps = 20000000;
constexpr int kFps = 60;
constexpr int64_t kLatencyBudgetUs = 80000;  // the viewer's own

struct VideoBeside {
  bool ok = false;
  double onTimePct = 0;     // frames sent that arrived within the budget
  double delayMeanMs = 0;   // send to delivery, of frames that arrived
  double delayP99Ms = 0;
  double bulkMbps = 0;      // bulk wire rate
  double queueMeanMs = 0;   // smoothed round trip over the minimum
  double bulkQueueMs = 0;   // the bulk controller's last queuing delay
  double videoTargetMbps = 0;
};

// The host sends 20 Mbit/s of video at 60 frames a second (and, with
// `bulk`, a file transfer as fast as its channel allows) for `seconds`;
// everything from a third of the run on counts.
VideoBeside RunVideoBeside(double seconds, bool bulk) {
  VideoBeside v;
  pl::test::SessionPair pair({});
  const size_t frames = static_cast<size_t>(seconds * kFps) + kFps;
  std::vector<std::atomic<int64_t>> sentAt(frames + 1);
  std::vector<int64_t> delays(frames + 1, -1);  // viewer network thread only until the end
  std::atomic<uint32_t> firstCounted{0};
  ps::Session::Callbacks callbacks = pair.viewerEvents.callbacks();
  callbacks.onFrame = [&](const ps::AssembledFrame& f) {
    if (f.frame == 0 || f.frame > frames) return;
    const int64_t at = sentAt[f.frame].load();
    if (at > 0) delays[f.frame] = NowUs() - at;
  };
  callbacks.onMessage = [](ps::Channel, const uint8_t*, size_t) {};
  std::vector<int> hostThreads, viewerThreads;
  if (!StartPair(pair, std::move(callbacks), hostThreads, viewerThreads)) return v;
  pair.host->setBitrateLimits(kVideoBps, kVideoBps, kVideoBps);

  std::optional<BulkFeeder> feeder;
  if (bulk) feeder.emplace(*pair.host);
  std::vector<uint8_t> frame(kVideoBps / 8 / kFps);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 29 + 3);
  const int64_t start = NowUs();
  const int64_t countFrom = start + static_cast<int64_t>(seconds * 1e6 / 3);
  uint64_t bulkBytes0 = 0;
  int64_t bulkAt0 = 0;
  double queueSum = 0, bulkQueueSum = 0, targetSum = 0;
  int queueSamples = 0;
  int64_t nextSample = countFrom;
  uint32_t n = 1;
  for (int64_t due = start; due < start + static_cast<int64_t>(seconds * 1e6) && n <= frames;
       due += 1000000 / kFps, ++n) {
    while (NowUs() < due) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const int64_t now = NowUs();
    if (firstCounted.load() == 0 && now >= countFrom) {
      firstCounted = n;
      bulkBytes0 = pair.host->stats().bulkBytesSent;
      bulkAt0 = now;
    }
    if (now >= nextSample && firstCounted.load() != 0) {
      const ps::SessionStats s = pair.host->stats();
      queueSum += (s.srttUs - s.minRttUs) / 1000.0;
      bulkQueueSum += s.bulkQueueDelayUs / 1000.0;
      targetSum += s.targetBitrate / 1e6;
      ++queueSamples;
      nextSample += 100000;
    }
    ps::EncodedFrameInfo info;
    info.frame = n;
    info.codec = 1;
    info.keyframe = n == 1;
    sentAt[n] = NowUs();
    pair.host->sendVideoFrame(frame.data(), frame.size(), info);
  }
  const uint32_t last = n - 1;
  const ps::SessionStats end = pair.host->stats();
  v.bulkMbps = bulkAt0 > 0 ? (end.bulkBytesSent - bulkBytes0) * 8.0 / ((NowUs() - bulkAt0) / 1e6) / 1e6 : 0;
  // Room for the last frames to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  feeder.reset();
  pair.viewer->close(0);
  pair.host->close(0);
  const uint32_t first = firstCounted.load();
  if (first == 0 || queueSamples == 0) return v;
  std::vector<double> arrived;
  size_t onTime = 0;
  for (uint32_t f = first; f <= last; ++f) {
    if (delays[f] < 0) continue;
    arrived.push_back(delays[f] / 1000.0);
    if (delays[f] <= kLatencyBudgetUs) ++onTime;
  }
  const size_t counted = last - first + 1;
  v.onTimePct = 100.0 * static_cast<double>(onTime) / static_cast<double>(counted);
  if (!arrived.empty()) {
    std::sort(arrived.begin(), arrived.end());
    double sum = 0;
    for (double d : arrived) sum += d;
    v.delayMeanMs = sum / static_cast<double>(arrived.size());
    v.delayP99Ms = arrived[std::min(arrived.size() - 1, arrived.size() * 99 / 100)];
  }
  v.queueMeanMs = queueSum / queueSamples;
  v.bulkQueueMs = bulkQueueSum / queueSamples;
  v.videoTargetMbps = targetSum / queueSamples;
  v.ok = true;
  return v;
}

void BM_VideoBesideBulkBottleneck(benchmark::State& state) {
  const bool bulk = state.range(0) != 0;
  VideoBeside v;
  std::string reason;
  bool ran = false;
  pl::test::NetNamespaceOptions o = Bottleneck();
  o.rateBps = kSharedBottleneckBps;
  for (auto _ : state) ran = pl::test::RunInNetNamespace(o, [&] { v = RunVideoBeside(Seconds(), bulk); }, reason);
  if (!ran) {
    state.SkipWithError(reason.c_str());
    return;
  }
  if (!v.ok) {
    state.SkipWithError("the session pair did not connect");
    return;
  }
  state.SetLabel(bulk ? "video and bulk" : "video alone");
  const std::pair<const char*, double> counters[] = {
      {"frames_on_time_pct", v.onTimePct}, {"frame_delay_mean_ms", v.delayMeanMs},
      {"frame_delay_p99_ms", v.delayP99Ms}, {"bulk_mbps", v.bulkMbps},
      {"queue_mean_ms", v.queueMeanMs},     {"bulk_queue_ms", v.bulkQueueMs},
      {"video_target_mbps", v.videoTargetMbps}};
  for (const auto& [name, value] : counters) state.counters[name] = value;
}
// The video alone first: the baseline of the same run.
BENCHMARK(BM_VideoBesideBulkBottleneck)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One due fragment taken (as the bulk channel does) with range(0)
// fragments in flight and none of them due.
void BM_DueWalkIndexed(benchmark::State& state) {
  ps::ReliableSender s;
  const uint8_t byte = 1;
  for (int64_t i = 0; i < state.range(0); ++i) s.push(&byte, 1);
  int64_t now = 1000000;
  s.collectDue(now, 200000, [](uint32_t, const std::vector<uint8_t>&) { return true; });
  for (auto _ : state) {
    s.push(&byte, 1);
    bool taken = false;
    s.collectDue(++now, 200000, [&](uint32_t, const std::vector<uint8_t>&) {
      if (taken) return false;
      taken = true;
      return true;
    });
    benchmark::DoNotOptimize(taken);
    // Keep the number in flight: acknowledge the oldest.
    const uint32_t oldest = s.pending().front().seq;
    s.onAck(oldest + 1, 0);
  }
}
BENCHMARK(BM_DueWalkIndexed)->Arg(1000)->Arg(10000)->Arg(100000);

// The baseline: the same with a walk over every fragment held.
void BM_DueWalkPlain(benchmark::State& state) {
  struct Pending {
    uint32_t seq;
    int64_t lastSentUs;
    int sends;
  };
  std::deque<Pending> pending;
  uint32_t next = 0;
  int64_t now = 1000000;
  for (int64_t i = 0; i < state.range(0); ++i) pending.push_back({next++, now, 1});
  for (auto _ : state) {
    pending.push_back({next++, 0, 0});
    ++now;
    for (Pending& p : pending) {
      if (p.sends > 0 && now - p.lastSentUs < 200000) continue;
      ++p.sends;
      p.lastSentUs = now;
      break;
    }
    benchmark::DoNotOptimize(pending.back());
    pending.pop_front();
  }
}
BENCHMARK(BM_DueWalkPlain)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
