/*
 * Serves each connection by mode: Echo sends back what it reads, Exchange sends the reply once
 * while collecting what arrives, Source sends the reply repeatedly until stopping or a send fails;
 * received bytes are stored for Exchange or when keep is set.
 */
#include "tests/support/relayhub/LoopbackServer.h"

namespace pl::test {

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start(Mode mode, std::string& error, std::vector<uint8_t> reply, bool keep) {
  mode_ = mode;
  reply_ = std::move(reply);
  keep_ = keep;
  return server_.start([this](pl::cloud::TcpSocket s) { serve(std::move(s)); }, error);
}

void LoopbackServer::stop() { server_.stop(); }

std::vector<std::vector<uint8_t>> LoopbackServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void LoopbackServer::serve(pl::cloud::TcpSocket socket) {
  ++connections_;
  const std::atomic<bool>& stopping = server_.stopping();
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(1 << 20);
  std::thread sender;
  if (mode_ == Mode::Exchange) {
    sender = std::thread([this, &socket] { socket.sendAll(reply_.data(), reply_.size()); });
  } else if (mode_ == Mode::Source) {
    sender = std::thread([this, &socket, &stopping] {
      while (!stopping.load() && socket.sendAll(reply_.data(), reply_.size())) {
      }
    });
  }
  for (;;) {
    // The 100 ms wait lets an idle connection notice stopping.
    const int ready = socket.waitReadable(100);
    if (ready < 0) break;
    if (ready == 0) {
      if (stopping.load()) break;
      continue;
    }
    size_t n = 0;
    if (socket.recv(buffer.data(), buffer.size(), n) != pl::cloud::IoResult::kDone) break;
    bytesReceived_ += n;
    if (mode_ == Mode::Echo) {
      if (!socket.sendAll(buffer.data(), n)) break;
    } else if (mode_ == Mode::Exchange || keep_) {
      got.insert(got.end(), buffer.data(), buffer.data() + n);
    }
  }
  if (sender.joinable()) {
    // Shutting the socket down wakes a sender blocked in sendAll; it must be joined before release
    // closes the socket it uses.
    socket.shutdownBoth();
    sender.join();
  }
  server_.release(socket);
  std::lock_guard<std::mutex> lock(mutex_);
  if (mode_ == Mode::Exchange || keep_) received_.push_back(std::move(got));
  // Counted last, after the bytes are stored, under the same lock.
  ++finished_;
}

}  // namespace pl::test
