#include "stream/UdpSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "stream/LocalCandidates.h"

namespace pl::stream {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Endpoint Loopback(const char* address, uint16_t port) {
  Endpoint e;
  EXPECT_TRUE(Endpoint::parse(address, port, e));
  return e;
}

class UdpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(a_.open(0, error)) << error;
    ASSERT_TRUE(b_.open(0, error)) << error;
    ASSERT_NE(a_.boundPort(), 0);
    ASSERT_NE(a_.boundPort(), b_.boundPort());
  }
  UdpSocket a_, b_;
};

TEST_F(UdpPair, SendAndReceiveOverBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const uint8_t message[] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(a_.sendTo(Loopback(address, b_.boundPort()), message, sizeof(message)));
    uint8_t buffer[1536];
    Endpoint from;
    ASSERT_EQ(b_.receive(buffer, sizeof(buffer), from, 2000), 5);
    EXPECT_EQ(std::memcmp(buffer, message, 5), 0);
    EXPECT_EQ(from.port(), a_.boundPort());
    EXPECT_EQ(from.toString(), std::string(address[0] == ':' ? "[::1]:" : "127.0.0.1:") +
                                   std::to_string(a_.boundPort()));
    // The sender's endpoint as reported is usable for the answer.
    ASSERT_TRUE(b_.sendTo(from, message, 3));
    Endpoint back;
    ASSERT_EQ(a_.receive(buffer, sizeof(buffer), back, 2000), 3);
    EXPECT_TRUE(back == Loopback(address, b_.boundPort()));
  }
}

TEST_F(UdpPair, IPv4PeerIsReportedMapped) {
  // A plain IPv4 socket as the peer.
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(b_.boundPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::sendto(peer, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
  uint8_t buffer[16];
  Endpoint from;
  ASSERT_EQ(b_.receive(buffer, sizeof(buffer), from, 2000), 1);
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&from.storage);
  EXPECT_EQ(from.storage.ss_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr));
  ASSERT_TRUE(b_.sendTo(from, reinterpret_cast<const uint8_t*>("y"), 1));
  char reply = 0;
  timeval wait{2, 0};
  setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  EXPECT_EQ(::recv(peer, &reply, 1, 0), 1);
  EXPECT_EQ(reply, 'y');
  ::close(peer);
}

TEST_F(UdpPair, OversizeDatagramsAreSkipped) {
  std::vector<uint8_t> big(2000, 0xAB), small(100, 0xCD);
  const Endpoint to = Loopback("127.0.0.1", b_.boundPort());
  ASSERT_TRUE(a_.sendTo(to, big.data(), big.size()));
  ASSERT_TRUE(a_.sendTo(to, small.data(), small.size()));
  std::vector<uint8_t> buffer(1536, 0);
  Endpoint from;
  ASSERT_EQ(b_.receive(buffer.data(), buffer.size(), from, 2000), 100);
  EXPECT_EQ(buffer[0], 0xCD);
  // A datagram that fills the buffer exactly is whole, so it is returned.
  std::vector<uint8_t> exact(buffer.size(), 0xEF);
  ASSERT_TRUE(a_.sendTo(to, exact.data(), exact.size()));
  ASSERT_EQ(b_.receive(buffer.data(), buffer.size(), from, 2000), static_cast<int>(exact.size()));
  EXPECT_EQ(buffer.back(), 0xEF);
  // Only the big one alone: nothing is returned.
  ASSERT_TRUE(a_.sendTo(to, big.data(), big.size()));
  Endpoint untouched;
  EXPECT_EQ(b_.receive(buffer.data(), buffer.size(), untouched, 200), 0);
  EXPECT_TRUE(untouched.empty());
}

TEST_F(UdpPair, ReceiveTimeouts) {
  uint8_t buffer[64];
  Endpoint from;
  auto start = Clock::now();
  EXPECT_EQ(b_.receive(buffer, sizeof(buffer), from, 0), 0);
  // No wait at all. The bounds only catch a wait (a unit of seconds, say),
  // not a stall of this thread.
  EXPECT_LT(MsSince(start), 4000);
  start = Clock::now();
  EXPECT_EQ(b_.receive(buffer, sizeof(buffer), from, 50), 0);
  const int64_t waited = MsSince(start);
  EXPECT_GE(waited, 45);
  EXPECT_LT(waited, 4000);
  EXPECT_TRUE(from.empty());
}

