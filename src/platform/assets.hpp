#pragma once
// The interface files embedded in the executable: each stored as one brotli
// stream, decoded when served.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform::assets {

struct EmbeddedFile {
  std::string_view path;    // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view brotli;  // the compressed bytes
  std::size_t size;         // the decoded size
};

std::span<const EmbeddedFile> embedded_files() noexcept;

// The entry for an exact path, if embedded.
const EmbeddedFile* find(std::string_view path) noexcept;

// Decodes a brotli stream; empty optional when the stream is corrupt or
// decodes to more than `max_size` bytes.
std::optional<std::string> decode_brotli(std::string_view compressed, std::size_t max_size);

// The MIME type served for a path, from its extension.
std::string_view content_type(std::string_view path) noexcept;

}  // namespace platform::assets
