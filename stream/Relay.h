// The relays of a stream session: as known (address and name), as launch-
// parameter entries (with the session's relay token in hexadecimal), and as
// resolved candidates. Plain values and a pure function; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/Endpoint.h"

namespace pl::stream {

struct RelayInfo {
  std::string address;  // host, ":", port
  std::string name;
};

struct RelayParam {
  std::string address;
  std::string token;  // 32 hexadecimal characters (16 bytes)
  std::string name;
};

struct RelayCandidate {
  Endpoint endpoint;
  std::array<uint8_t, 16> token{};
  std::string name;
};

// `first` then `second`, without empty addresses and without addresses
// already taken (byte-for-byte), every entry carrying `token`.
std::vector<RelayParam> StreamRelayList(const std::vector<RelayInfo>& first, const std::vector<RelayInfo>& second,
                                        const std::string& token);

}  // namespace pl::stream
