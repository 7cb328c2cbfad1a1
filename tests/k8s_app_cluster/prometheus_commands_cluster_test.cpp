// A context's Prometheus from the outside: the real program in --serve mode
// with the local test cluster's kubeconfig, a real Prometheus scraping the
// in-process exporter, and a private keyring that is stopped (the token
// cannot be read). ORVU_TEST_CLUSTER names the cluster directory; without it
// the tests are skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/bridge_client.hpp"
#include "support/cluster_env.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/eventually.hpp"
#include "support/keyring_fixture.hpp"
#include "support/prometheus_fixture.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::cluster;
using orvu_test::eventually;

std::string status_of(orvu_test::BridgeClient& c, const std::string& id) {
  auto listed = c.invoke("list_contexts");
  if (!listed) return "list_contexts failed: " + listed.error();
  for (const auto& e : listed->at("contexts").as_array())
    if (e.at("id") == bj::value(id)) return std::string(e.at("status").as_string());
  return "not listed";
}

TEST(PrometheusCommandsCluster, ConnectAndTestWithAnUnreadableToken) {
  REQUIRE_CLUSTER();
  orvu_test::ExporterSpec spec;
  spec.pods = {{"shop", "web-1", 0.25, 64e6, 1000, 2000, 1e6}};
  spec.nodes = {{"node-a", 2.0, 4e9, 5000, 6000, 100e9, 40e9}};
  orvu_test::Exporter exporter(spec);
  orvu_test::PrometheusFixture prom(exporter.port(), exporter.history(180));
  prom.wait_for_query(
      "count(rate(container_cpu_usage_seconds_total[2m]))",
      [](const std::string& body) { return body.find("\"2\"]") != std::string::npos; }, "rates of the cpu counters");
  std::string error;
  auto keyring = orvu_test::KeyringFixture::start(error);
  ASSERT_TRUE(keyring) << error;
  keyring->stop_keyring();

  const fs::path home = fs::temp_directory_path() / ("orvu-prom-serve-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  auto env = keyring->env();
  env.emplace_back("ORVU_LOG", "info");
  auto c = orvu_test::start_with_kubeconfig(cluster()->dir / "kubeconfig", home, env);
  const auto ids = orvu_test::context_ids(*c);
  const std::string admin = ids.at("admin");
  const std::string limited = ids.at("limited");

  const bj::object prometheus{{"url", prom.url()}, {"throughTunnel", false}, {"usesToken", true}};
  ASSERT_TRUE(c->invoke("set_context_prometheus", bj::object{{"id", admin}, {"prometheus", prometheus}}));
  auto connected = c->invoke("connect_context", bj::object{{"id", admin}}, 60s);
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(status_of(*c, admin), "connected");
  EXPECT_TRUE(c->wait_for_line("Prometheus token not readable")) << "the warning of the unreadable token";
  // The poller took Prometheus, without a token: the exporter's objects.
  EXPECT_TRUE(eventually([&] {
    auto r = c->invoke("metrics_snapshot", bj::object{{"context", admin}});
    return r && r->is_object() && r->as_object().contains("pod/shop/web-1") && r->as_object().contains("node/node-a");
  })) << "the snapshot never held the exporter's objects";

  // The test of the same configuration: the store's failure inside the probe.
  auto failed = c->invoke("test_prometheus", bj::object{{"id", admin}, {"prometheus", prometheus}}, 60s);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->at("ok"), bj::value(false));
  EXPECT_TRUE(failed->at("message").as_string().starts_with("Schlüsselbund nicht verfügbar: ")) << bj::serialize(*failed);

  // The cluster route of a context not yet connected connects it.
  EXPECT_NE(status_of(*c, limited), "connected");
  auto probe = c->invoke("test_prometheus", bj::object{{"id", limited}, {"prometheus", bj::object{{"url", prom.url()}}}},
                         60s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(bj::serialize(*probe), R"({"ok":true,"series":2,"message":null,"pendingHostKey":null})");
  EXPECT_EQ(status_of(*c, limited), "connected");

  c.reset();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
