/*
 * Frames, encrypts and authenticates the records of one relay connection after its handshake. init
 * chooses the send and receive keys by side and must succeed before any other call works. Sending
 * writes the length field and packet header around plaintext already in the buffer, and the cipher
 * adds the tag; each record takes the next sequence number. Receiving rebuilds records from
 * arbitrary reads, using pending_ for cut records. It rejects bad lengths, foreign headers and
 * replays before decrypting, and any failure marks the channel failed for good.
 */
#include "cloud/RecordChannel.h"

#include <algorithm>
#include <cstring>

#include "stream/PacketHeader.h"

namespace pl::cloud {

namespace {

// Every record carries this header type, and openRecord refuses any other.
constexpr uint8_t kDataType = 2;

}  // namespace

bool RecordChannel::init(const HandshakeResult& result, bool hubSide, std::string& error) {
  // The hub sends with host-to-viewer keys and the client with viewer-to-host keys, so each side's
  // send keys are the other side's receive keys.
  const pl::stream::DirectionKeys& sendKeys = hubSide ? result.keys.hostToViewer : result.keys.viewerToHost;
  const pl::stream::DirectionKeys& recvKeys = hubSide ? result.keys.viewerToHost : result.keys.hostToViewer;
  // If either cipher fails, ready_ stays false and seal and feed refuse.
  if (!sendCipher_.init(sendKeys, error) || !recvCipher_.init(recvKeys, error)) return false;
  connId_ = result.connId;
  // Sequence numbers restart at 1 on each init.
  nextSeq_ = 1;
  ready_ = true;
  return true;
}

bool RecordChannel::sealInPlace(uint8_t* record, size_t length) {
  if (!ready_ || length > kMaxRecordPayload) return false;
  // The length field covers header, ciphertext and tag: a 100-byte payload gives n = 100 +
  // kMinRecordLength, stored little-endian in two bytes.
  const size_t n = length + kMinRecordLength;
  record[0] = static_cast<uint8_t>(n);
  record[1] = static_cast<uint8_t>(n >> 8);
  pl::stream::PacketHeader header;
  header.type = kDataType;
  header.connId = connId_;
  // Consumed even if the seal below fails, so a number is never used twice.
  header.sequence = nextSeq_++;
  pl::stream::WriteHeader(record + kRecordLengthFieldSize, header);
  // Anything other than the full length n from the cipher counts as failure.
  return sendCipher_.seal(record + kRecordLengthFieldSize, length, n) == n;
}

bool RecordChannel::seal(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  if (!ready_ || length > kMaxRecordPayload) return false;
  const size_t start = out.size();
  // Built by appending (no zero-fill of the payload space first), then
  // sealed in place. No reserve here: an exact reserve per record would
  // reallocate on every call of a caller that seals record by record
  // (sealAll reserves once).
  static const uint8_t kSpace[kRecordPayloadOffset + pl::stream::kTagSize] = {};
  // Adds zeroed room for the length field and header before the payload and for the tag after it,
  // which sealInPlace then overwrites.
  out.insert(out.end(), kSpace, kSpace + kRecordPayloadOffset);
  if (length > 0) out.insert(out.end(), data, data + length);
  out.insert(out.end(), kSpace, kSpace + pl::stream::kTagSize);
  if (!sealInPlace(out.data() + start, length)) {
    // Truncates back so `out` holds no partial record after a failure.
    out.resize(start);
    return false;
  }
  return true;
}

bool RecordChannel::sealAll(const uint8_t* data, size_t length, std::vector<uint8_t>& out) {
  if (length == 0) return seal(data, 0, out);
  // Ceiling division: 40000 bytes make 3 records (16384, 16384, 7232), and the reserve covers the
  // payload plus 3 times the per-record overhead.
  const size_t records = (length + kMaxRecordPayload - 1) / kMaxRecordPayload;
  out.reserve(out.size() + length + records * kRecordOverhead);
  size_t done = 0;
  while (done < length) {
    const size_t chunk = std::min(length - done, kMaxRecordPayload);
    if (!seal(data + done, chunk, out)) return false;
    done += chunk;
  }
  return true;
}

namespace {

// Little-endian: the bytes 0x10 0x00 read as 16.
size_t LengthAt(const uint8_t* p) { return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8; }

// A length below header plus tag or above the largest record is malformed, whatever bytes follow.
bool LengthOk(size_t n) { return n >= kMinRecordLength && n <= kMaxRecordLength; }

}  // namespace

bool RecordChannel::openRecord(uint8_t* record, size_t n,
                               const std::function<void(const uint8_t*, size_t)>& onRecord, std::string& error) {
  uint8_t* unit = record + kRecordLengthFieldSize;
  pl::stream::PacketHeader header;
  // Checked before any decryption: a replayed or foreign record costs no
  // cipher work and never reaches the window.
  if (!pl::stream::ReadHeader(unit, n, header) || header.type != kDataType || header.connId != connId_ ||
      !window_.fresh(header.sequence))
    return fail("record header rejected", error);
  const uint8_t* plaintext = nullptr;
  // Negative when authentication fails; on success `plaintext` points into the record buffer,
  // which is opened in place.
  const ptrdiff_t size = recvCipher_.open(unit, n, &plaintext);
  if (size < 0) return fail("record failed authentication", error);
  // The sequence enters the window only after authentication, so a forged record cannot block a
  // later genuine one with the same number.
  window_.record(header.sequence);
  onRecord(plaintext, static_cast<size_t>(size));
  return true;
}

bool RecordChannel::usable(std::string& error) const {
  if (!ready_) {
    error = "channel not initialised";
    return false;
  }
  if (failure_ != nullptr) {
    error = failure_;
    return false;
  }
  return true;
}

bool RecordChannel::fail(const char* text, std::string& error) {
  // Sticky: the in-place feed keeps no bytes of a failed call, so without
  // this a later call would go on parsing as if the stream were intact.
  failure_ = text;
  error = text;
  return false;
}

bool RecordChannel::openWhole(uint8_t* data, size_t length, size_t& pos,
                              const std::function<void(const uint8_t*, size_t)>& onRecord, std::string& error) {
  // Stops when fewer than two bytes remain or, at the break, when a record is cut by the end of
  // the buffer; pos is left at that record's start.
  while (length - pos >= kRecordLengthFieldSize) {
    const size_t n = LengthAt(data + pos);
    if (!LengthOk(n)) return fail("malformed record length", error);
    if (length - pos - kRecordLengthFieldSize < n) break;
    if (!openRecord(data + pos, n, onRecord, error)) return false;
    pos += kRecordLengthFieldSize + n;
  }
  return true;
}

bool RecordChannel::feed(const uint8_t* data, size_t length,
                         const std::function<void(const uint8_t*, size_t)>& onRecord, std::string& error) {
  if (!usable(error)) return false;
  // All input goes through pending_, so a record cut at the end of an earlier call is joined with
  // the new bytes.
  if (length > 0) pending_.insert(pending_.end(), data, data + length);
  size_t pos = 0;
  if (!openWhole(pending_.data(), pending_.size(), pos, onRecord, error)) return false;
  // Only consumed records are erased; a cut record stays at the front for the next call.
  if (pos > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pos));
  return true;
}

