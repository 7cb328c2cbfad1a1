/*
 * Looks up files in the embedded table by path, unpacks their brotli bytes under a size cap, and
 * picks a MIME type from the path's suffix.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace platform::assets {

// Linear scan, first match wins; the result points into the table itself, so the caller must not
// free it.
const EmbeddedFile* find(std::string_view path) noexcept {
  for (const auto& f : embedded_files()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

std::optional<std::string> decode_brotli(std::string_view compressed, std::size_t max_size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> st(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!st) return std::nullopt;
  std::string out;
  auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  char buf[64 * 1024];
  for (;;) {
    // Each pass refills the same buffer from its start, while next_in and avail_in carry the input
    // position over.
    auto* next_out = reinterpret_cast<uint8_t*>(buf);
    size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
    // Tested before success, so an oversized last chunk is refused too. With max_size 100000, a
    // first chunk of 65536 passes and a second full one (131072) fails.
    if (out.size() > max_size) return std::nullopt;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Input used up without the stream ending: truncated.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;
  }
}

// Suffixes match case-sensitively, so "/A.PNG" gets the octet-stream fallback.
std::string_view content_type(std::string_view path) noexcept {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace platform::assets
