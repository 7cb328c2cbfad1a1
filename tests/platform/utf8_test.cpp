/*
 * Checks the UTF-8 helpers with tables of raw bytes and expected results. The same rows drive
 * repair and valid, so that the two must agree on what counts as broken. The later tests cover
 * code_points on broken text, and boundary_before and append on one string with characters of one
 * to four bytes.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace utf8 = platform::utf8;

TEST(Utf8, RepairReplacesEveryInvalidByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past max \xF4\x90\x80\x80", "past max \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::string("nul\0kept", 8), std::string("nul\0kept", 8)},
      // Long ASCII runs are skipped in whole words: faults right after one,
      // inside one and at the very end must still be found.
      {"0123456789abcdef\xFF", "0123456789abcdef\xEF\xBF\xBD"},
      {"01234567\xC3\xBC" "89abcdef", "01234567\xC3\xBC" "89abcdef"},
      {"0123\x80" "56789abcdef", "0123\xEF\xBF\xBD" "56789abcdef"},
      {"01234567" "89abcdef" "\xE2\x9C", "01234567" "89abcdef" "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::repair(c.in), c.out) << c.in;
    // A row that repair must leave alone has to be valid, and one that it must change, such as
    // "a\xFFz", has to be invalid.
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, CodePoints) {
  struct Case {
    std::string in;
    std::u32string out;
  } cases[] = {
      {"", U""},
      {"ab", U"ab"},
      {"\xC3\xA4\xE2\x9C\x93\xF0\x9F\x98\x80", U"\u00E4\u2713\U0001F600"},
      // Each stray byte alone, past every character.
      {"a\xFF" "b\xE2\x9C", {U'a', 0x1100FF, U'b', 0x1100E2, 0x11009C}},
      {"\xC0\xAF", {0x1100C0, 0x1100AF}},
  };
  // A stray byte comes out as 0x110000 plus its value: 0xFF gives 0x1100FF, above the last code
  // point 0x10FFFF, so it cannot equal a real character.
  for (const auto& c : cases) EXPECT_EQ(utf8::code_points(c.in), c.out) << c.in;
}

TEST(Utf8, CutsNeverSplitACharacter) {
  // "a", "ü" (2 bytes), "✓" (3), "😀" (4), "b"
  const std::string text = "a\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80" "b";
  struct Case {
    std::size_t at, cut;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {11, 11}, {99, 11}};
  // Characters start at bytes 0, 1, 3, 6 and 10 of 11. Offset 5 lies inside the third one and
  // falls back to 3; 99 is clamped to the length.
  for (const auto& c : cases) EXPECT_EQ(utf8::boundary_before(text, c.at), c.cut) << c.at;
  // Text that ends inside a character is cut before it.
  EXPECT_EQ(utf8::boundary_before("ab\xE2\x9C", 4), 2u);
  std::string out;
  for (char32_t cp : {U'a', U'\u00FC', U'\u2713', U'\U0001F600'}) utf8::append(out, cp);
  EXPECT_EQ(out, "a\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80");
}
