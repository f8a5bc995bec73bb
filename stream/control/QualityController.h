// Moves the bias automatically: smooths network and compute pressure,
// pulls the configured bias towards "save processing" under compute
// pressure and towards "save network" under network pressure, and switches
// between the profiles of five levels (0, 25, 50, 75, 100) at most once per
// 5 s.
//
// Owned by the host or viewer program that applies its profile. Not
// thread-safe: the owner calls it from one thread or under its own lock.
#pragma once

#include <cstdint>

#include "stream/control/QualityPolicy.h"

namespace pl::stream {

struct QualityController {
  static constexpr double kPressureWeight = 0.3;
  static constexpr double kBiasWeight = 0.25;
  static constexpr int64_t kHoldOffUs = 5000000;

  QualitySettings settings;  // bias clamped to 0..100
  EndpointCaps caps;
  StreamProfile profile;
  double smoothedBias = 50;
  double networkPressure = 0;
  double computePressure = 0;
  int64_t lastChangeUs = 0;  // 0 = never

  // Takes new settings and caps and starts again at their bias (the
  // smoothed pressures keep their values; the hold-off restarts).
  void configure(const QualitySettings& newSettings, const EndpointCaps& newCaps);
  // True when `profile` changed.
  bool update(const PressureSample& sample, int64_t nowUs);
};

}  // namespace pl::stream
