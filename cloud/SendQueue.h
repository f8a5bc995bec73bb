// Bytes waiting for one socket of a tunnel connection: [head, tail) of a
// buffer allocated once (never zero-filled), so a busy connection allocates
// nothing per read.
// Owned by one relay; not locked, one thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cloud/TcpSocket.h"

namespace pl::cloud {

class SendQueue {
 public:
  explicit SendQueue(size_t capacity) : bytes_(new uint8_t[capacity]), capacity_(capacity) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  size_t pending() const { return tail_ - head_; }
  const uint8_t* data() const { return bytes_.get() + head_; }
  // Room for `size` more bytes behind the pending ones (pending plus size
  // must fit the capacity); the pending bytes move to the front only when
  // the room is not there otherwise.
  uint8_t* space(size_t size) {
    if (capacity_ - tail_ < size) {
      std::memmove(bytes_.get(), bytes_.get() + head_, pending());
      tail_ -= head_;
      head_ = 0;
    }
    return bytes_.get() + tail_;
  }
  void commit(size_t size) { tail_ += size; }
  void append(const uint8_t* data, size_t size) {
    std::memcpy(space(size), data, size);
    commit(size);
  }
  void consume(size_t size) {
    head_ += size;
    if (head_ == tail_) head_ = tail_ = 0;
  }
  // Sends what it can without waiting; false when the socket cannot be
  // written to any more. `sent` receives the bytes taken.
  bool flush(TcpSocket& socket, size_t& sent) {
    sent = 0;
    if (pending() == 0) return true;
    const IoResult result = socket.sendSome(data(), pending(), sent);
    if (result != IoResult::kDone && result != IoResult::kWouldBlock) return false;
    consume(sent);
    return true;
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t capacity_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

}  // namespace pl::cloud
