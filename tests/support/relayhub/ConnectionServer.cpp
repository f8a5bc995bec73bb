/*
 * Accepts loopback connections on one thread and hands each to `serve_` on a new worker thread,
 * recording its descriptor in `liveFds_` so stop can shut it down; stop joins the accept thread
 * before taking the workers, so no worker is added after the swap.
 */
#include "tests/support/relayhub/ConnectionServer.h"

#include <sys/socket.h>

#include <algorithm>

namespace pl::test {

bool ConnectionServer::start(Serve serve, std::string& error) {
  serve_ = std::move(serve);
  if (!listener_.listen("127.0.0.1", 0, error)) return false;
  acceptThread_ = std::thread([this] { run(); });
  return true;
}

void ConnectionServer::stop() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting down, not closing, wakes workers blocked on these sockets while each descriptor
    // stays owned by its TcpSocket.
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

void ConnectionServer::track(const pl::cloud::TcpSocket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket.valid()) liveFds_.push_back(socket.fd());
}

void ConnectionServer::release(pl::cloud::TcpSocket& socket) {
  std::lock_guard<std::mutex> lock(mutex_);
  liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), socket.fd()), liveFds_.end());
  socket.close();
}

void ConnectionServer::run() {
  while (!stopping_.load()) {
    pl::cloud::TcpSocket socket;
    std::string error;
    // The 100 ms accept timeout is what lets the loop see `stopping_`.
    if (!listener_.accept(socket, 100, error)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    liveFds_.push_back(socket.fd());
    workers_.emplace_back([this, s = std::move(socket)]() mutable { serve_(std::move(s)); });
  }
}

}  // namespace pl::test
