/*
 * Turns typed text into scheme, host, port and request target, or nothing when it cannot be read
 * as an absolute URL. parse_web_url works left to right on one cleaned copy of the input, cutting
 * off scheme, authority, path and query in turn. A bracketed host goes to valid_ipv6; another one
 * is percent-decoded and checked for forbidden characters, and then ends_in_number decides whether
 * parse_ipv4 must accept it. A failing step ends the parse with nothing rather than a partial
 * result.
 */
#include "k8s_core/prometheus_url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace k8s_core {

namespace {

// Plain ASCII ranges, so the answer does not depend on the C locale and a negative char is simply
// no match.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits; otherwise the '%' is copied as it stands. In a host,
    // forbidden_domain_char then refuses that leftover, so "a%zz" fails while "ex%41mple" becomes
    // "exAmple".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  // A bare "0x" counts as zero.
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    int d = hex_value(c);
    // hex_value knows sixteen digits, so the comparison with the base is what refuses "08" as
    // octal and "1f" as decimal.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The bound lies above 2^32, the largest limit parse_ipv4 sets, and v stays below 2^45, so 64
    // bits cannot wrap.
    if (v > 0xFFFFFFFFull * 256) return v;  // too large either way; stop growing
  }
  return v;
}

// Gives at least one part even for empty text, which is why callers may use back() unchecked.
// "a.b." gives "a", "b" and an empty last part. The parts point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return parts;
}

// The standard's "ends in a number": then the host must be an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> n;
  for (auto p : parts) {
    auto v = ipv4_number(p);
    if (!v) return std::nullopt;
    n.push_back(*v);
  }
  for (std::size_t i = 0; i + 1 < n.size(); ++i)
    if (n[i] > 255) return std::nullopt;
  // The last part fills all bytes the earlier ones leave, so its limit is 2^8 with four parts and
  // 2^32 with one. For "10.1" the limit is 2^24, and 1 plus 10 shifted left by 24 gives 10.0.0.1.
  std::uint64_t limit = 1ull << (8 * (5 - n.size()));
  if (n.back() >= limit) return std::nullopt;
  std::uint64_t addr = n.back();
  for (std::size_t i = 0; i + 1 < n.size(); ++i) addr += n[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// An IPv6 literal (without brackets): eight groups, "::" once, an IPv4 tail.
bool valid_ipv6(std::string_view s) {
  if (s.empty()) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    if (groups == 8) return false;
    // The group before has already consumed one ':', so a colon here is the second of a "::". A
    // leading "::" was taken before the loop, so a further colon right after it is refused.
    if (s[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == s.size()) break;
      continue;
    }
    // Scans up to five digits, one more than a group may have, so that a longer group is noticed
    // and refused. Decimal digits are hex digits too, so the first part of an IPv4 tail is also
    // scanned here.
    std::size_t j = i;
    while (j < s.size() && j - i < 5 && hex_value(s[j]) >= 0) ++j;
    if (j < s.size() && s[j] == '.') {
      // An IPv4 tail takes two groups.
      if (groups > 6) return false;
      auto tail = s.substr(i);
      auto parts = split_dots(tail);
      if (parts.size() != 4) return false;
      for (auto p : parts) {
        if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), digit)) return false;
        if (p.size() > 1 && p[0] == '0') return false;
        int v = 0;
        std::from_chars(p.data(), p.data() + p.size(), v);
        if (v > 255) return false;
      }
      groups += 2;
      i = s.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i < s.size()) {
      if (s[i] != ':') return false;
      ++i;
      if (i == s.size()) return false;  // a single trailing ':'
      if (s[i] == ':') continue;
    }
  }
  // A "::" must stand for at least one group, so fewer than eight may be written out beside it.
  return compressed ? groups < 8 : groups == 8;
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
    case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Bytes a path or query keeps as they are; the rest is percent-encoded.
void append_encoded(std::string& out, std::string_view s, bool query) {
  // '%' is not encoded, so escapes already typed stay as they are. The query up{job="x"} becomes
  // up{job=%22x%22}; in a path the braces would be encoded too.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool encode = c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>';
    if (!query) encode = encode || c == '?' || c == '`' || c == '{' || c == '}';
    if (encode)
      out += fmt::format("%{:02X}", c);
    else
      out += ch;
  }
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view in) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string text;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  // s and the views cut from it point into text, which must not change from here on.
  std::string_view s = text;
  if (s.empty() || !alpha(s[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < s.size() && (alpha(s[colon]) || digit(s[colon]) || s[colon] == '+' || s[colon] == '-' ||
                              s[colon] == '.'))
    ++colon;
  if (colon == s.size() || s[colon] != ':') return std::nullopt;
  WebUrl u;
  for (char c : s.substr(0, colon)) u.scheme += lower(c);
  std::string_view rest = s.substr(colon + 1);
  // A scheme the standard does not treat specially: an opaque or hierarchical
  // URL that parses; only its scheme matters here.
  if (!special(u.scheme)) return u;
  // file is special but gets no authority parsing: host and target stay empty, as for the schemes
  // above.
  if (u.scheme == "file") return u;

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = rest.substr(end);
  // The last '@' ends the user information, so "a@b@host" leaves "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host_text;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 literal has colons of its own, so its port is looked for only after the ']'.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    auto c = authority.find(':');
    host_text = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port_text = authority.substr(c + 1);
      has_port = true;
    }
  }
  if (host_text.empty()) return std::nullopt;
  if (has_port && !port_text.empty()) {
    std::uint32_t p = 0;
    for (char c : port_text) {
      if (!digit(c)) return std::nullopt;
      // The range check after each digit keeps p at 655359 or less, so a long port text cannot
      // overflow it.
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      if (p > 65535) return std::nullopt;
    }
    // The scheme's own port is not stored: 80 with http leaves port empty, 80 with https is kept.
    if (p != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(p);
  }
  if (host_text.front() == '[') {
    auto inner = host_text.substr(1, host_text.size() - 2);
    if (!valid_ipv6(inner)) return std::nullopt;
    for (char c : inner) u.host += lower(c);
    u.ipv6 = true;
  } else {
    // Decoding comes before the checks, so an escaped '/' ("%2F") is refused like a plain one.
    std::string domain = percent_decode(host_text);
    for (char& c : domain) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // would need IDNA
      if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
      c = lower(c);
    }
    if (domain.empty()) return std::nullopt;
    if (ends_in_number(domain)) {
      auto v4 = parse_ipv4(domain);
      if (!v4) return std::nullopt;
      domain = *v4;
    }
    u.host = domain;
  }

  // Path and query; the fragment is not part of a request.
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  std::string_view path = tail;
  std::string_view query;
  bool has_query = false;
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    path = tail.substr(0, q);
    query = tail.substr(q + 1);
    has_query = true;
  }
  std::string p;
  for (char c : path) p += c == '\\' ? '/' : c;
  if (p.empty()) p = "/";
  append_encoded(u.target, p, false);
  if (has_query) {
    u.target += '?';
    append_encoded(u.target, query, true);
  }
  return u;
}

}  // namespace k8s_core
