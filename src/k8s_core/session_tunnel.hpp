#pragma once
// What a context's tunnel settings mean to the SSH transport: the bastion target they name, and
// the state of the shared tunnel to it.
#include <memory>
#include <optional>

#include "k8s_core/context_meta.hpp"
#include "orvu_transport/ssh_hop.hpp"
#include "orvu_transport/tunnel_status.hpp"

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

}  // namespace k8s_core
