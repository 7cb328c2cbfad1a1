// Cluster traffic through a context's SSH tunnel, driven through the real executable (--serve,
// the bridge test client) against the local test cluster and the SSH fixture's real sshd
// servers (tests/ssh "chain": jump1 → jump2 → bastion in network namespaces, the API server
// reachable from the bastion's loopback through a relay on a port nothing on the host uses, so
// a list that loads proves the tunnel). A SOCKS5 proxy (microsocks) named by the kubeconfig
// must stay unused whenever a tunnel is set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "k8s_core_cluster/tcp_relay.hpp"
#include "support/bastion_serve.hpp"
#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/microsocks.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::chain_tunnel;
using orvu_test::cluster;
using orvu_test::KubeContextSpec;
using orvu_test::run_command;
using orvu_test::slurp;
using orvu_test::spit;
using orvu_test::SshFixture;
using orvu_test::tunnel_to;
using orvu_test::wait_until;

// The program behind the fixture's bastions, with the tunnel commands these tests drive.
struct TunnelApp : orvu_test::BastionServeApp {
  using BastionServeApp::BastionServeApp;

  void set_tunnel(const std::string& name, bj::value tunnel) {
    auto r = client->invoke("set_context_tunnel", bj::object{{"id", ids.at(name)}, {"tunnel", std::move(tunnel)}});
    ASSERT_TRUE(r) << r.error();
  }

  std::expected<bj::value, std::string> connect(const std::string& name) {
    return client->invoke("connect_context", id(name), 180s);
  }

  // The status list_contexts shows for the context.
  std::string listed_status(const std::string& name) {
    auto list = client->invoke("list_contexts");
    EXPECT_TRUE(list) << (list ? "" : list.error());
    if (!list) return {};
    for (const auto& e : list->at("contexts").as_array())
      if (e.at("contextName") == bj::value(name)) return std::string(e.at("status").as_string());
    return {};
  }

  bj::value tunnel_status(const std::string& name) {
    auto r = client->invoke("tunnel_status", id(name));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : bj::value();
  }

