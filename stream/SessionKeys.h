// The key records of one encrypted channel: per direction a 32-byte
// AES-256-GCM key and a 4-byte nonce salt, and the pair of directions.
// Plain values, copied by their users (the packet ciphers, the launch
// parameters); every copy wipes itself when it is destroyed or cleared.
// No shared state: any thread may use its own copies.
#pragma once

#include <array>
#include <cstdint>

#include "foundation/Common.h"

namespace pl::stream {

struct DirectionKeys {
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 4> salt{};

  ~DirectionKeys() { clear(); }
  void clear() { pl::SecureZero(this, sizeof(*this)); }
};

// hostToViewer protects what the host (in the cloud tunnel: the hub) sends;
// viewerToHost what the viewer (the tunnel client) sends.
struct SessionKeys {
  DirectionKeys hostToViewer;
  DirectionKeys viewerToHost;

  void clear() {
    hostToViewer.clear();
    viewerToHost.clear();
  }
};

}  // namespace pl::stream
