// A Prometheus that only a bastion's own loopback serves, driven through the real executable
// (--serve, the bridge test client): the SSH fixture's chain (jump1 → jump2 → bastion in network
// namespaces), a real Prometheus started inside the bastion's namespace and scraping the
// in-process exporter through a relay, and the local test cluster. Nothing on the host's
// loopback answers at the Prometheus address, so every answer proves the road it took.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bastion_serve.hpp"
#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/keyring_fixture.hpp"
#include "support/nginx_fixture.hpp"
#include "support/prometheus_fixture.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::chain_tunnel;
using orvu_test::cluster;
using orvu_test::run_command;
using orvu_test::spit;
using orvu_test::slurp;
using orvu_test::SshFixture;
using orvu_test::tunnel_to;
using orvu_test::wait_until;

// `ssh-keygen -lf` of a public key line.
std::string fingerprint_of(const fs::path& scratch, const std::string& key_line) {
  spit(scratch / "key.pub", key_line + "\n");
  auto r = run_command("ssh-keygen -l -E sha256 -f " + (scratch / "key.pub").string() + " | cut -d' ' -f2");
  return r.out.substr(0, r.out.find('\n'));
}

// The fixture's known_hosts without the lines of `server`: its key is unknown.
std::string known_hosts_without(const SshFixture& fx, const std::string& server) {
  const std::string drop = slurp(fx.get("SSH_" + server + "_KNOWN_HOSTS"));
  std::istringstream in(slurp(fx.get("SSH_KNOWN_HOSTS")));
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.empty() || drop.find(line) == std::string::npos) out += line + "\n";
  return out;
}

