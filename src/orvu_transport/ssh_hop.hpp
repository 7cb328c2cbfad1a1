#pragma once
// One hop of an SSH connection as the tunnels see it: the target, the client settings every
// session gets, and the first hop's transport and handshake with the host-key check against the
// known-hosts store.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvu_transport/known_hosts.hpp"
#include "orvu_transport/ssh_error.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/session.hpp"

namespace orvu_transport {

struct SshTarget {
  std::string host;  // as configured
  std::string user;
  std::uint16_t port = 22;
  std::optional<std::filesystem::path> identity_file;  // absent: the agent
  std::optional<std::uint64_t> keepalive_seconds;      // absent: 30 s; 0: none
  std::vector<SshTarget> jumps;                        // in the order of connection
};

// libssh's own host-key algorithm preferences, in its order; the types a known-hosts store
// holds for a host go first, so that a known server is not "unknown" only because another type
// was negotiated.
inline constexpr const char* kDefaultHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";

// The algorithm order for a host: its known key types first (an "ssh-rsa" key is offered as
// rsa-sha2-512 and rsa-sha2-256), then the defaults, each once.
std::string host_key_algorithms(const std::vector<std::string>& known_types);

// The client settings of a hop's session. The time limits come from `limits` (tests shorten them).
platform::ssh::Options client_options(const SshTarget& hop, const KnownHosts& store,
                                      const platform::ssh::Options& limits = {});

// Transport and handshake of a first hop (TCP to the hop), the server's key checked against the
// store. A host-key problem takes precedence over libssh's error; any other failure is `Connect`
// with the failure's text. Authentication is the caller's next step.
platform::runtime::Task<std::expected<platform::ssh::Session, SshError>> connect_first_hop(
    SshTarget hop, std::shared_ptr<KnownHosts> store, platform::ssh::Options limits = {});

// One hop made ready for use: the transport (TCP for a first hop, else a direct-tcpip channel of
// `previous`, whose host `via` names), the handshake with the host-key check, and the login.
// A hop behind another whose transport or handshake fails is `Jump` {host, via}; host-key
// problems and login errors come back as they are. Logs "SSH session established".
// (No default arguments, and callers inside a coroutine pass named values: GCC 12 destroys a
// temporary class-type argument of a coroutine call that stands inside a co_await twice.)
platform::runtime::Task<std::expected<platform::ssh::Session, SshError>> establish_ssh_session(
    SshTarget hop, std::shared_ptr<KnownHosts> store, platform::ssh::Session* previous, std::string via,
    platform::ssh::Options limits);

}  // namespace orvu_transport
