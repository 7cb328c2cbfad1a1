#pragma once
// What a tunnel holds while it is connected: the SSH chain to its bastion, and the local SOCKS5
// proxy that carries every connection of the tunnel's users as a channel of the bastion's
// session.
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvu_transport/socks5_proxy.hpp"
#include "orvu_transport/ssh_chain.hpp"
#include "orvu_transport/transport_error.hpp"
#include "platform/runtime.hpp"

namespace orvu_transport {

// Where a connected tunnel is used: the loopback address of its SOCKS5 proxy.
struct TunnelEndpoint {
  socks5::Endpoint socks5;
};

class TunnelSession {
 public:
  explicit TunnelSession(SessionChain chain);
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // False once the bastion's session ended.
  bool is_alive() const { return chain_.is_alive(); }
  // The explanation of the last refused channel on the bastion's session, until one succeeds.
  std::optional<std::string> last_forward_error() const { return chain_.last_forward_error(); }
  const SessionChain& chain() const { return chain_; }
  // Ends the chain now (tunnel_supervisor at the tunnel's end): connections the proxy accepted
  // hold the bastion's session themselves, and without this a watch stream still running
  // through the tunnel would keep the bastion's session open after its last user left.
  void disconnect() const { chain_.disconnect(); }

  // The session's proxy, started once with the tunnel's credential: on a fresh listener at
  // 127.0.0.1:0, or on `reserved` (the tunnel's port, kept across reconnects). A later start
  // answers the running proxy's address and just releases an offered listener.
  platform::runtime::Task<std::expected<TunnelEndpoint, TransportError>> start_proxy(socks5::Credential credential);
  platform::runtime::Task<std::expected<TunnelEndpoint, TransportError>> start_proxy_on(socks5::Listener reserved,
                                                                                       socks5::Credential credential);

 private:
  SessionChain chain_;
  std::shared_ptr<socks5::ForwardConnector> bastion_;
  // Declared last, so dropped first: the accept loop ends before the chain goes (connections
  // already accepted hold the bastion's session themselves).
  socks5::ProxyState proxy_;
};

}  // namespace orvu_transport
