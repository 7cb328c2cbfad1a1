// The road to a context's Prometheus: the connect hands the metrics poller a
// source by the configured route (or none), and the user's test runs the
// queries once by the same rules. Against the local test cluster, a real
// Prometheus scraping the in-process exporter, a real SOCKS5 proxy
// (microsocks) named by a kubeconfig, and a loopback listener where an own
// tunnel's url points (no request may reach it). ORVU_TEST_CLUSTER names the
// cluster directory; without it the tests are skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "k8s_core/context_meta_edit.hpp"
#include "k8s_core/metrics.hpp"
#include "k8s_core/prometheus_route.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/http_test_server.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_env.hpp"
#include "support/config_env.hpp"
#include "support/eventually.hpp"
#include "support/keyring_fixture.hpp"
#include "support/microsocks.hpp"
#include "support/nginx_fixture.hpp"
#include "support/prometheus_fixture.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_test::cluster;
using orvu_test::eventually;
using orvu_test::EnvVar;
using orvu_test::LogCapture;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

orvu_test::ExporterSpec exporter_spec() {
  orvu_test::ExporterSpec s;
  s.pods = {{"shop", "web-1", 0.25, 64e6, 1000, 2000, 1e6}, {"shop", "web-2", 1.5, 128e6, 10, 20, 2e6}};
  s.nodes = {{"node-a", 2.0, 4e9, 5000, 6000, 100e9, 40e9}};
  return s;
}

// A real Prometheus with the exporter's history, ready to answer the default
// queries for three objects.
struct Prometheus {
  orvu_test::Exporter exporter{exporter_spec()};
  orvu_test::PrometheusFixture server{exporter.port(), exporter.history(180)};
  Prometheus() {
    server.wait_for_query(
        "count(rate(container_cpu_usage_seconds_total[2m]))",
        [](const std::string& body) { return body.find("\"3\"]") != std::string::npos; }, "rates of the cpu counters");
  }
  std::string url() const { return server.url(); }
};

// A loopback listener that counts the connections reaching it.
struct Listener {
  std::shared_ptr<std::atomic<int>> hits = std::make_shared<std::atomic<int>>(0);
  test_http::Server server{[h = hits](test_http::ServerConn& c) {
    h->fetch_add(1);
    c.write(test_http::response(200, R"({"status":"success","data":{"resultType":"vector","result":[]}})"));
  }};
};

// A private home with a kubeconfig of the test cluster: "admin" without a
// proxy and, when a proxy is given, "via-socks" whose cluster names it as
// proxy-url.
struct Fixture {
  orvu_test::TempConfig config;
  EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  EnvVar https_upper{"HTTPS_PROXY", std::nullopt};
  EnvVar https_lower{"https_proxy", std::nullopt};
  EnvVar no_proxy{"NO_PROXY", std::nullopt};
  fs::path file;
  std::shared_ptr<AppState> state;

  explicit Fixture(const std::optional<std::string>& proxy = std::nullopt) {
    const auto& c = *cluster();
    const std::string server = c.vars.at("CLUSTER_SERVER");
    const std::string ca = c.vars.at("CLUSTER_CA");
    std::string text = "apiVersion: v1\nkind: Config\nclusters:\n- name: orvu-test\n  cluster:\n    server: " + server +
                       "\n    certificate-authority: " + ca + "\n";
    if (proxy)
      text += "- name: via-socks\n  cluster:\n    server: " + server + "\n    certificate-authority: " + ca +
              "\n    proxy-url: " + *proxy + "\n";
    text += "users:\n- name: admin\n  user:\n    client-certificate: " + (c.dir / "pki/admin.crt").string() +
            "\n    client-key: " + (c.dir / "pki/admin.key").string() +
            "\ncontexts:\n- name: admin\n  context: {cluster: orvu-test, user: admin}\n"
            "- name: peer\n  context: {cluster: orvu-test, user: admin}\n";
    if (proxy) text += "- name: via-socks\n  context: {cluster: via-socks, user: admin}\n";
    file = config.root / "kubeconfig.yaml";
    orvu_test::spit(file, text);
    Document doc;
    doc.sources = {file};
    state = std::make_shared<AppState>(make_context_store(config.base / "orvu/k8s/contexts.json", doc));
    // One fetch right after the connect, then none during a test.
    state->metrics_timing.interval = std::chrono::hours(1);
    std::lock_guard lock(state->store_mutex);
    load_kubeconfigs(state->store);
  }

