// A context's tunnel settings as the SSH transport's target; waiting for a tunnel's status as a
// connect does (over a hand-fed status watch, and once against a real tunnel to a closed port);
// the kubeconfig server's host and the tunnel overlay of the context list.
#include "k8s_core/session_tunnel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "k8s_core/contexts_snapshot.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/known_hosts.hpp"
#include "orvu_transport/ssh_chain.hpp"
#include "orvu_transport/tunnel_manager.hpp"
#include "support/config_env.hpp"
#include "support/microsocks.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_transport::CatalogLanguage;
using orvu_transport::Language;
using orvu_transport::TunnelStatus;

struct LanguageScope {
  explicit LanguageScope(Language l) : old(CatalogLanguage::get()) { CatalogLanguage::set(l); }
  ~LanguageScope() { CatalogLanguage::set(old); }
  Language old;
};

TEST(SessionTunnel, SettingsBecomeTheBastionTargetWithJumpsWithoutKeepalive) {
  TunnelConfig config;
  config.host = "bastion.example";
  config.port = 2222;
  config.user = "ops";
  config.identity_file = "/home/u/.ssh/id_ed25519";
  config.keepalive_seconds = 15;
  config.jumps = {TunnelHop{"jump1", 22, "j", std::nullopt}, TunnelHop{"jump2", 2200, "k", "/keys/k"}};
  auto t = tunnel_spec_from_config(config);
  EXPECT_EQ(t.host, "bastion.example");
  EXPECT_EQ(t.port, 2222);
  EXPECT_EQ(t.user, "ops");
  EXPECT_EQ(t.identity_file, std::filesystem::path("/home/u/.ssh/id_ed25519"));
  EXPECT_EQ(t.keepalive_seconds, 15u);
  ASSERT_EQ(t.jumps.size(), 2u);
  EXPECT_EQ(t.jumps[0].host, "jump1");
  EXPECT_EQ(t.jumps[0].user, "j");
  EXPECT_EQ(t.jumps[0].port, 22);
  EXPECT_FALSE(t.jumps[0].identity_file);
  EXPECT_EQ(t.jumps[1].port, 2200);
  EXPECT_EQ(t.jumps[1].identity_file, std::filesystem::path("/keys/k"));
  for (const auto& j : t.jumps) {
    EXPECT_FALSE(j.keepalive_seconds);
    EXPECT_TRUE(j.jumps.empty());
  }
  // Without settings or without transport there is no state.
  ContextMeta meta;
  EXPECT_FALSE(context_tunnel_state(nullptr, meta));
  meta.tunnel = config;
  EXPECT_FALSE(context_tunnel_state(nullptr, meta));
}


TEST(SessionTunnel, RouteDescriptionNamesTheJumpsThenTheBastion) {
  TunnelConfig config;
  config.host = "bastion";
  config.user = "u";
  EXPECT_EQ(tunnel_route_description(config), "bastion");
  config.jumps = {TunnelHop{"jump1", 22, "j", std::nullopt}, TunnelHop{"jump2", 2200, "k", std::nullopt}};
  EXPECT_EQ(tunnel_route_description(config), "jump1 → jump2 → bastion");
  EXPECT_EQ(tunnel_route_description(tunnel_spec_from_config(config)), "jump1 → jump2 → bastion");
}

// One row: the statuses the tunnel publishes in order (the first is the one the lease came
// with, the rest arrive while the connect waits), or the watch closing after them; then what
// the wait ends with. Every status before the last must keep the connect waiting.
struct WaitRow {
  const char* name;
  std::vector<TunnelStatus> statuses;
  bool close_after = false;
  std::optional<std::string> url;    // the wait's answer
  std::optional<std::string> error;  // else the failure's text (English)
};

