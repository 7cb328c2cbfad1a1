// The live-table commands from the outside: the real program in --serve mode
// with the local test cluster's kubeconfig, driven through the command bridge
// as the page drives it (subscribe with a channel, rows arriving, heartbeat,
// unsubscribe, snapshot, search and node allocation). ORVU_TEST_CLUSTER names
// the cluster directory; without it the tests are skipped, except in CI.
#include <gtest/gtest.h>

#include "support/cluster_env.hpp"

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;

using orvu_test::cluster;

// kubectl as admin, never a failure of the test by itself: the tests judge
// its output.
std::string kubectl(const std::string& args) { return cluster()->try_kubectl(args).out; }

struct App {
  fs::path home = fs::temp_directory_path() / ("orvu-sub-" + std::to_string(::getpid()));
  std::unique_ptr<BridgeClient> client;
  std::map<std::string, std::string> ids;  // context name -> id

  App() {
    fs::create_directories(home);
    client = orvu_test::start_with_kubeconfig(cluster()->dir / "kubeconfig", home);
    ids = orvu_test::context_ids(*client);
  }
  ~App() {
    client.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

bj::value target(const std::string& context, const std::string& kind, const std::string& ns) {
  bj::object scope = ns.empty() ? bj::object{{"kind", "allNamespaces"}} : bj::object{{"kind", "namespace"}, {"namespace", ns}};
  return bj::object{{"context", context}, {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", kind}}}, {"scope", scope}};
}

// Channel messages until `done` has said yes to one of the rows they carry;
// false after 20 s. A reader that falls behind a busy all-namespaces watch is
// sent a resync with every row in place of the batches it missed, so those
// rows count too.
bool rows_until(BridgeClient& c, std::uint64_t cb, const std::function<bool(const bj::value& row)>& done) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto item = c.next_channel_item(cb, std::max(left, std::chrono::milliseconds(1)));
    if (!item || item->end) return false;
    const auto& m = item->message.as_object();
    if (m.at("kind") == "resync") {
      for (const auto& r : m.at("rows").as_array())
        if (done(r)) return true;
      continue;
    }
    if (m.at("kind") != "rows") continue;
    for (const auto& e : m.at("events").as_array())
      if (e.at("type") == "applied" && done(e.at("row"))) return true;
  }
  return false;
}

// Channel messages until one carries a row named `name` (in namespace `ns`,
// when given: an all-namespaces watch also sees same-named pods of earlier
// runs' namespaces still being deleted); false after 20 s.
bool rows_arrive(BridgeClient& c, std::uint64_t cb, const std::string& name, const std::string& ns = {}) {
  return rows_until(c, cb, [&](const bj::value& row) {
    if (row.at("name") != bj::value(name)) return false;
    if (ns.empty()) return true;
    const auto* n = row.as_object().if_contains("namespace");
    return n && *n == bj::value(ns);
  });
}

// Creates a namespace and waits (at most 60 s) until it takes pods: they are
// refused until it has its default ServiceAccount, which the controller
// manager adds a moment later (later on a busy machine).
void create_namespace_for_pods(const std::string& ns) {
  kubectl("create namespace " + ns);
  auto account_end = std::chrono::steady_clock::now() + 60s;
  while (kubectl("get serviceaccount default -o name -n " + ns).find("serviceaccount/default") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < account_end)
    std::this_thread::sleep_for(200ms);
}

TEST(SubscriptionCommandsCluster, SubscribeHeartbeatSnapshotUnsubscribe) {
  REQUIRE_CLUSTER();
  const std::string ns = "orvu-subcmd-" + std::to_string(::getpid());
  kubectl("create namespace " + ns);
  kubectl("create secret generic one -n " + ns + " --from-literal=a=b");
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  // Bad input first: nothing is registered and no lease number used.
  auto bad = c.invoke("subscribe", bj::object{{"channel", BridgeClient::channel_arg(c.new_callback())}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing required key target"), std::string::npos) << bad.error();
  bj::value unknown_kind = target(ctx, "NoSuchKind", ns);
  auto nokind = c.invoke("subscribe", bj::object{{"target", unknown_kind}, {"channel", BridgeClient::channel_arg(c.new_callback())}});
  ASSERT_FALSE(nokind);
  EXPECT_NE(nokind.error().find("NoSuchKind (v1)"), std::string::npos) << nokind.error();

  const auto cb1 = c.new_callback();
  auto first = c.invoke("subscribe", bj::object{{"target", target(ctx, "Secret", ns)}, {"channel", BridgeClient::channel_arg(cb1)}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("lease"), 1);
  const auto cb2 = c.new_callback();
  auto second = c.invoke("subscribe", bj::object{{"target", target(ctx, "Secret", ns)}, {"channel", BridgeClient::channel_arg(cb2)}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("lease"), 2);

  // One change reaches both channels.
  kubectl("create secret generic two -n " + ns + " --from-literal=a=b");
  EXPECT_TRUE(rows_arrive(c, cb1, "two"));
  EXPECT_TRUE(rows_arrive(c, cb2, "two"));

  auto snap = c.invoke("snapshot", bj::object{{"target", target(ctx, "Secret", ns)}});
  ASSERT_TRUE(snap) << snap.error();
  std::set<std::string> names;
  for (const auto& r : snap->as_array()) names.insert(std::string(r.at("name").as_string()));
  EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
  auto none = c.invoke("snapshot", bj::object{{"target", target(ctx, "ConfigMap", ns)}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, bj::array{});
  auto nosession = c.invoke("snapshot", bj::object{{"target", target("nope", "Secret", ns)}});
  ASSERT_FALSE(nosession);
  EXPECT_NE(nosession.error().find("nope"), std::string::npos);

  // Search over what the watches hold; node allocation needs an all-namespaces Pod watch.
  auto hits = c.invoke("search_objects", bj::object{{"context", ctx}, {"query", "  TWO "}, {"limit", nullptr}});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->as_array().size(), 1u);
  EXPECT_EQ(hits->as_array()[0].at("row").at("name"), "two");
  EXPECT_EQ(hits->as_array()[0].at("gvk").at("kind"), "Secret");
  auto alloc = c.invoke("node_allocation", bj::object{{"context", ctx}});
  ASSERT_TRUE(alloc);
  EXPECT_EQ(*alloc, bj::object{});

  auto hb = c.invoke("heartbeat", bj::object{{"context", ctx}, {"leases", bj::array{1, 2, 99, 99}}});
  ASSERT_TRUE(hb) << hb.error();
  EXPECT_EQ(*hb, (bj::array{99, 99}));
  auto hb_none = c.invoke("heartbeat", bj::object{{"context", "nope"}, {"leases", bj::array{2, 1}}});
  ASSERT_TRUE(hb_none);
  EXPECT_EQ(*hb_none, (bj::array{2, 1}));

  // Unsubscribing stops the pump (its channel ends) and releases the lease.
  auto un = c.invoke("unsubscribe", bj::object{{"context", ctx}, {"lease", 1}});
  ASSERT_TRUE(un) << un.error();
  EXPECT_EQ(*un, nullptr);
  auto rest = c.collect_channel(cb1, 10s);
  EXPECT_TRUE(rest) << rest.error();
  auto hb_after = c.invoke("heartbeat", bj::object{{"context", ctx}, {"leases", bj::array{1, 2}}});
  ASSERT_TRUE(hb_after);
  EXPECT_EQ(*hb_after, (bj::array{1}));
  auto un_none = c.invoke("unsubscribe", bj::object{{"context", "nope"}, {"lease", 2}});
  ASSERT_FALSE(un_none);
  EXPECT_NE(un_none.error().find("nope"), std::string::npos);
  // The other subscription still runs.
  kubectl("create secret generic three -n " + ns + " --from-literal=a=b");
  EXPECT_TRUE(rows_arrive(c, cb2, "three"));
  kubectl("delete namespace --wait=false " + ns);
}

TEST(SubscriptionCommandsCluster, NodeAllocationCountsThePodsOfAnAllNamespacesPodWatch) {
  REQUIRE_CLUSTER();
  const std::string ns = "orvu-alloc-" + std::to_string(::getpid());
  create_namespace_for_pods(ns);
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  // Only a namespace-scoped Pod watch: no figures.
  const auto cb0 = c.new_callback();
  ASSERT_TRUE(c.invoke("subscribe", bj::object{{"target", target(ctx, "Pod", ns)}, {"channel", BridgeClient::channel_arg(cb0)}}));
  EXPECT_EQ(*c.invoke("node_allocation", bj::object{{"context", ctx}}), bj::object{});

  const auto cb = c.new_callback();
  auto sub = c.invoke("subscribe", bj::object{{"target", target(ctx, "Pod", "")}, {"channel", BridgeClient::channel_arg(cb)}});
  ASSERT_TRUE(sub) << sub.error();
  // A pod bound to a node of this test's own (no kubelet runs it, so it
  // stays Pending): counted, with its request.
  const std::string node = "orvu-alloc-node-" + std::to_string(::getpid());
  const std::string made = kubectl("run alloc -n " + ns + " --image=x --restart=Never --overrides='{\"spec\":{\"nodeName\":\"" + node +
                     "\",\"containers\":[{\"name\":\"alloc\",\"image\":\"x\",\"resources\":{\"requests\":{"
                     "\"cpu\":\"250m\",\"memory\":\"1Ki\"}}}]}}'");
  ASSERT_NE(made.find("pod/alloc created"), std::string::npos) << made;
  ASSERT_TRUE(rows_arrive(c, cb, "alloc", ns));
  auto after = *c.invoke("node_allocation", bj::object{{"context", ctx}});
  EXPECT_EQ(after.at(node), (bj::object{{"cpuMillis", 250.0}, {"memoryBytes", 1024.0}, {"pods", 1}})) << bj::serialize(after);
  kubectl("delete namespace --wait=false " + ns);
}

// The test cluster's kwok nodes report an allocatable CPU of "1k", a thousand
// cores: their rows carry it as a million millicores, beside the requests that
// node allocation sums for them.
TEST(SubscriptionCommandsCluster, KwokNodesOfAThousandCoresReadAsAMillionMillicores) {
  REQUIRE_CLUSTER();
  std::set<std::string> kwok;
  const std::string listed = kubectl(
      "get nodes -l type=kwok -o jsonpath='{range .items[*]}{.metadata.name} {.status.allocatable.cpu}{\"\\n\"}{end}'");
  std::istringstream lines(listed);
  for (std::string name, cpu; lines >> name >> cpu;)
    if (cpu == "1k") kwok.insert(name);
  ASSERT_FALSE(kwok.empty()) << "no node of the test cluster reports 1k cores:\n" << listed;

  const std::string ns = "orvu-kwok-alloc-" + std::to_string(::getpid());
  create_namespace_for_pods(ns);
  App app;
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  const auto nodes_cb = c.new_callback();
  auto nodes = c.invoke("subscribe", bj::object{{"target", target(ctx, "Node", "")}, {"channel", BridgeClient::channel_arg(nodes_cb)}});
  ASSERT_TRUE(nodes) << nodes.error();
  std::map<std::string, bj::value> rows;
  const auto take = [&](const bj::value& row) {
    const std::string name(row.at("name").as_string());
    if (kwok.contains(name)) rows[name] = row;
    return rows.size() == kwok.size();
  };
  bool all = false;
  for (const auto& row : nodes->at("snapshot").as_array()) all = take(row) || all;
  if (!all) {
    ASSERT_TRUE(rows_until(c, nodes_cb, take)) << rows.size() << " of " << kwok.size() << " kwok node rows arrived";
  }
  for (const auto& [name, row] : rows) EXPECT_EQ(row.at("columns").at("cpuAllocatable"), "1000000") << name << ": " << bj::serialize(row);

  // A pod on the first kwok node requesting "1k" cores: node allocation counts
  // a million millicores for it.
  const std::string node = *kwok.begin();
  const auto pods_cb = c.new_callback();
  ASSERT_TRUE(c.invoke("subscribe", bj::object{{"target", target(ctx, "Pod", "")}, {"channel", BridgeClient::channel_arg(pods_cb)}}));
  const std::string made = kubectl("run alloc -n " + ns + " --image=x --restart=Never --overrides='{\"spec\":{\"nodeName\":\"" + node +
                                              "\",\"containers\":[{\"name\":\"alloc\",\"image\":\"x\",\"resources\":{\"requests\":{"
                                              "\"cpu\":\"1k\"}}}]}}'");
  ASSERT_NE(made.find("pod/alloc created"), std::string::npos) << made;
  ASSERT_TRUE(rows_arrive(c, pods_cb, "alloc", ns));
  auto alloc = c.invoke("node_allocation", bj::object{{"context", ctx}});
  ASSERT_TRUE(alloc) << alloc.error();
  ASSERT_TRUE(alloc->as_object().contains(node)) << bj::serialize(*alloc);
  // Other tests' pods may share the node; this one adds its million millicores.
  EXPECT_GE(alloc->at(node).at("cpuMillis").as_double(), 1e6) << bj::serialize(*alloc);
  kubectl("delete namespace --wait=false " + ns);
}

}  // namespace
