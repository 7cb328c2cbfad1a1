#include "platform/text_case.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/utf8.hpp"

namespace platform::text {
namespace {

// The length of the White_Space character at byte i, 0 when there is none.
std::size_t space_len(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  auto is = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces)
    if (is(sp)) return sp.size();
  return 0;
}

struct CaseMap {
  char32_t from;
  char32_t to;
};
struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "platform/text_case_table.inc"

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kFinalSigma = 0x3C2;
constexpr char32_t kCapitalIWithDot = 0x130;

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                    [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= (it - 1)->last;
}

bool cased(char32_t c) { return in_ranges(kCased, c); }
bool case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

char32_t simple_lower(char32_t c) {
  const auto* it = std::lower_bound(std::begin(kLowerMap), std::end(kLowerMap), c,
                                    [](const CaseMap& m, char32_t v) { return m.from < v; });
  return it != std::end(kLowerMap) && it->from == c ? it->to : c;
}

// Decodes one character at `i`; nothing for an invalid or truncated sequence
// (the caller copies that byte unchanged).
std::optional<char32_t> decode(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t c;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past the last code point.
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return std::nullopt;
  return c;
}

// The start of the character that ends before byte `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// A capital sigma ends a word when a cased letter comes before it (skipping
// case-ignorable characters) and none comes after it in the same way.
bool sigma_ends_word(std::string_view s, std::size_t at, std::size_t len) {
  bool before = false;
  for (std::size_t end = at; end > 0;) {
    const std::size_t start = previous_start(s, end);
    std::size_t l = 0;
    const auto c = decode(s, start, l);
    if (c && start + l == end && case_ignorable(*c)) {
      end = start;
      continue;
    }
    before = c && start + l == end && cased(*c);
    break;
  }
  if (!before) return false;
  for (std::size_t i = at + len; i < s.size();) {
    std::size_t l = 0;
    const auto c = decode(s, i, l);
    if (!c) return true;
    if (case_ignorable(*c)) {
      i += l;
      continue;
    }
    return !cased(*c);
  }
  return true;
}

}  // namespace

void lower_unicode_into(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(b0 >= 'A' && b0 <= 'Z' ? static_cast<char>(b0 + ('a' - 'A')) : static_cast<char>(b0));
      ++i;
      continue;
    }
    std::size_t len = 0;
    const auto c = decode(text, i, len);
    if (!c) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (*c == kCapitalIWithDot) {
      out.push_back('i');
      utf8::append(out, 0x307);  // combining dot above
    } else if (*c == kCapitalSigma && sigma_ends_word(text, i, len)) {
      utf8::append(out, kFinalSigma);
    } else {
      utf8::append(out, simple_lower(*c));
    }
    i += len;
  }
}

std::string lower_unicode(std::string_view text) {
  std::string out;
  lower_unicode_into(text, out);
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = space_len(s, 0)) > 0;) s.remove_prefix(n);
  while (!s.empty()) {
    // The last character starts at most three bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = space_len(s, start);
    if (n == 0 || start + n != s.size()) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  // A White_Space sequence starts with an ASCII byte or a lead byte, never a
  // continuation byte, so a byte-wise scan cannot cut a character apart.
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = space_len(s, i); n > 0) {
      if (i > start) words.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < s.size()) words.push_back(s.substr(start));
  return words;
}

}  // namespace platform::text
