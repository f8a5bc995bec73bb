// UdpSocket send and receive of 1200-byte datagrams over loopback against a
// raw sendto/recvfrom loop on sockets set up the same way (dual-stack IPv6,
// 8 MiB buffers, non-blocking, IPv4-mapped 127.0.0.1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "stream/Endpoint.h"
#include "stream/UdpSocket.h"

namespace {

constexpr size_t kDatagram = 1200;

// Each iteration is one round: a sends to b's bound port, and b's receive, given 1000 as its last
// argument, must return exactly kDatagram bytes. A failed send or a short or missing datagram
// stops the run.
void BM_UdpSocketSendReceive(benchmark::State& state) {
  pl::stream::UdpSocket a, b;
  std::string error;
  if (!a.open(0, error) || !b.open(0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  pl::stream::Endpoint to;
  // Opening with port 0 lets the system pick a port; boundPort reads back the one it chose.
  pl::stream::Endpoint::parse("127.0.0.1", b.boundPort(), to);
  std::vector<uint8_t> out(kDatagram, 0x42), in(1536);
  pl::stream::Endpoint from;
  for (auto _ : state) {
    if (!a.sendTo(to, out.data(), out.size()) ||
        b.receive(in.data(), in.size(), from, 1000) != static_cast<int>(kDatagram)) {
      state.SkipWithError("datagram lost");
      break;
    }
    benchmark::DoNotOptimize(from);
  }
  // Each completed round counts kDatagram bytes, so the reported rate is payload throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDatagram));
}

// Sets up the socket the same way as the UdpSocket side. Clearing IPV6_V6ONLY makes it dual-stack,
// and it is bound to any address on a system-chosen port, which getsockname then writes into port.
int RawSocket(uint16_t& port) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  int off = 0, size = 8 * 1024 * 1024;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof(any));
  // Non-blocking, so a recvfrom before the datagram has arrived returns EAGAIN instead of waiting.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  socklen_t length = sizeof(any);
  getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
  port = ntohs(any.sin6_port);
  return fd;
}

void BM_RawSendtoRecvfrom(benchmark::State& state) {
  uint16_t portA = 0, portB = 0;
  const int a = RawSocket(portA);
  const int b = RawSocket(portB);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(portB);
  to.sin6_addr.s6_addr[10] = 0xFF;
  to.sin6_addr.s6_addr[11] = 0xFF;
  to.sin6_addr.s6_addr[12] = 127;
  to.sin6_addr.s6_addr[15] = 1;
  std::vector<uint8_t> out(kDatagram, 0x42), in(1536);
  for (auto _ : state) {
    const ssize_t sent = ::sendto(a, out.data(), out.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    sockaddr_storage from;
    socklen_t fromLength = sizeof(from);
    // MSG_TRUNC makes recvfrom return the datagram's full length even when it exceeds the buffer.
    ssize_t got = ::recvfrom(b, in.data(), in.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // One poll of up to 1000 ms, then one retry. fromLength is reset because the first call may
    // have changed it.
    if (got < 0 && errno == EAGAIN) {
      pollfd p{b, POLLIN, 0};
      ::poll(&p, 1, 1000);
      fromLength = sizeof(from);
      got = ::recvfrom(b, in.data(), in.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    if (sent != static_cast<ssize_t>(kDatagram) || got != static_cast<ssize_t>(kDatagram)) {
      state.SkipWithError("datagram lost");
      break;
    }
    benchmark::DoNotOptimize(from);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kDatagram));
  ::close(a);
  ::close(b);
}

BENCHMARK(BM_UdpSocketSendReceive);
BENCHMARK(BM_RawSendtoRecvfrom);

}  // namespace

BENCHMARK_MAIN();