  std::string id(const std::string& context) const { return context_id(file, context); }
  void set_prometheus(const std::string& context, const PrometheusConfig& p) {
    std::lock_guard lock(state->store_mutex);
    auto r = set_context_prometheus(state->store, id(context), p);
    ASSERT_TRUE(r) << to_text(r.error());
  }
  std::shared_ptr<ClusterSession> connect(const std::string& context) {
    auto r = rt::block_on(rt::executor(), rt::timeout(90s, session_for_context(state, id(context))));
    if (!r || !*r) {
      ADD_FAILURE() << "the connect did not end";
      return nullptr;
    }
    if (!**r) {
      ADD_FAILURE() << to_text((**r).error());
      return nullptr;
    }
    return std::move(***r);
  }
  // The session's usage once its poller fetched the first time.
  UsageMap first_usage(const ClusterSession& s) const {
    EXPECT_TRUE(eventually([&] { return s.metrics()->fetches() >= 1; })) << "the poller's first fetch";
    return latest_usage_map(*s.metrics());
  }
  PrometheusProbe probe(const std::string& context, const PrometheusConfig& p) {
    auto r = rt::block_on(rt::executor(), rt::timeout(90s, test_prometheus(state, id(context), p)));
    if (!r || !*r) {
      ADD_FAILURE() << "the test did not end";
      return {};
    }
    return std::move(**r);
  }
};

std::set<std::string> keys_of(const UsageMap& m) {
  std::set<std::string> out;
  for (const auto& [k, s] : m) out.insert(k);
  return out;
}

PrometheusConfig config(const std::string& url, bool through_tunnel = false) {
  PrometheusConfig c;
  c.url = url;
  c.through_tunnel = through_tunnel;
  return c;
}

TunnelConfig bastion() {
  TunnelConfig t;
  t.host = "bastion.example.invalid";
  t.user = "ops";
  return t;
}

const std::set<std::string> kExporterObjects{"node/node-a", "pod/shop/web-1", "pod/shop/web-2"};

TEST(PrometheusRoute, OwnTunnelWinsThenThroughTunnelDecides) {
  struct Case {
    bool tunnel;
    bool through;
    PrometheusRoute::Kind kind;
  } cases[] = {
      {true, true, PrometheusRoute::Kind::OwnTunnel},
      {true, false, PrometheusRoute::Kind::OwnTunnel},
      {false, true, PrometheusRoute::Kind::Cluster},
      {false, false, PrometheusRoute::Kind::Direct},
  };
  for (const auto& c : cases) {
    PrometheusConfig p = config("http://prometheus:9090", c.through);
    if (c.tunnel) p.tunnel = bastion();
    const auto r = prometheus_route(p);
    EXPECT_EQ(r.kind, c.kind) << c.tunnel << c.through;
    EXPECT_EQ(r.tunnel, p.tunnel);
  }
}

TEST(PrometheusRoute, ProbeJsonKeepsItsKeysInOrder) {
  PrometheusProbe empty;
  EXPECT_EQ(boost::json::serialize(prometheus_probe_to_json(empty)),
            R"({"ok":false,"series":0,"message":null,"pendingHostKey":null})");
  PrometheusProbe full{true, 3, "m", PendingHostKey{"h", "SHA256:x"}};
  EXPECT_EQ(boost::json::serialize(prometheus_probe_to_json(full)),
            R"({"ok":true,"series":3,"message":"m","pendingHostKey":{"host":"h","fingerprint":"SHA256:x"}})");
}