std::size_t line_count(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A Prometheus in the bastion's namespace with one pod and one node of data.
struct BastionPrometheus {
  orvu_test::Exporter exporter;
  orvu_test::PrometheusFixture prom;
  explicit BastionPrometheus(const SshFixture& fx)
      : exporter(spec()), prom(exporter.port(), exporter.history(180), fx.get("SSH_NETNS_BASTION")) {
    prom.wait_for_query(
        "count(rate(container_cpu_usage_seconds_total[2m]))",
        [](const std::string& body) { return body.find("\"2\"]") != std::string::npos; }, "rates of the cpu counters");
  }
  static orvu_test::ExporterSpec spec() {
    orvu_test::ExporterSpec s;
    s.pods = {{"shop", "web-1", 0.25, 64e6, 1000, 2000, 1e6}};
    s.nodes = {{"node-a", 2.0, 4e9, 5000, 6000, 100e9, 40e9}};
    return s;
  }
};

// The program behind the fixture's bastions (one context per name, all on the test cluster's
// credentials) with the Prometheus commands these tests drive; it logs at debug level.
struct App : orvu_test::BastionServeApp {
  App(const SshFixture& fx, const std::vector<orvu_test::KubeContextSpec>& contexts, const std::string& known_hosts,
      std::vector<std::pair<std::string, std::string>> env = {})
      : BastionServeApp(fx, contexts, known_hosts, with_log(std::move(env))) {}

  static std::vector<std::pair<std::string, std::string>> with_log(std::vector<std::pair<std::string, std::string>> env) {
    env.insert(env.begin(), {"ORVU_LOG", "info,k8s_core=debug,orvu_transport=debug"});
    return env;
  }

  void set(const std::string& command, const std::string& name, const std::string& key, bj::value v) {
    auto r = client->invoke(command, bj::object{{"id", ids.at(name)}, {key, std::move(v)}});
    ASSERT_TRUE(r) << command << ": " << r.error();
  }

  std::expected<bj::value, std::string> test(const std::string& name, const bj::value& prometheus) {
    return client->invoke("test_prometheus", bj::object{{"id", ids.at(name)}, {"prometheus", prometheus}}, 180s);
  }

  std::expected<bj::value, std::string> trust(const bj::value& prometheus, std::optional<std::string> fingerprint) {
    bj::object args{{"prometheus", prometheus}};
    if (fingerprint) args["fingerprint"] = *fingerprint;
    return client->invoke("trust_prometheus_host_key", args, 180s);
  }
};

TEST(PrometheusBastionServe, AnUnknownBastionKeyIsOfferedByTheTestTrustedByFingerprintAndTheRetestReaches) {
  REQUIRE_CHAIN_WITH_API(fx);
  BastionPrometheus bp(*fx);
  // Nothing on this machine's loopback answers there: only the bastion's does.
  ASSERT_NE(run_command("curl -s --noproxy '*' --max-time 5 " + bp.prom.url() + "/-/ready").status, 0);
  const auto& c = *orvu_test::cluster();
  App app(*fx, {{"ctx", c.vars.at("CLUSTER_SERVER")}}, known_hosts_without(*fx, "BASTION"));
  ASSERT_TRUE(app.client);
  const std::string host = fx->get("SSH_BASTION_HOST");
  const std::string fingerprint = fingerprint_of(app.dir.path(), fx->get("SSH_BASTION_HOSTKEY_ED25519"));
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  const bj::object own{{"url", bp.prom.url()}, {"throughTunnel", true}, {"tunnel", chain_tunnel(*fx)}};

  auto probe = app.test("ctx", own);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(bj::serialize(*probe),
            bj::serialize(bj::object{
                {"ok", false},
                {"series", 0},
                {"message", "The host key of " + host + " is unknown (" + fingerprint +
                                "). Please confirm it in the context settings."},
                {"pendingHostKey", bj::object{{"host", host}, {"fingerprint", fingerprint}}}}));

  // A key other than the one shown: refused, nothing written.
  const fs::path known = app.home / ".ssh/known_hosts";
  const std::string before = slurp(known);
  const std::string other = fingerprint_of(app.dir.path(), fx->get("SSH_OTHER_HOSTKEY_ED25519"));
  auto refused = app.trust(own, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The host key of " + host + " changed since it was shown.");
  EXPECT_EQ(slurp(known), before);

  auto trusted = app.trust(own, fingerprint);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(*trusted, bj::value(host));
  const std::string after = slurp(known);
  EXPECT_EQ(line_count(after), line_count(before) + 1) << after;
  EXPECT_NE(after.find(fx->get("SSH_BASTION_HOSTKEY_ED25519")), std::string::npos) << after;

  probe = app.test("ctx", own);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(bj::serialize(*probe), R"({"ok":true,"series":2,"message":null,"pendingHostKey":null})");
  // Trust of a tunnel that comes up without asking: nothing to accept.
  auto up = app.trust(own, fingerprint);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(*up, bj::value(""));

  // Routes without an own bastion have nothing to trust.
  for (bool through : {true, false}) {
    auto none = app.trust(bj::object{{"url", bp.prom.url()}, {"throughTunnel", through}}, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No dedicated bastion is configured for this Prometheus.");
  }
  // Every test and trust gave its lease back: the bastion's tunnel is gone.
  EXPECT_TRUE(app.client->wait_for_line("tunnel torn down host=" + host));
}

// The program's TCP connections to the bastion's sshd go through jump1's relay; the bastion's
// own log names its peer, jump2. Whether the log after `offset` records a session's end.
bool bastion_logged_session_end(const SshFixture& fx, std::size_t offset) {
  const std::string log = slurp(fx.get("SSH_BASTION_LOG"));
  if (log.size() <= offset) return false;
  const std::string fresh = log.substr(offset);
  for (const char* end : {"Received disconnect from", "Disconnected from", "Connection closed by"})
    if (fresh.find(end) != std::string::npos) return true;
  return false;
}

TEST(PrometheusBastionServe, TheConnectReadsThePrometheusBehindItsOwnBastionAndGivesThatLeaseBackFirst) {
  REQUIRE_CHAIN_WITH_API(fx);
  BastionPrometheus bp(*fx);
  const auto& c = *orvu_test::cluster();
  App app(*fx, {{"own", c.vars.at("CLUSTER_SERVER")}}, slurp(fx->get("SSH_KNOWN_HOSTS")));
  ASSERT_TRUE(app.client);
  // The cluster through the single bastion, Prometheus through its own chain.
  app.set("set_context_tunnel", "own", "tunnel", tunnel_to(*fx, "MAIN"));
  app.set("set_context_prometheus", "own", "prometheus",
          bj::object{{"url", bp.prom.url()}, {"throughTunnel", true}, {"tunnel", chain_tunnel(*fx)}});
  auto info = app.client->invoke("connect_context", app.id("own"), 180s);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(app.client->wait_for_line("Prometheus answers, querying it count=2")) << app.output();
  auto snapshot_has_exporter = [&] {
    auto r = app.client->invoke("metrics_snapshot", bj::object{{"context", app.ids.at("own")}});
    return r && r->is_object() && r->as_object().contains("pod/shop/web-1");
  };
  EXPECT_TRUE(wait_until(snapshot_has_exporter, 120s)) << "the snapshot never held the exporter's objects";

  // A live Pod list holds the session in its pump beyond the disconnect.
  auto sub = app.client->invoke(
      "subscribe",
      bj::object{{"target", bj::object{{"context", app.ids.at("own")},
                                       {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                                       {"scope", {{"kind", "allNamespaces"}}}}},
                 {"channel", BridgeClient::channel_arg(app.client->new_callback())}},
      60s);
  ASSERT_TRUE(sub) << sub.error();
  const std::size_t bastion_log = slurp(fx->get("SSH_BASTION_LOG")).size();
  auto off = app.client->invoke("disconnect_context", app.id("own"));
  ASSERT_TRUE(off) << off.error();
  const std::string prom_host = fx->get("SSH_BASTION_HOST");
  const std::string cluster_host = fx->get("SSH_MAIN_HOST");
  ASSERT_TRUE(app.client->wait_for_line("tunnel torn down host=" + cluster_host)) << app.output();
  const std::string out = app.output();
  const auto prom_down = out.find("tunnel torn down host=" + prom_host);
  ASSERT_NE(prom_down, std::string::npos) << out;
  EXPECT_LT(prom_down, out.find("tunnel torn down host=" + cluster_host)) << out;
  EXPECT_TRUE(wait_until([&] { return bastion_logged_session_end(*fx, bastion_log); }, 30s))
      << "the own bastion's sshd logged no end of the session:\n"
      << slurp(fx->get("SSH_BASTION_LOG")).substr(bastion_log);
}

// Counts the connections made to 127.0.0.1:`port` on the host while it lives.
struct LoopbackListener {
  int fd = -1;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit LoopbackListener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind 127.0.0.1:" << port;
    ::listen(fd, 16);
    thread = std::thread([this] {
      while (!stop) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        if (!stop) accepted += 1;
        ::close(c);
      }
    });
  }
  ~LoopbackListener() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

TEST(PrometheusBastionServe, AnOwnBastionThatIsDownLeavesTheMetricsApiAndNothingGoesDirect) {
  REQUIRE_CHAIN_WITH_API(fx);
  const auto& c = *orvu_test::cluster();
  // The address a direct request would reach: a listener on the host that must stay untouched.
  const int port = orvu_test::free_port();
  LoopbackListener direct(port);
  App app(*fx, {{"down", c.vars.at("CLUSTER_SERVER")}}, slurp(fx->get("SSH_KNOWN_HOSTS")));
  ASSERT_TRUE(app.client);
  // The chain's jumps, then a bastion port nothing listens on.
  auto tunnel = chain_tunnel(*fx);
  tunnel["port"] = std::stoi(fx->get("SSH_BASTION_CLOSED_PORT"));
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  app.set("set_context_prometheus", "down", "prometheus",
          bj::object{{"url", url}, {"throughTunnel", false}, {"tunnel", tunnel}});
  auto info = app.client->invoke("connect_context", app.id("down"), 180s);
  ASSERT_TRUE(info) << info.error();
  const std::string route = fx->get("SSH_JUMP1_HOST") + " → " + fx->get("SSH_JUMP2_HOST") + " → " +
                            fx->get("SSH_BASTION_HOST");
  EXPECT_TRUE(app.client->wait_for_line(
      "WARN k8s_core::session: dedicated Prometheus tunnel did not come up -- falling back to metrics-server route=" +
      route + " error=Connection to context down failed: "))
      << app.output();
  EXPECT_TRUE(app.client->wait_for_line("metrics-server found, querying it")) << app.output();

  // The test of the same configuration carries the tunnel's message, not a direct answer.
  auto probe = app.test("down", bj::object{{"url", url}, {"tunnel", tunnel}});
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->at("ok"), bj::value(false));
  EXPECT_FALSE(probe->at("message").as_string().empty());
  EXPECT_TRUE(probe->at("pendingHostKey").is_null());
  EXPECT_EQ(direct.accepted.load(), 0) << "a request went to the host's loopback";
  EXPECT_EQ(app.output().find("Prometheus answers"), std::string::npos) << app.output();
}

TEST(PrometheusBastionServe, TheClusterRouteOfASessionThroughTheBastionReachesTheSamePrometheus) {
  REQUIRE_CHAIN_WITH_API(fx);
  BastionPrometheus bp(*fx);
  App app(*fx, {{"chain", "https://127.0.0.1:" + fx->get("SSH_RELAY_API_PORT")}}, slurp(fx->get("SSH_KNOWN_HOSTS")));
  ASSERT_TRUE(app.client);
  app.set("set_context_tunnel", "chain", "tunnel", chain_tunnel(*fx));
  const bj::object cluster_route{{"url", bp.prom.url()}, {"throughTunnel", true}};
  app.set("set_context_prometheus", "chain", "prometheus", cluster_route);
  auto info = app.client->invoke("connect_context", app.id("chain"), 180s);
  ASSERT_TRUE(info) << info.error();
  EXPECT_TRUE(app.client->wait_for_line("Prometheus answers, querying it count=2")) << app.output();
  auto probe = app.test("chain", cluster_route);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(bj::serialize(*probe), R"({"ok":true,"series":2,"message":null,"pendingHostKey":null})");
  // The tunnel's proxy credential never shows in a log record.
  EXPECT_EQ(app.output().find("socks5://orvu"), std::string::npos);
}

// nginx in the bastion's namespace in front of its Prometheus lets only the right bearer token
// through; the token from the keyring travels the own tunnel, and a wrong or missing one comes
// back as the 401 of the test.
TEST(PrometheusBastionServe, TheStoredTokenTravelsTheOwnTunnelAndAWrongOneGivesThe401) {
  REQUIRE_CHAIN_WITH_API(fx);
  BastionPrometheus bp(*fx);
  const std::string good = "right-token-through-the-bastion";
  orvu_test::NginxFixture nginx(bp.prom.port(), good, bp.prom.url(), fx->get("SSH_NETNS_BASTION"));
  // Nothing on this machine's loopback answers there: only the bastion's does.
  ASSERT_NE(run_command("curl -s -k --noproxy '*' --max-time 5 " + nginx.url() + "/").status, 0);
  std::string error;
  auto keyring = orvu_test::KeyringFixture::start(error);
  ASSERT_TRUE(keyring) << error;
  auto env = keyring->env();
  env.emplace_back("SSL_CERT_FILE", nginx.ca_file().string());
  const auto& c = *orvu_test::cluster();
  App app(*fx, {{"ctx", c.vars.at("CLUSTER_SERVER")}}, slurp(fx->get("SSH_KNOWN_HOSTS")), env);
  ASSERT_TRUE(app.client);
  const bj::object own{
      {"url", nginx.url()}, {"throughTunnel", false}, {"tunnel", chain_tunnel(*fx)}, {"usesToken", true}};
  const std::string refused =
      R"({"ok":false,"series":0,"message":"Prometheus responded with status 401.","pendingHostKey":null})";
  struct Case {
    std::optional<std::string> token;  // stored before the test; none: no stored token
    std::string probe;
    int status;  // what nginx answered the queries
  };
  const std::vector<Case> cases = {
      {std::nullopt, refused, 401},
      {"wrong-token", refused, 401},
      {good, R"({"ok":true,"series":2,"message":null,"pendingHostKey":null})", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.token.value_or("(no token)"));
    auto stored = app.client->invoke(
        "set_prometheus_token",
        bj::object{{"id", app.ids.at("ctx")}, {"token", k.token ? bj::value(*k.token) : bj::value(nullptr)}});
    ASSERT_TRUE(stored) << stored.error();
    const std::size_t before = nginx.queries_with_status(k.status);
    auto probe = app.test("ctx", own);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(bj::serialize(*probe), k.probe);
    EXPECT_GT(nginx.queries_with_status(k.status), before) << nginx.access_log();
  }
  // The token is in no log record of the program, nor in nginx's.
  EXPECT_EQ(app.output().find(good), std::string::npos) << app.output();
  EXPECT_EQ(nginx.access_log().find(good), std::string::npos) << nginx.access_log();
}

}  // namespace
