#pragma once
// The chain of SSH sessions that carries a tunnel: the jump hosts in order, then the bastion,
// each hop behind the previous one; and the direct-tcpip channels opened at its end, whose
// refusals are explained in the user's language (which machine tried to reach what, and the
// two usual causes).
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvu_transport/known_hosts.hpp"
#include "orvu_transport/ssh_error.hpp"
#include "orvu_transport/ssh_hop.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/session.hpp"

namespace orvu_transport {

// The error key of a channel that could not be opened; its detail is the explanation.
inline constexpr const char* kErrForwardFailed = "ssh.forwardFailed";

// One hop's logged-in session, with the host it was configured as (what explanations name) and
// the explanation of its last failed channel open.
class SshSession {
 public:
  SshSession(platform::ssh::Session session, std::string host)
      : session_(std::move(session)), host_(std::move(host)) {}
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const std::string& host() const { return host_; }
  platform::ssh::Session& session() { return session_; }
  // Ends the session now, whoever still uses it (their channels end); the object stays valid.
  void disconnect() const { session_.disconnect(); }
  bool is_alive() const { return session_.is_alive(); }
  // The text of the last failed channel open, until a later open succeeds.
  std::optional<std::string> last_forward_error() const;
  // Replaces the last forwarding error (nothing clears it); used by open_forward_channel.
  void set_last_forward_error(std::optional<std::string> text);

 private:
  platform::ssh::Session session_;
  std::string host_;
  mutable std::mutex forward_error_mu_;  // held only to read or replace the text
  std::optional<std::string> last_forward_error_;
};

// True for "localhost", any text beginning with "127." and "::1": the text as written,
// case-sensitive, never resolved.
bool is_loopback_host(std::string_view host);

// A direct-tcpip channel on `session` to host:port as the server sees it (originator
// 127.0.0.1:0), after the server confirmed it. Success clears the session's last forwarding
// error. A refusal, or the session ending meanwhile, fails with kErrForwardFailed whose detail
// is "ssh.forwardFailed" followed by the loopback or the unreachable hint, in the current
// language; that text also becomes the session's last forwarding error. Many opens may run on
// one session at once; the last to finish decides the last error.
platform::runtime::Task<platform::Result<platform::ssh::Channel>> open_forward_channel(SshSession& session,
                                                                                      std::string host,
                                                                                      std::uint16_t port);

// The sessions of a connected chain: the jump hosts in order, the bastion's last. Each session
// behind another keeps that one open while it runs.
struct SessionChain {
  std::vector<std::shared_ptr<SshSession>> sessions;

  const std::shared_ptr<SshSession>& bastion() const { return sessions.back(); }
  // False once the bastion's session ended (a jump host going away ends it too).
  bool is_alive() const { return !sessions.empty() && sessions.back()->is_alive(); }
  std::optional<std::string> last_forward_error() const {
    if (sessions.empty()) return std::nullopt;
    return sessions.back()->last_forward_error();
  }
  // Ends every session now, the bastion's first and then the jump hosts' back to the first,
  // whoever still holds them: the channels still open on them end, and each server sees its
  // session close.
  void disconnect() const {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) (*it)->disconnect();
  }
};

// Connects `target`'s jump hosts in order and then `target`, one after the other, each behind
// the previous one and logged in. The first failing hop ends the attempt with its error as it
// is; the sessions opened so far close. `limits` carries the per-hop time limits.
platform::runtime::Task<std::expected<SessionChain, SshError>> connect_chain(SshTarget target,
                                                                            std::shared_ptr<KnownHosts> known_hosts,
                                                                            platform::ssh::Options limits);

// What the tunnels use of the SSH layer, with the run's known-hosts store.
class SshConnector {
 public:
  explicit SshConnector(std::shared_ptr<KnownHosts> known_hosts, platform::ssh::Options limits = {})
      : known_hosts_(std::move(known_hosts)), limits_(std::move(limits)) {}
  virtual ~SshConnector() = default;

  // connect_chain with the connector's store, as a task of its own that the caller awaits;
  // a caller that stops waiting does not cut a hop off in the middle of its handshake.
  virtual platform::runtime::Task<std::expected<SessionChain, SshError>> connect_chain_boxed(SshTarget target);
  // Appends a host key the user trusted to the known-hosts file and the store.
  virtual platform::Result<void> append_known_host(std::string_view host, std::uint16_t port,
                                                   std::string_view key_type, std::string_view key);

  const std::shared_ptr<KnownHosts>& known_hosts() const { return known_hosts_; }

 private:
  std::shared_ptr<KnownHosts> known_hosts_;
  platform::ssh::Options limits_;
};

}  // namespace orvu_transport
