// One end of an encrypted UDP media stream: the host end (sends video and
// audio, receives input and feedback) or the viewer end (reassembles video
// and audio, sends feedback, NACKs and input). Both ends are this class; the
// configured role decides which records a session sends and accepts.
//
// Owned by a viewer or host program. All methods may be called from any
// thread; callbacks run on the session's network thread (onKeyframeRequest
// also on the thread calling sendVideoFrame, onState also on the thread
// calling close) with no session lock held. The session may be destroyed
// from inside one of its own callbacks: its internals live on until its
// threads have ended.
//
// A key set seals for one session only: start refuses a sending key that an
// earlier session of this process used, so no nonce is ever used twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "stream/control/FeedbackReport.h"
#include "stream/fec/FrameAssembler.h"
#include "stream/fec/VideoShard.h"
#include "stream/session/SessionTypes.h"

namespace pl::stream {

class SessionCore;

class Session {
 public:
  struct Callbacks {
    std::function<void(const AssembledFrame&)> onFrame;
    std::function<void(Channel channel, const uint8_t* data, size_t size)> onMessage;
    std::function<void(uint32_t sequence, uint64_t timestamp, AudioCodec codec, const uint8_t* data, size_t size)>
        onAudio;
    std::function<void()> onKeyframeRequest;
    std::function<void(SessionState state, const std::string& reason)> onState;
    std::function<void(const FeedbackReport&)> onFeedback;
  };

  Session();
  // Closes with reason 0 and waits for the threads (unless it runs on one
  // of them, which then ends on its own).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Binds the socket and starts connecting. False with "session already
  // started" when not idle (a closed session cannot start again), "session
  // keys already used" for a sending key an earlier session used, or the
  // cipher's or socket's error text. The configuration's keys are copied,
  // and the copies wiped once the ciphers hold them.
  bool start(const SessionConfig& config, Callbacks callbacks, std::string& error);
  // Sends three close records when a peer is known, reports "closed
  // locally" and ends the threads. Any thread, any number of times.
  void close(CloseReason reason);

  SessionState state() const;
  // The bound UDP port; 0 before start.
  uint16_t localPort() const;
  SessionStats stats() const;
  uint64_t fileBacklogBytes() const;

  void setBulkRateCap(uint32_t bitsPerSecond);
  void setBitrateLimits(uint32_t minBps, uint32_t maxBps, uint32_t startBps);
  void setParityBounds(double minFraction, double maxFraction);
  void setLatencyBudget(int64_t us);
  void setImpairment(const NetworkImpairment& impairment);

  // Host: cuts the frame into shards with parity and queues them. Nothing
  // unless connected and size > 0.
  void sendVideoFrame(const uint8_t* data, size_t size, const EncodedFrameInfo& info);
  // Nothing unless connected; at most 16 audio packets wait (oldest dropped).
  void sendAudio(uint32_t sequence, uint64_t timestamp, AudioCodec codec, const uint8_t* data, size_t size);
  // Queues a reliable message of 1..1,048,576 bytes on channel 0, 1 or 2.
  // False for another channel or size, or when idle or closed.
  bool sendMessage(Channel channel, const uint8_t* data, size_t size);

 private:
  std::shared_ptr<SessionCore> core_;
};

}  // namespace pl::stream