TEST(SessionTunnel, AwaitTunnelFollowsTheStatusUntilUpOrAFailure) {
  LanguageScope english(Language::English);
  const TunnelStatus connecting{TunnelStatus::Connecting{}};
  const TunnelStatus up{TunnelStatus::Up{"socks5://127.0.0.1:41234"}};
  auto reconnecting = [](std::uint32_t attempt) {
    return TunnelStatus{TunnelStatus::Reconnecting{attempt, "attempt " + std::to_string(attempt) + " refused"}};
  };
  const std::string frame = "Connection to context ctx failed: ";
  const std::vector<WaitRow> rows = {
      {"up at once", {up}, false, "socks5://127.0.0.1:41234", std::nullopt},
      {"connecting, then up", {connecting, up}, false, "socks5://127.0.0.1:41234", std::nullopt},
      {"two reconnects wait, then up",
       {connecting, reconnecting(1), reconnecting(2), up},
       false,
       "socks5://127.0.0.1:41234",
       std::nullopt},
      {"the third reconnect fails with its message",
       {connecting, reconnecting(1), reconnecting(2), reconnecting(3)},
       false,
       std::nullopt,
       frame + "attempt 3 refused"},
      {"a later attempt seen first fails too", {connecting, reconnecting(7)}, false, std::nullopt,
       frame + "attempt 7 refused"},
      {"an unknown host key",
       {connecting, TunnelStatus{TunnelStatus::AwaitingHostKey{"bastion.example", "SHA256:abc"}}},
       false,
       std::nullopt,
       frame + "The host key of bastion.example is unknown (SHA256:abc). Please confirm it in the context settings."},
      {"failed", {connecting, TunnelStatus{TunnelStatus::Failed{"login refused"}}}, false, std::nullopt,
       frame + "login refused"},
      {"torn down while connecting", {connecting}, true, std::nullopt, frame + "The tunnel was torn down"},
      {"torn down after a reconnect", {connecting, reconnecting(2)}, true, std::nullopt,
       frame + "The tunnel was torn down"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One thread that runs only when the test polls it: after a poll the wait is either over or
    // suspended on the watch, so each status is seen on its own.
    boost::asio::io_context io;
    auto [sender, receiver] = rt::watch::channel(row.statuses.front());
    std::optional<std::expected<std::string, CoreError>> outcome;
    boost::asio::co_spawn(io.get_executor(), await_tunnel(std::move(receiver), "ctx"),
                          [&](std::exception_ptr e, std::expected<std::string, CoreError> r) {
                            ASSERT_FALSE(e);
                            outcome = std::move(r);
                          });
    io.poll();
    for (std::size_t i = 1; i < row.statuses.size(); ++i) {
      ASSERT_FALSE(outcome) << "the wait ended before status " << i;
      sender.send(row.statuses[i]);
      io.restart();
      io.poll();
    }
    if (row.close_after) {
      ASSERT_FALSE(outcome) << "the wait ended before the watch closed";
      { auto gone = std::move(sender); }
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(outcome) << "the wait did not end";
    if (row.url) {
      ASSERT_TRUE(*outcome) << to_text(outcome->error());
      EXPECT_EQ(**outcome, *row.url);
    } else {
      ASSERT_FALSE(*outcome) << **outcome;
      EXPECT_EQ(to_text(outcome->error()), *row.error);
    }
  }
}

TEST(SessionTunnel, HostKeyPendingIsRenderedInTheLanguageOfTheMoment) {
  const TunnelStatus waiting{TunnelStatus::AwaitingHostKey{"b", "SHA256:x"}};
  {
    LanguageScope german(Language::German);
    auto step = tunnel_wait_step(waiting);
    ASSERT_TRUE(std::holds_alternative<TunnelWaitStep::Fail>(step.value));
    EXPECT_EQ(std::get<TunnelWaitStep::Fail>(step.value).text,
              "Der Hostkey von b ist unbekannt (SHA256:x). Bitte in den Context-Einstellungen bestätigen.");
  }
  LanguageScope english(Language::English);
  EXPECT_EQ(std::get<TunnelWaitStep::Fail>(tunnel_wait_step(waiting).value).text,
            "The host key of b is unknown (SHA256:x). Please confirm it in the context settings.");
}

// A real tunnel to a loopback port nothing listens on: the transport retries with its back-off,
// and the connect gives up at the third failed attempt in a row with the transport's message.
TEST(SessionTunnel, ARealTunnelToAClosedPortFailsTheWaitAtTheThirdAttempt) {
  LanguageScope english(Language::English);
  orvu_test::TempConfig cfg;
  orvu_test::spit(cfg.root / "known_hosts", "");
  auto hosts = orvu_transport::KnownHosts::load(cfg.root / "known_hosts");
  ASSERT_TRUE(hosts) << hosts.error().describe();
  rt::Runtime runtime(2);
  auto manager =
      orvu_transport::tunnel_manager_new(std::make_shared<orvu_transport::SshConnector>(*hosts), runtime.executor());
  TunnelConfig config;
  config.host = "127.0.0.1";
  config.port = static_cast<std::uint16_t>(orvu_test::free_port());
  config.user = "nobody";
  auto lease = manager->acquire_tunnel(tunnel_spec_from_config(config));
  auto watching = lease.status;  // sees what the wait sees
  auto waited = rt::block_on(runtime.executor(), await_tunnel(std::move(lease.status), "closed"));
  ASSERT_TRUE(waited) << waited.error().describe();
  ASSERT_FALSE(*waited) << "the tunnel came up: " << **waited;
  const TunnelStatus now = watching.borrow();
  const auto* reconnecting = now.get<TunnelStatus::Reconnecting>();
  ASSERT_TRUE(reconnecting) << boost::json::serialize(orvu_transport::tunnel_status_to_json(now));
  EXPECT_GE(reconnecting->attempt, 3u) << "the wait gave up before the third attempt";
  EXPECT_FALSE(reconnecting->message.empty());
  // A closed port fails every attempt alike, so the message of the moment is the one that ended it.
  EXPECT_EQ(to_text(waited->error()), "Connection to context closed failed: " + reconnecting->message);
  manager->release_tunnel(lease.id);
  EXPECT_FALSE(manager->users_of(tunnel_spec_from_config(config)));
}

TEST(SessionTunnel, ServerHostOfAKubeconfigAddress) {
  struct Case {
    const char* url;
    const char* host;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{
           {"https://127.0.0.1:6443", "127.0.0.1", true},
           {"https://127.0.0.2", "127.0.0.2", true},
           {"https://[::1]:6443/", "::1", true},
           {"https://[::1]", "::1", true},
           {"https://localhost:6443/k8s/clusters/x", "localhost", true},
           {"localhost:6443", "localhost", true},
           {"https://LOCALHOST:6443", "LOCALHOST", false},  // as written, never resolved
           {"https://[fe80::1]:6443", "fe80::1", false},
           {"https://198.51.100.10:6443", "198.51.100.10", false},
           {"https://kube.example/api", "kube.example", false},
           {"", "", false},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(server_host(c.url), c.host);
    EXPECT_EQ(orvu_transport::is_loopback_host(server_host(c.url)), c.loopback);
  }
}

TEST(ContextsSnapshot, TunnelOverlayShowsConnectingAndTunnelDownAndKeepsTheStoredStatusWhenUp) {
  struct Case {
    const char* name;
    TunnelStatus tunnel;
    std::optional<ConnectionStatus> shown;
  };
  for (const auto& c : std::vector<Case>{
           {"connecting", TunnelStatus{TunnelStatus::Connecting{}}, ConnectionStatus::Connecting},
           {"up", TunnelStatus{TunnelStatus::Up{"socks5://127.0.0.1:1"}}, std::nullopt},
           {"reconnecting", TunnelStatus{TunnelStatus::Reconnecting{1, "x"}}, ConnectionStatus::TunnelDown},
           {"awaiting a host key", TunnelStatus{TunnelStatus::AwaitingHostKey{"h", "f"}}, ConnectionStatus::TunnelDown},
           {"failed", TunnelStatus{TunnelStatus::Failed{"x"}}, ConnectionStatus::TunnelDown},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tunnel_overlay_status(c.tunnel), c.shown);
  }
}

}  // namespace
}  // namespace k8s_core
