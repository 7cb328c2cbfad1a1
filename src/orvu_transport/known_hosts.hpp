#pragma once
// The user's known-hosts file as the SSH transport sees it: read once at start-up, asked by the
// host-key check of every session, and appended to when the user trusts a key. Same file and
// line format as the user's other SSH tools.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvu_transport/ssh_error.hpp"
#include "platform/error.hpp"

namespace orvu_transport {

struct KnownHostEntry {
  struct Hashed {
    std::string salt;  // decoded bytes
    std::string hash;  // decoded bytes; other than 20 never matches
  };
  using Plain = std::vector<std::string>;  // patterns as written, empty ones kept

  bool revoked = false;
  std::variant<Plain, Hashed> hosts;
  std::string key_type;  // as written
  std::string key;       // base64 as written, never decoded
  std::uint64_t line = 0;
};

// The name a host is looked up (and written) under: "host" for port 22, "[host]:port" otherwise.
std::string known_hosts_lookup_name(std::string_view host, std::uint16_t port);

// Whether the entry names `name`. A plain entry with a negated pattern ("!p") that matches the
// name does not apply to it at all, as in OpenSSH: "*.corp,!legacy.corp" does not vouch for
// legacy.corp.
bool known_host_matches(const KnownHostEntry& entry, std::string_view name);

// The entries of a file's text (every line counted, unusable lines skipped), and the number of
// lines the text holds.
struct KnownHostsText {
  std::vector<KnownHostEntry> entries;
  std::uint64_t lines = 0;
};
KnownHostsText parse_known_hosts(std::string_view text);

// The server key a check is asked about.
struct OfferedHostKey {
  std::string type;         // SSH name
  std::string key;          // base64 of the wire encoding
  std::string fingerprint;  // "SHA256:..."
};

class KnownHosts {
 public:
  KnownHosts(std::filesystem::path path, KnownHostsText text);

  // Reads the file: missing is an empty store; unreadable or not UTF-8 fails with the reason.
  static platform::Result<std::shared_ptr<KnownHosts>> load(const std::filesystem::path& path);

  // The check of an offered key: nothing when it is accepted, else the problem (a mismatch
  // naming the file and line, or an unknown key with what a later trust needs). Never writes.
  std::optional<SshError> verify(std::string_view host, std::uint16_t port, const OfferedHostKey& offered) const;

  // The key types the store holds for the host, in file order, each once.
  std::vector<std::string> key_types(std::string_view host, std::uint16_t port) const;

  // Writes "pattern type key" on a line of its own (creating missing folders and the file) and
  // then adds the entry; on failure nothing changes in memory. Error key "knownHosts.write",
  // detail: the OS's text.
  platform::Result<void> append(std::string_view host, std::uint16_t port, std::string_view key_type,
                                std::string_view key);

  std::filesystem::path path() const;
  std::vector<KnownHostEntry> entries() const;

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::vector<KnownHostEntry> entries_;
  std::uint64_t lines_ = 0;
  bool ends_in_newline_ = true;  // false: an append must start a line of its own first
};

// The start-up load: .ssh/known_hosts in `home` (the home directory as the context store finds
// it). No home fails with "kein Home-Verzeichnis ermittelbar"; a missing file is an empty store.
platform::Result<std::shared_ptr<KnownHosts>> load_known_hosts(const std::optional<std::filesystem::path>& home);

}  // namespace orvu_transport