TEST(PrometheusRouteCluster, ConnectHandsThePollerPrometheusByTheDirectAndTheClusterRoute) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  // throughTunnel false, and throughTunnel true on a context without tunnel
  // or proxy: both reach the server directly.
  for (bool through : {false, true}) {
    Fixture f;
    f.set_prometheus("admin", config(prom.url(), through));
    LogCapture log;
    auto s = f.connect("admin");
    ASSERT_TRUE(s);
    EXPECT_EQ(keys_of(f.first_usage(*s)), kExporterObjects) << "through " << through;
    const std::string lines = log.take();
    EXPECT_EQ(count(lines, "INFO k8s_core::metrics: Prometheus answers, querying it count=3"), 1u) << lines;
    EXPECT_EQ(lines.find("WARN k8s_core::session"), std::string::npos) << lines;
  }
}

// A disconnect ends the poller's queries even while another holder (a list's
// pump) keeps the session. Measured against a peer: a second context polling
// the same Prometheus at the same interval keeps fetching meanwhile.
TEST(PrometheusRouteCluster, DisconnectEndsThePrometheusQueriesOfTheSession) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  Fixture f;
  f.state->metrics_timing.interval = 100ms;
  f.set_prometheus("admin", config(prom.url()));
  f.set_prometheus("peer", config(prom.url()));
  auto held = f.connect("admin");
  auto peer = f.connect("peer");
  ASSERT_TRUE(held && peer);
  ASSERT_TRUE(eventually([&] { return held->metrics()->fetches() >= 3; })) << "the session's poller fetches";
  EXPECT_EQ(keys_of(latest_usage_map(*held->metrics())), kExporterObjects);

  disconnect_session(*f.state, f.id("admin"));
  EXPECT_FALSE(find_session(f.state->sessions, f.id("admin")));
  const auto at_disconnect = held->metrics()->fetches();
  const auto peer_at_disconnect = peer->metrics()->fetches();
  ASSERT_TRUE(eventually([&] { return peer->metrics()->fetches() >= peer_at_disconnect + 10; }))
      << "the peer's poller keeps fetching";
  // A fetch under way at the disconnect may still finish; none starts after it.
  EXPECT_LE(held->metrics()->fetches(), at_disconnect + 1);
}

TEST(PrometheusRouteCluster, TheClusterRouteTakesTheKubeconfigsSocksProxy) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  orvu_test::Microsocks proxy(fs::temp_directory_path() / ("orvu-prom-socks-" + std::to_string(::getpid()) + ".log"));
  Fixture f(proxy.url());
  f.set_prometheus("via-socks", config(prom.url(), true));
  auto s = f.connect("via-socks");
  ASSERT_TRUE(s);
  EXPECT_EQ(keys_of(f.first_usage(*s)), kExporterObjects);
  const std::string target = "connected to 127.0.0.1:" + std::to_string(prom.server.port());
  EXPECT_GE(count(proxy.log(), target), 1u) << proxy.log();

  // The test of the same configuration takes the same road.
  const auto before = count(proxy.log(), target);
  auto probe = f.probe("via-socks", config(prom.url(), true));
  EXPECT_TRUE(probe.ok) << probe.message.value_or("");
  EXPECT_EQ(probe.series, 3u);
  EXPECT_GT(count(proxy.log(), target), before) << proxy.log();
}