  std::size_t lines_with(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : client->stdout_lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

bj::value target(const std::string& context, const std::string& kind) {
  return bj::object{{"context", context},
                    {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", kind}}},
                    {"scope", {{"kind", "allNamespaces"}}}};
}

// The local ports of the program's TCP connections to 127.0.0.1:`port`.
std::set<std::string> connections_to(pid_t pid, int port) {
  auto r = run_command("ss -tnpH state established '( dport = :" + std::to_string(port) + " )' 2>&1");
  std::set<std::string> out;
  std::istringstream in(r.out);
  const std::string owner = "pid=" + std::to_string(pid) + ",";
  for (std::string line; std::getline(in, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string recv, send, local;
    fields >> recv >> send >> local;
    out.insert(local.substr(local.rfind(':') + 1));
  }
  return out;
}

bool sshd_logged_end_of(const fs::path& log, const std::string& client_port) {
  std::istringstream in(slurp(log));
  const std::string from = "127.0.0.1 port " + client_port;
  for (std::string line; std::getline(in, line);) {
    if (line.find(from) == std::string::npos) continue;
    for (const char* end : {"Received disconnect", "Disconnected from", "Connection closed by", "Connection reset by"})
      if (line.find(end) != std::string::npos) return true;
  }
  return false;
}

TEST(TunnelServe, ConnectsThroughTheBastionAndThroughJumpsAndTheKubeconfigProxyStaysUnused) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  orvu_test::TempDir scratch;
  orvu_test::Microsocks proxy(scratch.path() / "microsocks.log");
  const std::string relay_port = fx->get("SSH_RELAY_API_PORT");
  // Nothing on this machine answers there: only the bastion's relay does.
  ASSERT_NE(run_command("curl -sk --max-time 5 https://127.0.0.1:" + relay_port + "/version").status, 0);
  TunnelApp app(*fx,
                {{"bastion", c.vars.at("CLUSTER_SERVER"), proxy.url()},
                 {"chain", "https://127.0.0.1:" + relay_port, proxy.url()}},
                slurp(fx->get("SSH_KNOWN_HOSTS")));
  ASSERT_TRUE(app.client);
  app.set_tunnel("bastion", tunnel_to(*fx, "MAIN"));
  app.set_tunnel("chain", chain_tunnel(*fx));
  const std::string main_log_before = slurp(fx->get("SSH_MAIN_LOG"));

  for (const char* name : {"bastion", "chain"}) {
    SCOPED_TRACE(name);
    auto info = app.connect(name);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(bj::serialize(*info), R"({"defaultNamespace":"default","permissionsComplete":true})");
    auto listed = orvu_test::watch_until_listed(*app.client, target(app.ids.at(name), "Namespace"), "kube-system");
    EXPECT_TRUE(listed) << (listed ? "" : listed.error());
    EXPECT_EQ(app.listed_status(name), "connected");
    auto status = app.tunnel_status(name);
    ASSERT_TRUE(status.is_object()) << bj::serialize(status);
    EXPECT_EQ(status.at("state"), "up");
    EXPECT_EQ(std::string(status.at("proxy_url").as_string()).rfind("socks5://127.0.0.1:", 0), 0u);
    EXPECT_TRUE(app.client->wait_for_line("verbunden context=" + std::string(name)));
  }
  // The single bastion opened the channel to the API server on its side.
  const std::string main_log = slurp(fx->get("SSH_MAIN_LOG")).substr(main_log_before.size());
  EXPECT_NE(main_log.find("target 127.0.0.1 port " + c.vars.at("CLUSTER_API_PORT")), std::string::npos) << main_log;
  // The kubeconfig's proxy carried nothing.
  EXPECT_EQ(proxy.log().find("connected to"), std::string::npos) << proxy.log();
  // The program ends cleanly while its tunnels are up and watch streams wait on their channels.
  EXPECT_EQ(app.client->stop(), 0);
}

TEST(TunnelServe, TwoContextsShareOneTunnelThatGoesDownWithTheLastDisconnect) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  TunnelApp app(*fx, {{"one", c.vars.at("CLUSTER_SERVER"), ""}, {"two", c.vars.at("CLUSTER_SERVER"), ""}},
                slurp(fx->get("SSH_KNOWN_HOSTS")), {{"ORVU_LOG", "info,k8s_core=debug,orvu_transport=debug"}});
  ASSERT_TRUE(app.client);
  app.set_tunnel("one", tunnel_to(*fx, "MAIN"));
  app.set_tunnel("two", tunnel_to(*fx, "MAIN"));
  const std::string host = fx->get("SSH_MAIN_HOST");
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(app.connect(name));
    // A live Pod list holds the session in its pump well beyond any disconnect.
    auto sub = app.client->invoke(
        "subscribe", bj::object{{"target", target(app.ids.at(name), "Pod")},
                                {"channel", BridgeClient::channel_arg(app.client->new_callback())}},
        60s);
    ASSERT_TRUE(sub) << sub.error();
  }
  EXPECT_TRUE(app.client->wait_for_line("Tunnel wird geteilt host=" + host + " refcount=2"));
  EXPECT_EQ(app.lines_with("tunnel coming up host=" + host), 1u);
  const auto sessions = connections_to(app.client->pid(), fx->port("SSH_MAIN_PORT"));
  ASSERT_EQ(sessions.size(), 1u) << "one SSH session for both contexts";

  auto off = app.client->invoke("disconnect_context", app.id("one"));
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(app.client->wait_for_line("tunnel stays host=" + host + " refcount=1"));
  EXPECT_EQ(app.lines_with("tunnel torn down"), 0u);
  EXPECT_EQ(app.tunnel_status("two").at("state"), "up");
  auto listed = orvu_test::watch_until_listed(*app.client, target(app.ids.at("two"), "Namespace"), "kube-system");
  EXPECT_TRUE(listed) << (listed ? "" : listed.error());

  off = app.client->invoke("disconnect_context", app.id("two"));
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(app.client->wait_for_line("tunnel torn down host=" + host));
  EXPECT_EQ(app.tunnel_status("two"), bj::value(nullptr));
  EXPECT_EQ(app.listed_status("two"), "disconnected");
  // The bastion's sshd sees the session end although the Pod lists still hold their sessions:
  // without the disconnect giving the leases back it would run until their leases expire.
  const fs::path log = fx->get("SSH_MAIN_LOG");
  const std::string port = *sessions.begin();
  EXPECT_TRUE(wait_until([&] { return sshd_logged_end_of(log, port); }, 30s))
      << "sshd logged no end of the session from port " << port;
  EXPECT_TRUE(connections_to(app.client->pid(), fx->port("SSH_MAIN_PORT")).empty());
}

TEST(TunnelServe, AnUnknownBastionKeyIsTrustedWithItsFingerprintAndTheNextConnectGoesThrough) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  TunnelApp app(*fx, {{"fresh", c.vars.at("CLUSTER_SERVER"), ""}}, "");
  ASSERT_TRUE(app.client);
  app.set_tunnel("fresh", tunnel_to(*fx, "MAIN"));
  const std::string host = fx->get("SSH_MAIN_HOST");
  // What `ssh-keygen -lf` says of the server's ed25519 key.
  spit(app.dir.path() / "main.pub", fx->get("SSH_MAIN_HOSTKEY_ED25519") + "\n");
  auto keygen = run_command("ssh-keygen -l -E sha256 -f " + (app.dir.path() / "main.pub").string() + " | cut -d' ' -f2");
  std::string fingerprint = keygen.out.substr(0, keygen.out.find('\n'));
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << keygen.out;

