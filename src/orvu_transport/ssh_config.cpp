/*
 * Reads an SSH client configuration into a flat list of blocks, each with host patterns and
 * options, and works out from it what applies to a host. Loading reads the file, parses it and
 * then splices the blocks of included files in after the block that names them. The order of that
 * list carries meaning, because resolve_ssh_host walks it from the front and lets the first value
 * of an option win. resolve_jump_spec applies the same lookup recursively to jump hosts, and
 * ssh_config_entry joins both results for display as JSON. Files that cannot be read and lines
 * that cannot be split are passed over without an error.
 */
#include "orvu_transport/ssh_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <set>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "platform/home_dir.hpp"
#include "platform/text_case.hpp"
#include "platform/utf8.hpp"

namespace orvu_transport {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Include lines are followed through at most this many levels of files below
// the top one; it also bounds a configuration that includes itself.
constexpr int kMaxIncludeDepth = 7;
constexpr std::uint16_t kDefaultSshPort = 22;

// An unsigned decimal number with an optional leading "+" and nothing else.
template <class T>
std::optional<T> read_unsigned(std::string_view s) {
  // Only one sign is removed: "+22" reads as 22, while "++22" fails the digit check below.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for T fails instead of wrapping: as a uint16_t, "65535" is read and "65536"
  // gives none.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole file as text, when it is a regular file that can be read and is
// valid UTF-8. Opened without blocking, so that a named pipe in an Include
// cannot stall the thread that serves the commands.
std::optional<std::string> read_utf8_file(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Set only once read reports the end of the file, so an error halfway gives no text rather than
  // a truncated configuration.
  std::optional<std::string> text;
  // Asks the open descriptor, not the path, so the file checked is the very one that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string out;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        text = std::move(out);
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (text && !platform::utf8::valid(*text)) return std::nullopt;
  return text;
}

// The last component of a path when it names something (not a root, not
// ".."), as the file name of an Include path: trailing separators and "."
// components do not count.
std::optional<std::string> last_name(const fs::path& path) {
  std::optional<std::string> name;
  for (const auto& part : path) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == "/" || s == "..") {
      // Forgets what came before: "a/.." has no name, while "a/../b" ends up with "b".
      name.reset();
      continue;
    }
    name = s;
  }
  return name;
}

// The files one Include value names, in reading order.
std::vector<fs::path> include_paths(std::string_view value, const fs::path& base,
                                    const std::optional<fs::path>& home) {
  std::vector<fs::path> out;
  for (std::string_view word : platform::text::split_unicode_space(value)) {
    fs::path path;
    if (word.starts_with("~/")) {
      const fs::path rest(word.substr(2));
      path = home ? *home / rest : rest;
    } else if (fs::path(word).is_absolute()) {
      path = fs::path(word);
    } else {
      path = base / fs::path(word);
    }
    auto name = last_name(path);
    if (!name || !platform::utf8::valid(*name)) continue;
    if (name->find_first_of("*?") == std::string::npos) {
      out.push_back(std::move(path));
      continue;
    }
    // A pattern in the file name: the matching entries of its folder.
    const fs::path dir = path.parent_path();
    std::vector<fs::path> matched;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // An error partway through the listing ends the loop with `ec` set, which also discards the
    // entries matched so far. Names beginning with a dot get no special treatment, so "*" matches
    // them too.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string entry = it->path().filename().native();
      if (platform::utf8::valid(entry) && match_pattern(*name, entry)) matched.push_back(dir / entry);
    }
    if (ec) continue;  // a folder that cannot be listed contributes nothing
    // A directory is listed in no particular order. Since the first value of an option wins,
    // unsorted files could make the same configuration resolve differently.
    std::sort(matched.begin(), matched.end());
    out.insert(out.end(), matched.begin(), matched.end());
  }
  return out;
}

// A block whose only pattern is `pattern`, not negated.
SshConfigBlock block_for(std::string pattern) {
  SshConfigBlock b;
  b.patterns.push_back(HostPattern{std::move(pattern), false});
  return b;
}

// A matching negated pattern rules the block out wherever it stands: "*.lan !db.lan" applies to
// web.lan but not to db.lan. A block with only negated patterns never applies.
bool block_applies(const SshConfigBlock& block, std::string_view host) {
  bool matched = false;
  for (const auto& p : block.patterns) {
    if (!match_pattern(p.text, host)) continue;
    if (p.negated) return false;
    matched = true;
  }
  return matched;
}

