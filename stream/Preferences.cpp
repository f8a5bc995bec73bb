/*
 * Maps codec and colour preferences to and from their launch-parameter names. Parsing accepts
 * several aliases for each value, while the name functions index one shared table, so each value
 * has a single written name.
 */
#include "stream/Preferences.h"

namespace pl::stream {

namespace {

// The one table of names: codecs 1..3, then colours 1..4.
constexpr const char* kNames[] = {"h264", "hevc", "av1", "8bit", "10bit", "444", "hdr"};

}  // namespace

CodecPreference ParseCodecPreference(std::string_view name) {
  if (name == "h264" || name == "h.264" || name == "avc") return CodecPreference::H264;
  if (name == "hevc" || name == "h265" || name == "h.265") return CodecPreference::Hevc;
  if (name == "av1") return CodecPreference::Av1;
  return CodecPreference::Auto;
}

const char* CodecPreferenceName(CodecPreference value) {
  const auto v = static_cast<uint8_t>(value);
  // Codec values 1 to 3 index entries 0 to 2: for example, Hevc (2) gives kNames[1], "hevc". Auto
  // and any out-of-range value give "auto".
  return v >= 1 && v <= 3 ? kNames[v - 1] : "auto";
}

ColorPreference ParseColorPreference(std::string_view name) {
  if (name == "8bit" || name == "sdr" || name == "sdr8") return ColorPreference::Bit8;
  if (name == "10bit" || name == "sdr10") return ColorPreference::Bit10;
  if (name == "444" || name == "4:4:4") return ColorPreference::Yuv444;
  if (name == "hdr") return ColorPreference::Hdr;
  return ColorPreference::Auto;
}

const char* ColorPreferenceName(ColorPreference value) {
  const auto v = static_cast<uint8_t>(value);
  // Colour names follow the three codec names: for example, Bit10 (2) gives kNames[3 + 1],
  // "10bit".
  return v >= 1 && v <= 4 ? kNames[3 + v - 1] : "auto";
}

}  // namespace pl::stream
