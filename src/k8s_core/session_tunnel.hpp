#pragma once
// What a context's tunnel settings mean to the SSH transport: the bastion target they name, the
// state of the shared tunnel to it, and the pieces a connect uses to take such a tunnel and wait
// for it (the cluster's tunnel, and a Prometheus server's own tunnel alike).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "k8s_core/context_meta.hpp"
#include "k8s_core/core_error.hpp"
#include "k8s_core/session.hpp"
#include "orvu_transport/ssh_hop.hpp"
#include "orvu_transport/tunnel_status.hpp"
#include "platform/channels.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"

namespace orvu_transport {
class TunnelManager;
}

namespace k8s_core {

// The bastion with host, user, port, key file and keepalive from the settings; each jump hop
// with host, user, port and key file, no keepalive and no jumps of its own. Never fails.
orvu_transport::SshTarget tunnel_spec_from_config(const TunnelConfig& config);

// The state of the context's tunnel: none without tunnel settings, without SSH transport, or
// when no tunnel to that bastion runs.
std::optional<orvu_transport::TunnelStatus> context_tunnel_state(
    const std::shared_ptr<orvu_transport::TunnelManager>& transport, const ContextMeta& meta);

// The route of a tunnel for log records: the jumps' hosts in order, then the bastion's host,
// joined by " → " ("jump1 → jump2 → bastion"; the bastion alone without jumps).
std::string tunnel_route_description(const TunnelConfig& config);
std::string tunnel_route_description(const orvu_transport::SshTarget& target);

// What one status of a tunnel means to a connect waiting for it.
struct TunnelWaitStep {
  struct Wait {};  // connecting, or reconnecting up to kTunnelWaitAttempts - 1 attempts
  struct Ready {   // up
    std::string proxy_url;
  };
  struct Fail {  // the failure's text, rendered in the language of the moment
    std::string text;
  };
  std::variant<Wait, Ready, Fail> value;
};

// A reconnecting tunnel keeps a connect waiting through this many failed attempts minus one:
// a bastion that drops one attempt is often back for the next, while one that failed this
// often in a row is not coming soon, and the user should hear why.
inline constexpr std::uint32_t kTunnelWaitAttempts = 3;

// connecting and reconnecting with attempt ≤ 2 wait; up is ready; reconnecting with attempt ≥ 3
// and failed give their message; awaitingHostKey gives "conn.hostKeyPending" {host, fingerprint}.
TunnelWaitStep tunnel_wait_step(const orvu_transport::TunnelStatus& status);

// Waits on a tunnel's status watch (as a lease delivers it) until the tunnel is up, and answers
// its proxy URL; a failure is Connect {context_name, text} with the text of tunnel_wait_step,
// or "conn.tunnelGone" when the watch closes (the tunnel was torn down). Looks at the current
// status first, then after every change. No time limit of its own: the transport's per-hop
// limits and its back-off end the wait.
platform::runtime::Task<std::expected<std::string, CoreError>> await_tunnel(
    platform::runtime::watch::Receiver<orvu_transport::TunnelStatus> status, std::string context_name);

// A lease of `transport`'s tunnel numbered `number`, given back with release_tunnel.
TunnelLease tunnel_lease(std::shared_ptr<orvu_transport::TunnelManager> transport, std::uint64_t number);

// A tunnel taken and up for one user: its lease (held until given back), the address of its
// local SOCKS5 proxy (no credential in it) and the credential that proxy asks for.
struct OpenTunnel {
  TunnelLease lease;
  std::string proxy_url;
  platform::http::ProxyCredential credential;
};

// Takes a lease on the tunnel the settings name (shared with every identical request), waits for
// it (await_tunnel) and checks its proxy address ("conn.proxyAddress" {error} when it is not a
// URL). On failure the lease is already given back: a tunnel nobody else uses goes down, except
// one waiting for a host key, which the transport keeps parked for the user's decision.
platform::runtime::Task<std::expected<OpenTunnel, CoreError>> open_tunnel(
    std::shared_ptr<orvu_transport::TunnelManager> transport, TunnelConfig config, std::string context_name);

// The host of a kubeconfig's server address: after the first "://" (the whole text without
// one) up to the first "/"; between "[" and "]" when it begins with "[", else up to the first ":".
std::string_view server_host(std::string_view url);

// The forwarding-error check of a connect that holds a lease on the tunnel to `target`: none
// when no such tunnel runs or it recorded no forwarding error; else that error F, followed by
// "conn.loopbackKubeconfig" {url = cluster_url, via = the bastion's host} when the server's host
// is a loopback host (the API server's own loopback as seen from the bastion).
std::optional<std::string> tunnel_forwarding_error(const orvu_transport::TunnelManager& transport,
                                                   const orvu_transport::SshTarget& target,
                                                   std::string_view cluster_url);

}  // namespace k8s_core
