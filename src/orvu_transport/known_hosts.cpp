/*
 * Reads a known-hosts file into entries, checks offered host keys against them and appends newly
 * trusted ones. Loading validates the text as UTF-8, splits it into lines and parses each into an
 * entry, keeping its line number for later messages. Lookups turn host and port into one name and
 * match that against plain patterns or a salted hash. One mutex guards the entries, the line count
 * and the note on the final line break, because checks and appends share them.
 */
#include "orvu_transport/known_hosts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "orvu_transport/path_text.hpp"
#include "platform/crypto.hpp"
#include "platform/utf8.hpp"

namespace orvu_transport {

namespace {

// The code point at `i` of well-formed UTF-8 and its length in bytes.
std::pair<char32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The lead byte gives the length, and the shift in the mask below drops its length bits. For C2
  // A0 the length is 2, C2 & 1F leaves 2, and (2 << 6) | 20 gives A0, the no-break space.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t cp = b & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Unicode's White_Space property, as the file's other readers split fields.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white space starting at `i` (0 when none).
std::size_t space_at(std::string_view s, std::size_t i) {
  auto [cp, len] = code_point(s, i);
  return is_space(cp) ? len : 0;
}

// Returns a view into the same text, so the result lives only as long as the text behind s.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto n = space_at(s, 0);
    if (!n) break;
    s.remove_prefix(n);
  }
  // From the end: step back over the last code point.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Stops unless the white space found at start reaches exactly to the end of the text.
    if (space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The text up to the first white space, and the rest after that run of white space.
std::pair<std::string_view, std::string_view> first_field(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // A line that begins with white space would yield an empty field, so parse_line trims before
    // it splits.
    if (space_at(s, i)) {
      auto field = s.substr(0, i);
      auto rest = s.substr(i);
      while (!rest.empty()) {
        auto m = space_at(rest, 0);
        if (!m) break;
        rest.remove_prefix(m);
      }
      return {field, rest};
    }
    // Moves by whole code points so that a continuation byte is never examined as if it began a
    // character.
    i += code_point(s, i).second;
  }
  return {s, {}};
}

// Folds ASCII letters only and ignores the locale; other bytes must be equal to match.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool wildcard_match(std::string_view p, std::string_view n) {
  // Iterative glob with backtracking to the last "*".
  std::size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    // A "*" in the pattern is kept out of this branch, otherwise a "*" in the name would use it up
    // as an ordinary character.
    if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && lower(p[pi]) == lower(n[ni])))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      // Lets the star cover nothing at first and remembers where to resume if that proves too
      // short.
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      // Retries with the star covering one more character. For "*b" and "abb", the star first
      // grows past "a", then "b" matches too early with one character left, so it grows to "ab"
      // and the last "b" completes the match.
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The name is used up here, so the pattern matches only if nothing but stars was left of it.
  return pi == p.size();
}

