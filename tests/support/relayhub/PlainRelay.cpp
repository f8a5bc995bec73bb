#include "tests/support/relayhub/PlainRelay.h"

#include "tests/support/relayhub/Forwarder.h"

namespace pl::test {

PlainRelay::~PlainRelay() { stop(); }

bool PlainRelay::start(uint16_t targetPort, std::string& error) {
  targetPort_ = targetPort;
  return server_.start([this](pl::cloud::TcpSocket s) { serve(std::move(s)); }, error);
}

void PlainRelay::stop() { server_.stop(); }

void PlainRelay::serve(pl::cloud::TcpSocket client) {
  pl::cloud::TcpSocket target;
  std::string error;
  if (target.connect("127.0.0.1", targetPort_, 2000, error)) {
    server_.track(target);
    const auto copy = [](uint8_t* data, size_t size, Forwarder::Output& out, std::string&) {
      out.view(data, size);
      return Forwarder::Step::Go;
    };
    Forwarder forwarder(client, target, copy, copy);
    forwarder.run(server_.stopping());
  }
  // Both sockets are released on every path, including a failed connect, where the client is
  // simply dropped.
  server_.release(client);
  server_.release(target);
}

}  // namespace pl::test
