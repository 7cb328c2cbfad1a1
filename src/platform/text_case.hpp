#pragma once
// Unicode text helpers for names and hand-written configuration files. Full
// lower-casing of UTF-8 text, as name search, the context list's sort and the
// SSH configuration's keywords need it: every character takes its lower-case
// mapping (one character becomes two: U+0130), and a capital sigma at the end
// of a word becomes the final sigma.
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// The lower-cased text. Bytes that are not valid UTF-8 are copied unchanged.
std::string lower_unicode(std::string_view text);

// The same into `out` (cleared first), so a loop over many names reuses one
// buffer.
void lower_unicode_into(std::string_view text, std::string& out);

// The text without the characters of the Unicode White_Space property at
// either end (blanks, tabs, line breaks, no-break and ideographic spaces, ...).
std::string_view trim_unicode_space(std::string_view text);

// The words of the text: the non-empty runs between White_Space characters,
// in order.
std::vector<std::string_view> split_unicode_space(std::string_view text);

}  // namespace platform::text
