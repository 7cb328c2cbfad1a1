#pragma once
// Full Unicode lower-casing of UTF-8 text, as name search needs it: every
// character takes its lower-case mapping (one character becomes two: U+0130),
// and a capital sigma at the end of a word becomes the final sigma.
#include <string>
#include <string_view>

namespace k8s_core {

// The lower-cased text. Bytes that are not valid UTF-8 are copied unchanged.
std::string lower_unicode(std::string_view text);

// The same into `out` (cleared first), so a loop over many names reuses one
// buffer.
void lower_unicode_into(std::string_view text, std::string& out);

}  // namespace k8s_core
