/*
 * Wraps one non-blocking, dual-stack UDP socket. open binds it with large buffers and an
 * expedited-forwarding traffic class, and the send and receive calls batch datagrams through
 * sendmmsg and recvmmsg. sendBatch packs runs of datagrams into single segmentation-offload
 * messages while their size is below segmentBelow_, a shared limit that sendBatch only lowers,
 * when a segmented send is refused. Both receive paths share afterEmptyRead, which retries on
 * transient errors and waits on poll at most once per call. The sendmmsg and setsockopt entry
 * points sit in atomics so that SetSystemCalls can substitute them.
 */
#include "stream/UdpSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "foundation/Common.h"

namespace pl::stream {

namespace {

// The requested buffer size; the kernel may cap it, and SetInt ignores a refusal.
constexpr int kBufferBytes = 8 * 1024 * 1024;
constexpr int kExpeditedForwarding = 0xB8;  // DSCP 46 in the TOS / traffic-class byte
// A segmentation-offload send: at most 64 segments (older kernels' limit)
// and a UDP payload the IP length field can carry.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
// Datagrams given to one sendmmsg or recvmmsg call.
constexpr size_t kMaxBatch = 64;

// The return value is dropped, so open continues with whichever options took effect.
void SetInt(int fd, int level, int name, int value) {
  (void)setsockopt(fd, level, name, &value, sizeof(value));
}

// Atomic function pointers, so SetSystemCalls may swap them while other threads send.
std::atomic<UdpSocket::SendManyFn> gSendMany{&::sendmmsg};
std::atomic<UdpSocket::SetOptionFn> gSetOption{&::setsockopt};

}  // namespace

// Passing null for either argument restores the real system call.
void UdpSocket::SetSystemCalls(SendManyFn sendMany, SetOptionFn setOption) {
  gSendMany = sendMany ? sendMany : &::sendmmsg;
  gSetOption = setOption ? setOption : &::setsockopt;
}

// The atomic limit cannot be moved, so its current value is copied; the moved-from socket keeps
// its own.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(std::move(other.fd_)),
      boundPort_(std::exchange(other.boundPort_, 0)),
      segmentBelow_(other.segmentBelow_.load()) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    fd_ = std::move(other.fd_);
    boundPort_ = std::exchange(other.boundPort_, 0);
    segmentBelow_ = other.segmentBelow_.load();
  }
  return *this;
}

// boundPort_ is cleared so that interrupt does nothing on a closed socket.
void UdpSocket::close() {
  fd_.reset();
  boundPort_ = 0;
}

// Any previous socket is closed first, so a failed open leaves the object closed.
bool UdpSocket::open(uint16_t port, std::string& error) {
  close();
  // Close-on-exec from creation, so no child started meanwhile inherits it.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    error = std::string("socket() failed: ") + std::strerror(errno);
    return false;
  }
  // Linux has no no-SIGPIPE socket option; sends pass MSG_NOSIGNAL instead.
  SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
  SetInt(fd, SOL_SOCKET, SO_RCVBUF, kBufferBytes);
  SetInt(fd, SOL_SOCKET, SO_SNDBUF, kBufferBytes);
  // Both the IPv4 TOS and the IPv6 traffic class are set, because one socket sends both families.
  // 0xB8 is DSCP 46 shifted left by two bits.
  SetInt(fd, IPPROTO_IP, IP_TOS, kExpeditedForwarding);
  SetInt(fd, IPPROTO_IPV6, IPV6_TCLASS, kExpeditedForwarding);

  // Bound to the IPv6 any address with V6ONLY cleared, so one socket serves IPv4 and IPv6 peers.
  // Port 0 lets the system choose.
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  any.sin6_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof(any)) != 0) {
    // errno is saved before close can overwrite it.
    const int cause = errno;
    ::close(fd);
    error = "bind(" + std::to_string(port) + ") failed: " + std::strerror(cause);
    return false;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  // Non-blocking, so reads return EAGAIN and waiting happens only in poll.
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  fd_.reset(fd);
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
    // Reads back the actual port, which differs when 0 was requested; interrupt depends on it.
    boundPort_ = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&bound), static_cast<int>(length)).port();
  }
  return true;
}

bool UdpSocket::sendTo(const Endpoint& to, const uint8_t* data, size_t length) {
  if (!fd_.valid() || to.length < 1) return false;
  const Endpoint target = to.normalized();
  const ssize_t sent = ::sendto(fd_.get(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target.storage),
                                static_cast<socklen_t>(target.length));
  // A short send counts as a failure.
  return sent >= 0 && static_cast<size_t>(sent) == length;
}

