#pragma once
// Text for showing file paths and other foreign bytes in messages. Paths are
// whatever bytes the file system holds; a message must still be valid UTF-8,
// so every ill-formed part becomes U+FFFD and the rest is kept.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvu_transport {

// UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD (the
// replacement practice Unicode recommends, as browsers decode). Never fails.
std::string lossy_utf8(std::string_view bytes);

// UTF-16 (native paths on Windows) as UTF-8, each unpaired surrogate shown
// as U+FFFD.
std::string lossy_utf16(std::u16string_view units);

// The path as UTF-8 text for a message, ill-formed parts shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace orvu_transport
