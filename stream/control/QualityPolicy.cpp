/*
 * Builds a profile by interpolating bitrates, parity and latency linearly within the lower (0..50)
 * and upper (50..100) halves of the bias. It picks size, frame rate, codec and colour format from
 * bias thresholds and what both ends support. It also maps measurements to pressure terms that
 * each ramp from 0 at a start point to 1 at a full point; the largest term wins.
 */
#include "stream/control/QualityPolicy.h"

#include <algorithm>

namespace pl::stream {

namespace {

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Scales `native` by `s`, truncated, rounded down to even, at least 2.
int ScaledEven(int native, double s) {
  // Clearing the low bit makes the value even; any result below 3, negative included, becomes 2.
  // Example: 1919 at scale 1.0 gives 1918.
  const int v = static_cast<int>(native * s) & ~1;
  return v < 3 ? 2 : v;
}

}  // namespace

StreamProfile ProfileForBias(int bias, const QualitySettings& settings, const EndpointCaps& caps) {
  const int b = std::clamp(bias, 0, 100);
  StreamProfile p;
  p.bias = b;

  const bool upper = b > 50;
  const double g = upper ? (b - 50) / 50.0 : b / 50.0;
  const double a = upper ? 30 : 16, c = upper ? 20 : 4, m = upper ? 1000000 : 700000, n = upper ? 1000000 : 300000;
  // Example: bias 75 (g = 0.5) gives a cap of (30 x 0.5 + 20) x 1e6 = 35 Mbit/s and a floor of 1.5
  // Mbit/s. Bias 50 gives 20 and 1 Mbit/s from either half, so the halves meet.
  const auto computedMax = static_cast<uint32_t>((a * g + c) * 1000000);
  const auto computedMin = static_cast<uint32_t>(g * m + n);
  p.maxBitrate = settings.maxBitrate != 0 && settings.maxBitrate < computedMax ? settings.maxBitrate : computedMax;
  p.minBitrate = std::min(computedMin, p.maxBitrate);
  p.startBitrate = std::max(p.maxBitrate / 3, p.minBitrate);

  int targetW = 1920, targetH = 1080;
  if (b < 35) {
    targetW = 1280, targetH = 720;
  } else if (b >= 80) {
    if (caps.nativeAllowed) {
      targetW = caps.nativeWidth, targetH = caps.nativeHeight;
    } else if (b >= 95) {
      targetW = 1280, targetH = 720;
    }
  }
  const double nativeW = std::max(caps.nativeWidth, 1), nativeH = std::max(caps.nativeHeight, 1);
  // The scale never enlarges and keeps the aspect ratio. Example: native 3840x2160 with a
  // 1920x1080 target and limits gives s = 0.5.
  const double s = std::min({1.0, std::min(std::max(caps.maxWidth, 640), targetW) / nativeW,
                             std::min(std::max(caps.maxHeight, 360), targetH) / nativeH});
  p.width = ScaledEven(caps.nativeWidth, s);
  p.height = ScaledEven(caps.nativeHeight, s);

  const int refresh = caps.refreshHz <= 0 ? 60 : std::min(caps.refreshHz, 240);
  // The frame rate is the refresh rate, capped by maxFps and by 30 below bias 15. Without native
  // permission it is also capped at 60 below bias 85 and 30 from 85. It is never under 15.
  int wanted = settings.maxFps > 0 && settings.maxFps < refresh ? settings.maxFps : refresh;
  if (b < 15) wanted = std::min(wanted, 30);
  const int byDefault = b < 85 ? 60 : 30;
  const int chosen = caps.nativeAllowed ? wanted : std::min(byDefault, wanted);
  p.fps = std::max(chosen, 15);
  p.frameRateMilliHz = static_cast<uint32_t>(p.fps) * 1000;
  // Example: a refresh of 59,940 mHz rounds to 60 Hz; when that equals fps, the exact rate
  // replaces 60,000.
  if (caps.refreshMilliHz != 0 && (static_cast<uint64_t>(caps.refreshMilliHz) + 500) / 1000 == static_cast<uint64_t>(p.fps)) {
    p.frameRateMilliHz = caps.refreshMilliHz;
  }

  const VideoCodec codec = ChooseCodec(b, settings, caps);
  p.codec = static_cast<uint8_t>(codec);
  p.format = ChooseFormat(codec, b, settings, caps);

  p.tier = b < 30 ? 0 : (b < 70 ? 1 : 2);
  p.nativeMode = b >= 70 && caps.nativeAllowed;
  p.highFrameRate = b < 85;

  // Bias 0 gives parity 0.2..0.4 and a 150 ms budget, 50 gives 0.1..0.2 and 80 ms, and 100 gives
  // 0.05..0.1 and 60 ms.
  if (upper) {
    const double k = (b - 50) / 50.0;
    p.parityMin = 0.1 - 0.05 * k;
    p.parityMax = 0.2 - 0.1 * k;
    p.latencyBudgetUs = static_cast<int64_t>(80000 - 20000.0 * (b - 50) / 50);
  } else {
    const double k = b / 50.0;
    p.parityMin = 0.2 - 0.1 * k;
    p.parityMax = 0.4 - 0.2 * k;
    p.latencyBudgetUs = static_cast<int64_t>(150000 - 70000.0 * b / 50);
  }
  return p;
}

VideoCodec ChooseCodec(int bias, const QualitySettings& settings, const EndpointCaps& caps) {
  const bool hevc = caps.hostHevc && caps.viewerHevc;
  const bool av1 = caps.hostAv1 && caps.viewerAv1;
  switch (settings.codec) {
    case CodecPreference::H264:
      return VideoCodec::H264;
    case CodecPreference::Hevc:
      return hevc ? VideoCodec::Hevc : VideoCodec::H264;
    case CodecPreference::Av1:
      return av1 ? VideoCodec::Av1 : (hevc ? VideoCodec::Hevc : VideoCodec::H264);
    default:
      // Auto chooses AV1 or HEVC only in the network-saving half (bias 49 or below), and only when
      // both ends support it.
      if (bias <= 49 && av1) return VideoCodec::Av1;
      if (bias <= 49 && hevc) return VideoCodec::Hevc;
      return VideoCodec::H264;
  }
}

uint8_t ChooseFormat(VideoCodec codec, int /*bias*/, const QualitySettings& settings, const EndpointCaps& caps) {
  if (!caps.colorFormats) return kFormat420;
  bool tenBit = false, fullChroma = false;
  switch (codec) {
    case VideoCodec::Hevc:
      tenBit = caps.hostHevcTenBit && caps.viewerHevcTenBit;
      fullChroma = caps.hostHevc444 && caps.viewerHevc444;
      break;
    case VideoCodec::Av1:
      tenBit = caps.hostAv1TenBit && caps.viewerAv1TenBit;
      break;
    case VideoCodec::H264:
      fullChroma = caps.hostH264444 && caps.viewerH264444;
      break;
  }
  const bool hdr = tenBit && caps.hostHdr && caps.viewerHdr;
  switch (settings.color) {
    case ColorPreference::Bit8:
      return kFormat420;
    case ColorPreference::Bit10:
      return tenBit ? kFormat420TenBit : kFormat420;
    case ColorPreference::Yuv444:
      return fullChroma ? kFormat444 : kFormat420;
    default:
      // Auto prefers HDR, which needs 10-bit for the codec plus HDR on both ends, then 10-bit,
      // then 8-bit 4:2:0.
      return hdr ? kFormatHdr : (tenBit ? kFormat420TenBit : kFormat420);
  }
}

double ParityFractionFor(double parityMin, double parityMax, double loss) {
  const double x = parityMin + 2 * loss;
  return x < parityMin ? parityMin : std::min(parityMax, x);
}

double ParityFractionFor(const StreamProfile& profile, double loss) {
  return ParityFractionFor(profile.parityMin, profile.parityMax, loss);
}

double FrameParityFraction(double parityMin, double parityMax, double loss, int64_t rttUs, bool keyframe) {
  double parity = ParityFractionFor(parityMin, parityMax, loss);
  // The share grows by 0.05 per 50 ms of RTT but stops at parityMax. Example: 0.16 with a max of
  // 0.2 at 80 ms RTT becomes 0.2.
  if (rttUs > 40000) parity = std::min(std::max(parity, parityMax), parity + 0.05 * rttUs / 50000);
  if (keyframe) parity = std::min(0.5, 1.5 * parity);
  return parity;
}

double NetworkPressure(const PressureSample& s) {
  const double lossTerm = Clamp01((s.lossRate - 0.01) / (0.10 - 0.01));
  const double queueTerm = Clamp01((s.queueDelayUs - 5000) / 35000.0);
  const double rttTerm = 0.5 * Clamp01((s.rttUs - 40000) / 110000.0);
  double deliveryTerm = 0;
  if (s.expectedRate != 0) {
    // Example: 30% delivered is a 0.7 shortfall, which gives (0.7 - 0.5) / 0.4 = 0.5. 10%
    // delivered or less gives 1. An expected rate of 0 leaves the term at 0.
    deliveryTerm = Clamp01(((1.0 - static_cast<double>(s.deliveredRate) / s.expectedRate) - 0.5) / 0.4);
  }
  return std::max({lossTerm, queueTerm, rttTerm, deliveryTerm});
}

double ComputePressure(const PressureSample& s) {
  const double n = std::max(1, s.frameBudgetMs);
  // Example: 12 ms of capture plus encode in a 16 ms budget gives 2 x (0.75 - 0.5) = 0.5.
  const double firstStage = Clamp01(2 * ((s.captureMs + s.encodeMs) / n - 0.5));
  const double secondStage = Clamp01(2 * ((s.decodeMs + s.presentMs) / n - 0.5));
  const double load = Clamp01((std::max(s.decoderLoad, s.encoderLoad) - 0.75) / (0.97 - 0.75));
  const double backlog =
      Clamp01((static_cast<double>(s.decoderBacklog) + static_cast<double>(s.encoderBacklog) - 1) / 9);
  return std::max({firstStage, secondStage, load, backlog});
}

}  // namespace pl::stream
