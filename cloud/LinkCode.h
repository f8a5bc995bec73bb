// The short link codes of the cloud side: XXXX-XXXX-XXXX from an alphabet
// without easily confused characters (no I, O, 0 or 1), 60 random bits.
// Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace pl::cloud {

inline constexpr std::string_view kLinkCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// 14 characters: three groups of four joined by '-'. Throws pl::Error only
// when the random generator fails.
std::string NewLinkCode();

}  // namespace pl::cloud
