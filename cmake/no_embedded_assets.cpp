// Used when the build skips the interface (ORVU_BUILD_WEB=OFF): an empty table.
#include "platform/assets.hpp"

namespace platform::assets {
std::span<const EmbeddedFile> embedded_files() noexcept { return {}; }
}  // namespace platform::assets
