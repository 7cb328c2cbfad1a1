#include "k8s_core/session_tunnel.hpp"

#include "orvu_transport/tunnel_manager.hpp"

namespace k8s_core {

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

std::optional<orvu_transport::TunnelStatus> context_tunnel_state(
    const std::shared_ptr<orvu_transport::TunnelManager>& transport, const ContextMeta& meta) {
  if (!meta.tunnel || !transport) return std::nullopt;
  return transport->tunnel_status_of(tunnel_spec_from_config(*meta.tunnel));
}

}  // namespace k8s_core
