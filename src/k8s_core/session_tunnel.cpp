/*
 * Turns a context's tunnel settings into a bastion target and uses that target to ask the tunnel
 * manager for a shared tunnel. Opening one takes a lease, follows the tunnel's status watch until
 * it is up or has failed, checks the proxy address and hands lease, address and credential to the
 * caller together. The meaning of a single status is decided in a plain function without waiting,
 * so the waiting loop only acts on its answer. The remaining functions describe the route and
 * explain forwarding errors.
 */
#include "k8s_core/session_tunnel.hpp"

#include <utility>

#include "orvu_transport/catalog.hpp"
#include "orvu_transport/composite_messages.hpp"
#include "orvu_transport/error_text.hpp"
#include "orvu_transport/ssh_chain.hpp"
#include "orvu_transport/tunnel_manager.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
using orvu_transport::TunnelStatus;

orvu_transport::SshTarget tunnel_spec_from_config(const TunnelConfig& config) {
  orvu_transport::SshTarget target;
  target.host = config.host;
  target.user = config.user;
  target.port = config.port;
  target.identity_file = config.identity_file;
  target.keepalive_seconds = config.keepalive_seconds;
  for (const auto& hop : config.jumps) {
    orvu_transport::SshTarget jump;
    jump.host = hop.host;
    jump.user = hop.user;
    jump.port = hop.port;
    jump.identity_file = hop.identity_file;
    target.jumps.push_back(std::move(jump));
  }
  return target;
}

std::optional<TunnelStatus> context_tunnel_state(const std::shared_ptr<orvu_transport::TunnelManager>& transport,
                                                 const ContextMeta& meta) {
  if (!meta.tunnel || !transport) return std::nullopt;
  // Asks with a target built the same way as the one open_tunnel acquires, so equal settings lead
  // to the same tunnel.
  return transport->tunnel_status_of(tunnel_spec_from_config(*meta.tunnel));
}

std::string tunnel_route_description(const orvu_transport::SshTarget& target) {
  std::string route;
  for (const auto& jump : target.jumps) {
    route += jump.host;
    route += " → ";
  }
  route += target.host;
  return route;
}

std::string tunnel_route_description(const TunnelConfig& config) {
  return tunnel_route_description(tunnel_spec_from_config(config));
}

TunnelWaitStep tunnel_wait_step(const TunnelStatus& status) {
  using Step = TunnelWaitStep;
  return std::visit(
      [](const auto& s) -> Step {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, TunnelStatus::Connecting>) {
          return {Step::Wait{}};
        } else if constexpr (std::is_same_v<S, TunnelStatus::Up>) {
          return {Step::Ready{s.proxy_url}};
        } else if constexpr (std::is_same_v<S, TunnelStatus::Reconnecting>) {
          // The attempt number is the tunnel's own, not counted from the start of this wait: a
          // connect that joins a shared tunnel already at attempt 3 fails at once, one that joins
          // at 2 still waits.
          if (s.attempt < kTunnelWaitAttempts) return {Step::Wait{}};
          return {Step::Fail{s.message}};
        } else if constexpr (std::is_same_v<S, TunnelStatus::AwaitingHostKey>) {
          return {Step::Fail{
              orvu_transport::translate("conn.hostKeyPending", {{"host", s.host}, {"fingerprint", s.fingerprint}})}};
        } else {
          // Takes every remaining status and needs a message member in it, so a new kind of status
          // without one stops the build here instead of being waited on silently.
          return {Step::Fail{s.message}};
        }
      },
      status.value);
}

