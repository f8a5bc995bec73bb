#include "cloud/LinkCode.h"

#include <cstdint>
#include <vector>

#include "foundation/Hash.h"

namespace pl::cloud {

static_assert(kLinkCodeAlphabet.size() == 32, "each random byte picks one of 32 characters");

std::string NewLinkCode() {
  const std::vector<uint8_t> random = pl::RandomBytes(12);
  std::string code;
  code.reserve(14);
  for (size_t i = 0; i < random.size(); ++i) {
    if (i == 4 || i == 8) code.push_back('-');
    // 256 is a multiple of 32, so the low five bits are uniform.
    code.push_back(kLinkCodeAlphabet[random[i] & 31]);
  }
  return code;
}

}  // namespace pl::cloud
