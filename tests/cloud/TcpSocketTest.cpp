/*
 * Tests TcpSocket over loopback: listen, connect and accept, descriptor flags, blocking and
 * gathered or scattered I/O, result codes for empty, closed, reset and invalid sockets, connect
 * failures (refused, timed out, cancelled by an EndSignal), accept edge cases, readiness waits
 * over several sockets, shutdown waking a reader, and moves. Connection builds the usual listener,
 * client and accepted server trio. A default-constructed TcpSocket serves throughout as the socket
 * without a descriptor, which must answer kError, -1, false or "(none)".
 */
#include "cloud/TcpSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/EndSignal.h"
#include "foundation/Hash.h"
#include "tests/support/ChildState.h"
#include "tests/support/LoopbackTcp.h"
#include "tests/support/relayhub/Blackhole.h"

namespace {

using pl::cloud::IoResult;
using pl::cloud::TcpSocket;
using Clock = std::chrono::steady_clock;

// Whole milliseconds since a steady_clock point, truncated; used for both lower and upper bounds
// on waits.
long ElapsedMs(Clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// FD_CLOEXEC is read from the descriptor flags (F_GETFD), not the status flags that carry
// O_NONBLOCK.
bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
// F_GETFD fails with -1 on a descriptor that is no longer open, which is how the move test tells a
// closed descriptor.
bool Open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A listener, a connected client and the accepted server end.
struct Connection {
  TcpSocket listener, client, server;
  // Port 0 lets the kernel choose a free port, read back through localPort; connect and accept
  // each get 2000 ms.
  void make() {
    std::string error;
    ASSERT_TRUE(listener.listen("127.0.0.1", 0, error)) << error;
    ASSERT_TRUE(client.connect("127.0.0.1", listener.localPort(), 2000, error)) << error;
    ASSERT_TRUE(listener.accept(server, 2000, error)) << error;
  }
};

TEST(TcpSocketTest, ListenConnectAcceptAndMoveBytes) {
  Connection c;
  c.make();
  EXPECT_NE(c.listener.localPort(), 0);
  // Every descriptor is close-on-exec; the listener is non-blocking, the
  // connected ends blocking.
  for (const TcpSocket* s : {&c.listener, &c.client, &c.server}) EXPECT_TRUE(CloseOnExec(s->fd()));
  EXPECT_TRUE(::fcntl(c.listener.fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(c.client.fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(::fcntl(c.server.fd(), F_GETFL) & O_NONBLOCK);
  // The accepted end's peer is the client, so the port in its text is the client's local port.
  EXPECT_EQ(c.server.peerAddress(), "127.0.0.1:" + std::to_string(c.client.localPort()));
  EXPECT_EQ(TcpSocket().peerAddress(), "(none)");
  EXPECT_EQ(TcpSocket().localPort(), 0);

  // 200000 bytes are more than one 65536-byte read, so the loop needs several recv calls. The
  // sender runs on its own thread because sendAll would block once the socket buffers fill with
  // nobody reading.
  const std::vector<uint8_t> data(200000, 0x5A);
  std::vector<uint8_t> got;
  std::thread sender([&] { EXPECT_TRUE(c.client.sendAll(data.data(), data.size())); });
  std::vector<uint8_t> buffer(65536);
  while (got.size() < data.size()) {
    size_t n = 0;
    ASSERT_EQ(c.server.recv(buffer.data(), buffer.size(), n), IoResult::kDone);
    ASSERT_GT(n, 0u);
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n));
  }
  sender.join();
  EXPECT_EQ(got, data);
  // A zero-length send with a null pointer counts as success.
  EXPECT_TRUE(c.client.sendAll(nullptr, 0));
}

// Gathered sends and scattered reads keep the byte order across the parts,
// and neither waits: an empty socket reads as kWouldBlock.
TEST(TcpSocketTest, GatherAndScatterNeverWait) {
  Connection c;
  c.make();
  uint8_t one[4];
  const iovec empty{one, sizeof one};
  // Starting at 99 shows that tryRecvInto sets the count to 0 when it returns kWouldBlock.
  size_t n = 99;
  EXPECT_EQ(c.server.tryRecvInto(&empty, 1, n), IoResult::kWouldBlock);
  EXPECT_EQ(n, 0u);

  // 3 + 5000 + 1 = 5004 bytes in three parts; one sendSomeFrom call is expected to take them all
  // on a fresh connection.
  const std::vector<uint8_t> a = pl::RandomBytes(3), b = pl::RandomBytes(5000), d = pl::RandomBytes(1);
  const iovec out[] = {{const_cast<uint8_t*>(a.data()), a.size()},
                       {const_cast<uint8_t*>(b.data()), b.size()},
                       {const_cast<uint8_t*>(d.data()), d.size()}};
  ASSERT_EQ(c.client.sendSomeFrom(out, 3, n), IoResult::kDone);
  ASSERT_EQ(n, a.size() + b.size() + d.size());
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), d.begin(), d.end());

  // Bytes fill the first part before the second, so n = 5004 splits as 1000 from first and 4004
  // from second.
  std::vector<uint8_t> first(1000), second(9000);
  std::vector<uint8_t> got;
  while (got.size() < expected.size()) {
    // tryRecvInto never waits, so readiness is awaited here; 1 means readable.
    ASSERT_EQ(c.server.waitReadable(5000), 1);
    const iovec in[] = {{first.data(), first.size()}, {second.data(), second.size()}};
    ASSERT_EQ(c.server.tryRecvInto(in, 2, n), IoResult::kDone);
    ASSERT_GT(n, 0u);
    const size_t inFirst = std::min<size_t>(n, first.size());
    got.insert(got.end(), first.begin(), first.begin() + static_cast<ptrdiff_t>(inFirst));
    got.insert(got.end(), second.begin(), second.begin() + static_cast<ptrdiff_t>(n - inFirst));
  }
  EXPECT_EQ(got, expected);
  c.client.close();
  // The peer's close makes the socket readable, and the read then reports kClosed instead of zero
  // bytes.
  ASSERT_EQ(c.server.waitReadable(5000), 1);
  EXPECT_EQ(c.server.tryRecvInto(&empty, 1, n), IoResult::kClosed);
  EXPECT_EQ(TcpSocket().sendSomeFrom(out, 1, n), IoResult::kError);
  EXPECT_EQ(TcpSocket().tryRecvInto(&empty, 1, n), IoResult::kError);
}

TEST(TcpSocketTest, ListenRefusesNames) {
  TcpSocket s;
  std::string error;
  // listen takes only numeric addresses; a host name fails with this text and leaves no
  // descriptor.
  EXPECT_FALSE(s.listen("localhost", 0, error));
  EXPECT_EQ(error, "bad listen address localhost");
  EXPECT_FALSE(s.valid());
}

TEST(TcpSocketTest, ConnectRefusedGivesTheSystemText) {
  TcpSocket probe;
  std::string error;
  ASSERT_TRUE(probe.listen("127.0.0.1", 0, error));
  const uint16_t port = probe.localPort();
  // Closing the probe frees the port, so a connect there is refused and the error is the plain
  // strerror text.
  probe.close();  // nothing listens there now
  TcpSocket s;
  EXPECT_FALSE(s.connect("127.0.0.1", port, 2000, error));
  EXPECT_EQ(error, std::strerror(ECONNREFUSED));
  EXPECT_FALSE(s.valid());
}

TEST(TcpSocketTest, ConnectTimesOutWhenTheBacklogIsFull) {
  // A listener that never accepts: once its queue is full the kernel drops
  // further SYNs, so a connect gets no answer at all.
  TcpSocket listener;
  std::string error;
  ASSERT_TRUE(listener.listen("127.0.0.1", 0, error));
  std::vector<TcpSocket> fillers;
  bool timedOut = false;
  // Each connect completes while the kernel still has room in the never-accepted queue; fillers
  // keep those connections open so the queue stays full. The first connect that times out ends the
  // loop; 250 leaves slack under the 300 ms limit.
  for (int i = 0; i < 32 && !timedOut; ++i) {
    TcpSocket s;
    const auto start = Clock::now();
    if (s.connect("127.0.0.1", listener.localPort(), 300, error)) {
      fillers.push_back(std::move(s));
      continue;
    }
    EXPECT_EQ(error, "connection timed out");
    EXPECT_GE(ElapsedMs(start), 250);
    EXPECT_LT(ElapsedMs(start), 5000);
    EXPECT_FALSE(s.valid());
    timedOut = true;
  }
  EXPECT_TRUE(timedOut);
}

// A connect that hears nothing ends soon after its end signal fires, far
// inside its own limit, whether the signal fired before the connect began or
// while it waited; it holds no descriptor afterwards.
TEST(TcpSocketTest, ConnectEndsCancelledWhenItsEndSignalFires) {
  // The probe first checks that a connect to the blackhole gets no answer within 300 ms; without
  // that the rows could not tell a cancel from a refusal.
  pl::test::Blackhole blackhole;
  std::string error;
  ASSERT_TRUE(blackhole.start(error)) << error;
  {
    TcpSocket probe;
    ASSERT_FALSE(probe.connectOne(blackhole.address(), blackhole.addressLength(), 300, error))
        << "the kernel answered a connect past a full accept queue: nothing here holds a connect";
    ASSERT_EQ(error, "connection timed out");
  }
  struct Row {
    const char* name;
    bool firedBefore;
  };
  const Row rows[] = {{"fired before the connect", true}, {"fired while it waits", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pl::EndSignal end;
    int64_t firedAt = 0;
    bool waited = true;
    std::thread firing;
    if (row.firedBefore) {
      // firedAt is taken just before the fire, so returnedAt - firedAt measures how long the
      // connect kept running after the signal.
      firedAt = pl::NowMs();
      end.fire();
    } else {
      // Fired once the connect's SYN waits unanswered.
      firing = std::thread([&end, &firedAt, &waited, port = blackhole.port()] {
        waited = pl::test::WaitUntilConnecting(port, 10000);
        firedAt = pl::NowMs();
        end.fire();
      });
    }
    TcpSocket s;
    // The 10000 ms limit is far above the 5000 ms bound, so only the end signal can explain an
    // early return.
    const bool connected = s.connect("127.0.0.1", blackhole.port(), 10000, error, &end);
    const int64_t returnedAt = pl::NowMs();
    if (firing.joinable()) firing.join();
    EXPECT_TRUE(waited) << "the connect never waited for an answer";
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, "cancelled");
    EXPECT_FALSE(s.valid());
    // The limit is 10 s; a connect that ignored the signal would run into it.
    EXPECT_LT(returnedAt - firedAt, 5000);
  }
}

TEST(TcpSocketTest, BracketedIpv6Literal) {
  TcpSocket listener;
  std::string error;
  // Hosts without IPv6 loopback skip the test instead of failing it.
  if (!listener.listen("::1", 0, error)) GTEST_SKIP() << "no IPv6 loopback: " << error;
  TcpSocket client, server;
  // connect accepts a bracketed IPv6 literal, and peerAddress puts the brackets back, as in
  // "[::1]:port".
  ASSERT_TRUE(client.connect("[::1]", listener.localPort(), 2000, error)) << error;
  ASSERT_TRUE(listener.accept(server, 2000, error)) << error;
  EXPECT_EQ(client.peerAddress(), "[::1]:" + std::to_string(listener.localPort()));

  TcpSocket bad;
  // A bracketed name is still resolved; the error quotes the host as given, brackets included.
  EXPECT_FALSE(bad.connect("[no-such-host.invalid]", 80, 500, error));
  EXPECT_EQ(error, "cannot resolve [no-such-host.invalid]");
}

TEST(TcpSocketTest, AcceptWithNothingPendingTimesOutWithoutError) {
  TcpSocket listener, into;
  // Starting from "stale" shows accept overwrites the error: "not listening" without a listener,
  // and empty on a plain timeout. The empty text is how a caller tells a timeout from a failure.
  std::string error = "stale";
  EXPECT_FALSE(listener.accept(into, 10, error));
  EXPECT_EQ(error, "not listening");
  ASSERT_TRUE(listener.listen("127.0.0.1", 0, error));
  const auto start = Clock::now();
  EXPECT_FALSE(listener.accept(into, 150, error));
  EXPECT_TRUE(error.empty());
  EXPECT_GE(ElapsedMs(start), 140);
  EXPECT_TRUE(listener.valid());
}

TEST(TcpSocketTest, AcceptOfAConnectionResetBeforehandLeavesTheListenerUsable) {
  TcpSocket listener;
  std::string error;
  ASSERT_TRUE(listener.listen("127.0.0.1", 0, error));
  {
    TcpSocket gone;
    ASSERT_TRUE(gone.connect("127.0.0.1", listener.localPort(), 2000, error));
    // Linger on with a zero timeout makes the close at the brace send a reset instead of a normal
    // close.
    const linger reset{1, 0};
    ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }  // closed with a reset before it was accepted
  TcpSocket into;
  // Whether the kernel still hands it out or drops it, the listener must
  // report no error and carry on.
  listener.accept(into, 200, error);
  EXPECT_TRUE(error.empty()) << error;
  TcpSocket next, server;
  ASSERT_TRUE(next.connect("127.0.0.1", listener.localPort(), 2000, error));
  bool accepted = false;
  // Up to three 500 ms accepts, each of which must leave the error empty whether or not it returns
  // a connection.
  for (int i = 0; i < 3 && !accepted; ++i) {
    accepted = listener.accept(server, 500, error);
    EXPECT_TRUE(error.empty()) << error;
  }
  EXPECT_TRUE(accepted);
}

TEST(TcpSocketTest, RecvAfterCloseOrResetIsClosed) {
  size_t n = 99;
  {
    Connection c;
    c.make();
    // Non-blocking with nothing there yet: no wait, no bytes.
    ASSERT_TRUE(c.server.setBlocking(false));
    uint8_t b;
    EXPECT_EQ(c.server.recv(&b, 1, n), IoResult::kWouldBlock);
    EXPECT_EQ(n, 0u);
    c.client.close();
    EXPECT_EQ(c.server.waitReadable(1000), 1);
    EXPECT_EQ(c.server.recv(&b, 1, n), IoResult::kClosed);
  }
  {
    Connection c;
    c.make();
    // A reset peer reads as kClosed, the same as an orderly close.
    const linger reset{1, 0};
    ::setsockopt(c.client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    c.client.close();
    uint8_t b;
    EXPECT_EQ(c.server.waitReadable(1000), 1);
    EXPECT_EQ(c.server.recv(&b, 1, n), IoResult::kClosed);
  }
  uint8_t b;
  EXPECT_EQ(TcpSocket().recv(&b, 1, n), IoResult::kError);
}

TEST(TcpSocketTest, SendToAClosedPeerFailsWithoutASignal) {
  Connection c;
  c.make();
  c.server.close();
  // With the default action a SIGPIPE would end this process.
  std::signal(SIGPIPE, SIG_DFL);
  // Up to 20 sends of 1 MiB: early ones may still land in buffers before the peer's reset arrives,
  // so the loop runs until one fails.
  std::vector<uint8_t> data(1 << 20, 1);
  bool ok = true;
  for (int i = 0; i < 20 && ok; ++i) ok = c.client.sendAll(data.data(), data.size());
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(TcpSocket().sendAll(data.data(), 1));
}

TEST(TcpSocketTest, WaitReadableOverSeveralSockets) {
  Connection a, b;
  a.make();
  b.make();
  bool ready[9];
  TcpSocket none1, none2;
  TcpSocket* nine[9] = {};
  // A count of nine entries is refused with -1, as are a list whose sockets all lack descriptors
  // and a count of zero.
  for (auto& p : nine) p = &a.server;
  EXPECT_EQ(TcpSocket::waitReadable(nine, 9, 10, ready), -1);
  TcpSocket* empty[2] = {&none1, &none2};
  EXPECT_EQ(TcpSocket::waitReadable(empty, 2, 10, ready), -1);
  EXPECT_EQ(TcpSocket::waitReadable(empty, 0, 10, ready), -1);

  TcpSocket* two[2] = {&a.server, &b.server};
  // Nothing is pending, so the 20 ms wait ends with 0.
  EXPECT_EQ(TcpSocket::waitReadable(two, 2, 20, ready), 0);
  const uint8_t byte = 7;
  ASSERT_TRUE(b.client.sendAll(&byte, 1));
  // Both flags start true so the checks show waitReadable clears the flag of a socket that is not
  // ready.
  ready[0] = ready[1] = true;
  EXPECT_EQ(TcpSocket::waitReadable(two, 2, 1000, ready), 1);
  EXPECT_FALSE(ready[0]);
  EXPECT_TRUE(ready[1]);
  // A socket without a descriptor takes part as an ignored entry.
  TcpSocket* mixed[2] = {&none1, &b.server};
  EXPECT_EQ(TcpSocket::waitReadable(mixed, 2, 1000, ready), 1);
  EXPECT_TRUE(ready[1]);

  // The single-socket form returns 0 on timeout and -1 for a socket without a descriptor.
  EXPECT_EQ(a.server.waitReadable(10), 0);
  EXPECT_EQ(TcpSocket().waitReadable(10), -1);
}

TEST(TcpSocketTest, ShutdownWakesABlockedReader) {
  Connection c;
  c.make();
  // The reader thread publishes its kernel thread id; the main thread spins until it is set before
  // checking the syscall.
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    readerTid = ::gettid();
    uint8_t b;
    size_t n = 0;
    EXPECT_EQ(c.server.recv(&b, 1, n), IoResult::kClosed);
  });
  while (readerTid.load() == 0) std::this_thread::yield();
  // The shutdown must come while the reader is actually blocked inside recvmsg; otherwise the test
  // would not show a wake-up.
  EXPECT_TRUE(pl::test::WaitUntilInSyscall(readerTid.load(), {SYS_recvmsg})) << "the reader never blocked";
  const auto start = Clock::now();
  // Shutting down both directions makes the blocked recv return end-of-stream (kClosed) while the
  // descriptor stays open.
  c.server.shutdownBoth();
  reader.join();
  // Without the wake-up the join would never return; any finite bound tells.
  EXPECT_LT(ElapsedMs(start), 10000);
  EXPECT_TRUE(c.server.valid());
}

TEST(TcpSocketTest, MoveAssignmentClosesTheTargetFirst) {
  Connection c;
  c.make();
  const int oldFd = c.server.fd();
  const int movedFd = c.client.fd();
  // Move assignment closes the target's old descriptor before taking the source's, and leaves the
  // source without one.
  c.server = std::move(c.client);
  EXPECT_FALSE(Open(oldFd));
  EXPECT_EQ(c.server.fd(), movedFd);
  EXPECT_FALSE(c.client.valid());
  TcpSocket moved(std::move(c.server));
  EXPECT_EQ(moved.fd(), movedFd);
  EXPECT_FALSE(c.server.valid());
  // Self-move goes through a reference; the descriptor must stay the same and stay open.
  TcpSocket& self = moved;
  moved = std::move(self);
  EXPECT_EQ(moved.fd(), movedFd);
  EXPECT_TRUE(Open(movedFd));
  // setBlocking toggles O_NONBLOCK in both directions on the descriptor it holds.
  EXPECT_TRUE(moved.setBlocking(false));
  EXPECT_TRUE(::fcntl(movedFd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(moved.setBlocking(true));
  EXPECT_FALSE(::fcntl(movedFd, F_GETFL) & O_NONBLOCK);
}

}  // namespace
