#pragma once
// The tunnels of the running application. Every user of one bastion (the cluster sessions of
// several contexts, a context's Prometheus connection) shares one tunnel: one SSH chain, one
// local SOCKS5 proxy and one credential for it. Each tunnel has a supervisor task that
// connects, watches, reconnects with back-off, parks an unknown host key until the user
// confirms it, and publishes the tunnel's status.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvu_transport/socks5_handshake.hpp"
#include "orvu_transport/ssh_chain.hpp"
#include "orvu_transport/transport_error.hpp"
#include "orvu_transport/tunnel_session.hpp"
#include "orvu_transport/tunnel_status.hpp"
#include "orvu_transport/tunnel_supervisor_machine.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"

namespace orvu_transport {

inline constexpr std::string_view kTunnelLogTarget = "orvu_transport::tunnel";

// Two targets name the same tunnel when host, port, user, key file (as paths, component by
// component) and the jump hops (the same fields, in order) are equal; keepalive is not part of it.
bool same_bastion(const SshTarget& a, const SshTarget& b);

// What one acquisition gives: the target, the tunnel's status (the current one counts as seen,
// so waiting for a change waits for the next), the lease id and the credential of the tunnel's
// proxy. The credential is never part of a status.
struct TunnelLease {
  SshTarget target;
  platform::runtime::watch::Receiver<TunnelStatus> status;
  std::uint64_t id = 0;
  socks5::Credential credential;
};

// The pieces a tunnel's entry shares with its supervisor.
struct TunnelShared {
  SshTarget target;
  socks5::Credential credential;  // made once with the entry: it holds across reconnects
  platform::runtime::watch::Sender<TunnelStatus> status;
  platform::runtime::CancellationToken stop;
  std::mutex session_mutex;  // guards session
  std::shared_ptr<TunnelSession> session;
  std::mutex pending_mutex;  // guards pending
  std::optional<HostKeyOffer> pending;
  // A broadcast: every send wakes the listeners of the moment; a new listener has seen the
  // current value, so a confirmation is never stored for a later waiter.
  platform::runtime::watch::Sender<std::uint64_t> host_key_signal;
  // The number of leases, for the supervisor of a tunnel waiting for its host key.
  platform::runtime::watch::Sender<std::size_t> users;
};

class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  TunnelManager(std::shared_ptr<SshConnector> connector, platform::runtime::Executor executor,
                SupervisorTiming timing = {});
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  // Never fails: connection problems show in the status.
  TunnelLease acquire_tunnel(const SshTarget& target);
  // An unknown id does nothing.
  void release_tunnel(std::uint64_t lease_id);
  // The current status of the tunnel to that bastion, if one exists.
  std::optional<TunnelStatus> tunnel_status_of(const SshTarget& target) const;
  // Writes the key the tunnel waits for to the known-hosts file and wakes the tunnel. With a
  // fingerprint, only when the waiting key is the one the user saw.
  std::expected<void, TransportError> confirm_host_key(const SshTarget& target,
                                                       std::optional<std::string_view> fingerprint = std::nullopt);
  // The explanation of the last refused channel on the tunnel's current session.
  std::optional<std::string> last_forward_error(const SshTarget& target) const;
  // The number of leases on the tunnel to that bastion (none: no tunnel).
  std::optional<std::size_t> users_of(const SshTarget& target) const;

  const SupervisorTiming& timing() const { return timing_; }
  // Used by a supervisor whose tunnel has no users left: removes its entry when it still has
  // none, and answers whether the entry is gone.
  bool retire(const TunnelShared* tunnel);

 private:
  struct Entry {
    std::shared_ptr<TunnelShared> shared;
    std::size_t users = 0;
  };
  Entry* find(const SshTarget& target);
  const Entry* find(const SshTarget& target) const;
  void remove(std::size_t index);

  std::shared_ptr<SshConnector> connector_;
  platform::runtime::Executor executor_;
  SupervisorTiming timing_;
  std::atomic<std::uint64_t> next_lease_{1};
  mutable std::mutex mutex_;  // guards tunnels_ and leases_; never held across a wait
  std::vector<Entry> tunnels_;  // few: one per bastion
  std::vector<std::pair<std::uint64_t, SshTarget>> leases_;
};

// The manager of the run, bound to `executor` (the runtime its supervisors run on).
std::shared_ptr<TunnelManager> tunnel_manager_new(std::shared_ptr<SshConnector> connector,
                                                  platform::runtime::Executor executor);

// The task of one tunnel; started by acquire_tunnel.
platform::runtime::Task<void> tunnel_supervisor(std::shared_ptr<TunnelShared> tunnel,
                                                std::shared_ptr<SshConnector> connector,
                                                std::weak_ptr<TunnelManager> manager, SupervisorTiming timing);

}  // namespace orvu_transport
