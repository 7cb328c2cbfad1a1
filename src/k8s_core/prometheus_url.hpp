#pragma once
// The address of a Prometheus server as the user types it, read by the rules
// of the WHATWG URL Standard (what a browser would make of it), so that the
// error the user sees matches what the address means: "prometheus:9090" is a
// URL with the scheme "prometheus", "10.0.0.1:9090" is no URL at all.
//
// Covered: schemes, the special schemes' authority (user information, host,
// port), IPv4 in all its number forms, IPv6 literals, percent-decoded host
// names, and paths and queries of the request. Not covered: internationalised
// (non-ASCII) host names, which are refused as invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace k8s_core {

struct WebUrl {
  std::string scheme;  // lower case
  // Special schemes only (http, https, ws, wss, ftp): the host in its
  // serialised form (IPv4 dotted, IPv6 without brackets, names lower case),
  // the port (none: the scheme's default) and path plus query, percent-encoded.
  std::string host;
  bool ipv6 = false;
  std::optional<std::uint16_t> port;
  std::string target;  // "/" at least; the fragment is dropped
};

// Parses `text` as an absolute URL (no base). None when the standard's
// parser would fail.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace k8s_core
