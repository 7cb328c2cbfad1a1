#pragma once
// The user's SSH client configuration (".ssh/config" in the home directory),
// read so that the tunnel form can offer its host aliases and fill a tunnel in
// from one of them. Only a small, fixed part of the format is understood:
// Host blocks, Match lines (blocks that apply to no named host), Include, and
// HostName, User, Port, IdentityFile, IdentitiesOnly, ProxyJump and
// ServerAliveInterval. The file is read fresh on every request and never
// written; nothing here reports an error: what cannot be read counts as empty.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace orvu_transport {

// One pattern of a Host line; `text` without the leading "!".
struct HostPattern {
  std::string text;
  bool negated = false;
  bool operator==(const HostPattern&) const = default;
};

// One block of the file, in file order; keywords are stored lower-cased.
struct SshConfigBlock {
  std::vector<HostPattern> patterns;
  std::vector<std::pair<std::string, std::string>> options;
  bool operator==(const SshConfigBlock&) const = default;
};

// What the blocks say about one host name.
struct ResolvedHost {
  std::vector<std::string> identity_files;  // every IdentityFile of every applying block, "~/" expanded
  std::vector<std::string> proxy_jump;      // the hops of the first ProxyJump
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<std::uint32_t> server_alive_interval;
  std::optional<std::uint16_t> port;
  bool identities_only = false;
  bool operator==(const ResolvedHost&) const = default;
  // Nothing is known about the host.
  bool empty() const { return *this == ResolvedHost{}; }
};

// One hop of a resolved jump chain. The interface sees alias, host, port and
// user; the identity file and the keepalive interval of the hop's own
// resolution are for the connection.
struct SshHop {
  std::string alias;  // as written in ProxyJump, without user and port
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::string> user;  // absent: neither the jump entry nor the configuration names one
  std::optional<std::string> identity_file;
  std::optional<std::uint32_t> server_alive_interval;
  bool operator==(const SshHop&) const = default;
};

// The answer of ssh_config_resolve.
struct SshConfigEntry {
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<std::uint16_t> port;
  std::optional<std::string> identity_file;  // the first one
  std::uint64_t identity_file_count = 0;
  bool identities_only = false;
  std::vector<std::string> proxy_jump;  // the hops as written
  std::vector<SshHop> jumps;            // outermost first; each with a user
  std::optional<std::uint32_t> server_alive_interval;
  bool operator==(const SshConfigEntry&) const = default;
};

// Whether the whole text matches the pattern: "*" any run of characters,
// "?" exactly one, anything else itself. Case-sensitive, on Unicode
// characters.
bool match_pattern(std::string_view pattern, std::string_view text);

// The blocks of one file's text. A leading block with the pattern "*" holds
// the options written before the first Host or Match line.
std::vector<SshConfigBlock> parse_ssh_config(std::string_view text);

// Includes followed: after each block come the blocks of the files its
// Include lines name, unscoped. `path` is the file the blocks came from (its
// folder is the base of relative Include paths), `depth` its nesting level
// (0 for the top file); below level 7 nothing more is followed, which also
// ends a file that includes itself. `home` expands "~/".
std::vector<SshConfigBlock> expand_includes(std::vector<SshConfigBlock> blocks, const std::filesystem::path& path,
                                            int depth, const std::optional<std::filesystem::path>& home);

// The configuration of a home directory: home/.ssh/config with its includes;
// empty without a home, without the file, or when it is unreadable or not
// UTF-8.
std::vector<SshConfigBlock> load_ssh_config_in(const std::optional<std::filesystem::path>& home);
// The same for the user's home directory of this platform.
std::vector<SshConfigBlock> load_ssh_config();

// What the blocks say about `host` (taken exactly as given). The first value
// of a keyword wins, even an invalid one; every IdentityFile counts.
ResolvedHost resolve_ssh_host(const std::vector<SshConfigBlock>& blocks, std::string_view host,
                              const std::optional<std::filesystem::path>& home);

// Appends the hops of a ProxyJump value ([user@]host[:port], host may be
// "[v6]"): the host's own jump hosts first, then the host. An alias already in
// `visited` adds nothing, which ends loops.
void resolve_jump_spec(const std::vector<SshConfigBlock>& blocks, std::string_view spec,
                       std::vector<std::string>& visited, std::vector<SshHop>& out,
                       const std::optional<std::filesystem::path>& home);

// Every plain alias of the blocks (not negated, not empty, no "*" or "?"),
// sorted by bytes, without duplicates.
std::vector<std::string> ssh_config_aliases(const std::vector<SshConfigBlock>& blocks);

// The entry of `host`, nothing when the blocks say nothing about it. A hop
// without a user takes `default_user`.
std::optional<SshConfigEntry> ssh_config_entry(const std::vector<SshConfigBlock>& blocks, std::string_view host,
                                               const std::optional<std::filesystem::path>& home,
                                               std::string_view default_user);

// The interface's JSON forms: a hop with exactly "alias", "host", "port",
// "user"; the entry with the keys of the tunnel form.
boost::json::value to_json(const SshHop& hop);
boost::json::value to_json(const SshConfigEntry& entry);

}  // namespace orvu_transport