bool pattern_matches(std::string_view p, std::string_view name) {
  if (p.find_first_of("*?") != std::string_view::npos) return wildcard_match(p, name);
  // Equal length is also what keeps name[i] in range in the loop below.
  if (p.size() != name.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (lower(p[i]) != lower(name[i])) return false;
  return true;
}

std::optional<KnownHostEntry> parse_line(std::string_view line, std::uint64_t number) {
  line = trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  KnownHostEntry e;
  e.line = number;
  if (line.front() == '@') {
    auto [marker, rest] = first_field(line.substr(1));
    if (marker.size() + 1 == line.size()) return std::nullopt;  // a marker alone
    e.revoked = marker == "revoked";
    line = rest;
  }
  auto [hosts, rest1] = first_field(line);
  auto [type, rest2] = first_field(rest1);
  auto [key, rest3] = first_field(rest2);
  // All three fields are required. Text after the key, such as a comment, ends up in rest3 and is
  // ignored.
  if (hosts.empty() || type.empty() || key.empty()) return std::nullopt;
  if (hosts.starts_with("|1|")) {
    auto body = hosts.substr(3);
    // The salt and the hash are separated by the next bar, which cannot occur inside base64.
    auto bar = body.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    auto salt = platform::crypto::base64_decode(body.substr(0, bar));
    auto hash = platform::crypto::base64_decode(body.substr(bar + 1));
    if (!salt || !hash) return std::nullopt;
    e.hosts = KnownHostEntry::Hashed{std::move(*salt), std::move(*hash)};
  } else {
    KnownHostEntry::Plain patterns;
    std::size_t start = 0;
    // The piece after the last comma is added before the loop ends, so "a,,b" gives "a", an empty
    // pattern and "b", and a list without commas gives one pattern.
    for (;;) {
      auto comma = hosts.find(',', start);
      patterns.emplace_back(hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    e.hosts = std::move(patterns);
  }
  e.key_type = std::string(type);
  e.key = std::string(key);
  return e;
}

// Loops because a single write may take only part of the data; each round drops what was taken.
platform::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    // A signal interrupted the call before any byte was written, so the same data is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::fail("knownHosts.write", {}, std::strerror(errno));
    if (n == 0) return platform::fail("knownHosts.write", {}, "failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string known_hosts_lookup_name(std::string_view host, std::uint16_t port) {
  // Port 2222 gives "[host]:2222", so an entry written for plain "host" does not cover that port.
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

bool known_host_matches(const KnownHostEntry& entry, std::string_view name) {
  if (const auto* hashed = std::get_if<KnownHostEntry::Hashed>(&entry.hosts)) {
    // A SHA-1 HMAC is 20 bytes long, so a hash of another length cannot be a match.
    if (hashed->hash.size() != 20) return false;
    return platform::crypto::constant_time_equal(platform::crypto::hmac("SHA1", hashed->salt, name), hashed->hash);
  }
  bool matched = false;
  for (const auto& p : std::get<KnownHostEntry::Plain>(entry.hosts)) {
    if (p.starts_with("!")) {
      // The loop goes on after a match because a negated pattern further along can still rule the
      // name out; the order within the list therefore does not matter.
      if (pattern_matches(std::string_view(p).substr(1), name)) return false;
    } else if (!matched && !p.empty() && pattern_matches(p, name)) {
      matched = true;
    }
  }
  return matched;
}

KnownHostsText parse_known_hosts(std::string_view text) {
  KnownHostsText out;
  std::size_t start = 0;
  // "a\nb" and "a\nb\n" both count two lines, since a final line break leaves start at the end of
  // the text and opens no further line.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A carriage return on a last line without a line feed stays here, but parse_line trims it as
    // white space.
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    ++out.lines;
    if (auto e = parse_line(line, out.lines)) out.entries.push_back(std::move(*e));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

KnownHosts::KnownHosts(std::filesystem::path path, KnownHostsText text)
    : path_(std::move(path)), entries_(std::move(text.entries)), lines_(text.lines) {}

platform::Result<std::shared_ptr<KnownHosts>> KnownHosts::load(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a definite "not there" gives an empty store. If the check itself fails, the code goes on
  // to open the file so that the problem is reported.
  if (!std::filesystem::exists(path, ec) && !ec)
    return std::make_shared<KnownHosts>(path, KnownHostsText{});
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::fail("knownHosts.read", {{"path", path_text(path)}}, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return platform::fail("knownHosts.read", {{"path", path_text(path)}}, "read failed");
  auto text = s.str();
  // Must come before parsing, because code_point takes its input to be well-formed.
  if (!platform::utf8::valid(text))
    return platform::fail("knownHosts.read", {{"path", path_text(path)}}, "stream did not contain valid UTF-8");
  auto store = std::make_shared<KnownHosts>(path, parse_known_hosts(text));
  // Set without the lock, as no other thread can hold the new store yet. An empty file needs no
  // separating line break.
  store->ends_in_newline_ = text.empty() || text.back() == '\n';
  return store;
}

std::optional<SshError> KnownHosts::verify(std::string_view host, std::uint16_t port, const OfferedHostKey& offered) const {
  auto name = known_hosts_lookup_name(host, port);
  std::optional<SshError> problem;
  {
    std::lock_guard lock(mu_);
    // Revocations are searched through the whole file first, so a revoked key is refused even when
    // an earlier line lists the same key as good.
    for (const auto& e : entries_) {
      if (e.revoked && e.key == offered.key && known_host_matches(e, name)) {
        problem = SshError{SshError::HostKeyMismatch{std::string(host), path_, e.line}};
        break;
      }
    }
    if (!problem) {
      std::optional<std::uint64_t> differing;
      for (const auto& e : entries_) {
        // Entries of another key type are no evidence against the offered key: a host known only
        // by other types ends as unknown, not as a mismatch.
        if (e.key_type != offered.type || !known_host_matches(e, name)) continue;
        if (e.key == offered.key) return std::nullopt;
        differing = e.line;
      }
      if (differing) problem = SshError{SshError::HostKeyMismatch{std::string(host), path_, *differing}};
    }
  }
  if (problem) return problem;
  return SshError{SshError::HostKeyUnknown{std::string(host), offered.fingerprint, offered.type, offered.key, port}};
}

std::vector<std::string> KnownHosts::key_types(std::string_view host, std::uint16_t port) const {
  auto name = known_hosts_lookup_name(host, port);
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  // Revoked entries do not contribute a type, and the search through out keeps repeated types from
  // being listed again.
  for (const auto& e : entries_)
    if (!e.revoked && known_host_matches(e, name) && std::find(out.begin(), out.end(), e.key_type) == out.end())
      out.push_back(e.key_type);
  return out;
}

platform::Result<void> KnownHosts::append(std::string_view host, std::uint16_t port, std::string_view key_type,
                                          std::string_view key) {
  // Held across the file write and the update in memory, so that concurrent appends get line
  // numbers in the order they were written.
  std::lock_guard lock(mu_);
  std::error_code ec;
  // A bare file name has no parent folder, and creating an empty path would fail.
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return platform::fail("knownHosts.write", {{"path", path_text(path_)}}, ec.message());
  }
  auto pattern = known_hosts_lookup_name(host, port);
  std::string text = pattern + " " + std::string(key_type) + " " + std::string(key) + "\n";
  // A last line without a line break would swallow the new entry and damage both.
  if (!ends_in_newline_) text.insert(0, "\n");
  // O_APPEND puts the data at the current end of the file, even if it has grown since loading. The
  // mode applies only when the file is created and limits it to its owner.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return platform::fail("knownHosts.write", {{"path", path_text(path_)}}, std::strerror(errno));
  // The result is examined only after the close, so the descriptor is released on failure as well.
  auto written = write_all(fd, text);
  ::close(fd);
  if (!written) return std::unexpected(written.error());
  ends_in_newline_ = true;
  // Mirrors what was just written, so verify accepts the key at once without reloading the file.
  KnownHostEntry e;
  e.hosts = KnownHostEntry::Plain{pattern};
  e.key_type = std::string(key_type);
  e.key = std::string(key);
  e.line = ++lines_;
  entries_.push_back(std::move(e));
  return {};
}

platform::Result<std::shared_ptr<KnownHosts>> load_known_hosts(const std::optional<std::filesystem::path>& home) {
  if (!home) return platform::fail("knownHosts.noHome", {}, "kein Home-Verzeichnis ermittelbar");
  return KnownHosts::load(*home / ".ssh" / "known_hosts");
}

std::filesystem::path KnownHosts::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

// Hands out a copy, because a reference could be invalidated by an append once the lock is
// released.
std::vector<KnownHostEntry> KnownHosts::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

}  // namespace orvu_transport
