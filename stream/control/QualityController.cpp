/*
 * Each update blends the new pressures into running averages and sets a target bias from their
 * difference around the configured bias. It smooths that target and snaps it to a quarter level. A
 * new profile is built only when the level differs and 5 s have passed since the last change.
 */
#include "stream/control/QualityController.h"

#include <algorithm>
#include <cmath>

namespace pl::stream {

void QualityController::configure(const QualitySettings& newSettings, const EndpointCaps& newCaps) {
  settings = newSettings;
  settings.bias = std::clamp(settings.bias, 0, 100);
  caps = newCaps;
  smoothedBias = settings.bias;
  profile = ProfileForBias(settings.bias, settings, caps);
  lastChangeUs = 0;
}

bool QualityController::update(const PressureSample& sample, int64_t nowUs) {
  // The pressures are smoothed even in manual mode, so automatic mode starts from current
  // estimates.
  networkPressure += kPressureWeight * (NetworkPressure(sample) - networkPressure);
  computePressure += kPressureWeight * (ComputePressure(sample) - computePressure);
  if (!settings.automatic) return false;

  const double target = std::clamp(settings.bias + 100 * (computePressure - networkPressure), 0.0, 100.0);
  smoothedBias += kBiasWeight * (target - smoothedBias);

  // The nearest of 0, 25, 50, 75, 100; a tie goes to the lower level.
  const double quarters = smoothedBias / 25;
  const double lower = std::floor(quarters);
  // Example: a smoothed bias of 62.5 gives 2.5 quarters, and 0.5 is not above 0.5, so the level is
  // 50; 63 gives level 75.
  const int level = static_cast<int>(quarters - lower > 0.5 ? lower + 1 : lower) * 25;

  if (level == profile.bias) return false;
  if (lastChangeUs != 0 && nowUs - lastChangeUs < kHoldOffUs) return false;
  profile = ProfileForBias(level, settings, caps);
  lastChangeUs = nowUs;
  return true;
}

}  // namespace pl::stream