TEST_F(UdpPair, InterruptWakesAnotherThread) {
  int result = -2;
  int64_t waited = -1;
  Endpoint from;
  std::thread receiver([&] {
    uint8_t buffer[64];
    const auto start = Clock::now();
    result = b_.receive(buffer, sizeof(buffer), from, 5000);
    waited = MsSince(start);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b_.interrupt();
  receiver.join();
  // Woken by the interrupt's datagram, not by the end of its 5 s.
  EXPECT_EQ(result, 0);
  EXPECT_LT(waited, 4500);
  EXPECT_TRUE(from.isLoopback());
}

TEST_F(UdpPair, IcmpRefusalIsSkipped) {
  // Linux reports a refusal to an unconnected socket only with the
  // extended-error options on; with them, a send to a port that was just
  // closed leaves ECONNREFUSED pending, which must not end receive.
  const int on = 1;
  ASSERT_EQ(setsockopt(a_.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
  ASSERT_EQ(setsockopt(a_.fd(), IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof(on)), 0);
  UdpSocket gone;
  std::string error;
  ASSERT_TRUE(gone.open(0, error));
  const uint16_t port = gone.boundPort();
  gone.close();
  const uint8_t byte = 1;
  ASSERT_TRUE(a_.sendTo(Loopback("127.0.0.1", port), &byte, 1));
  pollfd pending{a_.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 2000), 1);
  ASSERT_TRUE(pending.revents & POLLERR) << "the refusal did not arrive";
  ASSERT_TRUE(b_.sendTo(Loopback("127.0.0.1", a_.boundPort()), &byte, 1));
  uint8_t buffer[8];
  Endpoint from;
  EXPECT_EQ(a_.receive(buffer, sizeof(buffer), from, 2000), 1);
  EXPECT_EQ(from.port(), b_.boundPort());
}

// Datagram i of a batch: its size, and a payload that names it.
std::vector<std::vector<uint8_t>> BatchOf(const std::vector<size_t>& sizes) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i]);
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<uint8_t>(i * 7 + k);
    out.push_back(std::move(d));
  }
  return out;
}

// Runs of equal sizes (sent segmented), a shorter one closing a run, a
// larger one starting a new run, and singles.
std::vector<size_t> MixedSizes() {
  std::vector<size_t> sizes(50, 1200);
  sizes.push_back(1100);
  sizes.insert(sizes.end(), {1300, 1300, 1, 1472, 1472, 1472, 200, 1200});
  return sizes;
}

// Reads until `want` datagrams came (splitting coalesced slots) or a read
// found nothing for two seconds.
std::vector<std::vector<uint8_t>> ReceiveAll(UdpSocket& socket, size_t want, size_t slotBytes, uint16_t senderPort) {
  std::vector<std::vector<uint8_t>> got;
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(slotBytes));
  while (got.size() < want) {
    UdpSocket::InDatagram slots[8];
    for (size_t i = 0; i < 8; ++i) {
      slots[i].buffer = storage[i].data();
      slots[i].capacity = storage[i].size();
    }
    const int n = socket.receiveBatch(slots, 8, 2000);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(slots[i].from.port(), senderPort);
      const size_t step = slots[i].segment > 0 ? slots[i].segment : slots[i].length;
      for (size_t at = 0; at < slots[i].length; at += step) {
        const size_t size = std::min(step, slots[i].length - at);
        got.emplace_back(slots[i].buffer + at, slots[i].buffer + at + size);
      }
    }
  }
  return got;
}

TEST_F(UdpPair, BatchSendDeliversEveryDatagramInOrder) {
  // Plain batched receive, and with the receiver coalescing runs of
  // datagrams (split again by the reader), over both families and with
  // don't-fragment on and off.
  const auto sent = BatchOf(MixedSizes());
  std::vector<UdpSocket::OutDatagram> batch;
  for (const auto& d : sent) batch.push_back({d.data(), d.size()});
  for (bool coalesce : {false, true}) {
    if (coalesce && !b_.enableCoalescing()) {
      std::printf("receive coalescing unavailable here: its case is not run\n");
      continue;
    }
    for (const char* address : {"127.0.0.1", "::1"}) {
      for (bool dontFragment : {true, false}) {
        SCOPED_TRACE(std::string(address) + (coalesce ? " coalesced" : "") + (dontFragment ? " DF" : ""));
        a_.setDontFragment(dontFragment);
        ASSERT_EQ(a_.sendBatch(Loopback(address, b_.boundPort()), batch.data(), batch.size()), batch.size());
        const auto got = ReceiveAll(b_, sent.size(), coalesce ? 65536 : 1536, a_.boundPort());
        ASSERT_EQ(got.size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
      }
    }
  }
}

// Plays a system that refuses segmentation-offload sends of `size` bytes
// or more with `cause`, as the kernel does: the messages before the first
// refused one are sent, and the call fails only when that one is first.
struct Refusal {
  int cause = 0;
  size_t from = 0;
};
Refusal gRefusal;
size_t gRefused = 0;
std::vector<size_t> gSegmentedSizes;  // of segmented messages passed on

size_t SegmentSize(const msghdr& h) {
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h),
                                                                               const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) {
      uint16_t size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      return size;
    }
  }
  return 0;
}

