// The usage commands from the outside: the real program in --serve mode with
// the local test cluster's kubeconfig, its metrics poller reading the
// cluster's metrics.k8s.io stand-in (values scripted through
// tests/cluster/metrics-values), and a second cluster started without the
// metrics API. ORVU_TEST_CLUSTER names the cluster directory; without it the
// tests are skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/cluster_env.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/eventually.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::cluster;
using orvu_test::eventually;

// A namespace with scripted pods and a node of this run, all removed at the end.
struct Objects {
  // The in-class initialisers run before the constructor body, so both names are already fixed
  // when `values` and the manifests are built from them.
  std::string ns = orvu_test::unique_name("metrics-cmd");
  std::string node = orvu_test::unique_name("metrics-node");
  bj::object values;

  Objects() {
    // Pod entries are keyed by namespace/name and hold one usage per container; node entries hold
    // their usage directly. The object stays in a member because the destructor hands the same
    // entries back for removal.
    values = bj::object{
        {"pods",
         {{ns + "/two", {{"a", {{"cpu", "123m"}, {"memory", "77Mi"}}}, {"b", {{"cpu", "1"}, {"memory", "1Gi"}}}}},
          {ns + "/node-0", {{"main", {{"cpu", "7m"}, {"memory", "3Mi"}}}}}}},
        {"nodes", {{node, {{"cpu", "2"}, {"memory", "4Gi"}}}}}};
    orvu_test::metrics_values(*cluster(), "merge", values);
    cluster()->kubectl("create namespace " + ns);
    // The node is applied as a plain manifest, so its status is written out here. The scripted
    // usage, 2 CPUs and 4Gi, is half of what it declares.
    apply(bj::object{{"apiVersion", "v1"},
                     {"kind", "Node"},
                     {"metadata", {{"name", node}, {"labels", {{"type", "kwok"}, {"kubernetes.io/hostname", node}}}}},
                     {"status", {{"allocatable", {{"cpu", "4"}, {"memory", "8Gi"}, {"pods", "110"}}},
                                 {"capacity", {{"cpu", "4"}, {"memory", "8Gi"}, {"pods", "110"}}}}}});
    // The container names must match the keys under "/two" in `values`.
    pod("two", {"a", "b"});
    // A pod named like the cluster's node: its series is asked with a namespace only.
    pod("node-0", {"main"});
    // The test reads usage right after construction, so the constructor returns only when the node
    // is Ready and both pods are Running.
    cluster()->kubectl("wait node/" + node + " --for=condition=Ready --timeout=60s");
    cluster()->kubectl("wait -n " + ns + " pod --all --for=jsonpath={.status.phase}=Running --timeout=60s");
  }
  // Deleting the namespace takes both pods with it; the node is cluster-scoped and needs its own
  // delete. Nothing waits for the deletions to finish, and the unique names keep a later run from
  // meeting leftovers.
  ~Objects() {
    cluster()->try_kubectl("delete namespace --wait=false " + ns);
    cluster()->try_kubectl("delete node --wait=false " + node);
    orvu_test::metrics_values(*cluster(), "remove", values);
  }
  // kubectl reads JSON as well as YAML, so the manifest goes through a temporary file as
  // serialised. Its unique name keeps calls and parallel runs from overwriting each other's file.
  void apply(const bj::value& manifest) const {
    const fs::path file = fs::temp_directory_path() / (orvu_test::unique_name("metrics-cmd") + ".json");
    orvu_test::spit(file, bj::serialize(manifest));
    cluster()->kubectl("apply -f " + file.string());
    fs::remove(file);
  }
  // Setting nodeName binds the pod without the scheduler. Both pods sit on the cluster's node-0,
  // not on the node this struct creates.
  void pod(const std::string& name, const std::vector<std::string>& containers) const {
    bj::array cs;
    for (const auto& c : containers) cs.push_back(bj::object{{"name", c}, {"image", "metrics-test"}});
    apply(bj::object{{"apiVersion", "v1"},
                     {"kind", "Pod"},
                     {"metadata", {{"name", name}, {"namespace", ns}}},
                     {"spec", {{"containers", cs}, {"nodeName", "node-0"}}}});
  }
};

