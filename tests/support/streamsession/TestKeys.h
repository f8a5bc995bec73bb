// Session keys for tests, agreed the way real ends agree them: two fresh
// P-256 key pairs, ECDH, and the stream key schedule over both public points.
#pragma once

#include <cstdint>

#include "stream/SessionKeys.h"

namespace pl::test {

// Fresh keys on every call (so no two sessions share a sending key);
// fails the running test on an OpenSSL failure.
stream::SessionKeys MakeSessionKeys();

// A connection id that differs between calls.
uint32_t NextConnId();

}  // namespace pl::test