int RefusingSendMany(int fd, mmsghdr* messages, unsigned int count, int flags) {
  unsigned int passed = 0;
  for (; passed < count; ++passed) {
    const size_t size = SegmentSize(messages[passed].msg_hdr);
    if (size > 0 && size >= gRefusal.from) break;
    if (size > 0) gSegmentedSizes.push_back(size);
  }
  if (passed == 0) {
    ++gRefused;
    errno = gRefusal.cause;
    return -1;
  }
  return ::sendmmsg(fd, messages, passed, flags);
}

class RefusedSegmentation : public UdpPair, public ::testing::WithParamInterface<Refusal> {
 protected:
  void SetUp() override {
    UdpPair::SetUp();
    gRefusal = GetParam();
    gRefused = 0;
    gSegmentedSizes.clear();
    UdpSocket::SetSystemCalls(&RefusingSendMany, nullptr);
  }
  void TearDown() override { UdpSocket::SetSystemCalls(nullptr, nullptr); }
};

TEST_P(RefusedSegmentation, FallsBackOnceAndDeliversEverything) {
  // Two batches of runs of 1200, 1300 and 1472 bytes: every datagram
  // arrives whole and in order; the refusal is met once, after which the
  // refused sizes (and larger ones) go datagram by datagram.
  const Refusal refusal = GetParam();
  const auto sent = BatchOf(MixedSizes());
  std::vector<UdpSocket::OutDatagram> batch;
  for (const auto& d : sent) batch.push_back({d.data(), d.size()});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(a_.sendBatch(Loopback("127.0.0.1", b_.boundPort()), batch.data(), batch.size()), batch.size());
    const auto got = ReceiveAll(b_, sent.size(), 1536, a_.boundPort());
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
  }
  EXPECT_EQ(gRefused, 1u);
  // Sizes below the refused one go on segmented when the refusal was
  // about size; after any other refusal nothing is segmented again.
  const bool bySize = refusal.cause == EINVAL || refusal.cause == EMSGSIZE;
  const size_t runsOf1200 = std::count(gSegmentedSizes.begin(), gSegmentedSizes.end(), size_t{1200});
  EXPECT_EQ(runsOf1200, bySize ? 2u : 0u);
  for (size_t size : gSegmentedSizes) EXPECT_LT(size, refusal.from);
}

INSTANTIATE_TEST_SUITE_P(Causes, RefusedSegmentation,
                         ::testing::Values(Refusal{EIO, 1},            // a device that cannot checksum
                                           Refusal{ENOPROTOOPT, 1},    // no segmentation offload at all
                                           Refusal{EINVAL, 1300},      // segments too long for the path
                                           Refusal{EMSGSIZE, 1300}),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           return std::string(strerrorname_np(info.param.cause));
                         });

TEST_F(UdpPair, BatchReceiveSkipsOversizeAndKeepsTheRest) {
  const Endpoint to = Loopback("127.0.0.1", b_.boundPort());
  const auto sent = BatchOf({100, 2000, 300, 2000, 2000, 400});
  for (const auto& d : sent) ASSERT_TRUE(a_.sendTo(to, d.data(), d.size()));
  const auto got = ReceiveAll(b_, 3, 1536, a_.boundPort());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], sent[0]);
  EXPECT_EQ(got[1], sent[2]);
  EXPECT_EQ(got[2], sent[5]);
  // Nothing more waits: the time-out gives 0.
  uint8_t buffer[64];
  UdpSocket::InDatagram slot;
  slot.buffer = buffer;
  slot.capacity = sizeof(buffer);
  EXPECT_EQ(b_.receiveBatch(&slot, 1, 50), 0);
}

