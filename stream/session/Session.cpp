/*
 * Acts as a thin handle over a shared SessionCore: each method forwards to the core, which owns
 * the socket, the state and the threads. The core is held by a shared pointer, and the network and
 * send threads take their own reference at start, so the core outlives this Session while they
 * run.
 */
#include "stream/session/Session.h"

#include "stream/session/SessionCore.h"

namespace pl::stream {

// The core exists from construction, so getters and setters may be called before start.
Session::Session() : core_(std::make_shared<SessionCore>()) {}

// close and sendVideoFrame may run owner callbacks on the calling thread,
// which may destroy this Session: they work on their own reference.
Session::~Session() {
  // The copy holds the core alive through close, which can run onState and join the threads, even
  // if that callback frees this Session.
  std::shared_ptr<SessionCore> core = core_;
  core->close(0);
}

bool Session::start(const SessionConfig& config, Callbacks callbacks, std::string& error) {
  return core_->start(config, std::move(callbacks), error);
}

void Session::close(CloseReason reason) {
  std::shared_ptr<SessionCore> core = core_;
  core->close(reason);
}

SessionState Session::state() const { return core_->state(); }
uint16_t Session::localPort() const { return core_->localPort(); }
SessionStats Session::stats() const { return core_->stats(); }
uint64_t Session::fileBacklogBytes() const { return core_->fileBacklogBytes(); }
void Session::setBulkRateCap(uint32_t bitsPerSecond) { core_->setBulkRateCap(bitsPerSecond); }
void Session::setBitrateLimits(uint32_t minBps, uint32_t maxBps, uint32_t startBps) {
  core_->setBitrateLimits(minBps, maxBps, startBps);
}
void Session::setParityBounds(double minFraction, double maxFraction) {
  core_->setParityBounds(minFraction, maxFraction);
}
void Session::setLatencyBudget(int64_t us) { core_->setLatencyBudget(us); }
void Session::setImpairment(const NetworkImpairment& impairment) { core_->setImpairment(impairment); }

void Session::sendVideoFrame(const uint8_t* data, size_t size, const EncodedFrameInfo& info) {
  std::shared_ptr<SessionCore> core = core_;
  core->sendVideoFrame(data, size, info);
}

void Session::sendAudio(uint32_t sequence, uint64_t timestamp, AudioCodec codec, const uint8_t* data, size_t size) {
  core_->sendAudio(sequence, timestamp, codec, data, size);
}

bool Session::sendMessage(Channel channel, const uint8_t* data, size_t size) {
  return core_->sendMessage(channel, data, size);
}

}  // namespace pl::stream
