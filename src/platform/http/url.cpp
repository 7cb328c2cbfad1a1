/*
 * Splits address text into Url and Proxy values, writes a Url back as text, and looks up response
 * header fields. parse_url does the splitting and checking; parse_proxy runs it first and then
 * only picks the proxy kind from the scheme. One table of default ports serves both directions: it
 * fills in a port missing from the input and tells authority() when to leave it out. A rejected
 * address passes through redact_userinfo before it goes into the error.
 */
#include <fmt/format.h>

#include <cctype>

#include "platform/http/client.hpp"

namespace platform::http {

namespace {

// 0 stands for "no known default"; parse_url never yields port 0, so the two cannot be confused.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "socks5") return 1080;
  return 0;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

std::string redact_userinfo(std::string_view url) {
  auto sep = url.find("://");
  std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***@" + std::string(url.substr(start + at + 1));
}

std::string Url::authority(bool always_port) const {
  // parse_url strips the brackets, so a colon in the host marks IPv6: "::1" with https gives
  // "[::1]" on port 443 and "[::1]:8443" on 8443.
  std::string a = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  if (always_port || port != default_port(scheme)) a += fmt::format(":{}", port);
  return a;
}

std::string Url::origin() const { return scheme + "://" + authority(); }

Result<Url> parse_url(std::string_view text) {
  auto bad = [&](std::string_view why) {
    auto shown = redact_userinfo(text);
    return fail("http.badUrl", {{"url", shown}}, fmt::format("invalid URL \"{}\": {}", shown, why));
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("no scheme");
  Url u;
  u.scheme = lower(text.substr(0, sep));
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return bad("invalid scheme");
  std::string_view rest = text.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auth.find('@') != std::string_view::npos) return bad("user information in the address is not supported");
  std::string_view host, port;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return bad("unclosed '[' in the host");
    host = auth.substr(1, close - 1);
    auto after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else {
    auto colon = auth.find(':');
    if (colon != std::string_view::npos) {
      // With two colons and no brackets, as in "::1:80", it is unclear where the port begins.
      if (auth.find(':', colon + 1) != std::string_view::npos) return bad("IPv6 addresses need brackets");
      host = auth.substr(0, colon);
      port = auth.substr(colon + 1);
      if (port.empty()) return bad("empty port");
    } else {
      host = auth;
    }
  }
  if (host.empty()) return bad("no host");
  for (char c : host)
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return bad("invalid character in the host");
  u.host = lower(host);
  if (!port.empty()) {
    unsigned long v = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad("port is not a number");
      v = v * 10 + static_cast<unsigned long>(c - '0');
      // Checking after each digit keeps v at or below 655359, so a long run of digits cannot
      // overflow it.
      if (v > 65535) return bad("port out of range");
    }
    if (v == 0) return bad("port out of range");
    u.port = static_cast<std::uint16_t>(v);
  } else {
    u.port = default_port(u.scheme);
    // An unknown scheme is accepted if it names a port; restricting schemes is left to callers
    // such as parse_proxy.
    if (u.port == 0) return bad("no port and no default port for the scheme");
  }
  if (target.empty()) {
    u.target.assign(1, '/');  // (a literal here trips a false g++ 12 overflow warning)
  } else if (target.front() == '?') {
    u.target = fmt::format("/{}", target);
  } else {
    u.target = std::string(target);
  }
  return u;
}

Result<Proxy> parse_proxy(std::string_view url) {
  // Any path is parsed but dropped, and credential stays unset because parse_url refuses user
  // information.
  ORVU_TRY(Url u, parse_url(url));
  Proxy p;
  p.host = u.host;
  p.port = u.port;
  p.url = std::string(url);
  if (u.scheme == "socks5") {
    p.kind = ProxyKind::Socks5;
  } else if (u.scheme == "http") {
    p.kind = ProxyKind::HttpConnect;
  } else {
    return fail("http.proxyScheme", {{"url", redact_userinfo(url)}, {"scheme", u.scheme}},
                fmt::format("proxy scheme \"{}\" of {} is not supported (socks5 and http are)", u.scheme,
                            redact_userinfo(url)));
  }
  return p;
}

// The result points into headers, so it is valid only while that entry lives unchanged. A missing
// field and an empty value look the same.
std::string_view Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < k.size() && eq; ++i)
      eq = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (eq) return v;
  }
  return {};
}

}  // namespace platform::http