TEST_F(UdpPair, BatchReceiveWokenByInterrupt) {
  int result = -2;
  UdpSocket::InDatagram slot;
  uint8_t buffer[64];
  slot.buffer = buffer;
  slot.capacity = sizeof(buffer);
  std::thread receiver([&] { result = b_.receiveBatch(&slot, 1, 5000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b_.interrupt();
  receiver.join();
  // The self-wake is an empty datagram: one slot of length 0.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(slot.length, 0u);
}

TEST(UdpSocketTest, OpenCloseAndReopen) {
  UdpSocket s;
  std::string error;
  ASSERT_TRUE(s.open(0, error)) << error;
  EXPECT_GT(s.boundPort(), 0);
  const int flags = fcntl(s.fd(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(s.fd(), F_GETFL) & O_NONBLOCK);
  int v6only = 1;
  socklen_t size = sizeof(v6only);
  ASSERT_EQ(getsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &size), 0);
  EXPECT_EQ(v6only, 0);
  int tclass = 0;
  size = sizeof(tclass);
  ASSERT_EQ(getsockopt(s.fd(), IPPROTO_IPV6, IPV6_TCLASS, &tclass, &size), 0);
  EXPECT_EQ(tclass, 0xB8);
  int tos = 0;
  size = sizeof(tos);
  ASSERT_EQ(getsockopt(s.fd(), IPPROTO_IP, IP_TOS, &tos, &size), 0);  // IPv4 peers of the dual-stack socket
  EXPECT_EQ(tos, 0xB8);
  s.close();
  EXPECT_EQ(s.fd(), -1);
  EXPECT_EQ(s.boundPort(), 0);
  ASSERT_TRUE(s.open(0, error)) << error;
  EXPECT_GT(s.boundPort(), 0);
}

TEST(UdpSocketTest, BindConflictFails) {
  UdpSocket first, second;
  std::string error;
  ASSERT_TRUE(first.open(0, error));
  ASSERT_TRUE(second.open(0, error));
  EXPECT_FALSE(second.open(first.boundPort(), error));
  EXPECT_EQ(error, "bind(" + std::to_string(first.boundPort()) + ") failed: " + std::strerror(EADDRINUSE));
  EXPECT_EQ(second.fd(), -1);
  EXPECT_EQ(second.boundPort(), 0);
}

TEST(UdpSocketTest, ClosedSocketAndEmptyEndpoint) {
  UdpSocket s;
  const uint8_t byte = 0;
  uint8_t buffer[4];
  Endpoint from;
  EXPECT_FALSE(s.sendTo(Loopback("127.0.0.1", 9), &byte, 1));
  EXPECT_EQ(s.receive(buffer, sizeof(buffer), from, 10), -1);
  const UdpSocket::OutDatagram out{&byte, 1};
  EXPECT_EQ(s.sendBatch(Loopback("127.0.0.1", 9), &out, 1), 0u);
  UdpSocket::InDatagram in;
  in.buffer = buffer;
  in.capacity = sizeof(buffer);
  EXPECT_EQ(s.receiveBatch(&in, 1, 10), -1);
  EXPECT_FALSE(s.enableCoalescing());
  s.interrupt();          // nothing to do, no crash
  s.setDontFragment(true);
  std::string error;
  ASSERT_TRUE(s.open(0, error));
  EXPECT_FALSE(s.sendTo(Endpoint{}, &byte, 1));
  EXPECT_EQ(s.sendBatch(Endpoint{}, &out, 1), 0u);
}

TEST(UdpSocketTest, DontFragmentOptions) {
  UdpSocket s;
  std::string error;
  ASSERT_TRUE(s.open(0, error));
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    s.setDontFragment(on);
    int mode = -1, dontfrag = -1;
    socklen_t size = sizeof(int);
    ASSERT_EQ(getsockopt(s.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, &size), 0);
    EXPECT_EQ(mode, on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
    size = sizeof(int);
    ASSERT_EQ(getsockopt(s.fd(), IPPROTO_IPV6, IPV6_DONTFRAG, &dontfrag, &size), 0);
    EXPECT_EQ(dontfrag, on ? 1 : 0);
  }
}

TEST(UdpSocketTest, MoveKeepsTheDescriptor) {
  UdpSocket a;
  std::string error;
  ASSERT_TRUE(a.open(0, error));
  const int fd = a.fd();
  const uint16_t port = a.boundPort();
  UdpSocket b(std::move(a));
  EXPECT_EQ(a.fd(), -1);
  EXPECT_EQ(b.fd(), fd);
  EXPECT_EQ(b.boundPort(), port);
}

TEST(LocalCandidatesTest, UsableAddressesOnly) {
  const auto list = LocalCandidates(4321);
  for (const Endpoint& e : list) {
    SCOPED_TRACE(e.toString());
    EXPECT_EQ(e.port(), 4321);
    EXPECT_FALSE(e.isLoopback());
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&e.storage);
    ASSERT_EQ(e.storage.ss_family, AF_INET6);
    EXPECT_FALSE(IN6_IS_ADDR_LINKLOCAL(&sa->sin6_addr));
    if (IN6_IS_ADDR_V4MAPPED(&sa->sin6_addr)) {
      EXPECT_FALSE(sa->sin6_addr.s6_addr[12] == 169 && sa->sin6_addr.s6_addr[13] == 254);
    }
  }
}

}  // namespace
}  // namespace pl::stream