  auto refused = app.connect("fresh");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection to context fresh failed: The host key of " + host + " is unknown (" +
                                 fingerprint + "). Please confirm it in the context settings.");
  // The tunnel stays parked for the user's decision: listed as down, its key on offer.
  EXPECT_EQ(app.listed_status("fresh"), "tunnel-down");
  auto status = app.tunnel_status("fresh");
  EXPECT_EQ(bj::serialize(status),
            bj::serialize(bj::object{{"state", "awaitingHostKey"}, {"host", host}, {"fingerprint", fingerprint}}));

  auto trusted = app.client->invoke("trust_host_key", bj::object{{"id", app.ids.at("fresh")}, {"fingerprint", fingerprint}});
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_TRUE(trusted->is_null());
  EXPECT_NE(slurp(app.home / ".ssh/known_hosts").find(fx->get("SSH_MAIN_HOSTKEY_ED25519")), std::string::npos);

  auto info = app.connect("fresh");
  ASSERT_TRUE(info) << info.error();
  auto listed = orvu_test::watch_until_listed(*app.client, target(app.ids.at("fresh"), "Namespace"), "kube-system");
  EXPECT_TRUE(listed) << (listed ? "" : listed.error());
  EXPECT_EQ(app.listed_status("fresh"), "connected");
}

TEST(TunnelServe, AKnownHostsFileThatIsNotUtf8LeavesTunnelledContextsWithoutTransport) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  TunnelApp app(*fx, {{"tunnelled", c.vars.at("CLUSTER_SERVER"), ""}, {"plain", c.vars.at("CLUSTER_SERVER"), ""}},
                slurp(fx->get("SSH_KNOWN_HOSTS")) + "\xff\xfe not text\n");
  ASSERT_TRUE(app.client);
  app.set_tunnel("tunnelled", tunnel_to(*fx, "MAIN"));
  auto refused = app.connect("tunnelled");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Connection to context tunnelled failed: This context needs a tunnel, but there is no TunnelManager");
  EXPECT_EQ(app.listed_status("tunnelled"), "error");
  // A context without tunnel is not touched by it.
  EXPECT_TRUE(app.connect("plain"));
}