TEST(PrometheusRouteCluster, ConnectWithoutAUsablePrometheusGoesOnWithTheMetricsApi) {
  REQUIRE_CLUSTER();
  Listener listener;
  struct Case {
    std::string what;
    PrometheusConfig prometheus;
    std::string warning;  // empty: no warning of the session at all
  } cases[] = {
      {"own tunnel without a transport",
       [&] {
         auto p = config(listener.server.url(), true);
         p.tunnel = bastion();
         p.uses_token = true;
         return p;
       }(),
       "WARN k8s_core::session: Prometheus asks for its own tunnel, but tunnels are unavailable here"},
      {"blank url", config("   "), ""},
      {"invalid url", config("prometheus.example:9090"), "WARN k8s_core::session: Prometheus not usable error="},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.set_prometheus("admin", c.prometheus);
    LogCapture log;
    auto s = f.connect("admin");
    ASSERT_TRUE(s) << c.what;
    EXPECT_TRUE(f.first_usage(*s).contains("node/node-0")) << c.what << ": the metrics API serves the cluster's node";
    const std::string lines = log.take();
    if (c.warning.empty())
      EXPECT_EQ(lines.find("WARN k8s_core::session"), std::string::npos) << c.what << "\n" << lines;
    else
      EXPECT_EQ(count(lines, c.warning), 1u) << c.what << "\n" << lines;
    EXPECT_NE(lines.find("INFO k8s_core::metrics: metrics-server found, querying it"), std::string::npos)
        << c.what << "\n" << lines;
  }
  EXPECT_EQ(listener.hits->load(), 0) << "a request reached the own tunnel's address";
}

TEST(PrometheusRouteCluster, TestReportsEveryOutcomeInsideTheProbe) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  Listener listener;
  Fixture f;
  PrometheusQueries none;
  for (std::string* q : {&none.pod_cpu, &none.pod_memory, &none.node_cpu, &none.node_memory, &none.pod_net_rx,
                         &none.pod_net_tx, &none.node_net_rx, &none.node_net_tx, &none.pod_fs_used, &none.node_fs_used})
    *q = "sum by (namespace, pod) (no_such_series_here)";
  auto no_match = config(prom.url());
  no_match.queries = none;
  auto own = config(listener.server.url());
  own.tunnel = bastion();
  struct English {
    orvu_transport::Language old = orvu_transport::CatalogLanguage::get();
    English() { orvu_transport::CatalogLanguage::set(orvu_transport::Language::English); }
    ~English() { orvu_transport::CatalogLanguage::set(old); }
  } english;

  struct Case {
    std::string what;
    PrometheusConfig prometheus;
    PrometheusProbe expected;
  } cases[] = {
      {"reachable", config(prom.url()), {true, 3, std::nullopt, std::nullopt}},
      {"queries that match nothing", no_match, {true, 0, std::nullopt, std::nullopt}},
      {"own tunnel without a transport", own, {false, 0, orvu_transport::translate("conn.noTunnelSupport"), std::nullopt}},
      {"unsupported scheme", config("ftp://prometheus.example:9090"),
       {false, 0, orvu_transport::translate("prom.urlScheme", {{"scheme", "ftp"}}), std::nullopt}},
      {"nobody listening", config("http://127.0.0.1:1"), {false, 0, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto probe = f.probe("admin", c.prometheus);
    if (c.what == "nobody listening") {
      EXPECT_FALSE(probe.ok);
      ASSERT_TRUE(probe.message) << c.what;
      EXPECT_EQ(probe.message->rfind(orvu_transport::translate("prom.request", {{"error", ""}}), 0), 0u)
          << *probe.message;
      continue;
    }
    EXPECT_EQ(probe, c.expected) << c.what << ": " << probe.message.value_or("(no message)");
  }
  EXPECT_EQ(listener.hits->load(), 0) << "a request reached the own tunnel's address";
  // The cluster route of a context that cannot connect: the session's error.
  auto unknown = rt::block_on(rt::executor(), test_prometheus(f.state, "no-such-context", config(prom.url(), true)));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, (PrometheusProbe{false, 0, to_text(CoreError{CoreError::UnknownContext{"no-such-context"}}),
                                       std::nullopt}));
  // The direct route never connects the context.
  EXPECT_FALSE(find_session(f.state->sessions, f.id("admin")));
}

