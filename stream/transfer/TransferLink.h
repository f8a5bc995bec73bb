// What the file-transfer engine needs of its transport: sending one
// reliable message on a channel and the bytes still waiting on the bulk
// channel. A stream session is the transport in programs; tests plug in a
// fake. Implementations must allow calls from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/session/SessionTypes.h"

namespace pl::stream {

class TransferLink {
 public:
  virtual ~TransferLink() = default;
  // True once the message is queued for reliable, in-order delivery.
  virtual bool sendMessage(Channel channel, const uint8_t* data, size_t size) = 0;
  virtual uint64_t fileBacklogBytes() const = 0;
};

}  // namespace pl::stream
