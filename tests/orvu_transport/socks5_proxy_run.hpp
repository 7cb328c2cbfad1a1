#pragma once
// The local SOCKS5 proxy on a logged-in session of the SSH fixture's `main` server, as the proxy
// tests (with and without the test cluster) run it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "orvu_transport/socks5_proxy.hpp"
#include "platform/ssh_helpers.hpp"
#include "support/ssh_fixture.hpp"

namespace orvu_transport::socks5 {

// Stops the proxy and waits until its accept loop and every connection task let go of the
// connector (each holds a reference), so that the runtime is not torn down under a connection
// still closing its channel. A client that keeps an idle keep-alive connection holds it until
// that connection ends, which can take tens of seconds.
inline void stop_and_drain(std::unique_ptr<ProxyState>& state, std::shared_ptr<ForwardConnector>& connector) {
  state.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (connector && connector.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(connector.use_count(), 1) << "proxy connections still running 120 s after the proxy stopped";
  connector.reset();
}

// A proxy on a session of the fixture's `main` server, with its own runtime.
struct ProxyRun {
  platform::runtime::Runtime runtime{2};
  Credential credential = Credential::generate();
  std::unique_ptr<ProxyState> state = std::make_unique<ProxyState>();
  std::shared_ptr<ForwardConnector> connector;
  Endpoint address;

  ~ProxyRun() { stop_and_drain(state, connector); }

  // `keepalive`: the session's keepalive interval (0: none).
  std::string start(const orvu_test::SshFixture& fx,
                    std::chrono::seconds keepalive = platform::ssh::kKeepaliveInterval) {
    auto o = orvu_test::ssh_helpers::options_for(fx, "MAIN");
    o.keepalive_interval = keepalive;
    auto session = platform::runtime::block_on(runtime.executor(), orvu_test::ssh_helpers::login(o, fx.get("SSH_KEY_ED25519"), ""));
    if (!session) return "block_on: " + session.error().describe();
    if (!*session) return "login: " + session->error().describe();
    connector = std::make_shared<SessionConnector>(std::make_shared<SshSession>(std::move(**session), o.host));
    auto started = platform::runtime::block_on(runtime.executor(), state->start(connector, credential));
    if (!started) return "block_on: " + started.error().describe();
    if (!*started) return "start: " + to_text(started->error());
    address = **started;
    return "";
  }
  std::string proxy() const { return "127.0.0.1:" + std::to_string(address.port()); }
};

}  // namespace orvu_transport::socks5
