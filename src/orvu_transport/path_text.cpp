/*
 * Turns paths and other raw bytes into valid UTF-8 for messages. path_text passes the native form
 * to native_text, which chooses the UTF-8 or UTF-16 converter by character type. Both converters
 * go through the input once, keep well-formed parts and replace the rest.
 */
#include "orvu_transport/path_text.hpp"

#include <type_traits>

#include "platform/utf8.hpp"

namespace orvu_transport {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

template <class Native>
std::string native_text(const Native& native) {
  // Being in a template, the branch not taken is never instantiated, so each platform compiles
  // only the converter its path type fits.
  if constexpr (std::is_same_v<typename Native::value_type, char>)
    return lossy_utf8(native);
  else
    return lossy_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, which excludes
    // overlong forms, surrogates and code points above U+10FFFF.
    std::size_t trailing = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      trailing = 1;
    } else if (b == 0xE0) {
      trailing = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      trailing = 2;
    } else if (b == 0xED) {
      trailing = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      trailing = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      trailing = 3;
    } else if (b == 0xF4) {
      trailing = 3, hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < trailing; ++k, ++j) {
      if (j >= n) {
        complete = false;
        break;
      }
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c < lo || c > hi) {
        complete = false;
        break;
      }
      // Only the second byte has a narrowed range; later ones may be any continuation byte.
      lo = 0x80, hi = 0xBF;
    }
    if (complete)
      out.append(bytes.substr(i, j - i));
    else
      out.append(kReplacement);  // the bytes i..j-1 are the maximal ill-formed part
    // The byte that broke the sequence is not consumed but judged afresh: E2 82 41 gives one
    // U+FFFD and then "A".
    i = j;
  }
  return out;
}

std::string lossy_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size()) {
      const char32_t low = units[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits. D83D DE00 gives 10000 + (3D << 10) + 200 = 1F600, all in
        // hex.
        platform::utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF)
      out.append(kReplacement);  // an unpaired surrogate
    else
      platform::utf8::append(out, u);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return native_text(path.native()); }

}  // namespace orvu_transport
