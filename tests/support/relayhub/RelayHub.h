// A relay hub for tests and benchmarks, built from the hub's side of the
// relay protocol: it answers the handshake with a Responder, checks the
// ticket, keys a hub-side record channel and forwards each connection's
// plaintext to a target on 127.0.0.1. Misbehaving modes let tests see each
// failure of the tunnel client.
// Owned by the test; one accepting thread plus one thread per connection,
// all joined by stop() or the destructor. The getters are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TcpSocket.h"
#include "tests/support/relayhub/ConnectionServer.h"

namespace pl::test {

class RelayHub {
 public:
  enum class Mode {
    Normal,
    WrongSecret,       // answers with a MAC under another secret
    CloseEarly,        // sends part of a ServerHello, then closes
    Silent,            // never answers the ClientHello
    CoalescedRecord,   // ServerHello and a first record (`greeting`) in one write
    CloseMidStream,    // after `limitBytes` towards the client: half a record, then close
    TamperRecord,      // after `limitBytes` towards the client: a record with a flipped byte
  };

  struct Options {
    std::vector<uint8_t> id;      // the ticket the hub knows
    std::vector<uint8_t> secret;
    uint16_t targetPort = 0;      // where each connection's plaintext goes
    Mode mode = Mode::Normal;
    std::vector<uint8_t> greeting;
    uint64_t limitBytes = 0;
  };

  RelayHub() = default;
  ~RelayHub();
  RelayHub(const RelayHub&) = delete;
  RelayHub& operator=(const RelayHub&) = delete;

  bool start(const Options& options, std::string& error);
  void stop();
  uint16_t port() const { return server_.port(); }

  size_t accepted() const { return accepted_.load(); }
  // Connections whose ClientHello arrived whole: their client has sent it
  // and waits for the answer.
  size_t hellos() const { return hellos_.load(); }
  // Connections whose ClientFinish proved the secret.
  size_t authenticated() const { return authenticated_.load(); }
  // Connections turned away (unknown ticket, bad hello, bad finish).
  size_t rejected() const { return rejected_.load(); }
  // Connections whose thread has ended.
  size_t finished() const { return finished_.load(); }
  // The last thing a connection reported ("" when all went well).
  std::string lastError() const;

 private:
  void serve(pl::cloud::TcpSocket client);
  void note(const std::string& text);

  Options options_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> hellos_{0};
  std::atomic<size_t> authenticated_{0};
  std::atomic<size_t> rejected_{0};
  std::atomic<size_t> finished_{0};
  mutable std::mutex mutex_;
  std::string lastError_;
  ConnectionServer server_;  // last: its threads stop first
};

}  // namespace pl::test
