#pragma once
// The SOCKS5 wire values (RFC 1928, and RFC 1929 for username/password) that both our client
// (the HTTP connection layer) and our local proxy speak.
#include <cstdint>

namespace platform::socks5_wire {

inline constexpr std::uint8_t kVersion = 5;
// Methods of the greeting.
inline constexpr std::uint8_t kMethodNone = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodRefused = 0xFF;
// The username/password sub-negotiation: its version and the two statuses.
inline constexpr std::uint8_t kAuthVersion = 1;
inline constexpr std::uint8_t kAuthOk = 0x00;
inline constexpr std::uint8_t kAuthFailed = 0x01;
// Request commands and address types.
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;
// Reply codes.
inline constexpr std::uint8_t kReplySucceeded = 0x00;
inline constexpr std::uint8_t kReplyHostUnreachable = 0x04;
inline constexpr std::uint8_t kReplyCommandNotSupported = 0x07;
inline constexpr std::uint8_t kReplyAddressTypeNotSupported = 0x08;

}  // namespace platform::socks5_wire
