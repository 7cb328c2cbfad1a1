// The metrics poller and store against the local test cluster's resource
// metrics API (its metrics.k8s.io stand-in, whose values the test scripts
// through tests/cluster/metrics-values) and against a real Prometheus (the
// Prometheus client's fixture: Debian's prometheus scraping an exporter the
// test runs). Identities the tests make themselves decide which halves of a
// fetch are listed; a second cluster started without the metrics API gives
// the case where there is nothing to poll. ORVU_TEST_CLUSTER names the
// cluster directory; without it the tests are skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "k8s_core/metrics.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_env.hpp"
#include "support/config_env.hpp"
#include "support/eventually.hpp"
#include "support/prometheus_fixture.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace rt = platform::runtime;
namespace kube = platform::kube;
using namespace std::chrono_literals;
using orvu_test::cluster;
using orvu_test::LogCapture;
using State = MetricsStore::PollerState;

// Waits until `pred` holds, at most `d`.
template <class F>
bool eventually(F pred, rt::Duration d = 60s) {
  return orvu_test::eventually(pred, d, 10ms);
}

// Usage values the stand-in serves for this test's objects; taken out again
// at the end (other tests' entries stay).
class ScriptedValues {
 public:
  // The same object is merged here and handed to "remove" in the destructor, so change_ must not
  // be altered in between, or the entries taken out would no longer match the ones put in.
  explicit ScriptedValues(bj::object change) : change_(std::move(change)) { run("merge"); }
  ~ScriptedValues() { run("remove"); }
  // A copy would run "remove" a second time, and while the other holder still relies on the
  // values.
  ScriptedValues(const ScriptedValues&) = delete;
  ScriptedValues& operator=(const ScriptedValues&) = delete;

 private:
  void run(const std::string& op) {
    orvu_test::metrics_values(*cluster(), op, change_);
  }
  bj::object change_;
};

// Turns a client that could not be created into an exception, which gtest reports as a failure of
// the running test, so callers can use the result without checking it.
kube::Client client_of(const kube::ClientConfig& c) {
  auto cl = kube::Client::create(rt::executor(), c);
  if (!cl) throw std::runtime_error(cl.error().describe());
  return *cl;
}
kube::Client admin() { return client_of(cluster()->config("admin")); }
// The cluster's address and CA with a bearer token of the test's own.
kube::Client with_token(const std::string& token) {
  // Only the token is replaced on this copy of the "limited" entry, so what the API server allows
  // depends on the roles the test bound to the token's account.
  auto c = cluster()->config("limited");
  c.token = token;
  return client_of(c);
}

// A namespace of this test run with the objects it makes, deleted at the end
// with the cluster-wide RBAC objects named after it.
struct Namespace {
  std::string name;
  std::vector<std::string> cluster_objects;  // "kind/name"