TEST(PrometheusRouteCluster, TestByTheClusterRouteConnectsTheContext) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  Fixture f;
  ASSERT_FALSE(find_session(f.state->sessions, f.id("admin")));
  auto probe = f.probe("admin", config(prom.url(), true));
  EXPECT_TRUE(probe.ok) << probe.message.value_or("");
  EXPECT_EQ(probe.series, 3u);
  EXPECT_TRUE(find_session(f.state->sessions, f.id("admin"))) << "the cluster route connects the context";
  // Nothing of the tested configuration is stored.
  std::lock_guard lock(f.state->store_mutex);
  auto entry = resolve_context(f.state->store, f.id("admin"));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->meta.prometheus);
}

// nginx in front of Prometheus, letting only "right-token" through; TLS
// trusted through SSL_CERT_FILE naming the run's test CA. The runtime's
// threads end with the test, and with them OpenSSL's per-thread state.
struct PrometheusRouteToken : ::testing::Test {
  void TearDown() override { rt::Runtime::shutdown_global(); }
};

TEST_F(PrometheusRouteToken, TheStoredTokenGoesWithTheClientAndTheTest) {
  REQUIRE_CLUSTER();
  orvu_test::KeyringFixture::shared();
  Prometheus prom;
  orvu_test::NginxFixture nginx(prom.server.port(), "right-token", prom.url());
  EnvVar trust("SSL_CERT_FILE", nginx.ca_file().string());
  orvu_transport::Language old = orvu_transport::CatalogLanguage::get();
  orvu_transport::CatalogLanguage::set(orvu_transport::Language::English);
  const std::string status_401 = orvu_transport::translate("prom.status", {{"status", "401"}});

  Fixture f;
  auto with_token = config(nginx.url());
  with_token.uses_token = true;

  // No stored token: requests without the header, refused.
  ASSERT_TRUE(set_prometheus_token(f.id("admin"), std::nullopt));
  auto none = f.probe("admin", with_token);
  EXPECT_EQ(none, (PrometheusProbe{false, 0, status_401, std::nullopt}));
  EXPECT_GE(nginx.queries_with_status(401), 1u) << nginx.access_log();
  EXPECT_EQ(nginx.queries_with_status(200), 0u) << nginx.access_log();

  // A wrong token.
  ASSERT_TRUE(set_prometheus_token(f.id("admin"), std::string("wrong-token")));
  auto wrong = f.probe("admin", with_token);
  EXPECT_EQ(wrong, (PrometheusProbe{false, 0, status_401, std::nullopt}));

  // The right one; without usesToken it stays home.
  ASSERT_TRUE(set_prometheus_token(f.id("admin"), std::string("right-token")));
  auto right = f.probe("admin", with_token);
  EXPECT_EQ(right, (PrometheusProbe{true, 3, std::nullopt, std::nullopt})) << right.message.value_or("");
  auto unused = f.probe("admin", config(nginx.url()));
  EXPECT_EQ(unused, (PrometheusProbe{false, 0, status_401, std::nullopt}));

  // The connect builds the poller's client with the stored token.
  f.set_prometheus("admin", with_token);
  const auto accepted = nginx.queries_with_status(200);
  LogCapture log;
  auto s = f.connect("admin");
  ASSERT_TRUE(s);
  EXPECT_EQ(keys_of(f.first_usage(*s)), kExporterObjects);
  const std::string lines = log.take();
  EXPECT_EQ(count(lines, "INFO k8s_core::metrics: Prometheus answers, querying it count=3"), 1u) << lines;
  EXPECT_EQ(lines.find("WARN k8s_core::session"), std::string::npos) << lines;
  EXPECT_GT(nginx.queries_with_status(200), accepted) << nginx.access_log();
  orvu_transport::CatalogLanguage::set(old);
}

}  // namespace
}  // namespace k8s_core
