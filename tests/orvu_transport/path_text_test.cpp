/*
 * Checks the conversion of paths to valid UTF-8 for display, where ill-formed input becomes U+FFFD
 * instead of an error. One table of byte strings goes through lossy_utf8 and, wrapped in a
 * filesystem path, through path_text, and both must agree. UTF-16 input is tested apart, with its
 * surrogate pairs.
 */
#include "orvu_transport/path_text.hpp"

#include <gtest/gtest.h>

namespace orvu_transport {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

std::string with_r(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

TEST(PathText, ReplacesEachMaximalIllFormedPartWithOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The number of replacements depends on how far a sequence could still have become valid. E2 82
  // is a correct start, so both bytes give one; after E0 the byte 80 is not allowed, so E0 80 AF
  // gives three.
  const std::vector<Case> cases = {
      {"", ""},
      {"/home/anna/.kube/config", "/home/anna/.kube/config"},
      {"/tmp/k\xC3\xB6nig/\xE2\x82\xAC/\xF0\x9F\x90\xB3", "/tmp/k\xC3\xB6nig/\xE2\x82\xAC/\xF0\x9F\x90\xB3"},
      // Latin-1 bytes: each stray byte on its own
      {"/tmp/k\xF6nig", with_r({"/tmp/k", R, "nig"})},
      {"a\xFF\xFE" "b", with_r({"a", R, R, "b"})},
      // a truncated sequence is one part, and the byte after it starts afresh
      {"a\xE2\x82" "b", with_r({"a", R, "b"})},
      {"a\xE2\x82", with_r({"a", R})},
      {"\xF0\x9F\x90", with_r({R})},
      {"\xE2\x82\xE2\x82\xAC", with_r({R, "\xE2\x82\xAC"})},
      // overlong forms, surrogates and code points beyond U+10FFFF
      {"\xC0\xAF", with_r({R, R})},
      {"\xE0\x80\xAF", with_r({R, R, R})},
      {"\xED\xA0\x80", with_r({R, R, R})},
      {"\xF4\x90\x80\x80", with_r({R, R, R, R})},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // lone continuation bytes
      {"\x80\xBF", with_r({R, R})},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(path_text(std::filesystem::path(c.in)), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(PathText, Utf16KeepsPairsAndReplacesUnpairedSurrogates) {
  EXPECT_EQ(lossy_utf16(u"C:\\K\u00F6nig\\\U0001F433"), "C:\\K\xC3\xB6nig\\\xF0\x9F\x90\xB3");
  const char16_t lone_high[] = {u'a', 0xD83D, u'b'};
  EXPECT_EQ(lossy_utf16({lone_high, 3}), with_r({"a", R, "b"}));
  const char16_t high_at_end[] = {u'a', 0xD83D};
  EXPECT_EQ(lossy_utf16({high_at_end, 2}), with_r({"a", R}));
  // DC00 has no high half before it and is replaced, while D83D DC33 still combines to U+1F433.
  const char16_t lone_low[] = {0xDC00, 0xD83D, 0xDC33};
  EXPECT_EQ(lossy_utf16({lone_low, 3}), with_r({R, "\xF0\x9F\x90\xB3"}));
}

}  // namespace
}  // namespace orvu_transport
