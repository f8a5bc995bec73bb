/*
 * Tests for the stream quality policy (profile, frame rate, codec and format choice, parity
 * fractions and pressure terms) and for QualityController, which moves the profile between bias
 * levels. Most cases are tables of rows, each run under SCOPED_TRACE so a failure names its row. A
 * random sweep with a fixed seed checks properties that must hold for any source and bias. The
 * controller tests call configure before update, pass times in microseconds, and read or set the
 * controller's public fields directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "stream/control/QualityController.h"
#include "stream/control/QualityPolicy.h"

namespace pl::stream {
namespace {

// Builds capabilities with a 60 Hz refresh and a 1920 x 1080 cap by default; every field not set
// here keeps its default.
EndpointCaps Caps(int nativeW, int nativeH, int maxW = 1920, int maxH = 1080) {
  EndpointCaps c;
  c.nativeWidth = nativeW;
  c.nativeHeight = nativeH;
  c.maxWidth = maxW;
  c.maxHeight = maxH;
  c.refreshHz = 60;
  return c;
}

// Between bias 50 and 100 the expected values move linearly. For bias 51, the minimum rises 20,000
// per point to 1,020,000 and the maximum 600,000 per point to 20,600,000. The start is a third of
// the maximum, truncated: 20,600,000 / 3 = 6,866,666. A cap below the minimum pins all three at
// the cap.
TEST(QualityPolicyTest, ProfileRows) {
  struct Row {
    const char* name;
    int bias;
    uint32_t maxBitrateSetting;
    bool nativeAllowed;
    uint32_t min, max, start;
    int width, height, fps;
    uint8_t codec;
    int tier;
    bool nativeMode;
    double parityMin, parityMax;
    int64_t budgetUs;
  };
  const Row rows[] = {
      {"bias 0", 0, 0, false, 300000, 4000000, 1333333, 1280, 720, 30, 1, 0, false, 0.2, 0.4, 150000},
      {"bias below range", -5, 0, false, 300000, 4000000, 1333333, 1280, 720, 30, 1, 0, false, 0.2, 0.4, 150000},
      {"bias 50", 50, 0, false, 1000000, 20000000, 6666666, 1920, 1080, 60, 1, 1, false, 0.1, 0.2, 80000},
      {"bias 51", 51, 0, false, 1020000, 20600000, 6866666, 1920, 1080, 60, 1, 1, false, 0.099, 0.198, 79600},
      {"bias 100", 100, 0, false, 2000000, 50000000, 16666666, 1280, 720, 30, 1, 2, false, 0.05, 0.1, 60000},
      {"bias above range", 130, 0, false, 2000000, 50000000, 16666666, 1280, 720, 30, 1, 2, false, 0.05, 0.1, 60000},
      {"bias 100 native", 100, 0, true, 2000000, 50000000, 16666666, 2560, 1440, 60, 1, 2, true, 0.05, 0.1, 60000},
      {"capped bitrate", 0, 3000000, false, 300000, 3000000, 1000000, 1280, 720, 30, 1, 0, false, 0.2, 0.4, 150000},
      {"cap below the minimum", 50, 500000, false, 500000, 500000, 500000, 1920, 1080, 60, 1, 1, false, 0.1, 0.2, 80000},
      {"bias 85: 30 fps", 85, 0, false, 1700000, 41000000, 13666666, 1920, 1080, 30, 1, 2, false, 0.065, 0.13, 66000},
      {"bias 70 native", 70, 0, true, 1400000, 32000000, 10666666, 1920, 1080, 60, 1, 2, true, 0.08, 0.16, 72000},
  };
  const EndpointCaps base = Caps(2560, 1440);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QualitySettings s;
    s.maxBitrate = r.maxBitrateSetting;
    EndpointCaps caps = base;
    caps.nativeAllowed = r.nativeAllowed;
    // With native mode allowed, the cap rises past the 2560 x 1440 source so it can stay unscaled;
    // otherwise 1920 x 1080 limits it.
    caps.maxWidth = r.nativeAllowed ? 4096 : 1920;
    caps.maxHeight = r.nativeAllowed ? 2160 : 1080;
    const StreamProfile p = ProfileForBias(r.bias, s, caps);
    // The profile reports the bias clamped to 0..100, which is why the out-of-range rows match the
    // bias 0 and bias 100 rows.
    EXPECT_EQ(p.bias, std::clamp(r.bias, 0, 100));
    EXPECT_EQ(p.minBitrate, r.min);
    EXPECT_EQ(p.maxBitrate, r.max);
    EXPECT_EQ(p.startBitrate, r.start);
    EXPECT_EQ(p.width, r.width);
    EXPECT_EQ(p.height, r.height);
    EXPECT_EQ(p.fps, r.fps);
    EXPECT_EQ(p.frameRateMilliHz, static_cast<uint32_t>(r.fps) * 1000);
    EXPECT_EQ(p.codec, r.codec);
    EXPECT_EQ(p.tier, r.tier);
    EXPECT_EQ(p.nativeMode, r.nativeMode);
    EXPECT_NEAR(p.parityMin, r.parityMin, 1e-12);
    EXPECT_NEAR(p.parityMax, r.parityMax, 1e-12);
    EXPECT_EQ(p.latencyBudgetUs, r.budgetUs);
    // The rows at bias 85 and above expect 30 fps, which agrees with highFrameRate turning off at
    // 85.
    EXPECT_EQ(p.highFrameRate, std::clamp(r.bias, 0, 100) < 85);
  }
}

// Scaling keeps the source aspect. For example, 3840 x 1600 fitted to 1920 wide halves both sides,
// giving 800 high.
TEST(QualityPolicyTest, PictureSizeKeepsTheAspectAndStaysEven) {
  struct Row {
    int nativeW, nativeH, maxW, maxH, bias;
    int width, height;
  };
  const Row rows[] = {
      {1000, 1000, 1920, 1080, 50, 1000, 1000},   // never scaled up
      {3840, 1600, 1920, 1080, 50, 1920, 800},    // width decides
      {1001, 3001, 1920, 1080, 50, 360, 1080},    // height decides; 360.2 rounds down to even
      {2560, 1440, 100, 100, 50, 640, 360},       // maximum raised to 640 x 360
      {1, 1, 1920, 1080, 50, 2, 2},               // tiny source: at least 2
      {2560, 1440, 1920, 1080, 20, 1280, 720},    // below 35: 720p target
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.nativeW) + "x" + std::to_string(r.nativeH));
    const StreamProfile p = ProfileForBias(r.bias, QualitySettings{}, Caps(r.nativeW, r.nativeH, r.maxW, r.maxH));
    EXPECT_EQ(p.width, r.width);
    EXPECT_EQ(p.height, r.height);
  }

  // Properties over random sources and every bias.
  std::mt19937 rng(7);
  // The caps here may be as small as 0 x 0, well below the 640 x 360 floor the fixed rows show, so
  // the floor and evenness are exercised together.
  for (int i = 0; i < 2000; ++i) {
    const EndpointCaps caps = Caps(std::uniform_int_distribution<int>(1, 8000)(rng),
                                   std::uniform_int_distribution<int>(1, 8000)(rng),
                                   std::uniform_int_distribution<int>(0, 5000)(rng),
                                   std::uniform_int_distribution<int>(0, 5000)(rng));
    const int bias = std::uniform_int_distribution<int>(0, 100)(rng);
    const StreamProfile p = ProfileForBias(bias, QualitySettings{}, caps);
    ASSERT_EQ(p.width % 2, 0);
    ASSERT_EQ(p.height % 2, 0);
    ASSERT_GE(p.width, 2);
    // The bound is at least 2 because a 1-pixel source is still raised to 2 x 2.
    ASSERT_LE(p.width, std::max(caps.nativeWidth, 2));
    ASSERT_LE(p.minBitrate, p.startBitrate);
    ASSERT_LE(p.startBitrate, p.maxBitrate);
    ASSERT_GE(p.fps, 15);
    ASSERT_LE(p.parityMin, p.parityMax);
  }
}

// When refreshMilliHz is given, a 60 fps stream keeps the exact 59,940 mHz rate, but halving to 30
// fps gives a round 30,000. Without native mode, 144 Hz is held to 60. Low bias caps the rate at
// 30, and a fps cap below 15 is raised to 15.
TEST(QualityPolicyTest, FrameRateRows) {
  struct Row {
    const char* name;
    int refreshHz;
    uint32_t refreshMilliHz;
    int maxFps;
    int bias;
    bool nativeAllowed;
    int fps;
    uint32_t milliHz;
  };
  const Row rows[] = {
      {"59.94 Hz at 60 fps", 60, 59940, 0, 50, false, 60, 59940},
      {"59.94 Hz at 30 fps", 60, 59940, 0, 90, false, 30, 30000},
      {"no refresh given", 0, 0, 0, 50, false, 60, 60000},
      {"144 Hz native", 144, 0, 0, 50, true, 144, 144000},
      {"300 Hz native is 240", 300, 0, 0, 50, true, 240, 240000},
      {"144 Hz not native", 144, 0, 0, 50, false, 60, 60000},
      {"cap 24", 60, 0, 24, 50, false, 24, 24000},
      {"cap 10 rises to 15", 60, 0, 10, 50, false, 15, 15000},
      {"low bias at most 30", 144, 0, 0, 10, true, 30, 30000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EndpointCaps caps = Caps(1920, 1080);
    caps.refreshHz = r.refreshHz;
    caps.refreshMilliHz = r.refreshMilliHz;
    caps.nativeAllowed = r.nativeAllowed;
    QualitySettings s;
    s.maxFps = r.maxFps;
    const StreamProfile p = ProfileForBias(r.bias, s, caps);
    EXPECT_EQ(p.fps, r.fps);
    EXPECT_EQ(p.frameRateMilliHz, r.milliHz);
  }
}

// A codec counts only when both host and viewer report it. halfAv1 has AV1 on the host alone, so
// an AV1 preference falls back to HEVC there.
TEST(QualityPolicyTest, CodecAndFormatChoice) {
  EndpointCaps none = Caps(1920, 1080);
  EndpointCaps all = none;
  all.hostHevc = all.viewerHevc = all.hostAv1 = all.viewerAv1 = true;
  all.hostHevcTenBit = all.viewerHevcTenBit = all.hostHevc444 = all.viewerHevc444 = true;
  all.hostAv1TenBit = all.viewerAv1TenBit = all.hostH264444 = all.viewerH264444 = true;
  all.hostHdr = all.viewerHdr = all.colorFormats = true;
  EndpointCaps hevcOnly = none;
  hevcOnly.hostHevc = hevcOnly.viewerHevc = true;
  EndpointCaps halfAv1 = hevcOnly;
  halfAv1.hostAv1 = true;  // only one side

  struct CodecRow {
    const char* name;
    CodecPreference pref;
    int bias;
    const EndpointCaps* caps;
    VideoCodec codec;
  };
  const CodecRow codecRows[] = {
      {"h264 always", CodecPreference::H264, 0, &all, VideoCodec::H264},
      {"hevc with the pair", CodecPreference::Hevc, 80, &all, VideoCodec::Hevc},
      {"hevc without", CodecPreference::Hevc, 0, &none, VideoCodec::H264},
      {"av1 falls back to hevc", CodecPreference::Av1, 0, &halfAv1, VideoCodec::Hevc},
      {"av1 with the pair", CodecPreference::Av1, 100, &all, VideoCodec::Av1},
      {"auto low bias av1", CodecPreference::Auto, 49, &all, VideoCodec::Av1},
      {"auto low bias hevc", CodecPreference::Auto, 0, &halfAv1, VideoCodec::Hevc},
      {"auto at 50 is h264", CodecPreference::Auto, 50, &all, VideoCodec::H264},
      {"unknown preference is auto", static_cast<CodecPreference>(9), 10, &all, VideoCodec::Av1},
  };
  for (const CodecRow& r : codecRows) {
    SCOPED_TRACE(r.name);
    QualitySettings s;
    s.codec = r.pref;
    // The Auto rows pick the best shared codec below bias 50 and H264 from 50 on. The out-of-range
    // enum value 9 behaves as Auto.
    EXPECT_EQ(ChooseCodec(r.bias, s, *r.caps), r.codec);
  }

  EndpointCaps noFormats = all;
  noFormats.colorFormats = false;
  EndpointCaps tenNoHdr = all;
  tenNoHdr.viewerHdr = false;
  struct FormatRow {
    const char* name;
    VideoCodec codec;
    ColorPreference pref;
    const EndpointCaps* caps;
    uint8_t format;
  };
  // Every format row is evaluated at bias 50. Turning colorFormats off forces plain 4:2:0 whatever
  // the preference.
  const FormatRow formatRows[] = {
      {"formats off", VideoCodec::Hevc, ColorPreference::Hdr, &noFormats, kFormat420},
      {"8bit asked", VideoCodec::Hevc, ColorPreference::Bit8, &all, kFormat420},
      {"10bit hevc", VideoCodec::Hevc, ColorPreference::Bit10, &all, kFormat420TenBit},
      {"10bit h264 impossible", VideoCodec::H264, ColorPreference::Bit10, &all, kFormat420},
      {"444 h264 with its pair", VideoCodec::H264, ColorPreference::Yuv444, &all, kFormat444},
      {"444 av1 impossible", VideoCodec::Av1, ColorPreference::Yuv444, &all, kFormat420},
      {"auto takes hdr", VideoCodec::Av1, ColorPreference::Auto, &all, kFormatHdr},
      {"auto without hdr pair takes 10bit", VideoCodec::Hevc, ColorPreference::Auto, &tenNoHdr, kFormat420TenBit},
      {"auto never 444", VideoCodec::H264, ColorPreference::Auto, &all, kFormat420},
      {"hdr asked on h264", VideoCodec::H264, ColorPreference::Hdr, &all, kFormat420},
  };
  for (const FormatRow& r : formatRows) {
    SCOPED_TRACE(r.name);
    QualitySettings s;
    s.color = r.pref;
    EXPECT_EQ(ChooseFormat(r.codec, 50, s, *r.caps), r.format);
  }
}

TEST(QualityPolicyTest, ParityFractions) {
  StreamProfile p;
  p.parityMin = 0.1;
  p.parityMax = 0.2;
  struct Row {
    double loss;
    double parity;
  };
  // Zero or negative loss gives parityMin and 20 % loss gives parityMax. At 3 % loss the rows
  // expect 0.16, partway between them.
  for (const Row& r : {Row{0, 0.1}, Row{0.03, 0.16}, Row{0.2, 0.2}, Row{-1, 0.1}}) {
    EXPECT_NEAR(ParityFractionFor(p, r.loss), r.parity, 1e-12) << r.loss;
  }

  // Per frame, as the send path asks for it.
  EXPECT_DOUBLE_EQ(FrameParityFraction(0.1, 0.2, 0, 100000, false), 0.2);  // min(max(0.1, 0.2), 0.1 + 0.1)
  EXPECT_NEAR(FrameParityFraction(0.1, 0.4, 0, 60000, false), 0.16, 1e-12);
  // Keyframes raise the fraction, but never above one half.
  EXPECT_DOUBLE_EQ(FrameParityFraction(0.3, 0.4, 0.2, 0, true), 0.5);  // keyframes at most half parity

  // The keyframe case is the plain product, not a rounded 0.15: the
  // packetizer's ceil(k x fraction) gives four parity shards to a 20-shard
  // block, and both ends must agree on that.
  const double keyframe = FrameParityFraction(0.1, 0.2, 0, 40000, true);
  const double partExpression = std::min(0.5, 1.5 * ParityFractionFor(0.1, 0.2, 0.0));
  // Exact equality rather than EXPECT_NEAR is required: a difference of one ulp could change the
  // ceiling below and so the shard count.
  EXPECT_EQ(keyframe, partExpression);
  EXPECT_GT(keyframe, 0.15);
  EXPECT_EQ(std::ceil(20 * keyframe), 4);
}

// The rows pin the scale of each term. Loss of 1 % gives nothing and 5.5 % gives half, and one
// tenth of the expected delivery rate gives full network pressure. Capture plus encode taking all
// 16 ms gives compute 1, while decode plus present taking 12 of 16 ms (3/4) gives 0.5. A zero
// budget is treated as 1 ms, so 0.75 ms of present is again 3/4.
TEST(QualityPolicyTest, PressureTerms) {
  struct Row {
    const char* name;
    PressureSample sample;
    double network;
    double compute;
  };
  // Each row starts from a 16 ms frame budget and then applies its own fill.
  auto sample = [](auto fill) {
    PressureSample s;
    s.frameBudgetMs = 16;
    fill(s);
    return s;
  };
  const Row rows[] = {
      {"idle", sample([](PressureSample&) {}), 0, 0},
      {"1 % loss", sample([](PressureSample& s) { s.lossRate = 0.01; }), 0, 0},
      {"5.5 % loss", sample([](PressureSample& s) { s.lossRate = 0.055; }), 0.5, 0},
      {"queue 22.5 ms", sample([](PressureSample& s) { s.queueDelayUs = 22500; }), 0.5, 0},
      {"rtt 300 ms is half", sample([](PressureSample& s) { s.rttUs = 300000; }), 0.5, 0},
      {"a tenth delivered", sample([](PressureSample& s) { s.deliveredRate = 1; s.expectedRate = 10; }), 1, 0},
      {"nothing expected", sample([](PressureSample& s) { s.deliveredRate = 5; }), 0, 0},
      {"encode takes the budget", sample([](PressureSample& s) { s.captureMs = 4; s.encodeMs = 12; }), 0, 1},
      {"decode takes 3/4", sample([](PressureSample& s) { s.decodeMs = 10; s.presentMs = 2; }), 0, 0.5},
      {"load 0.86", sample([](PressureSample& s) { s.encoderLoad = 0.86; }), 0, 0.5},
      {"backlog 10", sample([](PressureSample& s) { s.encoderBacklog = 4; s.decoderBacklog = 6; }), 0, 1},
      {"zero budget counts as 1 ms", sample([](PressureSample& s) { s.frameBudgetMs = 0; s.presentMs = 0.75; }),
       0, 0.5},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_NEAR(NetworkPressure(r.sample), r.network, 1e-9);
    EXPECT_NEAR(ComputePressure(r.sample), r.compute, 1e-9);
  }
}

// Levels are multiples of 25, and configure sets the profile to the configured bias without
// rounding it to a level.
TEST(QualityControllerTest, MovesBetweenLevelsAtMostEveryFiveSeconds) {
  QualityController qc;
  QualitySettings s;
  s.bias = 60;
  s.automatic = true;
  qc.configure(s, Caps(2560, 1440));
  EXPECT_EQ(qc.profile.bias, 60);

  // No pressure: 60 smooths towards 60, whose nearest level is 50.
  PressureSample calm;
  // update returns true only when the profile level changes; lastChangeUs records when.
  EXPECT_TRUE(qc.update(calm, 1000000));
  EXPECT_EQ(qc.profile.bias, 50);
  EXPECT_EQ(qc.lastChangeUs, 1000000);

  // Heavy network pressure calls for a lower level; not within 5 s.
  PressureSample congested;
  congested.lossRate = 0.2;
  congested.queueDelayUs = 60000;
  bool changed = false;
  int64_t now = 1000000;
  // Steps of 200 ms over at most 50 iterations span 10 s, enough to pass the hold-off at least
  // once.
  for (int i = 0; i < 50 && !changed; ++i) {
    now += 200000;
    changed = qc.update(congested, now);
  }
  EXPECT_TRUE(changed);
  EXPECT_GE(now - 1000000, QualityController::kHoldOffUs);
  EXPECT_LT(qc.profile.bias, 50);
  // The lowered bias must still land on a multiple of 25.
  EXPECT_EQ(qc.profile.bias % 25, 0);

  // Without automatic mode the pressures are still smoothed, nothing else.
  QualityController manual;
  s.automatic = false;
  manual.configure(s, Caps(1920, 1080));
  EXPECT_FALSE(manual.update(congested, 1000000));
  // Without automatic mode, the congested sample still moves the smoothed network pressure from 0
  // to 0.3, but update reports no change and the bias stays unrounded at 60.
  EXPECT_NEAR(manual.networkPressure, 0.3, 1e-12);
  EXPECT_EQ(manual.profile.bias, 60);
}

TEST(QualityControllerTest, TwoUpdatesFourSecondsApartChangeOnce) {
  QualityController qc;
  QualitySettings s;
  s.bias = 60;
  s.automatic = true;
  qc.configure(s, Caps(1920, 1080));
  PressureSample calm;
  EXPECT_TRUE(qc.update(calm, 10000000));
  EXPECT_EQ(qc.profile.bias, 50);
  // Heavy network pressure with the smoothed bias already at the bottom:
  // the update calls for level 0 but comes 4 s after the change.
  PressureSample congested;
  congested.lossRate = 1;
  // Forcing smoothedBias to 0 makes level 0 the target whatever the smoothing would give. The only
  // thing left to test is the hold-off: 4 s after the change at 10 s is refused, while exactly 5 s
  // at 15 s is accepted.
  qc.smoothedBias = 0;
  EXPECT_FALSE(qc.update(congested, 14000000));
  EXPECT_EQ(qc.profile.bias, 50);
  qc.smoothedBias = 0;
  EXPECT_TRUE(qc.update(congested, 15000000));
  EXPECT_EQ(qc.profile.bias, 0);

  // configure restarts the hold-off and the bias.
  qc.configure(s, Caps(1920, 1080));
  EXPECT_EQ(qc.lastChangeUs, 0);
  EXPECT_EQ(qc.smoothedBias, 60);
  EXPECT_EQ(qc.profile.bias, 60);
}

// With the target clamped to 100, the smoothed bias moves a quarter of the way there. From 50 it
// reaches 62.5, exactly between levels 50 and 75, and the tie keeps 50. From 51 it reaches 63.25,
// which is nearer 75.
TEST(QualityControllerTest, LevelTieGoesToTheLowerLevel) {
  // Compute pressure 1 and network pressure 0.5, both already smoothed to
  // those values: the target is the configured bias + 50, clamped to 100.
  PressureSample sample;
  sample.encoderBacklog = 10;    // compute term (10 - 1) / 9 = 1
  sample.queueDelayUs = 22500;   // network term (22,500 - 5,000) / 35,000 = 0.5
  struct Row {
    int bias;
    int level;  // smoothed 50 -> 62.5 (a tie) and 51 -> 63.25
  };
  for (const Row& r : {Row{50, 50}, Row{51, 75}}) {
    SCOPED_TRACE(r.bias);
    QualityController qc;
    QualitySettings s;
    s.bias = r.bias;
    s.automatic = true;
    qc.configure(s, Caps(1920, 1080));
    qc.computePressure = 1;
    qc.networkPressure = 0.5;
    // A change is expected only when the chosen level differs from the configured bias. That is
    // the 51 row (51 to 75); the 50 row stays at 50.
    EXPECT_EQ(qc.update(sample, 1000000), r.level != r.bias);
    EXPECT_EQ(qc.profile.bias, r.level);
  }
}

}  // namespace
}  // namespace pl::stream
