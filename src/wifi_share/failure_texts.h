// The share's failure texts, as the user reads them (the window translates
// each; the page's contract test lists them from here). Patterns have "{}"
// holes (base/text_pattern.h).
#pragma once

#include <string_view>

namespace zarvin::failure_text {

inline constexpr std::string_view kDownloadsStillStopping = "Previous downloads are still stopping";
inline constexpr std::string_view kNoFilesToShare = "No finalized files available to share";
inline constexpr std::string_view kNoSharePort = "No Wi-Fi sharing port is available";
// An address asked for by name: the address.
inline constexpr std::string_view kAddressNotUp =
    "The address {} is not on a network interface that is up";
// The share address's picture.
inline constexpr std::string_view kQrDataTooLong = "data too long";
inline constexpr std::string_view kQrInvalidCharacter = "invalid character";
inline constexpr std::string_view kQrNoMemory = "Insufficient memory";

}  // namespace zarvin::failure_text
