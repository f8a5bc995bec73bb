#include "tests/support/relayhub/PlainRelay.h"

#include <sys/socket.h>

#include <algorithm>

#include "tests/support/relayhub/Forwarder.h"

namespace pl::test {

PlainRelay::~PlainRelay() { stop(); }

bool PlainRelay::start(uint16_t targetPort, std::string& error) {
  targetPort_ = targetPort;
  if (!listener_.listen("127.0.0.1", 0, error)) return false;
  acceptThread_ = std::thread([this] { run(); });
  return true;
}

void PlainRelay::stop() {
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

void PlainRelay::run() {
  while (!stopping_.load()) {
    pl::cloud::TcpSocket socket;
    std::string error;
    if (!listener_.accept(socket, 100, error)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    liveFds_.push_back(socket.fd());
    workers_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
  }
}

void PlainRelay::serve(pl::cloud::TcpSocket client) {
  pl::cloud::TcpSocket target;
  std::string error;
  if (target.connect("127.0.0.1", targetPort_, 2000, error)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      liveFds_.push_back(target.fd());
    }
    const auto copy = [](uint8_t* data, size_t size, Forwarder::Output& out, std::string&) {
      out.view(data, size);
      return Forwarder::Step::Go;
    };
    Forwarder forwarder(client, target, copy, copy);
    forwarder.run(stopping_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : {client.fd(), target.fd()})
    liveFds_.erase(std::remove(liveFds_.begin(), liveFds_.end(), fd), liveFds_.end());
  client.close();
  target.close();
}

}  // namespace pl::test