// Returns how many datagrams the kernel took whole. A message counts only when its msg_len equals
// the total length of its datagrams, and a partly sent message is not resent.
size_t UdpSocket::sendBatch(const Endpoint& to, const OutDatagram* datagrams, size_t count) {
  if (!fd_.valid() || to.length < 1 || count == 0) return 0;
  const Endpoint target = to.normalized();
  union Control {
    cmsghdr header;
    uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  // One message per datagram, or per run of datagrams sent segmented.
  struct Message {
    size_t first = 0, count = 0;
  };
  // At most 64 messages and 64 iovecs go into one call. The at - next < limit test keeps iovec
  // indexes inside pieces even when runs merge datagrams.
  const size_t limit = std::min(count, kMaxBatch);
  mmsghdr headers[kMaxBatch];
  iovec pieces[kMaxBatch];
  Control controls[kMaxBatch];
  Message messages[kMaxBatch];
  const SendManyFn sendMany = gSendMany.load(std::memory_order_relaxed);
  size_t taken = 0;
  size_t next = 0;
  while (next < count) {
    const size_t segmentBelow = segmentBelow_.load(std::memory_order_relaxed);
    size_t used = 0, at = next;
    for (; used < limit && at < count && at - next < limit; ++used) {
      Message& m = messages[used];
      m.first = at;
      m.count = 1;
      const size_t size = datagrams[at].length;
      // A run starts only from a datagram below the current limit. With the limit at 1400 and
      // lengths 1200, 1200, 800, 1200, the first three form one message with segment size 1200,
      // and the fourth starts the next message.
      if (size > 0 && size < segmentBelow) {
        size_t total = size;
        while (at + m.count < count && at + m.count - next < limit && m.count < kMaxSegments) {
          const size_t more = datagrams[at + m.count].length;
          if (more == 0 || more > size || total + more > kMaxSegmentedBytes) break;
          total += more;
          ++m.count;
          if (more < size) break;  // only the last segment may be shorter
        }
      }
      for (size_t i = 0; i < m.count; ++i) {
        // The datagram at index at + i sits in pieces at at - next + i, so each message's iovecs
        // are contiguous.
        pieces[at - next + i].iov_base = const_cast<uint8_t*>(datagrams[at + i].data);
        pieces[at - next + i].iov_len = datagrams[at + i].length;
      }
      msghdr& h = headers[used].msg_hdr;
      h = msghdr{};
      h.msg_name = const_cast<sockaddr_storage*>(&target.storage);
      h.msg_namelen = static_cast<socklen_t>(target.length);
      h.msg_iov = &pieces[at - next];
      h.msg_iovlen = m.count;
      if (m.count > 1) {
        // UDP_SEGMENT carries the segment size, and the kernel splits the concatenated iovecs into
        // datagrams of that size, with only the last one possibly shorter.
        Control& c = controls[used];
        std::memset(&c, 0, sizeof(c));
        h.msg_control = c.bytes;
        h.msg_controllen = sizeof(c.bytes);
        cmsghdr* cm = CMSG_FIRSTHDR(&h);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The size fits in 16 bits: a run of two or more datagrams has size + more at most 65000.
        const auto segmentSize = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(cm), &segmentSize, sizeof(segmentSize));
      }
      at += m.count;
    }
    const int sent = sendMany(fd_.get(), headers, static_cast<unsigned>(used), MSG_NOSIGNAL);
    if (sent > 0) {
      for (int i = 0; i < sent; ++i) {
        const Message& m = messages[i];
        size_t bytes = 0;
        for (size_t k = 0; k < m.count; ++k) bytes += datagrams[m.first + k].length;
        if (headers[i].msg_len == bytes) taken += m.count;
      }
      // Sending resumes after the last message the call accepted; the remaining datagrams are
      // built into new messages.
      next = messages[sent - 1].first + messages[sent - 1].count;
      continue;
    }
    const int cause = errno;
    // Interrupted before anything was sent: the same datagrams are rebuilt and retried.
    if (cause == EINTR) continue;
    const Message& failed = messages[0];
    if (failed.count > 1 && cause != EAGAIN && cause != EWOULDBLOCK && cause != ENOBUFS) {
      // A segment too long for the path is refused as invalid or too long:
      // smaller ones may still go segmented. Any other refusal means this
      // path or system does not segment UDP at all. Either way the run goes
      // again from its first datagram, one by one.
      const size_t size = datagrams[failed.first].length;
      // For example, a refused run of 1400-byte datagrams sets the limit to 1400, so only
      // datagrams of 1399 bytes or less start runs again. Any other error sets the limit to 0,
      // which ends segmentation.
      const size_t below = (cause == EINVAL || cause == EMSGSIZE) ? size : 0;
      size_t current = segmentBelow_.load();
      bool lowered = false;
      while (below < current && !lowered) lowered = segmentBelow_.compare_exchange_weak(current, below);
      if (lowered) {
        pl::LogWrite(pl::LogLevel::INFO, "udp: segmentation offload refused for %zu-byte datagrams (%s), %s", size,
                     std::strerror(cause), below == 0 ? "not used again" : "used for smaller ones only");
      }
      continue;
    }
    // Single datagrams, and runs refused with EAGAIN, EWOULDBLOCK or ENOBUFS, are dropped here
    // rather than retried.
    next = failed.first + failed.count;  // not taken: skipped
  }
  return taken;
}

int UdpSocket::waitReadable(int timeoutMs) {
  pollfd p{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, timeoutMs);
  // A signal counts as a timeout (0) rather than an error.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  // POLLNVAL means the descriptor is not open.
  return (p.revents & POLLNVAL) ? -1 : 1;
}

