/*
 * Runs the SOCKS5 proxy of a connected tunnel over the bastion end of its SSH chain. Both start
 * methods hand the shared forward connector, the credential and an optional listener to the one
 * proxy state, then wrap its answer as an endpoint or pass its error on.
 */
#include "orvu_transport/tunnel_session.hpp"

namespace orvu_transport {

namespace rt = platform::runtime;

// bastion_ is built from chain_, so chain_ must stay declared before it: members are initialised
// in declaration order, whatever this list says.
TunnelSession::TunnelSession(SessionChain chain)
    : chain_(std::move(chain)), bastion_(std::make_shared<socks5::SessionConnector>(chain_.bastion())) {}

rt::Task<std::expected<TunnelEndpoint, TransportError>> TunnelSession::start_proxy(socks5::Credential credential) {
  // Named arguments: GCC 12 destroys a temporary class-type argument of a coroutine call inside
  // a co_await twice (a default argument is one too).
  auto bastion = bastion_;
  std::optional<socks5::Listener> none;
  auto started = co_await proxy_.start(std::move(bastion), std::move(credential), std::move(none));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return TunnelEndpoint{*started};
}

rt::Task<std::expected<TunnelEndpoint, TransportError>> TunnelSession::start_proxy_on(socks5::Listener reserved,
                                                                                     socks5::Credential credential) {
  std::optional<socks5::Listener> offered = std::move(reserved);
  auto bastion = bastion_;
  auto started = co_await proxy_.start(std::move(bastion), std::move(credential), std::move(offered));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return TunnelEndpoint{*started};
}

}  // namespace orvu_transport
