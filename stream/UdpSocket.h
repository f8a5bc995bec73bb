// The datagram socket of the stream transport: one non-blocking dual-stack
// IPv6 UDP socket (IPv4 peers in the mapped form), 8 MiB buffers, DSCP EF
// marking, a receive with a time limit, batched sends and receives (one
// system call for many datagrams) and a self-wake for shutdown.
//
// Owns its descriptor (close-on-exec from creation); movable, not copyable.
// No lock: one thread may receive while another sends and a third calls
// interrupt; open, close and destruction only once no other thread uses it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/UniqueFd.h"
#include "stream/Endpoint.h"

namespace pl::stream {

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() = default;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;

  // Closes any earlier descriptor, then binds to `port` (0 = any free port)
  // on all addresses. False with "socket() failed: <reason>" or
  // "bind(<port>) failed: <reason>", the socket then closed.
  bool open(uint16_t port, std::string& error);
  void close();

  // One datagram; true only when the system took all `length` bytes (a full
  // send buffer is false; nothing is retried). False without a system call
  // on a closed socket or an empty endpoint.
  bool sendTo(const Endpoint& to, const uint8_t* data, size_t length);

  // One datagram of a batched send.
  struct OutDatagram {
    const uint8_t* data = nullptr;
    size_t length = 0;
  };
  // Sends `count` datagrams to `to`, in order, with as few system calls as
  // the system allows: one sendmmsg, in which a run of equal-sized datagrams
  // (the last may be shorter) goes as one UDP segmentation-offload send.
  // A refused segmented send is sent again datagram by datagram, and this
  // socket no longer segments datagrams of that size or larger (invalid or
  // too long for the path) or at all (any other refusal), so a refusal
  // costs one system call once. The wire sees the same datagrams as from
  // `count` sendTo calls. Returns how many the system took whole; one not
  // taken (a full send buffer, an error) is skipped, not retried. 0 without
  // a system call on a closed socket or an empty endpoint.
  size_t sendBatch(const Endpoint& to, const OutDatagram* datagrams, size_t count);

  // One slot of a batched receive: the caller's buffer, then what was read.
  struct InDatagram {
    uint8_t* buffer = nullptr;
    size_t capacity = 0;
    size_t length = 0;   // 0 for the self-wake
    size_t segment = 0;  // coalesced: each datagram's size (the last may be shorter); 0: one datagram
    Endpoint from;
  };
  // Lets the system hand several datagrams of one sender to one slot of
  // receiveBatch, back to back (UDP receive offload); slots then need room
  // for 65,535 bytes, and receive must no longer be used. False when the
  // system cannot (nothing changes then).
  bool enableCoalescing();
  // Up to `count` datagrams with one system call: how many slots were
  // filled (in arrival order), 0 when none came within `timeoutMs` (as
  // receive), -1 on a socket error or a closed socket. Datagrams longer than
  // their slot are skipped, as are interruptions and ICMP refusals; to fill
  // a skipped one's place, slots may trade buffers (with their capacities).
  int receiveBatch(InDatagram* slots, size_t count, int timeoutMs);

  // One datagram into `buffer`: its length, 0 when none came within
  // `timeoutMs` (below 1: do not wait; one call waits at most once), -1 on a
  // socket error or a closed socket. Datagrams longer than `capacity`,
  // interruptions and ICMP refusals are skipped. A zero-length datagram
  // (the self-wake) also gives 0, with `from` set. `from` is written only
  // when a datagram was read.
  int receive(uint8_t* buffer, size_t capacity, Endpoint& from, int timeoutMs);

  // Don't-fragment for IPv4 (IP_MTU_DISCOVER: DO when on, WANT when off)
  // and IPv6 (IPV6_DONTFRAG); results ignored; nothing on a closed socket.
  void setDontFragment(bool on);

  // Wakes a thread blocked in receive on this socket with an empty datagram
  // sent to itself over 127.0.0.1; nothing when closed or unbound.
  void interrupt();

  // The system calls behind batched sends and receive coalescing, which
  // tests replace to play a system that refuses an offload; null restores
  // the system's own. Process-wide; set while no socket sends.
  using SendManyFn = int (*)(int fd, mmsghdr* messages, unsigned int count, int flags);
  using SetOptionFn = int (*)(int fd, int level, int name, const void* value, socklen_t length);
  static void SetSystemCalls(SendManyFn sendMany, SetOptionFn setOption);

  int fd() const { return fd_.get(); }
  // The bound port in host order; 0 when closed.
  uint16_t boundPort() const { return boundPort_; }

 private:
  // Waits up to `timeoutMs` for a datagram: 1 readable, 0 not, -1 error.
  int waitReadable(int timeoutMs);
  // After a read that took nothing, `cause` being its errno: 1 to read
  // again, else what the receive returns (0 when nothing came within
  // `wait` ms, -1 on an error). `wait` becomes 0 once waited on.
  int afterEmptyRead(int cause, int& wait);

  UniqueFd fd_;
  uint16_t boundPort_ = 0;
  // Runs are sent segmented only while their datagrams are smaller than
  // this; lowered for good by a refused segmentation-offload send.
  std::atomic<size_t> segmentBelow_{SIZE_MAX};
};

}  // namespace pl::stream
