/*
 * Generates two fresh key pairs, has each side agree on a secret with the other's public point,
 * checks that the two secrets match, and derives the session keys from that secret, both public
 * points and a fixed context.
 */
#include "tests/support/streamsession/TestKeys.h"

#include <gtest/gtest.h>

#include <atomic>

#include "stream/EcdhKeyPair.h"
#include "stream/KeySchedule.h"

namespace pl::test {

stream::SessionKeys MakeSessionKeys() {
  stream::EcdhKeyPair host, viewer;
  std::string error;
  EXPECT_TRUE(host.generate(error)) << error;
  EXPECT_TRUE(viewer.generate(error)) << error;
  std::vector<uint8_t> hostSecret, viewerSecret;
  EXPECT_TRUE(host.agree(viewer.publicPoint, hostSecret, error)) << error;
  EXPECT_TRUE(viewer.agree(host.publicPoint, viewerSecret, error)) << error;
  EXPECT_EQ(hostSecret, viewerSecret);
  const std::vector<uint8_t> context = {'t', 'e', 's', 't'};
  return stream::DeriveSessionKeys(hostSecret, host.publicPoint, viewer.publicPoint, context);
}

uint32_t NextConnId() {
  // Atomic, so ids stay distinct across threads until the counter wraps.
  static std::atomic<uint32_t> next{0x5E550000};
  return ++next;
}

}  // namespace pl::test