int UdpSocket::afterEmptyRead(int cause, int& wait) {
  // A signal, an oversize datagram or an ICMP error of an earlier send: read again.
  if (cause == EINTR || cause == EMSGSIZE || cause == ECONNREFUSED) return 1;
  if (cause != EAGAIN && cause != EWOULDBLOCK) return -1;
  // With no wait left, an empty read returns 0 to the caller.
  if (wait < 1) return 0;
  const int ready = waitReadable(wait);
  wait = 0;  // one call waits at most once
  return ready;
}

bool UdpSocket::enableCoalescing() {
  if (!fd_.valid()) return false;
  const int on = 1;
  // UDP_GRO lets the kernel coalesce datagrams into one buffer, and receiveBatch reads the segment
  // size from the matching control message.
  return gSetOption.load()(fd_.get(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
}

int UdpSocket::receiveBatch(InDatagram* slots, size_t count, int timeoutMs) {
  if (!fd_.valid()) return -1;
  if (count == 0) return 0;
  union Control {
    cmsghdr header;
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  const size_t limit = std::min(count, kMaxBatch);
  mmsghdr headers[kMaxBatch];
  iovec pieces[kMaxBatch];
  sockaddr_storage senders[kMaxBatch];
  Control controls[kMaxBatch];
  int wait = timeoutMs;
  for (;;) {
    for (size_t i = 0; i < limit; ++i) {
      pieces[i].iov_base = slots[i].buffer;
      pieces[i].iov_len = slots[i].capacity;
      msghdr& h = headers[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &senders[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &pieces[i];
      h.msg_iovlen = 1;
      h.msg_control = controls[i].bytes;
      h.msg_controllen = sizeof(controls[i].bytes);
    }
    // On the non-blocking socket this returns at once with up to limit queued datagrams, or fails
    // with EAGAIN.
    const int n = ::recvmmsg(fd_.get(), headers, static_cast<unsigned>(limit), 0, nullptr);
    if (n > 0) {
      int filled = 0;
      for (int i = 0; i < n; ++i) {
        if (headers[i].msg_hdr.msg_flags & MSG_TRUNC) continue;  // oversize: dropped whole
        InDatagram& slot = slots[filled];
        // Swapping keeps the filled slots contiguous, and every buffer stays owned by some slot.
        // For example, if datagram 1 of 3 was truncated, datagram 2's buffer moves to slot 1.
        if (filled != i) {
          // Close the gap of a skipped datagram by trading buffers.
          std::swap(slot.buffer, slots[i].buffer);
          std::swap(slot.capacity, slots[i].capacity);
        }
        slot.length = headers[i].msg_len;
        slot.segment = 0;
        msghdr& h = headers[i].msg_hdr;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
            // A segment size below the length marks a coalesced buffer: 4000 bytes with size 1200
            // are three 1200-byte datagrams and one of 400.
            if (size > 0 && static_cast<size_t>(size) < slot.length) slot.segment = static_cast<size_t>(size);
          }
        }
        slot.from = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&senders[i]),
                                           static_cast<int>(headers[i].msg_hdr.msg_namelen));
        ++filled;
      }
      if (filled > 0) return filled;
      // Every datagram in the batch was truncated, so the socket is read again without using up
      // the wait.
      continue;
    }
    // A result of 0 is handled like EAGAIN.
    const int next = afterEmptyRead(n < 0 ? errno : EAGAIN, wait);
    if (next <= 0) return next;
  }
}

int UdpSocket::receive(uint8_t* buffer, size_t capacity, Endpoint& from, int timeoutMs) {
  if (!fd_.valid()) return -1;
  int wait = timeoutMs;
  for (;;) {
    sockaddr_storage sender{};
    socklen_t senderLength = sizeof(sender);
    // MSG_TRUNC reports the datagram's full size, so an oversize one shows.
    const ssize_t n =
        ::recvfrom(fd_.get(), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (n >= 0) {
      // With MSG_TRUNC, recvfrom returns the real length, so a value above capacity means the rest
      // was cut off.
      if (static_cast<size_t>(n) > capacity) continue;  // truncated: drop it whole
      from = Endpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&sender), static_cast<int>(senderLength));
      return static_cast<int>(n);
    }
    const int next = afterEmptyRead(errno, wait);
    if (next <= 0) return next;
  }
}

void UdpSocket::setDontFragment(bool on) {
  if (!fd_.valid()) return;
  // IP_PMTUDISC_DO sets DF on IPv4 and refuses sends above the path MTU; IP_PMTUDISC_WANT lets the
  // kernel fragment locally.
  SetInt(fd_.get(), IPPROTO_IP, IP_MTU_DISCOVER, on ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT);
  SetInt(fd_.get(), IPPROTO_IPV6, IPV6_DONTFRAG, on ? 1 : 0);
}

void UdpSocket::interrupt() {
  if (!fd_.valid() || boundPort_ == 0) return;
  Endpoint self;
  if (!Endpoint::parse("127.0.0.1", boundPort_, self)) return;
  (void)::sendto(fd_.get(), "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self.storage),
                 static_cast<socklen_t>(self.length));
}

}  // namespace pl::stream