bool RecordChannel::feed(uint8_t* data, size_t length, const std::function<void(const uint8_t*, size_t)>& onRecord,
                         std::string& error) {
  if (!usable(error)) return false;
  size_t pos = 0;
  if (!pending_.empty()) {
    // Complete the record begun by an earlier call, copying only its rest.
    while (pending_.size() < kRecordLengthFieldSize && pos < length) pending_.push_back(data[pos++]);
    if (pending_.size() < kRecordLengthFieldSize) return true;
    const size_t n = LengthAt(pending_.data());
    if (!LengthOk(n)) return fail("malformed record length", error);
    // Copies only the rest of the pending record, no more than this call brought; the bytes after
    // it are opened in place below.
    const size_t take = std::min(kRecordLengthFieldSize + n - pending_.size(), length - pos);
    pending_.insert(pending_.end(), data + pos, data + pos + take);
    pos += take;
    if (pending_.size() < kRecordLengthFieldSize + n) return true;
    if (!openRecord(pending_.data(), n, onRecord, error)) return false;
    pending_.clear();
  }
  if (!openWhole(data, length, pos, onRecord, error)) return false;
  // Whatever openWhole left, a cut record or fewer than two bytes, is kept for the next call.
  pending_.insert(pending_.end(), data + pos, data + length);
  return true;
}

}  // namespace pl::cloud
