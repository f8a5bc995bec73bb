// The host's byte budget for answering NACKs: retransmissions within one
// 100 ms window may take 15 % of that window's share of the video bitrate,
// at least 16,000 bytes, so a viewer asking again and again cannot push
// the host past its rate.
// Owned by its session; network thread only, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pl::stream {

class NackWindow {
 public:
  static constexpr int64_t kWindowUs = 100000;
  static constexpr int64_t kMinBudgetBytes = 16000;

  // The budget of one window for a video target in bit/s.
  static int64_t BudgetBytes(uint32_t targetBps);

  NackWindow() = default;
  NackWindow(const NackWindow&) = delete;
  NackWindow& operator=(const NackWindow&) = delete;

  void reset();
  // Starts a new window, with nothing spent, once the current one is over.
  void roll(int64_t now);
  // Counts `bytes` and returns true when they stay within `budget`;
  // otherwise counts nothing.
  bool spend(size_t bytes, int64_t budget);

 private:
  int64_t startUs_ = -(int64_t{1} << 62);  // long ago: the session clock starts at 0
  int64_t spent_ = 0;
};

}  // namespace pl::stream
