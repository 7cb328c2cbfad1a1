#include "platform/text_case.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace platform::text {
namespace {

TEST(TextCase, FullLowerCasing) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"NGINX-7D9F", "nginx-7d9f"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},                      // ÄRGER
      {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},             // ß stays
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},               // İ becomes i + combining dot
      {"\xE2\x84\xAA", "k"},                                 // Kelvin sign
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},              // ΣΑ: sigma not at a word end
      {"\xCE\xA3", "\xCF\x83"},                              // a lone sigma is no word end
      {"\xCE\x91\xCE\xA3 B", "\xCE\xB1\xCF\x82 b"},          // word end before a space
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},              // Deseret, four bytes
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                    // invalid bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(lower_unicode(c.in), c.out) << c.in;
}

TEST(TextCase, TrimsUnicodeWhiteSpaceOnly) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {" \t\n\v\f\r x y \r\n", "x y"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b"},                // no-break space, ideographic space
      {"\xC2\x85" "a" "\xE2\x80\xA8\xE2\x80\xA9", "a"},     // next line, line and paragraph separators
      {"\xE1\x9A\x80\xE2\x80\xAF\xE2\x81\x9F" "a", "a"},   // ogham, narrow no-break, math space
      {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},  // zero width space is no white space
      {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},               // nor the Mongolian vowel separator
      {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},                     // a three-byte character at the end stays
      {"\xE2\x80\x80\xE2\x80\x8A", ""},                       // en quad to hair space: nothing left
      {"a\x80 ", "a\x80"},                                        // a stray continuation byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(TextCase, SplitsAtUnicodeWhiteSpace) {
  using Words = std::vector<std::string_view>;
  const struct {
    const char* in;
    Words out;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"web* !web-old\tdb", {"web*", "!web-old", "db"}},
      {"  a  ", {"a"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},             // no-break and ideographic spaces
      {"\xC3\xA4\xE2\x80\x8B" "b", {"\xC3\xA4\xE2\x80\x8B" "b"}},  // zero width space joins
      {"\xE2\x82\xAC \xE2\x82\xAC", {"\xE2\x82\xAC", "\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform::text
