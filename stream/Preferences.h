// The codec and colour-format preferences of a stream session and their
// names in the launch parameters. Pure functions; reentrant, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace pl::stream {

enum class CodecPreference : uint8_t { Auto = 0, H264 = 1, Hevc = 2, Av1 = 3 };
enum class ColorPreference : uint8_t { Auto = 0, Bit8 = 1, Bit10 = 2, Yuv444 = 3, Hdr = 4 };

// Case-sensitive: "h264", "h.264", "avc" give H264; "hevc", "h265", "h.265"
// Hevc; "av1" Av1; anything else Auto.
CodecPreference ParseCodecPreference(std::string_view name);
// "h264", "hevc", "av1"; "auto" for every other value.
const char* CodecPreferenceName(CodecPreference value);

// "8bit", "sdr", "sdr8" give Bit8; "10bit", "sdr10" Bit10; "444", "4:4:4"
// Yuv444; "hdr" Hdr; anything else Auto.
ColorPreference ParseColorPreference(std::string_view name);
// "8bit", "10bit", "444", "hdr"; "auto" for every other value.
const char* ColorPreferenceName(ColorPreference value);

}  // namespace pl::stream
