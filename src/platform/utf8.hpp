#pragma once
// UTF-8 helpers for text that crosses into places that require valid UTF-8:
// WebSocket text frames, GTK and JSON strings shown to the user.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Appends the code point as UTF-8 (the caller passes a valid scalar value).
void append(std::string& out, char32_t cp);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid(std::string_view text) noexcept;

// The characters of the text. A byte that does not start a well-formed
// sequence stands alone as 0x110000 plus its value, past every character, so
// that it only ever equals the same stray byte.
std::u32string code_points(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string repair(std::string_view text);

// Where to cut `text` to keep at most `at` bytes without splitting a
// multi-byte character: `at` itself, or the start of the character it
// would cut through.
std::size_t boundary_before(std::string_view text, std::size_t at) noexcept;

}  // namespace platform::utf8