std::string expand_home(std::string_view path, const std::optional<fs::path>& home) {
  // Only a leading "~/" is replaced; a form such as "~name/key" stays as written.
  if (!home || !path.starts_with("~/")) return std::string(path);
  return (*home / fs::path(path.substr(2))).string();
}

}  // namespace

// Matches the whole text, case-sensitively, by code points, so "?" takes one character even if it
// is several bytes long. Going back to the last "*" is enough, as an earlier one could gain
// nothing by taking more. For "a*c" against "abcc", the star first takes nothing, then "b", after
// which "c" matches but one "c" is left over; the star then takes "bc" and the final "c" completes
// the match.
bool match_pattern(std::string_view pattern_text, std::string_view text_bytes) {
  const std::u32string p = platform::utf8::code_points(pattern_text);
  const std::u32string t = platform::utf8::code_points(text_bytes);
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star;  // the pattern position after the last "*"
  std::size_t star_text = 0;        // where the text stood when it was seen
  while (ti < t.size()) {
    // Tested before the comparison of equal characters, so that a star in the pattern remains a
    // wildcard even where the text itself holds a "*".
    if (pi < p.size() && p[pi] == U'*') {
      star = ++pi;
      star_text = ti;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star) {
      // Let the last "*" take one more character and try again from there.
      pi = *star;
      ti = ++star_text;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Only trailing stars may be left over. An empty text therefore matches the empty pattern or one
  // made of stars, and the empty pattern matches nothing else.
  return pi == p.size();
}

std::vector<SshConfigBlock> parse_ssh_config(std::string_view text) {
  std::vector<SshConfigBlock> blocks;
  // Options before the first Host or Match line apply to every host.
  SshConfigBlock current = block_for("*");
  std::size_t start = 0;
  // `start` may equal the size, after a final newline or for an empty text; that yields one empty
  // line, which is skipped. The last line sets `start` to size + 1, which ends the loop before
  // substr could be called out of range.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = platform::text::trim_unicode_space(text.substr(start, nl - start));
    start = nl + 1;
    if (line.empty() || line.front() == '#') continue;
    // The keyword ends at the first separator and the value drops any further ones, so "Port 22",
    // "Port=22" and "Port = 22" all give "port" and "22". A line with a keyword alone is ignored.
    const std::size_t sep = line.find_first_of("= \t");
    if (sep == std::string_view::npos) continue;
    std::string_view value = line.substr(sep + 1);
    // With nothing but separators left, find_first_not_of returns npos; the min turns that into
    // removing everything, and the line is then skipped as empty.
    value.remove_prefix(std::min(value.find_first_not_of("= \t"), value.size()));
    value = platform::text::trim_unicode_space(value);
    // Checked before the quotes come off, so a value written as "" is kept as an empty option and
    // still counts as the first value of its keyword.
    if (value.empty()) continue;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Keywords are compared in lower case from here on, in expand_includes as well as in
    // resolve_ssh_host.
    std::string keyword = platform::text::lower_unicode(line.substr(0, sep));
    if (keyword == "host") {
      // Pushed even when it holds no options, so the first block returned is always the implicit
      // one for "*".
      blocks.push_back(std::move(current));
      current = SshConfigBlock{};
      for (std::string_view word : platform::text::split_unicode_space(value)) {
        const bool negated = word.starts_with('!');
        if (negated) word.remove_prefix(1);
        current.patterns.push_back({std::string(word), negated});
      }
    } else if (keyword == "match") {
      blocks.push_back(std::move(current));
      // The empty pattern: its options apply to no named host.
      current = block_for("");
    } else {
      current.options.emplace_back(std::move(keyword), std::string(value));
    }
  }
  blocks.push_back(std::move(current));
  return blocks;
}

// Returns the blocks in the order in which they take effect. `path` is the file the blocks came
// from: relative Include paths start at its folder, and so at the included file's own folder one
// level further down.
std::vector<SshConfigBlock> expand_includes(std::vector<SshConfigBlock> blocks, const fs::path& path, int depth,
                                            const std::optional<fs::path>& home) {
  // The top file has depth 0. Files at depth 8 still contribute their blocks, but their Include
  // options stay in place unexpanded, and resolve_ssh_host does nothing with that keyword.
  if (depth > kMaxIncludeDepth) return blocks;
  const fs::path base = path.parent_path();
  std::vector<SshConfigBlock> out;
  for (auto& block : blocks) {
    std::vector<std::string> includes;
    // Takes the Include values out before the block is moved into `out`; the loop below could no
    // longer read them from it.
    std::erase_if(block.options, [&](auto& option) {
      if (option.first != "include") return false;
      includes.push_back(std::move(option.second));
      return true;
    });
    // The block goes ahead of the files it includes, so its own options win over theirs wherever
    // in the block the Include line stands.
    out.push_back(std::move(block));
    for (const auto& value : includes) {
      for (const auto& file : include_paths(value, base, home)) {
        auto text = read_utf8_file(file);
        if (!text) continue;
        auto nested = expand_includes(parse_ssh_config(*text), file, depth + 1, home);
        std::move(nested.begin(), nested.end(), std::back_inserter(out));
      }
    }
  }
  return out;
}

// No home folder, no file and an unreadable file all give an empty list. An empty file differs: it
// gives the one implicit block without options.
std::vector<SshConfigBlock> load_ssh_config_in(const std::optional<fs::path>& home) {
  if (!home) return {};
  const fs::path file = *home / ".ssh" / "config";
  auto text = read_utf8_file(file);
  if (!text) return {};
  return expand_includes(parse_ssh_config(*text), file, 0, home);
}

std::vector<SshConfigBlock> load_ssh_config() { return load_ssh_config_in(platform::user_home_dir()); }

ResolvedHost resolve_ssh_host(const std::vector<SshConfigBlock>& blocks, std::string_view host,
                              const std::optional<fs::path>& home) {
  ResolvedHost r;
  // Holds views of the keywords inside `blocks`, which stay unchanged during the call.
  std::set<std::string_view> seen;
  for (const auto& block : blocks) {
    if (!block_applies(block, host)) continue;
    for (const auto& [keyword, value] : block.options) {
      // Handled before the first-value rule because key files add up: those of every matching
      // block are kept, in order.
      if (keyword == "identityfile") {
        r.identity_files.push_back(expand_home(value, home));
        continue;
      }
      // The first value decides, even when it is not a valid one.
      if (!seen.insert(keyword).second) continue;
      if (keyword == "hostname") {
        r.host_name = value;
      } else if (keyword == "user") {
        r.user = value;
      } else if (keyword == "port") {
        // An unreadable number leaves the port unset and still uses up the keyword. With "Port
        // 99999" before "Port 2200" the result has no port, and resolve_jump_spec falls back to
        // 22.
        r.port = read_unsigned<std::uint16_t>(value);
      } else if (keyword == "identitiesonly") {
        // Only "yes" counts, in any ASCII letter case; "true" gives false.
        r.identities_only = value.size() == 3 && std::equal(value.begin(), value.end(), "yes", [](char a, char b) {
                              return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
                            });
      } else if (keyword == "proxyjump") {
        // "a, ,b" gives a and b. "none" adds no jump, but the keyword is already marked as seen,
        // so "ProxyJump none" in an early block keeps a later general block from adding one.
        std::string_view rest = value;
        for (;;) {
          const std::size_t comma = rest.find(',');
          const std::string_view part = platform::text::trim_unicode_space(rest.substr(0, comma));
          if (!part.empty() && part != "none") r.proxy_jump.emplace_back(part);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      } else if (keyword == "serveraliveinterval") {
        r.server_alive_interval = read_unsigned<std::uint32_t>(value);
      }
    }
  }
  return r;
}

// Appends the hops needed to reach `spec`, then `spec` itself, so `out` is in connecting order. If
// app jumps through gw, and gw through edge, the result is edge, gw, app. `visited` must be the
// same vector throughout the recursion.
void resolve_jump_spec(const std::vector<SshConfigBlock>& blocks, std::string_view spec,
                       std::vector<std::string>& visited, std::vector<SshHop>& out,
                       const std::optional<fs::path>& home) {
  std::optional<std::string> spec_user;
  std::string_view host_part = spec;
  // Splits at the last "@", so a user name may contain one: "a@b@gw" is user "a@b" on host gw.
  if (const std::size_t at = spec.rfind('@'); at != std::string_view::npos) {
    spec_user = std::string(spec.substr(0, at));
    host_part = spec.substr(at + 1);
  }
  std::string_view host = host_part;
  std::optional<std::uint16_t> spec_port;
  // Brackets separate an IPv6 address from its port: "[::1]:2222" gives host "::1" and port 2222.
  // Without a closing bracket the text stays whole as the host.
  if (host_part.starts_with('[')) {
    if (const std::size_t close = host_part.find(']'); close != std::string_view::npos) {
      host = host_part.substr(1, close - 1);
      const std::string_view after = host_part.substr(close + 1);
      if (after.starts_with(':')) spec_port = read_unsigned<std::uint16_t>(after.substr(1));
    }
  } else if (std::count(host_part.begin(), host_part.end(), ':') == 1) {
    // Exactly one colon can mean host:port; "::1" has more and stays whole. So does "gw:abc",
    // whose part after the colon is no port number.
    const std::size_t colon = host_part.find(':');
    auto port = read_unsigned<std::uint16_t>(host_part.substr(colon + 1));
    if (colon > 0 && port) {
      host = host_part.substr(0, colon);
      spec_port = port;
    }
  }

  // Compares the host as written, without user or port, so "a@gw" and "b@gw:2200" count as the
  // same hop and only the first is kept. The name is recorded before the recursion; otherwise two
  // hosts that jump through each other would never come to an end.
  if (std::find(visited.begin(), visited.end(), host) != visited.end()) return;
  visited.emplace_back(host);
  const ResolvedHost resolved = resolve_ssh_host(blocks, host, home);
  for (const auto& hop : resolved.proxy_jump) resolve_jump_spec(blocks, hop, visited, out, home);

  SshHop hop;
  hop.alias = std::string(host);
  hop.host = resolved.host_name.value_or(hop.alias);
  // What the jump spec says outranks the configuration. With "Port 2200" set for gw, "gw:2222"
  // uses 2222 and plain "gw" uses 2200.
  hop.user = spec_user ? spec_user : resolved.user;
  hop.port = spec_port.value_or(resolved.port.value_or(kDefaultSshPort));
  if (!resolved.identity_files.empty()) hop.identity_file = resolved.identity_files.front();
  hop.server_alive_interval = resolved.server_alive_interval;
  out.push_back(std::move(hop));
}

// Lists only names that can be used as they are: wildcards, negated patterns and the empty pattern
// of Match blocks are left out.
std::vector<std::string> ssh_config_aliases(const std::vector<SshConfigBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& block : blocks)
    for (const auto& p : block.patterns)
      if (!p.negated && !p.text.empty() && p.text.find_first_of("*?") == std::string::npos) out.push_back(p.text);
  // unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// `default_user` fills in only for jump hops without a user. The entry's own user stays unset,
// which lets the caller see that the configuration names none.
std::optional<SshConfigEntry> ssh_config_entry(const std::vector<SshConfigBlock>& blocks, std::string_view host,
                                               const std::optional<fs::path>& home, std::string_view default_user) {
  ResolvedHost r = resolve_ssh_host(blocks, host, home);
  if (r.empty()) return std::nullopt;
  SshConfigEntry e;
  e.host_name = std::move(r.host_name);
  e.user = std::move(r.user);
  e.port = r.port;
  if (!r.identity_files.empty()) e.identity_file = r.identity_files.front();
  e.identity_file_count = r.identity_files.size();
  e.identities_only = r.identities_only;
  e.proxy_jump = std::move(r.proxy_jump);
  e.server_alive_interval = r.server_alive_interval;
  std::vector<std::string> visited;
  // Resolves the jumps in full, including the jumps of jumps, whereas `proxy_jump` holds just the
  // host's own list as written.
  resolve_jump_spec(blocks, host, visited, e.jumps, home);
  // The last hop is the host itself.
  if (!e.jumps.empty()) e.jumps.pop_back();
  for (auto& hop : e.jumps)
    if (!hop.user) hop.user = std::string(default_user);
  return e;
}

bj::value to_json(const SshHop& hop) {
  // A missing user becomes an empty string here, not null as in the entry below. The hop's key
  // file and alive interval are not passed on.
  return bj::object{{"alias", hop.alias}, {"host", hop.host}, {"port", hop.port}, {"user", hop.user.value_or("")}};
}

bj::value to_json(const SshConfigEntry& e) {
  // An unset option becomes null, so its key is present in the object either way.
  auto opt = [](const auto& v) -> bj::value {
    if (!v) return nullptr;
    return bj::value(*v);
  };
  bj::array proxy_jump;
  for (const auto& p : e.proxy_jump) proxy_jump.emplace_back(p);
  bj::array jumps;
  for (const auto& hop : e.jumps) jumps.push_back(to_json(hop));
  return bj::object{{"hostName", opt(e.host_name)},
                    {"user", opt(e.user)},
                    {"port", opt(e.port)},
                    {"identityFile", opt(e.identity_file)},
                    {"identityFileCount", e.identity_file_count},
                    {"identitiesOnly", e.identities_only},
                    {"proxyJump", std::move(proxy_jump)},
                    {"jumps", std::move(jumps)},
                    {"serverAliveInterval", opt(e.server_alive_interval)}};
}

}  // namespace orvu_transport