// Boost.JSON objects keep the order of insertion, but comparing two objects ignores it. The order
// of keys can therefore only be checked through a list like this one.
std::vector<std::string> keys_in_order(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// A sample carries all six keys even when a figure is unknown; the value is then null and the key
// stays.
const std::vector<std::string> kSampleKeys = {"at", "cpuMillis", "memoryBytes", "netRxBytes", "netTxBytes",
                                              "fsUsedBytes"};

// Converts whichever number kind the parser chose, so 1123 and 1123.0 compare alike. A null or a
// string throws instead of counting as 0.
double num(const bj::value& v) { return v.to_number<double>(); }

// Takes one context through its whole life: unconnected, connected, disconnected. The checks in
// the middle compare later answers with `snap`, a single copied snapshot, because the poller goes
// on sampling meanwhile.
TEST(MetricsCommandsCluster, SnapshotSeriesAndNodeSumsOfAConnectedContext) {
  REQUIRE_CLUSTER();
  // Declared before `app` and so destroyed after it: the scripted objects outlive the program that
  // reads them.
  Objects o;
  orvu_test::ServedCluster app("metrics-" + std::to_string(::getpid()),
                               [](const fs::path&) { return cluster()->dir / "kubeconfig"; });
  const std::string ctx = app.ids.at("admin");
  const bj::object series_args{{"context", ctx}, {"namespace", o.ns}, {"name", "two"}};

  // Nothing before the context is connected; none of the three connects it.
  EXPECT_EQ(app.call("metrics_snapshot", bj::object{{"context", ctx}}), bj::value(nullptr));
  EXPECT_EQ(app.call("metrics_series", series_args), bj::value(bj::array{}));
  EXPECT_EQ(app.call("cluster_metrics", bj::object{{"context", ctx}}), bj::value(bj::array{}));
  // An unknown context answers like an unconnected one, with null. An error would fail the
  // comparison, since an `expected` equals a value only when it holds one.
  EXPECT_EQ(app.call("metrics_snapshot", bj::object{{"context", "no-such-context"}}), bj::value(nullptr));
  auto listed = app.call("list_contexts", bj::object{});
  ASSERT_TRUE(listed);
  for (const auto& e : listed->at("contexts").as_array())
    if (e.at("id") == bj::value(ctx)) EXPECT_EQ(e.at("status"), bj::value("disconnected"));

  ASSERT_TRUE(app.call("connect_context", bj::object{{"id", ctx}}));
  const std::string pod_key = "pod/" + o.ns + "/two";
  bj::value snap;
  // Both keys must be in the same answer, as the checks below treat `snap` as one state. A null
  // answer means not yet, and is_object() has to come before as_object(), which throws on null.
  ASSERT_TRUE(eventually([&] {
    auto r = app.call("metrics_snapshot", bj::object{{"context", ctx}});
    if (!r || !r->is_object() || !r->as_object().contains(pod_key) || !r->as_object().contains("node/" + o.node))
      return false;
    snap = *r;
    return true;
  })) << "the snapshot never held the scripted pod and node";

  const auto& two = snap.at(pod_key);
  EXPECT_EQ(keys_in_order(two), kSampleKeys);
  // A pod's figure is the sum of its containers: 123m + 1 CPU = 123 + 1000 = 1123 millicores.
  EXPECT_EQ(num(two.at("cpuMillis")), 1123);
  EXPECT_EQ(num(two.at("memoryBytes")), 77.0 * 1024 * 1024 + 1024.0 * 1024 * 1024);
  // The metrics API reports CPU and memory only, so the other figures must be null, not a
  // misleading 0.
  for (const char* k : {"netRxBytes", "netTxBytes", "fsUsedBytes"}) EXPECT_TRUE(two.at(k).is_null()) << k;
  EXPECT_EQ(num(snap.at("node/" + o.node).at("cpuMillis")), 2000);
  EXPECT_EQ(num(snap.at("node/" + o.node).at("memoryBytes")), 4.0 * 1024 * 1024 * 1024);
  EXPECT_EQ(num(snap.at("pod/" + o.ns + "/node-0").at("cpuMillis")), 7);

  // Series: the pod's, and the node's when the namespace is null, even with a pod of that name.
  auto pod_series = app.call("metrics_series", series_args);
  ASSERT_TRUE(pod_series && pod_series->is_array() && !pod_series->as_array().empty());
  EXPECT_EQ(num(pod_series->as_array().back().at("cpuMillis")), 1123);
  EXPECT_EQ(keys_in_order(pod_series->as_array().back()), kSampleKeys);
  auto node_series = app.call("metrics_series", bj::object{{"context", ctx}, {"namespace", nullptr}, {"name", "node-0"}});
  ASSERT_TRUE(node_series && node_series->is_array() && !node_series->as_array().empty());
  const auto& node_sample = node_series->as_array().back();
  // 7 millicores is the scripted figure of the pod node-0, which makes it the mark of a mixed-up
  // lookup.
  EXPECT_NE(num(node_sample.at("cpuMillis")), 7) << "the pod named node-0 answered";
  // The series may have grown since `snap` was taken, so only a sample with the snapshot's own
  // time is compared.
  for (const auto& s : node_series->as_array()) {
    if (s.at("at") == snap.at("node/node-0").at("at"))
      EXPECT_EQ(num(s.at("cpuMillis")), num(snap.at("node/node-0").at("cpuMillis")));
  }
  auto pod_named_node = app.call("metrics_series", bj::object{{"context", ctx}, {"namespace", o.ns}, {"name", "node-0"}});
  ASSERT_TRUE(pod_named_node && !pod_named_node->as_array().empty());
  EXPECT_EQ(num(pod_named_node->as_array().back().at("cpuMillis")), 7);
  EXPECT_EQ(app.call("metrics_series", bj::object{{"context", ctx}, {"namespace", o.ns}, {"name", "no-such-pod"}}),
            bj::value(bj::array{}));

  // The nodes summed per sampling time: the newest time of the snapshot's
  // nodes sums every node sampled then.
  std::uint64_t newest = 0;
  for (const auto& [k, v] : snap.as_object())
    if (k.starts_with("node/")) newest = std::max(newest, v.at("at").to_number<std::uint64_t>());
  double cpu = 0, memory = 0;
  int nodes = 0;
  for (const auto& [k, v] : snap.as_object())
    if (k.starts_with("node/") && v.at("at").to_number<std::uint64_t>() == newest) {
      cpu += num(v.at("cpuMillis"));
      memory += num(v.at("memoryBytes"));
      ++nodes;
    }
  // With a single node the sum would equal that node's figure and show nothing about adding. This
  // run's node and node-0 make two.
  EXPECT_GE(nodes, 2);
  auto sums = app.call("cluster_metrics", bj::object{{"context", ctx}});
  ASSERT_TRUE(sums && sums->is_array() && !sums->as_array().empty());
  const bj::value* at_newest = nullptr;
  std::uint64_t last = 0;
  for (const auto& s : sums->as_array()) {
    EXPECT_EQ(keys_in_order(s), kSampleKeys);
    const auto at = s.at("at").to_number<std::uint64_t>();
    // Strictly greater, so two entries for the same sampling time fail as well.
    EXPECT_GT(at, last) << "not ascending";
    last = at;
    // Looked up by time instead of taking the last entry, because a newer sample may have arrived
    // after `snap`.
    if (at == newest) at_newest = &s;
    EXPECT_TRUE(s.at("netRxBytes").is_null()) << "no node has network figures from the metrics API";
  }
  ASSERT_NE(at_newest, nullptr);
  EXPECT_EQ(num(at_newest->at("cpuMillis")), cpu);
  EXPECT_EQ(num(at_newest->at("memoryBytes")), memory);

  // Disconnected: null and empty again.
  ASSERT_EQ(app.call("disconnect_context", bj::object{{"id", ctx}}), bj::value(nullptr));
  // The collected samples are gone too: the series is empty, not frozen at its last state.
  EXPECT_EQ(app.call("metrics_snapshot", bj::object{{"context", ctx}}), bj::value(nullptr));
  EXPECT_EQ(app.call("metrics_series", series_args), bj::value(bj::array{}));
  EXPECT_EQ(app.call("cluster_metrics", bj::object{{"context", ctx}}), bj::value(bj::array{}));
}

// Each row has one missing or mistyped argument, and the error must contain that argument's name.
// In the metrics_series rows the context is a real id, so only the named key can be the cause.
TEST(MetricsCommandsCluster, ArgumentsOfTheWrongKindFailWithTheirKey) {
  REQUIRE_CLUSTER();
  orvu_test::ServedCluster app("metrics-args-" + std::to_string(::getpid()),
                               [](const fs::path&) { return cluster()->dir / "kubeconfig"; });
  const std::string ctx = app.ids.at("admin");
  struct Case {
    const char* command;
    bj::object args;
    const char* key;
  };
  const Case cases[] = {
      {"metrics_snapshot", bj::object{}, "context"},
      {"metrics_snapshot", bj::object{{"context", 5}}, "context"},
      {"metrics_series", bj::object{{"context", ctx}, {"namespace", 3}, {"name", "x"}}, "namespace"},
      {"metrics_series", bj::object{{"context", ctx}, {"namespace", nullptr}}, "name"},
      {"cluster_metrics", bj::object{{"context", bj::array{}}}, "context"},
  };
  for (const auto& c : cases) {
    auto r = app.call(c.command, c.args);
    // Must be an ASSERT: error() may not be read from a result that holds a value.
    ASSERT_FALSE(r) << c.command << " " << bj::serialize(c.args);
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
  }
  // None of them connected the context.
  auto listed = app.call("list_contexts", bj::object{});
  ASSERT_TRUE(listed);
  for (const auto& e : listed->at("contexts").as_array())
    if (e.at("id") == bj::value(ctx)) EXPECT_EQ(e.at("status"), bj::value("disconnected"));
}

TEST(MetricsCommandsCluster, AClusterWithoutMetricsApiAnswersNull) {
  REQUIRE_CLUSTER();
  // Declared before `app`, so this second cluster is still there while the program is being torn
  // down.
  orvu_test::ClusterWithoutMetrics bare;
  ASSERT_TRUE(bare.started);
  const fs::path dir = bare.dir;

  orvu_test::ServedCluster app("metrics-none-" + std::to_string(::getpid()),
                               [&](const fs::path&) { return dir / "kubeconfig"; });
  const std::string ctx = app.ids.at("admin");
  ASSERT_TRUE(app.call("connect_context", bj::object{{"id", ctx}}));
  // The wait gives the checks below their meaning: before this line a null snapshot could just
  // mean that no sample has arrived yet. Connecting itself succeeds without a metrics source.
  ASSERT_TRUE(app.client->wait_for_line("neither Prometheus nor metrics-server -- no metrics"))
      << "the poller did not give up";
  EXPECT_EQ(app.call("metrics_snapshot", bj::object{{"context", ctx}}), bj::value(nullptr));
  EXPECT_EQ(app.call("cluster_metrics", bj::object{{"context", ctx}}), bj::value(bj::array{}));
  EXPECT_EQ(app.call("metrics_series", bj::object{{"context", ctx}, {"namespace", nullptr}, {"name", "node-0"}}),
            bj::value(bj::array{}));
}

}  // namespace
