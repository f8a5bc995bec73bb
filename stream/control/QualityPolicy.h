// The quality policy: turns the bias (0 = save network, 100 = save
// processing), the user's limits and what both ends support into a stream
// profile (bitrates, picture size, frame rate, codec, colour format, parity
// share, latency budget), and turns measurements into network and compute
// pressure for the QualityController.
// Pure functions over plain records; reentrant, any thread.
#pragma once

#include <cstdint>

#include "stream/Preferences.h"

namespace pl::stream {

enum class VideoCodec : uint8_t { H264 = 1, Hevc = 2, Av1 = 3 };

// Colour formats of a profile; 3 and 4 are never produced.
inline constexpr uint8_t kFormat420 = 0;
inline constexpr uint8_t kFormat420TenBit = 1;
inline constexpr uint8_t kFormat444 = 2;
inline constexpr uint8_t kFormatHdr = 5;

struct QualitySettings {
  int bias = 50;            // 0..100, clamped where used
  bool automatic = false;
  int maxFps = 0;           // 0 or less: no cap
  uint32_t maxBitrate = 0;  // bit/s; 0: no cap
  CodecPreference codec = CodecPreference::Auto;
  ColorPreference color = ColorPreference::Auto;
};

// What the two ends support; a pair counts only when both flags are set.
struct EndpointCaps {
  int nativeWidth = 1920;   // must be positive
  int nativeHeight = 1080;
  int maxWidth = 1920;      // raised to at least 640 x 360 where used
  int maxHeight = 1080;
  int refreshHz = 60;       // 0 or less counts as 60, above 240 as 240
  uint32_t refreshMilliHz = 0;
  bool hostHevc = false, viewerHevc = false;
  bool nativeAllowed = false;
  bool hostAv1 = false, viewerAv1 = false;
  bool hostHevcTenBit = false, viewerHevcTenBit = false;
  bool hostHevc444 = false, viewerHevc444 = false;
  bool hostAv1TenBit = false, viewerAv1TenBit = false;
  bool hostH264444 = false, viewerH264444 = false;
  bool colorFormats = false;
  bool hostHdr = false, viewerHdr = false;
};

struct StreamProfile {
  int bias = 0;
  uint32_t minBitrate = 0, maxBitrate = 0, startBitrate = 0;
  int width = 0, height = 0;  // even, at least 2
  int fps = 0;                // at least 15
  uint32_t frameRateMilliHz = 0;
  uint8_t codec = 0;          // a VideoCodec
  uint8_t format = 0;         // a colour format
  int tier = 0;
  bool nativeMode = false;
  double parityMin = 0, parityMax = 0;
  bool highFrameRate = false;
  int64_t latencyBudgetUs = 0;
};

struct PressureSample {
  double lossRate = 0;
  int64_t queueDelayUs = 0;
  int64_t rttUs = 0;
  uint32_t deliveredRate = 0, expectedRate = 0;
  double captureMs = 0, encodeMs = 0;
  double encoderLoad = 0;
  uint32_t encoderBacklog = 0;
  double decodeMs = 0, presentMs = 0;
  double decoderLoad = 0;
  uint32_t decoderBacklog = 0;
  int frameBudgetMs = 16;  // less than 1 counts as 1
};

StreamProfile ProfileForBias(int bias, const QualitySettings& settings, const EndpointCaps& caps);
VideoCodec ChooseCodec(int bias, const QualitySettings& settings, const EndpointCaps& caps);
// The colour format for `codec`; the bias is not used.
uint8_t ChooseFormat(VideoCodec codec, int bias, const QualitySettings& settings, const EndpointCaps& caps);

// parityMin + 2 x loss, kept within the bounds.
double ParityFractionFor(const StreamProfile& profile, double loss);
double ParityFractionFor(double parityMin, double parityMax, double loss);
// The parity share of one video frame: the bounded share, raised on a
// path slower than 40 ms, and half as much again (at most 0.5) for a
// keyframe. Kept as the plain product: 1.5 x 0.1 is 0.15000000000000002,
// so a 20-shard keyframe block gets four parity shards, not three, and
// both ends of a comparison must use this one expression.
double FrameParityFraction(double parityMin, double parityMax, double loss, int64_t rttUs, bool keyframe);

// 0..1: the largest of the loss, queue, RTT and delivery terms.
double NetworkPressure(const PressureSample& sample);
// 0..1: the largest of the two stage-time terms, the load and the backlog term.
double ComputePressure(const PressureSample& sample);

}  // namespace pl::stream
