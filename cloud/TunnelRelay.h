// The relaying of one tunnel connection after its handshake: the
// application's bytes are sealed into records for the hub, the hub's records
// are opened and passed to the application, until a side ends, the record
// layer fails or the tunnel stops.
//
// Bytes move both ways with non-blocking sends and bounded queues, so a peer
// that is busy writing to us while not reading can never stall the other
// direction: whatever one side cannot take yet waits in its queue, and only
// the side feeding a full queue stops being read. Bulk data is copied only
// by the kernel where it can be: the application's bytes are received
// straight into record slots of the hub queue and sealed there; records from
// the hub are opened in the read buffer and sent to the application from
// there in one gathered send, and only what it does not take at once (and a
// record cut by the end of a read) is copied aside.
//
// Made and run by the connection's own thread. Another thread stops it only
// through the stop flag (and by shutting the sockets down to wake it).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/RecordChannel.h"
#include "cloud/SendQueue.h"
#include "cloud/TcpSocket.h"

namespace pl::cloud {

class TunnelRelay {
 public:
  // Relay reads take at most this much: from the application straight into
  // record slots, from the hub into one buffer where the records are opened.
  static constexpr size_t kRelayRead = 65536;
  // Queued bytes per direction above which the side that feeds them is not
  // read until the other side has taken them.
  static constexpr size_t kQueueHigh = 8 * kRelayRead;

  // `channel` is keyed; the sockets are connected. All must outlive run().
  TunnelRelay(TcpSocket& local, TcpSocket& hub, RecordChannel& channel, const std::atomic<bool>& stopping);
  TunnelRelay(const TunnelRelay&) = delete;
  TunnelRelay& operator=(const TunnelRelay&) = delete;

  // Relays until the end, starting with `leftover` (what the hub sent behind
  // its ServerHello). The failure's text is then in error(); empty when a
  // side closed or the tunnel stopped.
  void run(const std::vector<uint8_t>& leftover);

  const std::string& error() const { return error_; }
  uint64_t bytesUp() const { return bytesUp_; }
  uint64_t bytesDown() const { return bytesDown_; }

 private:
  // Records opened in place in one hub read that are sent from there.
  static constexpr int kMaxViews = 16;
  static constexpr int kSlotsPerRead = static_cast<int>(kRelayRead / kMaxRecordPayload);
  // Reads in a row before the next poll.
  static constexpr int kReadRounds = 8;
  static constexpr int kPollMs = 250;

  enum class LocalRead { kRead, kNothing, kEnded, kSealFailed };

  // One round: the end checks, one poll, the flushes and the reads. False
  // once the relay is over.
  bool step();
  // Waits for what the sides can do; false (error set) when polling failed.
  bool wait(bool wantLocal, bool wantHub, short& localReady, short& hubReady);
  // Reads from the application up to kReadRounds times; false when over.
  bool readLocalRounds();
  // One read from the application into record slots, sealed in place.
  LocalRead readLocal(size_t& count);
  // Reads from the hub up to kReadRounds times; false when over.
  bool readHubRounds();
  // Opens the records in `data` and passes them on; false after a bad
  // record, once what arrived before it has been delivered.
  bool feedHub(const uint8_t* data, size_t size);
  // Takes one opened record: kept as a view while it lies in the read
  // buffer, else copied into the queue.
  void deliver(const uint8_t* data, size_t size);
  // Copies the views into the queue, keeping the order.
  void queueViews();
  // One gathered send of the queue and the views; what is not taken is
  // queued.
  void sendDown();
  // False when the hub cannot be written to any more.
  bool flushUp();
  void flushDown();
  // After a bad record: what arrived authentic before it still reaches the
  // application, waiting at most kPollMs at a time and ending on a stop.
  void drainDown();
  // Records the failure unless it comes from a stop (which shuts the
  // sockets down).
  void fail(const std::string& text);

  TcpSocket& local_;
  TcpSocket& hub_;
  RecordChannel& channel_;
  const std::atomic<bool>& stopping_;
  std::unique_ptr<uint8_t[]> buffer_;
  SendQueue up_;    // sealed records for the hub
  SendQueue down_;  // plaintext for the application
  iovec views_[kMaxViews];
  int viewCount_ = 0;
  std::function<void(const uint8_t*, size_t)> onRecord_;  // made once, not per read
  bool localFailed_ = false;
  bool localEnded_ = false;
  bool hubEnded_ = false;
  uint64_t bytesUp_ = 0;
  uint64_t bytesDown_ = 0;
  std::string error_;
};

}  // namespace pl::cloud