TEST(TunnelServe, AForwardingFailureOfTheBastionIsTheConnectsErrorWithTheLoopbackHint) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  const std::string closed = fx->get("SSH_BASTION_CLOSED_PORT");
  const std::string service = fx->get("SSH_BASTION_SERVICE_ADDR");
  const std::string bastion = fx->get("SSH_BASTION_HOST");
  struct Case {
    std::string name, server, reached;
    bool loopback;
  };
  const std::vector<Case> cases = {
      {"ipv4-loopback", "https://127.0.0.1:" + closed, "127.0.0.1:" + closed, true},
      {"ipv6-loopback", "https://[::1]:" + closed, "::1:" + closed, true},
      {"localhost", "https://localhost:" + closed, "localhost:" + closed, true},
      // The bastion's service address, on a port nothing listens on there.
      {"service-address", "https://" + service + ":" + closed, service + ":" + closed, false},
  };
  std::vector<KubeContextSpec> contexts;
  for (const auto& k : cases) contexts.push_back({k.name, k.server, ""});
  contexts.push_back({"noforward", c.vars.at("CLUSTER_SERVER"), ""});
  TunnelApp app(*fx, contexts, slurp(fx->get("SSH_KNOWN_HOSTS")));
  ASSERT_TRUE(app.client);
  for (const auto& k : cases) app.set_tunnel(k.name, chain_tunnel(*fx));
  app.set_tunnel("noforward", tunnel_to(*fx, "NOFORWARD"));

  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto refused = app.connect(k.name);
    ASSERT_FALSE(refused);
    const std::string& text = refused.error();
    const std::string head = "Connection to context " + k.name + " failed: " + bastion + " could not reach ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    const std::string hint = k.loopback ? "\n\n127.0.0.1 there means " + bastion + " itself"
                                        : "\n\nEither " + service + " cannot be reached from " + bastion;
    EXPECT_NE(text.find(hint), std::string::npos) << text;
    const std::string kubeconfig_hint =
        "\n\nThe kubeconfig points at " + k.server + "; seen from " + bastion + " that is its own loopback.";
    if (k.loopback)
      EXPECT_NE(text.find(kubeconfig_hint), std::string::npos) << text;
    else
      EXPECT_EQ(text.find("The kubeconfig points at"), std::string::npos) << text;
    EXPECT_EQ(app.listed_status(k.name), "error");
  }

  // A bastion that forwards nothing: the connect fails with its refusal instead of connecting
  // to a cluster on which nothing would load.
  auto refused = app.connect("noforward");
  ASSERT_FALSE(refused);
  const std::string via = fx->get("SSH_NOFORWARD_HOST");
  EXPECT_EQ(refused.error().rfind("Connection to context noforward failed: " + via + " could not reach 127.0.0.1:" +
                                      c.vars.at("CLUSTER_API_PORT"),
                                  0),
            0u)
      << refused.error();
  EXPECT_NE(refused.error().find("AllowTcpForwarding"), std::string::npos) << refused.error();
  EXPECT_EQ(app.lines_with("verbunden context=noforward"), 0u);
  EXPECT_EQ(app.listed_status("noforward"), "error");
}

TEST(TunnelServe, AConnectedContextWhoseBastionReconnectsIsListedTunnelDown) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  // The bastion behind a relay the test can cut; the known_hosts line names the relay's port.
  test_relay::Relay relay(fx->port("SSH_MAIN_PORT"));
  const std::string known = "[127.0.0.1]:" + std::to_string(relay.port()) + " " + fx->get("SSH_MAIN_HOSTKEY_ED25519") + "\n";
  TunnelApp app(*fx, {{"cut", c.vars.at("CLUSTER_SERVER"), ""}}, known);
  ASSERT_TRUE(app.client);
  auto tunnel = tunnel_to(*fx, "MAIN");
  tunnel["host"] = "127.0.0.1";
  tunnel["port"] = relay.port();
  app.set_tunnel("cut", tunnel);
  ASSERT_TRUE(app.connect("cut"));
  auto events = app.client->listen("contexts-changed");
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(app.listed_status("cut"), "connected");

  relay.pause();
  EXPECT_TRUE(wait_until([&] { return app.listed_status("cut") == "tunnel-down"; }, 120s))
      << "the context was not listed tunnel-down: " << bj::serialize(app.tunnel_status("cut"));
  EXPECT_EQ(app.tunnel_status("cut").at("state"), "reconnecting");
  // The contexts-changed task sends the same overlay.
  bool announced = false;
  for (auto end = std::chrono::steady_clock::now() + 60s; !announced && std::chrono::steady_clock::now() < end;) {
    auto e = app.client->next_event(*events, 10s);
    if (!e) continue;
    for (const auto& ctx : e->payload.at("contexts").as_array())
      if (ctx.at("contextName") == "cut" && ctx.at("status") == "tunnel-down") announced = true;
  }
  EXPECT_TRUE(announced) << "no contexts-changed event listed the context tunnel-down";

  // Back up: the stored status shows again, untouched by the overlay.
  relay.resume();
  EXPECT_TRUE(wait_until([&] { return app.listed_status("cut") == "connected"; }, 120s))
      << "the context did not come back: " << bj::serialize(app.tunnel_status("cut"));
}

}  // namespace
