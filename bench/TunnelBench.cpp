// Bulk throughput, 64-byte round trips and connection set-up over loopback,
// in one run, along three paths of the same shape:
//   direct  - application -> target;
//   plain   - application -> relay -> relay -> target (no handshake, no
//             encryption: the cost of the two extra hops alone);
//   tunnel  - application -> tunnel client -> test relay hub -> target.
// Bulk runs with one and with four connections at once.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"
#include "cloud/TunnelClient.h"
#include "foundation/Hash.h"
#include "tests/support/relayhub/LoopbackServer.h"
#include "tests/support/relayhub/PlainRelay.h"
#include "tests/support/relayhub/RelayHub.h"

namespace {

// CPU time of the whole process (every thread), in nanoseconds: the work a
// path costs per byte, which the machine's other load does not distort as
// much as wall-clock throughput.
double ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

using pl::cloud::TcpSocket;
using pl::cloud::TunnelClient;
using pl::test::LoopbackServer;
using pl::test::PlainRelay;
using pl::test::RelayHub;

constexpr size_t kBulkPerConnection = 256u << 20;
constexpr size_t kChunk = 1u << 20;

enum Path { kDirect = 0, kPlain = 1, kTunnel = 2 };
const char* const kPathNames[] = {"direct", "plain_relay", "tunnel"};

// The servers of one path, made once per benchmark.
struct Bed {
  std::vector<uint8_t> id = pl::RandomBytes(16);
  std::vector<uint8_t> secret = pl::RandomBytes(32);
  LoopbackServer target;
  PlainRelay near, far;
  RelayHub hub;
  std::shared_ptr<TunnelClient> tunnel;
  int tunnelUses = 0;

  bool start(Path path, LoopbackServer::Mode mode, std::string& error, std::vector<uint8_t> reply = {}) {
    if (!target.start(mode, error, std::move(reply))) return false;
    if (path == kPlain) return far.start(target.port(), error) && near.start(far.port(), error);
    if (path == kTunnel) {
      RelayHub::Options o;
      o.id = id;
      o.secret = secret;
      o.targetPort = target.port();
      return hub.start(o, error);
    }
    return true;
  }

  // The port an application connects to. A tunnel carries four connections
  // over its life, so a new one is started whenever those are used up.
  uint16_t entry(Path path, int connections) {
    if (path == kDirect) return target.port();
    if (path == kPlain) return near.port();
    if (!tunnel || tunnelUses + connections > TunnelClient::kMaxConnections) {
      if (tunnel) tunnel->stop();
      tunnel = std::make_shared<TunnelClient>();
      std::string error;
      if (!tunnel->start("127.0.0.1", hub.port(), id, secret, error)) return 0;
      tunnelUses = 0;
    }
    tunnelUses += connections;
    return tunnel->localPort();
  }

