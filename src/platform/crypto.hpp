#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// A digest of the bytes, raw; `digest` is OpenSSL's name ("SHA1", "SHA256").
std::string digest(const char* digest, std::string_view bytes);
// HMAC of the data under the key with the named digest, raw.
std::string hmac(const char* digest, std::string_view key, std::string_view data);
// Standard base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);
// Decodes standard base64; padding optional, whitespace (as in PEM and
// kubeconfig data fields) skipped. Empty optional for any other character.
std::optional<std::string> base64_decode(std::string_view text);
// Bytes from the operating system's cryptographic generator, as lowercase hex.
std::string random_hex(std::size_t bytes);
// Equality that takes the same time wherever the inputs differ.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace platform::crypto