rt::Task<std::expected<std::string, CoreError>> await_tunnel(rt::watch::Receiver<TunnelStatus> status,
                                                            std::string context_name) {
  // Capturing context_name by reference is sound across the waits below, because a coroutine's
  // by-value parameter lives in its frame until the coroutine ends.
  auto fail = [&](std::string text) {
    return std::unexpected(CoreError{CoreError::Connect{context_name, std::move(text)}});
  };
  // The status the lease came with counts as seen by the receiver: look at it first.
  TunnelStatus current = status.borrow_and_update();
  while (true) {
    TunnelWaitStep step = tunnel_wait_step(current);
    if (auto* ready = std::get_if<TunnelWaitStep::Ready>(&step.value)) co_return std::move(ready->proxy_url);
    if (auto* failed = std::get_if<TunnelWaitStep::Fail>(&step.value)) co_return fail(std::move(failed->text));
    // Suspends until the status changes. A closed watch can bring no further status, so it has to
    // end the loop as a failure.
    auto next = co_await status.changed();
    if (!next) co_return fail(orvu_transport::translate("conn.tunnelGone"));
    current = std::move(*next);
  }
}

TunnelLease tunnel_lease(std::shared_ptr<orvu_transport::TunnelManager> transport, std::uint64_t number) {
  // The release function captures nothing and gets manager and number handed in; without a manager
  // there is nothing to give back.
  return TunnelLease(std::move(transport), number, [](orvu_transport::TunnelManager* manager, std::uint64_t n) {
    if (manager) manager->release_tunnel(n);
  });
}

rt::Task<std::expected<OpenTunnel, CoreError>> open_tunnel(std::shared_ptr<orvu_transport::TunnelManager> transport,
                                                          TunnelConfig config, std::string context_name) {
  const orvu_transport::SshTarget target = tunnel_spec_from_config(config);
  // The number is wrapped in an owning lease before the first co_await, so a wait that fails or is
  // destroyed halfway still releases it.
  orvu_transport::TunnelLease acquired = transport->acquire_tunnel(target);
  // From here on every return gives the lease back unless it was handed to the caller.
  TunnelLease lease = tunnel_lease(transport, acquired.id);
  // Named arguments: GCC 12 frees temporaries inside co_await too early.
  auto watch = std::move(acquired.status);
  // A copy, because context_name is needed again for the proxy address error below.
  std::string name = context_name;
  auto url = co_await await_tunnel(std::move(watch), std::move(name));
  if (!url) co_return std::unexpected(std::move(url).error());
  // Only tests that the address can be parsed; the result is dropped and the caller receives the
  // text itself.
  if (auto parsed = platform::http::parse_url(*url); !parsed)
    co_return std::unexpected(CoreError{CoreError::Connect{
        context_name,
        orvu_transport::translate("conn.proxyAddress", {{"error", orvu_transport::error_text(parsed.error())}})}});
  co_return OpenTunnel{std::move(lease), std::move(*url),
                       platform::http::ProxyCredential{std::move(acquired.credential.username),
                                                       std::move(acquired.credential.password)}};
}

// Cuts the text down step by step: "node:6443/api" becomes "node:6443", then "node", and
// "[::1]:6443" gives "::1". The brackets are looked at before the colon, since an IPv6 address
// contains colons itself. The result points into `url` and is valid only as long as that text.
std::string_view server_host(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // Without a slash find returns npos, and substr then keeps the whole rest; the two returns below
  // rely on the same rule.
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    return rest.substr(0, rest.find(']'));
  }
  return rest.substr(0, rest.find(':'));
}

std::optional<std::string> tunnel_forwarding_error(const orvu_transport::TunnelManager& transport,
                                                   const orvu_transport::SshTarget& target,
                                                   std::string_view cluster_url) {
  auto recorded = transport.last_forward_error(target);
  if (!recorded) return std::nullopt;
  // A loopback name is resolved on the bastion's side of the tunnel, so only then does the hint
  // about the kubeconfig's address explain the error.
  if (!orvu_transport::is_loopback_host(server_host(cluster_url))) return recorded;
  return orvu_transport::with_loopback_kubeconfig_hint(orvu_transport::CatalogLanguage::get(), std::move(*recorded),
                                                       cluster_url, target.host);
}

}  // namespace k8s_core