  ~Bed() {
    if (tunnel) tunnel->stop();
    hub.stop();
    near.stop();
    far.stop();
    target.stop();
  }
};

void BM_Bulk(benchmark::State& state) {
  const Path path = static_cast<Path>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  state.SetLabel(std::string(kPathNames[path]) + " x" + std::to_string(connections));
  Bed bed;
  std::string error;
  if (!bed.start(path, LoopbackServer::Mode::Sink, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::vector<uint8_t> chunk = pl::RandomBytes(kChunk);
  uint64_t total = 0;
  double cpuNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t port = bed.entry(path, connections);
    std::vector<TcpSocket> apps(static_cast<size_t>(connections));
    for (auto& app : apps) {
      if (!app.connect("127.0.0.1", port, 2000, error)) {
        state.ResumeTiming();
        state.SkipWithError(error.c_str());
        return;
      }
    }
    const uint64_t before = bed.target.bytesReceived();
    const double cpuBefore = ProcessCpuNs();
    state.ResumeTiming();
    std::vector<std::thread> senders;
    for (auto& app : apps) {
      senders.emplace_back([&chunk, a = &app] {
        for (size_t sent = 0; sent < kBulkPerConnection; sent += kChunk)
          if (!a->sendAll(chunk.data(), chunk.size())) return;
      });
    }
    for (auto& s : senders) s.join();
    const uint64_t goal = before + kBulkPerConnection * static_cast<uint64_t>(connections);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bed.target.bytesReceived() < goal && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    state.PauseTiming();
    cpuNs += ProcessCpuNs() - cpuBefore;
    if (bed.target.bytesReceived() < goal) {
      state.ResumeTiming();
      state.SkipWithError("not everything arrived");
      return;
    }
    total += kBulkPerConnection * static_cast<uint64_t>(connections);
    apps.clear();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  if (total > 0) state.counters["cpu_ns_per_byte"] = cpuNs / static_cast<double>(total);
}
BENCHMARK(BM_Bulk)
    ->ArgNames({"path", "conns"})
    ->ArgsProduct({{kDirect, kPlain, kTunnel}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Towards the application (the direction that carries a remote screen).
void BM_BulkDown(benchmark::State& state) {
  const Path path = static_cast<Path>(state.range(0));
  state.SetLabel(std::string(kPathNames[path]) + " x1");
  Bed bed;
  std::string error;
  if (!bed.start(path, LoopbackServer::Mode::Source, error, pl::RandomBytes(kChunk))) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<uint8_t> buffer(kChunk);
  uint64_t total = 0;
  double cpuNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TcpSocket app;
    if (!app.connect("127.0.0.1", bed.entry(path, 1), 2000, error)) {
      state.ResumeTiming();
      state.SkipWithError(error.c_str());
      return;
    }
    state.ResumeTiming();
    const double cpuBefore = ProcessCpuNs();
    size_t got = 0;
    while (got < kBulkPerConnection) {
      size_t n = 0;
      if (app.recv(buffer.data(), buffer.size(), n) != pl::cloud::IoResult::kDone) break;
      got += n;
    }
    if (got < kBulkPerConnection) {
      state.SkipWithError("the stream ended early");
      return;
    }
    cpuNs += ProcessCpuNs() - cpuBefore;
    total += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  if (total > 0) state.counters["cpu_ns_per_byte"] = cpuNs / static_cast<double>(total);
}
BENCHMARK(BM_BulkDown)->ArgName("path")->DenseRange(kDirect, kTunnel)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads exactly `size` bytes; false when the connection ends first.
bool ReadExactly(TcpSocket& socket, uint8_t* out, size_t size) {
  for (size_t got = 0; got < size;) {
    size_t n = 0;
    if (socket.recv(out + got, size - got, n) != pl::cloud::IoResult::kDone) return false;
    got += n;
  }
  return true;
}

void BM_PingPong64(benchmark::State& state) {
  const Path path = static_cast<Path>(state.range(0));
  state.SetLabel(kPathNames[path]);
  Bed bed;
  std::string error;
  TcpSocket app;
  if (!bed.start(path, LoopbackServer::Mode::Echo, error) ||
      !app.connect("127.0.0.1", bed.entry(path, 1), 2000, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint8_t ping[64] = {1};
  uint8_t pong[64];
  for (auto _ : state) {
    if (!app.sendAll(ping, sizeof ping)) {
      state.SkipWithError("send failed");
      return;
    }
    if (!ReadExactly(app, pong, sizeof pong)) {
      state.SkipWithError("connection lost");
      return;
    }
  }
}
BENCHMARK(BM_PingPong64)->ArgName("path")->DenseRange(kDirect, kTunnel)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From connect to the first 64-byte echo: for the tunnel this includes the
// hub connection and the handshake.
void BM_Setup(benchmark::State& state) {
  const Path path = static_cast<Path>(state.range(0));
  state.SetLabel(kPathNames[path]);
  Bed bed;
  std::string error;
  if (!bed.start(path, LoopbackServer::Mode::Echo, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  uint8_t ping[64] = {2};
  uint8_t pong[64];
  for (auto _ : state) {
    state.PauseTiming();
    const uint16_t port = bed.entry(path, 1);
    state.ResumeTiming();
    TcpSocket app;
    if (!app.connect("127.0.0.1", port, 2000, error) || !app.sendAll(ping, sizeof ping)) {
      state.SkipWithError("connect failed");
      return;
    }
    if (!ReadExactly(app, pong, sizeof pong)) {
      state.SkipWithError("connection lost");
      return;
    }
  }
}
BENCHMARK(BM_Setup)->ArgName("path")->DenseRange(kDirect, kTunnel)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
