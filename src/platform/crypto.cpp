/*
 * Wraps OpenSSL's digests, HMAC, random generator and constant-time comparison, and implements
 * hexadecimal and base64 text by hand. Digests chosen by name return raw bytes and throw on an
 * unknown name or a failed computation, while the SHA-256 and random helpers abort the process
 * instead and return hex through one shared encoder. No function keeps state between calls.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace platform::crypto {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The high half of a byte comes first, so 0xA5 becomes "a5"; the result has exactly 2 * n
// characters.
std::string to_hex(const unsigned char* p, std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}
}  // namespace

std::string digest(const char* name, std::string_view bytes) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!md) throw std::invalid_argument(std::string("unknown digest ") + name);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr) != 1) throw std::runtime_error("EVP_Digest failed");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string hmac(const char* name, std::string_view key, std::string_view data) {
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!md) throw std::invalid_argument(std::string("unknown digest ") + name);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // An empty view may hold a null pointer, which OpenSSL's HMAC interface can take as no key
  // given. The address of this byte, passed with length 0, says that the key is present and empty.
  static const unsigned char empty = 0;
  if (!HMAC(md, key.empty() ? static_cast<const void*>(&empty) : static_cast<const void*>(key.data()), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    std::abort();  // SHA-256 is always available; failing here means a broken OpenSSL
  }
  return to_hex(md.data(), len);
}

std::string base64_encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  if (auto rest = in.size() - i; rest > 0) {
    // The missing bytes count as zero bits. The single byte "M" (0x4d) gives v = 0x4d0000, whose
    // top two digits are 19 and 16, so the output is "TQ==".
    unsigned v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  int pad = 0;
  std::size_t digits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      ++pad;
      continue;
    } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      continue;
    } else {
      return std::nullopt;
    }
    if (pad) return std::nullopt;  // data after padding
    ++digits;
    // Old bits simply shift out at the top of the unsigned value. At most 6 bits wait before a
    // digit is added, so no more than the low 12 ever matter.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone last digit carries 6 bits, too few for a byte.
  if (digits % 4 == 1 || pad > 2) return std::nullopt;
  // Padding may be left out, but if present it must complete a group of four: "TQ" and "TQ=="
  // decode, "TQ=" does not.
  if (pad && (digits + static_cast<std::size_t>(pad)) % 4 != 0) return std::nullopt;
  return out;
}

// Here n counts random bytes, not characters: 16 yields a string of 32.
std::string random_hex(std::size_t n) {
  std::string buf(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    std::abort();  // no randomness means no safe token; never fall back to a weak one
  }
  return to_hex(reinterpret_cast<const unsigned char*>(buf.data()), n);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  // CRYPTO_memcmp reads the same count from both buffers, so the sizes must match before it is
  // called.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform::crypto
