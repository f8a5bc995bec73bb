// A session pair on a system that refuses the socket offloads: segmented
// sends refused (as by a device that cannot checksum, or a kernel without
// UDP segmentation) and receive coalescing unavailable. Video and messages
// must still arrive byte-exact both ways, and a socket must meet the
// refusal once, not again for every batch.
#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "stream/UdpSocket.h"
#include "stream/session/Session.h"
#include "tests/support/streamsession/SessionPair.h"

namespace pl::stream {
namespace {

constexpr int kWaitMs = 60000;

struct OffloadCase {
  const char* name;
  int segmentationRefusal;  // errno for segmented sends; 0: taken
  bool coalescingRefused;
};

// What the replaced system calls saw, from every thread of the pair.
struct SystemLog {
  std::mutex lock;
  OffloadCase refuse{};
  std::map<int, int> segmentedSends;  // by descriptor: messages with UDP_SEGMENT met
  int coalescingRequests = 0;
};
SystemLog gLog;

bool Segmented(const msghdr& h) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_SEGMENT) return true;
  }
  return false;
}

// As the kernel: messages before the first refused one are sent; the call
// fails only when the refused one comes first.
int SendMany(int fd, mmsghdr* messages, unsigned int count, int flags) {
  {
    std::lock_guard<std::mutex> guard(gLog.lock);
    const int refusal = gLog.refuse.segmentationRefusal;
    unsigned int passed = 0;
    for (; passed < count; ++passed) {
      if (!Segmented(messages[passed].msg_hdr)) continue;
      if (refusal != 0 && passed > 0) break;  // met by the next call
      ++gLog.segmentedSends[fd];
      if (refusal != 0) {
        errno = refusal;
        return -1;
      }
    }
    count = passed;
  }
  return ::sendmmsg(fd, messages, count, flags);
}

int SetOption(int fd, int level, int name, const void* value, socklen_t length) {
  if (level == SOL_UDP && name == UDP_GRO) {
    std::lock_guard<std::mutex> guard(gLog.lock);
    ++gLog.coalescingRequests;
    if (gLog.refuse.coalescingRefused) {
      errno = ENOPROTOOPT;
      return -1;
    }
  }
  return ::setsockopt(fd, level, name, value, length);
}

std::vector<uint8_t> RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

class SessionOffload : public ::testing::TestWithParam<OffloadCase> {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> guard(gLog.lock);
    gLog.refuse = GetParam();
    gLog.segmentedSends.clear();
    gLog.coalescingRequests = 0;
    UdpSocket::SetSystemCalls(&SendMany, &SetOption);
  }
  void TearDown() override { UdpSocket::SetSystemCalls(nullptr, nullptr); }
};

TEST_P(SessionOffload, VideoAndMessagesArriveWhole) {
  const OffloadCase& c = GetParam();
  // Frames of one to 120 shards, each sent once the one before arrived,
  // so none goes stale on a loaded machine. Declared before the pair, so
  // they outlive its threads.
  constexpr uint32_t kFrames = 12;
  std::vector<std::vector<uint8_t>> frames;
  for (uint32_t n = 0; n < kFrames; ++n) frames.push_back(RandomBytes(n % 3 == 0 ? 130000 : 700 + n * 4001, n + 1));
  std::atomic<uint32_t> delivered{0}, intact{0};
  test::SessionPair pair({});
  pair.viewerEvents.onFrameHook = [&](const AssembledFrame& f) {
    if (f.frame < 1 || f.frame > kFrames) return;
    ++delivered;
    if (f.data == frames[f.frame - 1]) ++intact;
  };
  ASSERT_TRUE(pair.connect(kWaitMs)) << pair.error;
  pair.host->setBitrateLimits(50000000, 50000000, 50000000);

  const std::vector<uint8_t> toHost = RandomBytes(1 << 20, 101), toViewer = RandomBytes(1 << 20, 102);
  ASSERT_TRUE(pair.viewer->sendMessage(1, toHost.data(), toHost.size()));
  ASSERT_TRUE(pair.host->sendMessage(1, toViewer.data(), toViewer.size()));
  for (uint32_t n = 1; n <= kFrames; ++n) {
    EncodedFrameInfo info;
    info.frame = n;
    info.codec = 1;
    info.keyframe = n == 1;
    pair.host->sendVideoFrame(frames[n - 1].data(), frames[n - 1].size(), info);
    ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return delivered.load() >= n; }, kWaitMs)) << "frame " << n;
  }
  EXPECT_EQ(intact.load(), kFrames);
  // The message on channel 1 (channel 0 may also carry a keyframe request).
  auto channelOne = [](const test::SessionRecorder& events) {
    for (const auto& m : events.messages()) {
      if (m.channel == 1) return m.data;
    }
    return std::vector<uint8_t>();
  };
  ASSERT_TRUE(pair.hostEvents.waitFor([&] { return !channelOne(pair.hostEvents).empty(); }, kWaitMs));
  ASSERT_TRUE(pair.viewerEvents.waitFor([&] { return !channelOne(pair.viewerEvents).empty(); }, kWaitMs));
  EXPECT_EQ(channelOne(pair.hostEvents), toHost);
  EXPECT_EQ(channelOne(pair.viewerEvents), toViewer);

  std::lock_guard<std::mutex> guard(gLog.lock);
  // Both sessions asked to coalesce.
  EXPECT_EQ(gLog.coalescingRequests, 2);
  // Runs of equal datagrams were offered for segmentation; where refused,
  // each socket met the refusal once.
  int segmented = 0;
  for (const auto& [fd, sends] : gLog.segmentedSends) {
    segmented += sends;
    if (c.segmentationRefusal != 0) {
      EXPECT_EQ(sends, 1) << "descriptor " << fd;
    }
  }
  EXPECT_GT(segmented, 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SessionOffload,
                         ::testing::Values(OffloadCase{"SegmentationRefusedAsIo", EIO, false},
                                           OffloadCase{"CoalescingUnavailable", 0, true},
                                           OffloadCase{"NeitherAvailable", ENOPROTOOPT, true}),
                         [](const ::testing::TestParamInfo<OffloadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pl::stream
