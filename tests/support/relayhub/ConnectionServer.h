// The accepting part the test servers share: listens on 127.0.0.1, serves
// each connection on a thread of its own, and on stop shuts down every
// socket it was told about (waking their threads) and joins all threads.
// Owned by one test server; start and stop on the owner's thread, track and
// release on the serving threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"

namespace pl::test {

class ConnectionServer {
 public:
  using Serve = std::function<void(pl::cloud::TcpSocket socket)>;

  ConnectionServer() = default;
  ~ConnectionServer() { stop(); }
  ConnectionServer(const ConnectionServer&) = delete;
  ConnectionServer& operator=(const ConnectionServer&) = delete;

  bool start(Serve serve, std::string& error);
  void stop();
  uint16_t port() const { return listener_.localPort(); }
  const std::atomic<bool>& stopping() const { return stopping_; }

  // A socket that stop shuts down; the accepted ones are tracked already.
  void track(const pl::cloud::TcpSocket& socket);
  // Forgets and closes a socket in one step, so stop never shuts down a
  // descriptor that was closed and reused meanwhile.
  void release(pl::cloud::TcpSocket& socket);

 private:
  void run();

  Serve serve_;
  pl::cloud::TcpSocket listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> liveFds_;
  std::vector<std::thread> workers_;
  std::thread acceptThread_;
};

}  // namespace pl::test
