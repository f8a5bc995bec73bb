// The record layer of one relay connection: turns outgoing plaintext into
// length-prefixed AES-256-GCM records and reassembles, checks and opens the
// incoming ones out of arbitrary TCP reads.
//
// Record: u16 LE length n (29..16413) of what follows, the 13-byte packet
// header {type 2, connId, sequence}, the ciphertext (at most 16384 bytes)
// and the 16-byte tag. Sealed and opened in place, without a copy or an
// allocation per record once the buffers have grown.
//
// Owned by its connection. The sending half (seal, sealAll) and the
// receiving half (feed) share no state once init has run, so one thread may
// seal while another feeds; each half is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cloud/RelayHandshake.h"
#include "stream/PacketCipher.h"
#include "stream/PacketHeader.h"
#include "stream/ReplayWindow.h"

namespace pl::cloud {

inline constexpr size_t kMaxRecordPayload = 16384;
// The u16 length field in front of every record.
inline constexpr size_t kRecordLengthFieldSize = 2;
// Bounds of the length field's value: header and tag around the ciphertext.
inline constexpr size_t kMinRecordLength = pl::stream::kPacketOverhead;
inline constexpr size_t kMaxRecordLength = kMaxRecordPayload + kMinRecordLength;
// What a record adds to its plaintext on the wire.
inline constexpr size_t kRecordOverhead = kRecordLengthFieldSize + pl::stream::kPacketOverhead;
// Where a record's plaintext starts: behind the length field and the header.
inline constexpr size_t kRecordPayloadOffset = kRecordLengthFieldSize + pl::stream::kHeaderSize;
// The largest record on the wire.
inline constexpr size_t kMaxRecordWire = kMaxRecordPayload + kRecordOverhead;

class RecordChannel {
 public:
  RecordChannel() = default;
  RecordChannel(const RecordChannel&) = delete;
  RecordChannel& operator=(const RecordChannel&) = delete;

  // Keys the channel from a finished handshake: the client (hubSide false)
  // seals with viewerToHost and opens with hostToViewer, the hub the
  // reverse. False with the cipher's text; the channel stays not ready.
  bool init(const HandshakeResult& result, bool hubSide, std::string& error);
  bool ready() const { return ready_; }

  // Appends one record carrying `length` (at most 16384) bytes to `out`.
  // False, with `out` as it was, when not ready, too long or the cipher
  // fails. Every call uses up one sequence number.
  bool seal(const uint8_t* data, size_t length, std::vector<uint8_t>& out);
  // Seals the record at `record` in place: its `length` plaintext bytes (at
  // most 16384) already sit at record + kRecordPayloadOffset; the length
  // field and header are written before them and the tag after them, so the
  // record takes length + 31 bytes there. Lets a reader receive straight
  // into the record. False when not ready, too long or the cipher fails.
  // Every call uses up one sequence number.
  bool sealInPlace(uint8_t* record, size_t length);
  // Appends as many records as needed, each carrying at most 16384 bytes; an
  // empty input gives one empty record. Stops at the first failure.
  bool sealAll(const uint8_t* data, size_t length, std::vector<uint8_t>& out);

  // Takes newly received bytes and calls onRecord once per complete,
  // authentic record, in order, with its plaintext (valid only during the
  // call). False with "channel not initialised", "malformed record length",
  // "record header rejected" or "record failed authentication"; after a
  // failure the channel cannot go on: every later feed fails with the same
  // text, and its connection must be closed.
  bool feed(const uint8_t* data, size_t length, const std::function<void(const uint8_t*, size_t)>& onRecord,
            std::string& error);
  // The same, but whole records inside `data` are opened in place there (the
  // buffer is overwritten); only a record cut by the end of the buffer is
  // copied aside. Saves a copy per byte on bulk reads.
  bool feed(uint8_t* data, size_t length, const std::function<void(const uint8_t*, size_t)>& onRecord,
            std::string& error);

 private:
  // Checks, opens and delivers the record whose length field (n) is at
  // `record`; n has been range-checked and all of it is there.
  bool openRecord(uint8_t* record, size_t n, const std::function<void(const uint8_t*, size_t)>& onRecord,
                  std::string& error);
  // Opens every whole record in data[pos, length), moving pos past them; a
  // record cut by the end stays. False on the first bad record.
  bool openWhole(uint8_t* data, size_t length, size_t& pos,
                 const std::function<void(const uint8_t*, size_t)>& onRecord, std::string& error);
  // Ready and not failed; otherwise false with the reason in `error`.
  bool usable(std::string& error) const;
  // Marks the channel failed for good with `text`; false.
  bool fail(const char* text, std::string& error);

  bool ready_ = false;
  uint32_t connId_ = 0;
  pl::stream::PacketCipher sendCipher_;
  pl::stream::PacketCipher recvCipher_;
  uint64_t nextSeq_ = 1;
  pl::stream::ReplayWindow window_{};
  std::vector<uint8_t> pending_;
  const char* failure_ = nullptr;  // set by the first failed feed, never cleared
};

}  // namespace pl::cloud
