/*
 * Merges two relay lists into launch-parameter entries, keeping the first occurrence of each
 * address.
 */
#include "stream/Relay.h"

namespace pl::stream {

std::vector<RelayParam> StreamRelayList(const std::vector<RelayInfo>& first, const std::vector<RelayInfo>& second,
                                        const std::string& token) {
  std::vector<RelayParam> result;
  for (const std::vector<RelayInfo>* list : {&first, &second}) {
    for (const RelayInfo& relay : *list) {
      if (relay.address.empty()) continue;
      bool taken = false;
      // A linear scan over the entries kept so far, which preserves the order in which addresses
      // were first seen.
      for (const RelayParam& known : result) {
        if (known.address == relay.address) {
          taken = true;
          break;
        }
      }
      if (!taken) result.push_back(RelayParam{relay.address, token, relay.name});
    }
  }
  return result;
}

}  // namespace pl::stream