  explicit Namespace(const std::string& prefix) : name(orvu_test::unique_name(prefix)) {
    cluster()->kubectl("create namespace " + name);
  }
  // The RBAC objects belong to no namespace, so deleting the namespace would leave them behind;
  // they are deleted by name first. With --wait=false neither step waits for the deletion to
  // finish, so the objects may still exist for a while after the test.
  ~Namespace() {
    for (const auto& o : cluster_objects) cluster()->try_kubectl("delete --wait=false " + o);
    cluster()->try_kubectl("delete namespace --wait=false " + name);
  }
  // The manifest goes to kubectl through a temporary file with a unique name, so test processes
  // running side by side do not overwrite each other's manifests.
  void apply(const bj::value& manifest) const {
    const fs::path file = fs::temp_directory_path() / (orvu_test::unique_name("metrics-manifest") + ".json");
    orvu_test::spit(file, bj::serialize(manifest));
    cluster()->kubectl("apply -f " + file.string());
    fs::remove(file);
  }
  // A pod with one container per name, waited for until Running.
  void pod(const std::string& pod, const std::vector<std::string>& containers) const {
    bj::array cs;
    for (const auto& c : containers) cs.push_back(bj::object{{"name", c}, {"image", "metrics-test"}});
    apply(bj::object{{"apiVersion", "v1"},
                     {"kind", "Pod"},
                     {"metadata", {{"name", pod}, {"namespace", name}}},
                     {"spec", {{"containers", cs}}}});
    // Blocks until the phase is Running, at most 60 s, so a test can go on to look for the pod's
    // usage without first waiting for its start.
    cluster()->kubectl("wait -n " + name + " pod/" + pod + " --for=jsonpath={.status.phase}=Running --timeout=60s");
  }
  // A service account of this namespace bound to the rules given (metrics.k8s.io
  // resources), one ClusterRole and binding per resource so each can be taken
  // away alone; its token.
  std::string identity(const std::string& sa, const std::vector<std::string>& metrics_resources) {
    for (const auto& r : metrics_resources) grant(sa, r);
    return cluster()->token(name, sa);
  }
  // Cluster-wide names have no namespace to keep them apart, so the unique namespace name comes
  // first: for the namespace "metrics-gone-7", the account "watcher" and the resource "pods" the
  // result is "metrics-gone-7-watcher-pods". grant() and revoke() must both build the name here,
  // or revoke() would miss the binding.
  std::string role_name(const std::string& sa, const std::string& resource) const {
    return name + "-" + sa + "-" + resource;
  }
  // Can be called again after revoke(): apply leaves the role that still exists as it is and
  // creates the missing binding anew. Each call also adds both names to cluster_objects, so a
  // repeated grant lists them twice for the destructor.
  void grant(const std::string& sa, const std::string& resource) {
    const std::string role = role_name(sa, resource);
    // A ClusterRole rather than a Role, because node metrics are not namespaced and a namespaced
    // Role cannot grant access to them.
    apply(bj::object{{"apiVersion", "rbac.authorization.k8s.io/v1"},
                     {"kind", "ClusterRole"},
                     {"metadata", {{"name", role}}},
                     {"rules", bj::array{bj::object{{"apiGroups", bj::array{"metrics.k8s.io"}},
                                                    {"resources", bj::array{bj::string(resource)}},
                                                    {"verbs", bj::array{"get", "list"}}}}}});
    apply(bj::object{{"apiVersion", "rbac.authorization.k8s.io/v1"},
                     {"kind", "ClusterRoleBinding"},
                     {"metadata", {{"name", role}}},
                     {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", role}}},
                     {"subjects", bj::array{bj::object{{"kind", "ServiceAccount"}, {"name", sa}, {"namespace", name}}}}});
    for (const char* kind : {"clusterrole/", "clusterrolebinding/"}) cluster_objects.push_back(kind + role);
  }
  // Removes the binding alone. The role stays, as does the entry in cluster_objects, so a later
  // grant() for the same pair restores the access.
  void revoke(const std::string& sa, const std::string& resource) const {
    cluster()->kubectl("delete clusterrolebinding " + role_name(sa, resource));
  }
};

// The two kinds of the metrics API as discovery gives them.
struct MetricsKinds {
  ApiResource pods, nodes;
};
// Asks as admin, so the kinds are found even in tests whose own identity may read only one of
// them. Each result has two layers, the discovery itself and whether the kind exists, and both are
// checked before the double dereference.
MetricsKinds metrics_kinds() {
  auto pods = rt::block_on(rt::executor(), discover_kind(admin(), Gvk{"metrics.k8s.io", "v1beta1", "PodMetrics"}));
  auto nodes = rt::block_on(rt::executor(), discover_kind(admin(), Gvk{"metrics.k8s.io", "v1beta1", "NodeMetrics"}));
  if (!pods || !*pods || !nodes || !*nodes) throw std::runtime_error("the test cluster serves no metrics API");
  return {**pods, **nodes};
}

// Runs one fetch to its end outside of a poller. A half that was refused is no exception here: the
// caller reads it from pods_listed and nodes_listed.
UsageFetch fetch_once(const kube::Client& client, const MetricsKinds& kinds) {
  auto r = rt::block_on(rt::executor(), fetch_metrics_api_usage(client, kinds.pods, kinds.nodes));
  if (!r) throw std::runtime_error("the fetch did not end");
  return std::move(*r);
}

// Compares the text form of each key, such as "pod/shop/web-1", which is also the form of the keys
// in the usage map.
bool holds(const UsageFetch& f, const std::string& text) {
  return std::any_of(f.samples.begin(), f.samples.end(), [&](const auto& p) { return p.first.text() == text; });
}

// Sets the pause between ticks only; the other timing fields keep their defaults.
MetricsTiming every(std::chrono::milliseconds interval) {
  MetricsTiming t;
  t.interval = interval;
  return t;
}

// A poller of the test's own on a store of its own; stopped at the end.
struct Poller {
  std::shared_ptr<MetricsStore> store;
  // The timing goes into the store and the poller is given just the store, so the test and the
  // poller share this one object. Without a Prometheus source the poller turns to the metrics API
  // directly.
  Poller(std::optional<PrometheusSource> prometheus, kube::Client client, MetricsTiming timing)
      : store(std::make_shared<MetricsStore>(timing)) {
    start_metrics_poller(rt::executor(), std::move(prometheus), std::move(client), store);
  }
  // Waits for the poller to end after asking it to stop, so it cannot write into the log or query
  // the cluster during the next test. Tests that read the log put the Poller in an inner scope for
  // this reason: once the scope closes, the poller's records are complete.
  ~Poller() {
    store->stop();
    EXPECT_TRUE(eventually([&] { return store->poller_state() == State::Ended; }, 30s)) << "the poller did not end";
  }
  // Compares with >= because a fast poller can pass `n` between two looks at the counter. Failed
  // ticks count as well, which the test with a stopped Prometheus relies on.
  bool fetched(std::uint64_t n, rt::Duration d = 60s) const {
    return eventually([&] { return store->fetches() >= n; }, d);
  }
  // Ended is reached after stop(), but also without it when the poller finds no source.
  bool ended(rt::Duration d = 60s) const {
    return eventually([&] { return store->poller_state() == State::Ended; }, d);
  }
};

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa", at 0 and at 1.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// ---- the metrics API ------------------------------------------------------------

TEST(MetricsPollerCluster, MetricsApiSumsThePodsContainersAndListsTheNodes) {
  REQUIRE_CLUSTER();
  Namespace ns("metrics-sum");
  const std::string key = "pod/" + ns.name + "/two";
  ScriptedValues values(bj::object{
      {"pods",
       {{ns.name + "/two", {{"a", {{"cpu", "123m"}, {"memory", "77Mi"}}}, {"b", {{"cpu", "1"}, {"memory", "1Gi"}}}}}}},
      {"nodes", {{"node-0", {{"cpu", "1500m"}, {"memory", "3Gi"}}}}}});
  ns.pod("two", {"a", "b"});
  ns.pod("plain", {"main"});

  LogCapture log;
  // Lower bound for the sample's timestamp; it has to be read before the poller starts.
  const std::uint64_t before = unix_millis_now();
  // Held in an optional so that reset() can end the poller before the log is read, while the
  // snapshot and the namespace live on.
  std::optional<Poller> p(std::in_place, std::nullopt, admin(), every(200ms));
  ASSERT_TRUE(eventually([&] { return p->store->latest_usage_map().contains(key); })) << "the pod never got a sample";
  ASSERT_TRUE(p->fetched(2));
  const auto snap = latest_usage_map(*p->store);
  EXPECT_TRUE(metrics_available(*p->store));
  const Sample& two = snap.at(key);
  // The sum over both containers: 123m is 123 and a cpu of "1" is 1000 millis, together 1123.
  EXPECT_EQ(two.cpu_millis, 1123);
  // 77Mi is 80740352 bytes and 1Gi is 1073741824, together 1154482176. Whole numbers of this size
  // are exact in a double, so an exact comparison works.
  EXPECT_EQ(two.memory_bytes, 77.0 * 1024 * 1024 + 1024.0 * 1024 * 1024);
  // The metrics API reports cpu and memory only. The other fields must stay unset and not become
  // zero, which would read as a measured value.
  EXPECT_EQ(two.net_rx_bytes, std::nullopt);
  EXPECT_EQ(two.fs_used_bytes, std::nullopt);
  EXPECT_GE(two.at, before);
  EXPECT_LE(two.at, unix_millis_now());
  // The stand-in's default of one container.
  EXPECT_EQ(snap.at("pod/" + ns.name + "/plain").cpu_millis, 5);
  EXPECT_EQ(snap.at("pod/" + ns.name + "/plain").memory_bytes, 20.0 * 1024 * 1024);
  ASSERT_TRUE(snap.contains("node/node-0"));
  EXPECT_EQ(snap.at("node/node-0").cpu_millis, 1500);
  EXPECT_EQ(snap.at("node/node-0").memory_bytes, 3.0 * 1024 * 1024 * 1024);
  // A node's history is reached by its node key; one pod's samples per fetch.
  EXPECT_GE(metrics_history(*p->store, MetricsKey::node("node-0")).size(), 1u);
  // A key for a node that does not exist gives an empty history and no error.
  EXPECT_TRUE(metrics_history(*p->store, MetricsKey::node(ns.name)).empty());
  p.reset();

  const std::string lines = log.take();
  // Exactly one record although at least two fetches ran: the source is chosen once, not on each
  // tick.
  EXPECT_EQ(count(lines, "INFO k8s_core::metrics: metrics-server found, querying it"), 1u) << lines;
  EXPECT_NE(lines.find("DEBUG k8s_core::metrics: metrics fetched count="), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Prometheus"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("metrics not available"), std::string::npos) << lines;
}

TEST(MetricsPollerCluster, AnIdentityWithoutPodMetricsGetsNodeSamplesOnlyAndNoError) {
  REQUIRE_CLUSTER();
  Namespace ns("metrics-half");
  ns.pod("busy", {"main"});
  const auto client = with_token(ns.identity("nodes-only", {"nodes"}));
  const auto kinds = metrics_kinds();
  // The binding takes effect at the API server's next authorizer refresh.
  UsageFetch f;
  // `f` keeps the fetch that ended the wait, so the checks below look at the same fetch in which
  // the nodes were listed.
  ASSERT_TRUE(eventually([&] {
    f = fetch_once(client, kinds);
    return f.nodes_listed;
  })) << "NodeMetrics never listed for the identity";
  EXPECT_FALSE(f.pods_listed);
  // Without this the loop below would also pass on an empty result.
  ASSERT_FALSE(f.samples.empty());
  for (const auto& [k, s] : f.samples) EXPECT_EQ(k.kind, MetricsKey::Kind::Node) << k.text();

  LogCapture log;
  {
    Poller p(std::nullopt, client, every(100ms));
    // Three fetches, so that the refused pod half has come up repeatedly before the log is
    // searched for warnings.
    ASSERT_TRUE(p.fetched(3));
    // One readable half is enough for metrics to count as available.
    EXPECT_TRUE(metrics_available(*p.store));
    const auto snap = latest_usage_map(*p.store);
    EXPECT_TRUE(snap.contains("node/node-0"));
    for (const auto& [k, s] : snap) EXPECT_TRUE(k.starts_with("node/")) << k;
  }
  const std::string lines = log.take();
  EXPECT_NE(lines.find("metrics-server found, querying it"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("WARN"), std::string::npos) << lines;
}

TEST(MetricsPollerCluster, ADeletedPodLeavesTheSnapshotAfterFourListingFetchesAndAFailedListCountsNot) {
  REQUIRE_CLUSTER();
  Namespace ns("metrics-gone");
  ns.pod("doomed", {"main"});
  const auto client = with_token(ns.identity("watcher", {"pods", "nodes"}));
  const auto kinds = metrics_kinds();
  const std::string key = "pod/" + ns.name + "/doomed";
  // No poller runs on this store. The test records each fetch itself, so the number of listing
  // fetches the store has seen is exact and does not depend on timing.
  MetricsStore store;

  // What the poller would do with one tick's fetch; the misses counted here.
  int misses = 0;
  // Keeps its own count beside the store's and compares the two after each record. A fetch that
  // lists the pod sets the count to 0, a pod list without it adds one, and a failed pod list
  // leaves it alone. Over this test the count runs 0, 1, 2, 2, 3, 4, and the key must vanish at 4.
  // The first tick has to contain the pod, since a count of 0 expects the key to be in the
  // snapshot.
  auto tick = [&](const UsageFetch& f, const char* what) {
    if (f.pods_listed) misses = holds(f, key) ? 0 : misses + 1;
    store.record(f, unix_millis_now());
    EXPECT_EQ(latest_usage_map(store).contains(key), misses < kMetricsMissesBeforeGone)
        << what << " after " << misses << " misses";
  };
  // Fetches that do not yet meet the condition are dropped without being recorded, so waiting for
  // the cluster to catch up adds no misses. On a timeout the failure is noted and the last fetch
  // is returned, so the test runs on.
  auto fetch_until = [&](const std::function<bool(const UsageFetch&)>& ok, const char* what) {
    UsageFetch f;
    EXPECT_TRUE(eventually([&] {
      f = fetch_once(client, kinds);
      return ok(f);
    })) << "never: " << what;
    return f;
  };

  tick(fetch_until([&](const auto& f) { return holds(f, key); }, "the pod listed"), "present");
  // With no grace period the pod object is removed at once instead of staying in a terminating
  // state.
  cluster()->kubectl("delete pod -n " + ns.name + " doomed --grace-period=0 --force");
  tick(fetch_until([&](const auto& f) { return f.pods_listed && !holds(f, key); }, "the pod gone from the list"),
       "first miss");
  tick(fetch_once(client, kinds), "second miss");
  ASSERT_EQ(misses, 2);

  // The PodMetrics list fails (the identity loses it): no miss.
  ns.revoke("watcher", "pods");
  // Nodes must still be listed, which tells a refused pod list from a fetch that failed as a
  // whole.
  tick(fetch_until([](const auto& f) { return !f.pods_listed && f.nodes_listed; }, "PodMetrics refused"),
       "failed PodMetrics list");
  EXPECT_EQ(misses, 2);
  EXPECT_TRUE(latest_usage_map(store).contains(key));
  ns.grant("watcher", "pods");
  // The pod is long gone, so the first pod list that works again is the third miss; the failed
  // list in between neither added to the count nor reset it.
  tick(fetch_until([](const auto& f) { return f.pods_listed; }, "PodMetrics granted again"), "third miss");
  EXPECT_EQ(misses, 3);
  EXPECT_TRUE(latest_usage_map(store).contains(key));
  tick(fetch_once(client, kinds), "fourth miss");
  EXPECT_EQ(misses, 4);
  EXPECT_FALSE(latest_usage_map(store).contains(key));
  // Its series still answers.
  auto series = metrics_history(store, MetricsKey::pod(ns.name, "doomed"));
  // One sample, from the only recorded fetch that contained the pod. Leaving the snapshot does not
  // delete the history.
  ASSERT_EQ(series.size(), 1u);
  EXPECT_EQ(series[0].cpu_millis, 5);
}

TEST(MetricsPollerCluster, AfterMoreThan240FetchesANodeKeepsTheNewest240) {
  REQUIRE_CLUSTER();
  // With a pause of 1 ms the pace is set mostly by how fast the API server answers, which keeps
  // the test short; 245 fetches are five more than a history holds.
  Poller p(std::nullopt, admin(), every(1ms));
  ASSERT_TRUE(p.fetched(245, 240s)) << "only " << p.store->fetches() << " fetches";
  p.store->stop();
  // The history is read only after the poller has ended, so no tick can add to it meanwhile.
  ASSERT_TRUE(p.ended());
  EXPECT_GE(p.store->fetches(), 245u);
  const auto h = metrics_history(*p.store, MetricsKey::node("node-0"));
  ASSERT_EQ(h.size(), kMetricsHistoryLimit);
  // Equal timestamps are allowed because two fetches can fall into the same millisecond.
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_LE(h[i - 1].at, h[i].at);
}

// ---- Prometheus -----------------------------------------------------------------

orvu_test::ExporterSpec exporter_spec() {
  orvu_test::ExporterSpec s;
  // The first number of each entry is the cpu use in cores: the 0.25 of web-1 is what a test below
  // expects as 250 millis. Two pods and one node make the three objects that other checks count
  // on.
  s.pods = {{"shop", "web-1", 0.25, 64e6, 1000, 2000, 1e6}, {"shop", "web-2", 1.5, 128e6, 10, 20, 2e6}};
  s.nodes = {{"node-a", 2.0, 4e9, 5000, 6000, 100e9, 40e9}};
  return s;
}

// A real Prometheus with the exporter's history, ready to answer the default queries.
struct Prometheus {
  // The order of these members matters: the server is built from the exporter's port and history,
  // and the url is taken from the server. Destruction runs the other way round, so Prometheus goes
  // down before the exporter it scrapes.
  orvu_test::Exporter exporter{exporter_spec()};
  std::unique_ptr<orvu_test::PrometheusFixture> server =
      std::make_unique<orvu_test::PrometheusFixture>(exporter.port(), exporter.history(180));
  std::string url = server->url();
  Prometheus() {
    // A rate needs at least two samples inside its window, so a server that merely answers is not
    // enough. The wait ends when the result carries the value "3", matching the three objects of
    // the exporter.
    server->wait_for_query(
        "count(rate(container_cpu_usage_seconds_total[2m]))",
        [](const std::string& body) { return body.find("\"3\"]") != std::string::npos; }, "rates of the cpu counters");
  }
  // Instant queries Prometheus has answered, by its own counter.
  long queries() const {
    // Finds the counter's line by its full label set and reads the number after it; stol stops at
    // the line's end, so a line ending in "} 42" gives 42. A missing line means that no such query
    // has been answered yet and gives 0. Must not be called after stop(), which leaves no server
    // to ask.
    auto [code, body] = server->get("/metrics");
    EXPECT_EQ(code, 200);
    const std::string series = R"(prometheus_http_requests_total{code="200",handler="/api/v1/query"} )";
    auto at = body.find(series);
    return at == std::string::npos ? 0 : std::stol(body.substr(at + series.size()));
  }
  // The url is a string of its own and stays usable, so a test can point a poller at an address
  // where the server no longer runs.
  void stop() { server.reset(); }
};

// Without `queries` the config keeps its default queries.
PrometheusSource source_for(const std::string& url, std::optional<PrometheusQueries> queries = std::nullopt) {
  PrometheusConfig c;
  c.url = url;
  if (queries) c.queries = *queries;
  auto s = build_prometheus_client(rt::executor(), c, std::nullopt, std::nullopt);
  if (!s) throw std::runtime_error(s.error().describe());
  return std::move(*s);
}

// Gives the keys as a sorted set, so two snapshots can be compared by their objects while the
// values may differ.
std::set<std::string> keys_of(const UsageMap& m) {
  std::set<std::string> out;
  for (const auto& [k, s] : m) out.insert(k);
  return out;
}

TEST(MetricsPollerCluster, PrometheusThatAnswersIsChosenAndAskedTwiceBackToBack) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  // The fixture's own wait has already sent queries, so only the difference from this reading
  // counts.
  const long asked_before = prom.queries();
  LogCapture log;
  {
    // An interval of an hour: only the probe and the first tick run.
    Poller p(source_for(prom.url), admin(), every(1h));
    ASSERT_TRUE(p.fetched(1));
    EXPECT_TRUE(metrics_available(*p.store));
    // The probe's ten queries and the first tick's ten, nothing more (the
    // server counts a request once it has answered it).
    EXPECT_TRUE(eventually([&] { return prom.queries() - asked_before >= 20; }, 30s));
    // The wait above ends at 20 or more; this exact check then catches a surplus query.
    EXPECT_EQ(prom.queries() - asked_before, 20);
    const auto snap = latest_usage_map(*p.store);
    EXPECT_EQ(keys_of(snap), (std::set<std::string>{"node/node-a", "pod/shop/web-1", "pod/shop/web-2"}))
        << "the metrics API is not asked when Prometheus answers";
    // 0.25 cores are 250 millis. A rate is computed from scraped samples and is not exact, hence
    // the margin of 12.5, which is 5 percent.
    EXPECT_NEAR(snap.at("pod/shop/web-1").cpu_millis, 250, 12.5);
    EXPECT_TRUE(snap.at("pod/shop/web-1").net_rx_bytes.has_value());
    // One stored fetch: one sample per object.
    EXPECT_EQ(metrics_history(*p.store, MetricsKey::pod("shop", "web-1")).size(), 1u);
  }
  const std::string lines = log.take();
  EXPECT_EQ(count(lines, "INFO k8s_core::metrics: Prometheus answers, querying it count=3"), 1u) << lines;
  EXPECT_EQ(lines.find("metrics-server"), std::string::npos) << lines;
}

TEST(MetricsPollerCluster, PrometheusAnsweringWithNoResultsIsChosenAndTheSnapshotIsEmpty) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  PrometheusQueries none;
  // All ten queries are replaced by a valid one over a series that does not exist. Prometheus
  // answers it successfully with an empty result, which is different from an error.
  for (std::string* q : {&none.pod_cpu, &none.pod_memory, &none.node_cpu, &none.node_memory, &none.pod_net_rx,
                         &none.pod_net_tx, &none.node_net_rx, &none.node_net_tx, &none.pod_fs_used, &none.node_fs_used})
    *q = "sum by (namespace, pod) (no_such_series_here)";
  LogCapture log;
  {
    Poller p(source_for(prom.url, none), admin(), every(100ms));
    ASSERT_TRUE(p.fetched(2));
    // Availability follows from having a source, not from having samples.
    EXPECT_TRUE(metrics_available(*p.store));
    EXPECT_TRUE(latest_usage_map(*p.store).empty());
  }
  const std::string lines = log.take();
  EXPECT_NE(lines.find("INFO k8s_core::metrics: Prometheus answers, querying it count=0"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("metrics-server"), std::string::npos) << lines;
}

TEST(MetricsPollerCluster, PrometheusStoppedAtTheStartLeadsToTheMetricsApi) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  // The fixture is started completely and then stopped, so the url is well formed but has no
  // server behind it.
  prom.stop();
  LogCapture log;
  {
    Poller p(source_for(prom.url), admin(), every(100ms));
    ASSERT_TRUE(p.fetched(1));
    EXPECT_TRUE(metrics_available(*p.store));
    // node-0 is known to the metrics API only; the exporter's node is called node-a. The key
    // therefore shows which source was used.
    EXPECT_TRUE(latest_usage_map(*p.store).contains("node/node-0"));
  }
  const std::string lines = log.take();
  EXPECT_NE(lines.find("WARN k8s_core::metrics: Prometheus nicht nutzbar -- weiter mit metrics-server error="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO k8s_core::metrics: metrics-server found, querying it"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("metrics not available"), std::string::npos) << lines;
}

TEST(MetricsPollerCluster, PrometheusStoppedLaterGivesOneWarningPerTickKeepsTheSamplesAndNeverSwitches) {
  REQUIRE_CLUSTER();
  Prometheus prom;
  LogCapture log;
  // Declared outside the block because the log is evaluated after the poller has been destroyed.
  std::uint64_t good_until = 0, failed_from = 0, ended_at = 0;
  UsageMap before;
  {
    Poller p(source_for(prom.url), admin(), every(100ms));
    ASSERT_TRUE(p.fetched(2));
    before = latest_usage_map(*p.store);
    ASSERT_FALSE(before.empty());
    // Fetches that began while Prometheus shut down may still have got through.
    good_until = p.store->fetches();
    prom.stop();
    failed_from = p.store->fetches() + 1;
    // Waits for five ticks counted from the stop. If the counter stood at 3 when stop() returned,
    // failed_from is 4 and the wait ends at 8.
    ASSERT_TRUE(p.fetched(failed_from + 4));
    p.store->stop();
    ASSERT_TRUE(p.ended());
    ended_at = p.store->fetches();
    // The samples of the last good fetch stay; nothing from the metrics API.
    const auto after = latest_usage_map(*p.store);
    // Only the keys are compared: ticks between the first snapshot and the stop may still have
    // stored newer values.
    EXPECT_EQ(keys_of(after), keys_of(before));
    EXPECT_FALSE(after.contains("node/node-0"));
  }
  const std::string lines = log.take();
  const std::size_t warnings = count(lines, "WARN k8s_core::metrics: metrics not available error=");
  // One record per failed tick: every tick after the stop failed, none before it.
  EXPECT_GE(warnings, ended_at - failed_from) << lines;
  EXPECT_LE(warnings, ended_at - good_until) << lines;
  EXPECT_NE(lines.find("Prometheus nicht erreichbar"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("metrics-server"), std::string::npos) << lines;
}

// A cluster of the test's own, started without the metrics API.
struct ClusterWithoutMetrics : orvu_test::ClusterWithoutMetrics {
  kube::Client admin() const {
    auto k = kube::read_kubeconfig(dir / "kubeconfig");
    if (!k) throw std::runtime_error(k.error().describe());
    // The lookup callback answers every name with no value, so nothing from outside the kubeconfig
    // enters the client's configuration through it.
    auto c = kube::client_config(*k, "admin", [](std::string_view) { return std::optional<std::string>(); });
    if (!c) throw std::runtime_error(c.error().describe());
    return client_of(*c);
  }
};

TEST(MetricsPollerCluster, NeitherPrometheusNorTheMetricsApiEndsThePollerWithoutSource) {
  REQUIRE_CLUSTER();
  ClusterWithoutMetrics bare;
  // A constructor cannot return a result, so failures recorded while the cluster was starting are
  // picked up here, before its kubeconfig is needed.
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the cluster without metrics API did not start";
  Prometheus prom;
  prom.stop();
  LogCapture log;
  {
    Poller p(source_for(prom.url), bare.admin(), every(100ms));
    // No stop() has been called at this point: the poller must reach Ended on its own.
    ASSERT_TRUE(p.ended()) << "the poller did not end by itself";
    EXPECT_FALSE(metrics_available(*p.store));
    EXPECT_TRUE(latest_usage_map(*p.store).empty());
    // Looking for a source does not count as a fetch.
    EXPECT_EQ(p.store->fetches(), 0u);
  }
  const std::string lines = log.take();
  EXPECT_NE(lines.find("WARN k8s_core::metrics: Prometheus nicht nutzbar -- weiter mit metrics-server error="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO k8s_core::metrics: neither Prometheus nor metrics-server -- no metrics"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("metrics-server found"), std::string::npos) << lines;
}

// ---- the session ------------------------------------------------------------------

// The metrics.k8s.io requests of `user` the API server has completed, by its audit log.
std::size_t metrics_requests_of(const std::string& user) {
  std::ifstream file(cluster()->vars.at("CLUSTER_AUDIT_LOG"), std::ios::binary);
  std::size_t n = 0;
  for (std::string line; std::getline(file, line);) {
    // A cheap text search first, so that only lines which can match are parsed as JSON.
    if (line.find("metrics.k8s.io") == std::string::npos) continue;
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    // The API server may be appending while the file is read, so a half-written last line is
    // skipped and not treated as an error.
    if (ec || !v.is_object()) continue;
    const auto* ref = v.as_object().if_contains("objectRef");
    const auto* u = v.as_object().if_contains("user");
    if (!ref || !ref->is_object() || !u || !u->is_object()) continue;
    const auto* group = ref->as_object().if_contains("apiGroup");
    const auto* name = u->as_object().if_contains("username");
    // One request can leave records for several stages; counting only ResponseComplete counts each
    // finished request once.
    if (group && *group == "metrics.k8s.io" && name && *name == bj::value(user) && v.at("stage") == "ResponseComplete")
      ++n;
  }
  return n;
}

TEST(MetricsPollerCluster, DisconnectEndsThePollerWhileAPodListHoldsTheSession) {
  REQUIRE_CLUSTER();
  ASSERT_TRUE(cluster()->vars.contains("CLUSTER_AUDIT_LOG"));
  Namespace ns("metrics-disc");
  // Two identities of the test's own, so the audit log tells their requests apart.
  std::string tokens[2];
  const char* names[2] = {"gone", "peer"};
  for (int i = 0; i < 2; ++i) {
    tokens[i] = ns.identity(names[i], {"pods", "nodes"});
    // The metrics roles do not cover ordinary pods, which the subscription below has to list.
    // Binding the "view" role through a RoleBinding allows that in this namespace alone.
    ns.apply(bj::object{{"apiVersion", "rbac.authorization.k8s.io/v1"},
                        {"kind", "RoleBinding"},
                        {"metadata", {{"name", std::string("pods-") + names[i]}, {"namespace", ns.name}}},
                        {"roleRef", {{"apiGroup", "rbac.authorization.k8s.io"}, {"kind", "ClusterRole"}, {"name", "view"}}},
                        {"subjects", bj::array{bj::object{{"kind", "ServiceAccount"}, {"name", names[i]}, {"namespace", ns.name}}}}});
  }
  const auto& c = *cluster();
  orvu_test::TempConfig config;
  // A KUBECONFIG or proxy setting from the surrounding environment must not influence which
  // cluster the sessions use or how they reach it.
  orvu_test::EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  orvu_test::EnvVar https_upper{"HTTPS_PROXY", std::nullopt};
  orvu_test::EnvVar https_lower{"https_proxy", std::nullopt};
  const fs::path file = config.root / "kubeconfig.yaml";
  // Both contexts lead to the same server and namespace and differ only in the user, so the two
  // sessions can be told apart by their token alone.
  orvu_test::spit(file, "apiVersion: v1\nkind: Config\nclusters:\n- name: test\n  cluster:\n    server: " +
                            c.vars.at("CLUSTER_SERVER") + "\n    certificate-authority: " + c.vars.at("CLUSTER_CA") +
                            "\nusers:\n- name: gone\n  user:\n    token: " + tokens[0] +
                            "\n- name: peer\n  user:\n    token: " + tokens[1] +
                            "\ncontexts:\n- name: gone\n  context: {cluster: test, user: gone, namespace: " + ns.name +
                            "}\n- name: peer\n  context: {cluster: test, user: peer, namespace: " + ns.name + "}\n");
  Document doc;
  doc.sources = {file};
  auto state = std::make_shared<AppState>(make_context_store(config.base / "orvu/k8s/contexts.json", doc));
  {
    std::lock_guard lock(state->store_mutex);
    load_kubeconfigs(state->store);
  }
  // Set before the sessions are connected, so that their pollers work with the short interval from
  // the start.
  state->metrics_timing.interval = 100ms;
  // The result is wrapped in three layers, among them the timeout and the connect's own outcome.
  // If one of them is empty or failed, nullptr is returned and the assertion below reports it.
  auto connect = [&](const std::string& name) -> std::shared_ptr<ClusterSession> {
    auto r = rt::block_on(rt::executor(), rt::timeout(60s, session_for_context(state, context_id(file, name))));
    if (!r || !*r || !**r) return nullptr;
    return ***r;
  };
  auto gone = connect("gone");
  auto peer = connect("peer");
  ASSERT_TRUE(gone && peer);
  ASSERT_TRUE(eventually([&] { return gone->metrics()->fetches() >= 2 && peer->metrics()->fetches() >= 2; }))
      << "the pollers of both sessions never fetched";

  // A Pod list of the context holds the session past the disconnect, as a view's pump does.
  auto lease = rt::block_on(rt::executor(), gone->hub()->acquire_subscription(Gvk{"", "v1", "Pod"}, Scope::in(ns.name)));
  ASSERT_TRUE(lease && *lease) << (lease && !*lease ? to_text(lease->error()) : "the subscription did not end");
  // The user name under which Kubernetes knows a service account, as it appears in the audit log.
  const std::string user = "system:serviceaccount:" + ns.name + ":gone";
  // Shows that the count works for this user; otherwise the later comparison could pass as 0 equal
  // to 0.
  EXPECT_GT(metrics_requests_of(user), 0u) << "the audit log records no metrics request of " << user;

  disconnect_session(*state, context_id(file, "gone"));
  ASSERT_TRUE(eventually([&] { return gone->metrics()->poller_state() == State::Ended; }, 5s))
      << "the poller still runs 5 s after the disconnect";
  // Measured against the other session's poller: while it ticks on, the
  // disconnected one sends nothing more.
  auto peer_ticks = [&](std::uint64_t n) {
    // Counts from the moment of the call, so each use waits for `n` further ticks of the other
    // session, however many have gone by.
    const auto from = peer->metrics()->fetches();
    return eventually([&] { return peer->metrics()->fetches() >= from + n; });
  };
  // Two ticks of the other session give requests that were already under way at the disconnect
  // time to reach the audit log before the reference count is taken.
  ASSERT_TRUE(peer_ticks(2));
  const std::size_t settled = metrics_requests_of(user);
  // Over five more ticks of the peer a poller still running at the same interval would have sent
  // requests of its own, and the count would have grown.
  ASSERT_TRUE(peer_ticks(5));
  EXPECT_EQ(metrics_requests_of(user), settled) << "metrics requests after the disconnect";
  EXPECT_EQ(peer->metrics()->poller_state(), State::Sampling);
  // Released only now, because the subscription has to hold the session during all the checks
  // above.
  gone->hub()->release_lease((*lease)->lease);
}

}  // namespace
}  // namespace k8s_core
