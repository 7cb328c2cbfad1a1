/*
 * Encodes, checks, decodes, repairs and cuts UTF-8 text. Checking, decoding and repairing walk the
 * text from the front and ask one shared sequence test at each position: a length moves the walk
 * on by that much, and 0 marks a bad byte. Encoding and cutting work without that test. No state
 * is kept between calls.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace platform::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence at text[i], or 0 when the byte
// there does not start one.
std::size_t sequence_at(std::string_view text, std::size_t i) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  unsigned char c = s[i];
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1]; a sequence cut off by the end of
  // the text counts as malformed.
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length and rejects overlong forms: C0 80 decodes to 0, below the 0x80 that
  // two bytes must reach.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top four bits go into the lead byte, then six into each
    // following byte.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    // Most of what crosses the bridge is ASCII: skip it eight bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // A set high bit in any of the eight bytes means non-ASCII, whatever the byte order.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The skip can end exactly at the end of the text, and sequence_at reads its first byte
    // unchecked.
    if (i >= text.size()) break;
    auto len = sequence_at(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = sequence_at(text, i);
    if (len == 0) {
      out.push_back(0x110000 + s[i]);
      ++i;
      continue;
    }
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    char32_t cp = len == 1 ? s[i] : s[i] & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

std::string repair(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto len = sequence_at(text, i);
    if (len == 0) {
      out.append(kReplacement);
      // Advancing a single byte lets a valid character right after a bad byte survive; a truncated
      // E2 82 yields two replacements.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::size_t boundary_before(std::string_view text, std::size_t at) noexcept {
  std::size_t cut = at < text.size() ? at : text.size();
  // Step back over the continuation bytes before the cut to their lead byte.
  std::size_t i = cut;
  while (i > 0 && cut - i < 4 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i;
  if (i == 0) return cut;
  auto lead = static_cast<unsigned char>(text[i - 1]);
  std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // With E2 82 AC and a cut at 2, the lead needs 3 bytes but has 2, so the result is 0; a cut at 3
  // stays.
  return lead >= 0xC0 && cut - (i - 1) < need ? i - 1 : cut;
}

}  // namespace platform::utf8
