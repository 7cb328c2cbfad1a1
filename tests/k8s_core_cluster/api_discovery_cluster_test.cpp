// API discovery against the local test cluster (a real kube-apiserver, with
// custom resource definitions and an aggregated API group made here through
// the API server). Sessions of the "counted" context reach the server through
// a recording HTTP front (counting_proxy.hpp), so the tests see every request
// the discovery makes. ORVU_TEST_CLUSTER names the directory that
// tests/cluster/up wrote; without it the tests are skipped, except in CI
// (CI=true), where they fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "k8s_core/api_discovery.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core_cluster/counting_proxy.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::spit;

using orvu_test::cluster;

// Polls `kubectl args` until its output holds `part`; false after 60 s.
bool eventually(const std::string& args, const std::string& part) {
  for (int i = 0; i < 300; ++i) {
    if (cluster()->try_kubectl(args).out.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

using Kinds = std::vector<ApiResourceInfo>;
using Found = std::expected<Kinds, CoreError>;

// A private home with a kubeconfig of three contexts on the test cluster,
// and the application state loaded from it: "direct" and "direct-2" reach
// the API server directly with the admin's certificate, "counted" goes
// through the recording front, which adds that certificate itself.
struct Fixture {
  orvu_test::TempConfig config;
  orvu_test::EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  orvu_test::EnvVar https_upper{"HTTPS_PROXY", std::nullopt};
  orvu_test::EnvVar https_lower{"https_proxy", std::nullopt};
  test_proxy::CountingProxy proxy;
  fs::path file;
  std::shared_ptr<AppState> state;

  static test_proxy::Upstream upstream() {
    const auto& c = *cluster();
    test_proxy::Upstream u;
    u.port = static_cast<unsigned short>(c.api_port());
    u.ca_file = c.vars.at("CLUSTER_CA");
    u.cert_file = (c.dir / "pki/admin.crt").string();
    u.key_file = (c.dir / "pki/admin.key").string();
    return u;
  }

  Fixture() : proxy(upstream()) {
    const auto& c = *cluster();
    std::string text = "apiVersion: v1\nkind: Config\nclusters:\n"
                       "- name: direct\n  cluster:\n    server: " + c.vars.at("CLUSTER_SERVER") +
                       "\n    certificate-authority: " + c.vars.at("CLUSTER_CA") + "\n"
                       "- name: counted\n  cluster:\n    server: " + proxy.url() + "\n"
                       "users:\n"
                       "- name: admin\n  user:\n    client-certificate: " + (c.dir / "pki/admin.crt").string() +
                       "\n    client-key: " + (c.dir / "pki/admin.key").string() + "\n"
                       "- name: front\n  user: {}\n"
                       "contexts:\n"
                       "- name: direct\n  context: {cluster: direct, user: admin}\n"
                       "- name: direct-2\n  context: {cluster: direct, user: admin}\n"
                       "- name: counted\n  context: {cluster: counted, user: front}\n";
    file = config.root / "kubeconfig.yaml";
    spit(file, text);
    Document doc;
    doc.sources = {file};
    state = std::make_shared<AppState>(make_context_store(config.base / "orvu/k8s/contexts.json", doc));
    // The sessions' metrics pollers fetch once right after the connect and
    // then not again during a test.
    state->metrics_timing.interval = std::chrono::hours(1);
    std::lock_guard lock(state->store_mutex);
    load_kubeconfigs(state->store);
  }
  ~Fixture() {
    // The sessions let go of their connections before the front closes.
    state.reset();
  }

  std::shared_ptr<ClusterSession> connect(const std::string& context) {
    auto r = rt::block_on(rt::executor(), rt::timeout(60s, session_for_context(state, context_id(file, context))));
    if (!r || !*r || !**r) {
      ADD_FAILURE() << "connect of " << context << " failed"
                    << (r && *r ? ": " + to_text((**r).error()) : std::string());
      return nullptr;
    }
    // The poller's first requests (and records) come right after the connect:
    // the tests count requests and records only after they are through.
    const auto& metrics = *(***r)->metrics();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (metrics.fetches() == 0 && metrics.poller_state() != MetricsStore::PollerState::Ended) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the metrics poller of " << context << " neither fetched nor ended";
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return ***r;
  }
};

Found discover(const std::shared_ptr<ClusterSession>& session, bool refresh) {
  auto r = rt::block_on(rt::executor(), rt::timeout(120s, discover_api_resources(session, refresh)));
  if (!r || !*r) return std::unexpected(CoreError{CoreError::Command{"the discovery did not end"}});
  return std::move(**r);
}

const ApiResourceInfo* find_kind(const Kinds& list, const std::string& group, const std::string& kind) {
  for (const auto& k : list)
    if (k.group == group && k.kind == kind) return &k;
  return nullptr;
}

std::vector<std::string> kinds_of(const Kinds& list, const std::string& group) {
  std::vector<std::string> out;
  for (const auto& k : list)
    if (k.group == group) out.push_back(k.kind);
  return out;
}

// The unique name part of what one test run makes in the shared cluster.
std::string run_tag() { return std::to_string(::getpid()); }

// Applies a manifest and deletes it again at the end of the scope.
class Applied {
 public:
  Applied(std::string name, const std::string& yaml) : path_(fs::temp_directory_path() / (name + ".yaml")) {
    spit(path_, yaml);
    std::string out = cluster()->try_kubectl("apply -f " + path_.string()).out;
    EXPECT_NE(out.find("created"), std::string::npos) << out;
  }
  ~Applied() {
    (void)cluster()->try_kubectl("delete --ignore-not-found -f " + path_.string());
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path path_;
};

std::string crd(const std::string& group, const std::string& plural, const std::string& kind,
                const std::vector<std::string>& versions) {
  std::string y = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: " + plural +
                  "." + group + "\nspec:\n  group: " + group + "\n  scope: Namespaced\n  names: {kind: " + kind +
                  ", listKind: " + kind + "List, plural: " + plural + ", singular: " + plural.substr(0, plural.size() - 1) +
                  "}\n  versions:\n";
  for (std::size_t i = 0; i < versions.size(); ++i)
    y += "  - name: " + versions[i] + "\n    served: true\n    storage: " + (i == 0 ? "true" : "false") +
         "\n    schema:\n      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}\n";
  return y;
}

TEST(ApiDiscoveryCluster, OneSequentialRunOverEveryGroupVersionThenTheCache) {
  REQUIRE_CLUSTER();
  Fixture f;
  auto session = f.connect("counted");
  ASSERT_TRUE(session);
  const std::size_t mark = f.proxy.seen_count();
  f.proxy.reset_max_in_flight();

  orvu_test::LogCapture log;
  Found list = discover(session, false);
  const std::string records = log.take();
  ASSERT_TRUE(list) << to_text(list.error());
  EXPECT_EQ(records, "");

  // The requests: "/apis", each group version in the listed order, "/api",
  // each core version; one at a time, each answered.
  auto seen = f.proxy.seen();
  ASSERT_GT(seen.size(), mark);
  ASSERT_EQ(seen[mark].target, "/apis");
  const bj::value groups = bj::parse(seen[mark].body);
  std::vector<std::string> expected = {"/apis"};
  std::map<std::string, std::string> preferred;
  for (const auto& g : groups.at("groups").as_array()) {
    preferred[std::string(g.at("name").as_string())] = std::string(g.at("preferredVersion").at("version").as_string());
    for (const auto& v : g.at("versions").as_array())
      expected.push_back("/apis/" + std::string(v.at("groupVersion").as_string()));
  }
  expected.push_back("/api");
  expected.push_back("/api/v1");
  EXPECT_EQ(f.proxy.targets(mark), expected);
  EXPECT_EQ(f.proxy.max_in_flight(), 1);
  for (std::size_t i = mark; i < seen.size(); ++i) EXPECT_EQ(seen[i].status, 200u) << seen[i].target;

  // Every group in the version it prefers; the core kinds first; sorted.
  const Kinds& kinds = *list;
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front().group, "");
  EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) {
    return std::tie(a.group, a.kind) < std::tie(b.group, b.kind);
  }));
  for (const auto& k : kinds) {
    EXPECT_EQ(k.version, k.group.empty() ? "v1" : preferred[k.group]) << k.group << " " << k.kind;
    EXPECT_EQ(k.plural.find('/'), std::string::npos) << k.plural;
    EXPECT_NE(k.plural, "selfsubjectrulesreviews");
    EXPECT_NE(k.plural, "bindings");  // create only
  }
  const ApiResourceInfo* pod = find_kind(kinds, "", "Pod");
  ASSERT_NE(pod, nullptr);
  EXPECT_EQ(*pod, (ApiResourceInfo{"", "v1", "Pod", "pods", true}));
  const ApiResourceInfo* node = find_kind(kinds, "", "Node");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(*node, (ApiResourceInfo{"", "v1", "Node", "nodes", false}));
  EXPECT_EQ(kinds_of(kinds, "apps"),
            (std::vector<std::string>{"ControllerRevision", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"}));
  // Served by the aggregated metrics API of the test cluster.
  EXPECT_NE(find_kind(kinds, "metrics.k8s.io", "PodMetrics"), nullptr);

  // Later calls: the cached list, no request.
  const std::size_t after = f.proxy.seen_count();
  Found again = discover(session, false);
  ASSERT_TRUE(again) << to_text(again.error());
  EXPECT_EQ(*again, kinds);
  EXPECT_EQ(f.proxy.seen_count(), after);
}

TEST(ApiDiscoveryCluster, RefreshRunsAgainAndANewGroupShowsInItsPreferredVersionOnly) {
  REQUIRE_CLUSTER();
  Fixture f;
  auto session = f.connect("direct");
  ASSERT_TRUE(session);
  Found first = discover(session, false);
  ASSERT_TRUE(first) << to_text(first.error());

  // One group: Widget served as v1 (preferred) and v1beta1, Gadget only as
  // v1beta1.
  const std::string group = "discovery-" + run_tag() + ".orvu.test";
  Applied widgets("discovery-widgets-" + run_tag(), crd(group, "widgets", "Widget", {"v1", "v1beta1"}));
  Applied gadgets("discovery-gadgets-" + run_tag(), crd(group, "gadgets", "Gadget", {"v1beta1"}));
  ASSERT_TRUE(eventually("get --raw /apis/" + group + "/v1beta1", "\"gadgets\""));
  ASSERT_TRUE(eventually("get --raw /apis/" + group + "/v1", "\"widgets\""));
  ASSERT_TRUE(eventually("get --raw /apis/" + group,
                                    "\"preferredVersion\":{\"groupVersion\":\"" + group + "/v1\""));

  // Without refresh the session keeps serving what it found first.
  Found cached = discover(session, false);
  ASSERT_TRUE(cached) << to_text(cached.error());
  EXPECT_EQ(*cached, *first);
  EXPECT_TRUE(kinds_of(*cached, group).empty());

  Found refreshed = discover(session, true);
  ASSERT_TRUE(refreshed) << to_text(refreshed.error());
  EXPECT_EQ(kinds_of(*refreshed, group), std::vector<std::string>{"Widget"});
  const ApiResourceInfo* widget = find_kind(*refreshed, group, "Widget");
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(*widget, (ApiResourceInfo{group, "v1", "Widget", "widgets", true}));

  // The refreshed list replaced the cache.
  Found later = discover(session, false);
  ASSERT_TRUE(later) << to_text(later.error());
  EXPECT_EQ(*later, *refreshed);
}

// Registers an aggregated API group whose service does not exist: the API
// server lists the group and answers 503 for its version. Every full
// discovery in the cluster fails while it is registered, so this case runs
// alone (see serial_tests.cmake).
TEST(ApiDiscoveryCluster, AnUnavailableAggregatedGroupFailsTheWholeDiscoveryAndKeepsTheOlderList) {
  REQUIRE_CLUSTER();
  Fixture f;
  auto session = f.connect("direct");
  ASSERT_TRUE(session);
  Found old = discover(session, false);
  ASSERT_TRUE(old) << to_text(old.error());

  const std::string group = "broken-" + run_tag() + ".orvu.test";
  std::optional<Applied> broken;
  broken.emplace("discovery-broken-" + run_tag(),
                 "apiVersion: apiregistration.k8s.io/v1\nkind: APIService\nmetadata:\n  name: v1." + group +
                     "\nspec:\n  group: " + group +
                     "\n  version: v1\n  groupPriorityMinimum: 1000\n  versionPriority: 15\n"
                     "  insecureSkipTLSVerify: true\n  service: {namespace: default, name: no-such-service-" +
                     run_tag() + "}\n");
  ASSERT_TRUE(eventually("get --raw /apis", "\"" + group + "\""));
  ASSERT_TRUE(eventually("get --raw /apis/" + group + "/v1", "unable to handle the request"));

  struct Case {
    orvu_transport::Language language;
    const char* prefix;
  };
  orvu_test::LogCapture log;
  Found failed = discover(session, true);
  const std::string records = log.take();
  ASSERT_FALSE(failed);
  const auto* e = failed.error().get<CoreError::Discovery>();
  ASSERT_NE(e, nullptr) << to_text(failed.error());
  EXPECT_EQ(e->gvk, "*");
  // The client's text of the server's answer.
  EXPECT_NE(e->message.find("503"), std::string::npos) << e->message;
  for (const Case& c : {Case{orvu_transport::Language::English, "Resource kind * not found: "},
                        Case{orvu_transport::Language::German, "Ressourcentyp * nicht gefunden: "}})
    EXPECT_EQ(to_text(failed.error(), c.language), c.prefix + e->message);
  EXPECT_EQ(records, "");

  // The failed refresh left the older list in place.
  Found kept = discover(session, false);
  ASSERT_TRUE(kept) << to_text(kept.error());
  EXPECT_EQ(*kept, *old);

  // A fresh session fails as a whole: nothing partial, nothing cached.
  auto fresh = f.connect("direct-2");
  ASSERT_TRUE(fresh);
  Found none = discover(fresh, false);
  ASSERT_FALSE(none);
  ASSERT_TRUE(none.error().is<CoreError::Discovery>());
  {
    auto guard = fresh->discovery_cache().mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(fresh->discovery_cache().value.has_value());
  }

  // With the group gone the next refresh succeeds again.
  broken.reset();
  Found back = discover(fresh, true);
  ASSERT_TRUE(back) << to_text(back.error());
  EXPECT_TRUE(kinds_of(*back, group).empty());
  EXPECT_NE(find_kind(*back, "", "Pod"), nullptr);
}

TEST(ApiDiscoveryCluster, AHangingGroupDelaysOnlyTheCallersOfItsSession) {
  REQUIRE_CLUSTER();
  Fixture f;
  auto slow = f.connect("counted");
  auto other = f.connect("direct");
  ASSERT_TRUE(slow && other);
  const std::size_t mark = f.proxy.seen_count();
  f.proxy.hold("/apis/apps/v1");

  auto first = rt::spawn(discover_api_resources(slow, false));
  ASSERT_TRUE(f.proxy.wait_until_held(60s));
  auto second = rt::spawn(discover_api_resources(slow, false));

  // Another session is not held up.
  Found elsewhere = discover(other, false);
  ASSERT_TRUE(elsewhere) << to_text(elsewhere.error());
  EXPECT_NE(find_kind(*elsewhere, "apps", "Deployment"), nullptr);
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());

  f.proxy.release();
  auto a = first.wait();
  auto b = second.wait();
  ASSERT_TRUE(a && *a) << (a ? to_text(a->error()) : a.error().describe());
  ASSERT_TRUE(b && *b) << (b ? to_text(b->error()) : b.error().describe());
  EXPECT_EQ(**a, **b);
  EXPECT_NE(find_kind(**a, "apps", "Deployment"), nullptr);
  // The second caller waited for the first run and took its list.
  auto targets = f.proxy.targets(mark);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/apis"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/api/v1"), 1);
}

}  // namespace
}  // namespace k8s_core
