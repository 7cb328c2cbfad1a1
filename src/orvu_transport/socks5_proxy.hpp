#pragma once
// The local SOCKS5 proxy of a tunnel: a loopback listener whose every CONNECT becomes one
// direct-tcpip channel on the bastion's SSH session, so that names are resolved and connections
// made on the bastion's side. Clients log in with the tunnel's credential (socks5_handshake.hpp).
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvu_transport/socks5_handshake.hpp"
#include "orvu_transport/ssh_chain.hpp"
#include "orvu_transport/transport_error.hpp"
#include "platform/awaitable_mutex.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/session.hpp"

namespace orvu_transport::socks5 {

using Endpoint = boost::asio::ip::tcp::endpoint;
// Shared so that a tunnel's reserved listener can serve one session's proxy after another.
using Listener = std::shared_ptr<boost::asio::ip::tcp::acceptor>;

// What the proxy needs of the bastion: a byte stream to host:port opened on its far side.
class ForwardConnector {
 public:
  virtual ~ForwardConnector() = default;
  // Refused or failed: the SSH error, whose text says which machine tried to reach what.
  virtual platform::runtime::Task<platform::Result<platform::ssh::Channel>> open_forward_channel(std::string host,
                                                                                                 std::uint16_t port) = 0;
};

// The connector over one SSH session (the bastion's, the last of its chain): a refusal comes
// with its explanation, which the session keeps as its last forwarding error.
class SessionConnector final : public ForwardConnector {
 public:
  explicit SessionConnector(std::shared_ptr<SshSession> session) : session_(std::move(session)) {}
  platform::runtime::Task<platform::Result<platform::ssh::Channel>> open_forward_channel(std::string host,
                                                                                         std::uint16_t port) override {
    return orvu_transport::open_forward_channel(*session_, std::move(host), port);
  }

 private:
  std::shared_ptr<SshSession> session_;
};

// A running accept loop: where it listens, and the token that ends it.
struct RunningProxy {
  Endpoint address;
  platform::runtime::CancellationToken stop;
};

// Starts the accept loop on `listener` (each connection its own task with its own reference to
// the connector) and answers its address; an unreadable local address is an I/O error's text.
std::expected<RunningProxy, std::string> socks5_proxy_task(Listener listener, std::shared_ptr<ForwardConnector> bastion,
                                                           Credential credential);

// A session's proxy: started at most once; concurrent starts wait for each other and get the
// same address. Destroying it ends the accept loop (accepted connections run on).
class ProxyState {
 public:
  ProxyState() = default;
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;
  ~ProxyState();

  // On `reserved` when offered (it is just released when a proxy already runs), else on a fresh
  // listener at "127.0.0.1:0". A failed bind or local address: the text of the start failure.
  platform::runtime::Task<std::expected<Endpoint, TransportError>> start(std::shared_ptr<ForwardConnector> bastion,
                                                                         Credential credential,
                                                                         std::optional<Listener> reserved = {});

 private:
  platform::runtime::AwaitableMutex lock_;
  std::optional<RunningProxy> running_;
};

}  // namespace orvu_transport::socks5
