#pragma once
#include <string_view>

namespace platform {
// Set by the build from the project version; the one source of the number.
inline constexpr std::string_view kVersion = ORVU_VERSION;
}  // namespace platform
