#include "tests/support/relayhub/LoopbackServer.h"

#include <sys/socket.h>

#include <algorithm>

namespace pl::test {

LoopbackServer::~LoopbackServer() { stop(); }

bool LoopbackServer::start(Mode mode, std::string& error, std::vector<uint8_t> reply, bool keep) {
  mode_ = mode;
  reply_ = std::move(reply);
  keep_ = keep;
  if (!listener_.listen("127.0.0.1", 0, error)) return false;
  acceptThread_ = std::thread([this] { run(); });
  return true;
}

void LoopbackServer::stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : liveFds_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  listener_.close();
}

std::vector<std::vector<uint8_t>> LoopbackServer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void LoopbackServer::run() {
  while (!stopping_.load()) {
    pl::cloud::TcpSocket socket;
    std::string error;
    if (!listener_.accept(socket, 100, error)) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    liveFds_.push_back(socket.fd());
    workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void LoopbackServer::serve(pl::cloud::TcpSocket socket) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buffer(1 << 20);
  std::thread sender;
  if (mode_ == Mode::Exchange) {
    sender = std::thread([this, &socket] { socket.sendAll(reply_.data(), reply_.size()); });
  } else if (mode_ == Mode::Source) {
    sender = std::thread([this, &socket] {
      while (!stopping_.load() && socket.sendAll(reply_.data(), reply_.size())) {
      }
    });
  }
  for (;;) {
    const int ready = socket.waitReadable(100);
    if (ready < 0) break;
    if (ready == 0) {
      if (stopping_.load()) break;
      continue;
    }
    const int n = socket.recv(buffer.data(), buffer.size());
    if (n <= 0) break;
    bytesReceived_ += static_cast<uint64_t>(n);
    if (mode_ == Mode::Echo) {
      if (!socket.sendAll(buffer.data(), static_cast<size_t>(n))) break;
    } else if (mode_ == Mode::Exchange || keep_) {
      got.insert(got.end(), buffer.data(), buffer.data() + n);
    }
  }
  if (sender.joinable()) {
    socket.shutdownBoth();
    sender.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), socket.fd()), liveFds_.end());
  socket.close();
  if (mode_ == Mode::Exchange || keep_) received_.push_back(std::move(got));
  ++finished_;
}

}  // namespace pl::test
