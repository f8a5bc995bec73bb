// The values of file transfer: a transfer's state and public description,
// the reasons a receiver gives, the offer flags, the engine's options and
// its statistics snapshot.
// Plain values; any thread may use its own copies.
#pragma once

#include <cstdint>
#include <string>

namespace pl::stream {

enum class TransferState : uint8_t {
  queued = 0,     // waiting in the outgoing queue, or current but not yet offered
  offered = 1,    // offer sent, waiting for the receiver's answer
  active = 2,     // data flowing (sender) or being written (receiver)
  finishing = 3,  // sender: every byte and the done message sent
  done = 4,
  failed = 5,
  cancelled = 6,
};

// "queued", "offered", ... "cancelled"; "?" for any other value.
const char* TransferStateName(TransferState state);

struct TransferInfo {
  uint32_t id = 0;  // 0 while an outgoing transfer waits in the queue
  bool outgoing = false;
  std::string name;  // relative, '/'-separated, sanitized
  uint64_t size = 0;  // 0 for a folder entry
  uint64_t bytes = 0;  // confirmed by the receiver (outgoing) or written (incoming)
  TransferState state = TransferState::queued;
  std::string error;  // empty while running and on success
  std::string path;   // source file, or destination (the name actually used once done)
  int64_t startedUs = 0;
  int64_t finishedUs = 0;
};

// Carried by FileReject, FileComplete and FileCancel.
enum class FileRejectReason : uint8_t {
  notAccepting = 1,
  busy = 2,
  tooLarge = 3,
  badName = 4,
  writeFailed = 5,
  cancelled = 6,
  sizeMismatch = 7,
};

// The reason's text from the sender's point of view; "refused" for a value
// outside 1..7.
const char* FileRejectReasonText(uint8_t reason);

// Bits of FileOffer's flags.
inline constexpr uint8_t kOfferFolder = 1;      // an empty folder the receiver creates
inline constexpr uint8_t kOfferExecutable = 2;  // owner-execute was set at the source

struct FileTransferOptions {
  std::string incomingDir;  // empty: incoming files are refused
  std::string outboxDir;    // empty: no outbox
  bool acceptIncoming = false;
  bool allowSend = true;
  uint64_t maxFileSize = 0;  // 0: no limit
  uint32_t maxIncoming = 4;
  uint32_t outboxSettleMs = 2000;
};

struct FileTransferStats {
  bool capsKnown = false;
  bool peerAccepts = false;
  uint64_t active = 0;  // offered, active or finishing
  uint64_t queued = 0;
  uint64_t activeSize = 0;
  uint64_t activeBytes = 0;
  double rateBps = 0;  // confirmed bytes in both directions, bit/s
  uint64_t completed = 0, failed = 0, bytesReceived = 0, bytesSent = 0;
  bool hasLast = false;
  TransferInfo last;
};

}  // namespace pl::stream
