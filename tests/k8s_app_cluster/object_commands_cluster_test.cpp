// The object commands from the outside: the real program in --serve mode
// with the local test cluster's kubeconfig, driven through the command
// bridge as the page drives it. A view subscribes first (its watch holds the
// objects), then asks for an object's detail, manifest and related pods.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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

// The program with the cluster's kubeconfig, and the ids of its contexts.
struct App : orvu_test::ServedCluster {
  // The callback ignores the path it is handed and points the program at the kubeconfig in the
  // cluster directory. It dereferences cluster(), so REQUIRE_CLUSTER has to run before an App is
  // built.
  explicit App(const std::string& tag)
      : ServedCluster("object-" + tag, [](const fs::path&) { return cluster()->dir / "kubeconfig"; }) {}

  // Subscribes the target (the view's watch) and waits until its snapshot
  // holds `name`.
  void watch(const bj::value& target, const std::string& name) {
    // ASSERT_TRUE returns from this function only, so after a failure here the calling test goes
    // on with its next line.
    auto listed = orvu_test::watch_until_listed(*client, target, name);
    ASSERT_TRUE(listed) << listed.error();
  }
  // Polls `ok` until it holds; false after 60 s.
  static bool eventually(const std::function<bool()>& ok) {
    // The steady clock keeps the deadline independent of changes to the system time.
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The deadline is checked between tries only, so a slow `ok` can run past it and still count
    // when it returns true.
    while (std::chrono::steady_clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

// Builds the target that both the subscription and the object commands take. The version is fixed
// at v1, so group "" addresses core kinds and "apps" gives apps/v1.
bj::value target(const std::string& context, const std::string& group, const std::string& kind,
                 const std::string& ns) {
  // An empty `ns` asks for the all-namespaces scope, which also serves cluster-scoped kinds such
  // as Node.
  bj::object scope =
      ns.empty() ? bj::object{{"kind", "allNamespaces"}} : bj::object{{"kind", "namespace"}, {"namespace", ns}};
  return bj::object{{"context", context},
                    {"gvk", {{"group", group}, {"version", "v1"}, {"kind", kind}}},
                    {"scope", scope}};
}

// `ns` is a JSON value and not a string because the tests need all three forms: a name, null for a
// cluster-scoped object, and a number as a bad argument.
bj::value args(const bj::value& t, bj::value ns, const std::string& name) {
  return bj::object{{"target", t}, {"namespace", std::move(ns)}, {"name", name}};
}

// Applies `yaml` as admin through a file.
void apply_file(const fs::path& scratch, const std::string& yaml, const std::string& how = "apply") {
  // Each call overwrites the same file in `scratch`, so a test can apply several texts one after
  // the other but can't read an earlier one back.
  const fs::path f = scratch / "apply.yaml";
  orvu_test::spit(f, yaml);
  cluster()->kubectl(how + " -f " + f.string());
}

// Returns the keys in the order the object holds them. Boost.JSON keeps the order of the parsed
// text, so comparing this list checks the order of the answer's fields as well as their names.
std::vector<std::string> keys(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// A namespace that lives as long as the test's scope. The tests declare it before App, so the
// program is torn down first and the namespace is deleted after it. The delete does not wait for
// the cluster to finish, and the unique name keeps a later run from meeting the remains.
struct Namespace {
  std::string name = orvu_test::unique_name("orvu-object");
  Namespace() { cluster()->kubectl("create namespace " + name); }
  ~Namespace() { cluster()->try_kubectl("delete namespace --wait=false " + name); }
};

TEST(ObjectCommandsCluster, DetailManifestAndObjectOfAListedConfigMap) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app(ns.name);
  const std::string ctx = app.ids.at("admin");
  // Client-side apply leaves the last-applied annotation and managed fields.
  apply_file(app.home,
        "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: awkward\n  namespace: " + ns.name +
            "\ndata:\n  t: \"true\"\n  y: \"yes\"\n  h: \"0x1F\"\n  e: \"\"\n  sp: \" x\"\n  two: \"a\\nb\"\n"
            "  script: |\n    #!/bin/sh\n    echo hi\n  num: \"1e3\"\n  off: \"off\"\n  nul: \"null\"\n");
  const bj::value cms = target(ctx, "", "ConfigMap", ns.name);
  app.watch(cms, "awkward");

  auto manifest = app.call("get_manifest", args(cms, bj::value(ns.name), "awkward"));
  ASSERT_TRUE(manifest) << manifest.error();
  // Checked before as_string(), which throws on another kind: an object missing from the store
  // would come back as null.
  ASSERT_TRUE(manifest->is_string()) << bj::serialize(*manifest);
  const std::string yaml(manifest->as_string());
  EXPECT_TRUE(yaml.starts_with("apiVersion: v1\n")) << yaml;
  EXPECT_EQ(yaml.find("managedFields"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("last-applied-configuration"), std::string::npos) << yaml;
  // The test set no annotation of its own, so once last-applied is removed the whole map has to go
  // and not stay behind empty.
  EXPECT_EQ(yaml.find("annotations"), std::string::npos) << yaml;

  // kubectl reads the text back to the same data.
  orvu_test::spit(app.home / "manifest.yaml", yaml);
  // The client-side dry run only parses the text and prints it as JSON. A real create would fail,
  // since the ConfigMap already exists.
  auto read = cluster()->try_kubectl("create --dry-run=client -o json -f " + (app.home / "manifest.yaml").string());
  ASSERT_EQ(read.status, 0) << read.out;
  auto back = bj::parse(read.out);
  auto live = bj::parse(cluster()->kubectl("get configmap awkward -n " + ns.name + " -o json"));
  // The values are strings that YAML readers may take for something else when unquoted: true, yes
  // and off as booleans, 0x1F and 1e3 as numbers, null as no value. A manifest that dropped the
  // quotes would differ here or fail to read.
  EXPECT_EQ(back.at("data"), live.at("data"));
  // These two pin the values themselves: the comparison above would also pass if both sides had
  // lost the same blank or the same empty entry.
  EXPECT_EQ(back.at("data").at("sp"), " x");
  EXPECT_EQ(back.at("data").at("e"), "");

  // The object as the store holds it: managed fields included, keys sorted,
  // apiVersion and kind filled in for the listed object.
  auto object = app.call("get_object", args(cms, bj::value(ns.name), "awkward"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(keys(*object), (std::vector<std::string>{"apiVersion", "data", "kind", "metadata"}));
  EXPECT_EQ(object->at("kind"), "ConfigMap");
  EXPECT_TRUE(object->at("metadata").as_object().contains("managedFields"));
  auto meta_keys = keys(object->at("metadata"));
  EXPECT_TRUE(std::is_sorted(meta_keys.begin(), meta_keys.end()));

  auto detail = app.call("get_object_detail", args(cms, bj::value(ns.name), "awkward"));
  ASSERT_TRUE(detail) << detail.error();
  // The top-level fields come in this fixed order, unlike the sorted keys of the stored object.
  EXPECT_EQ(keys(*detail), (std::vector<std::string>{"yaml", "json", "ownership"}));
  // Both commands must give the same text for the same object.
  EXPECT_EQ(detail->at("yaml"), *manifest);
  EXPECT_FALSE(detail->at("json").at("metadata").as_object().contains("managedFields"));
  EXPECT_FALSE(detail->at("json").at("metadata").as_object().contains("annotations"));
  EXPECT_EQ(detail->at("json").at("data"), live.at("data"));
  EXPECT_EQ(detail->at("ownership"), bj::object{});

  // Not in the store: null from every command; a ConfigMap selects no pods.
  for (const char* cmd : {"get_object", "get_object_detail", "get_manifest", "get_related_pods"}) {
    auto none = app.call(cmd, args(cms, bj::value(ns.name), "missing"));
    // Not found is a successful call whose value is JSON null, so the call and its value are
    // checked separately.
    ASSERT_TRUE(none) << cmd << ": " << none.error();
    EXPECT_EQ(*none, nullptr) << cmd;
    // The name exists, but with a null namespace it is another key: lookups match namespace and
    // name together.
    auto wrong_ns = app.call(cmd, args(cms, nullptr, "awkward"));
    ASSERT_TRUE(wrong_ns) << cmd << ": " << wrong_ns.error();
    EXPECT_EQ(*wrong_ns, nullptr) << cmd;
  }
  // This object is in the store and the answer is still null, so null from get_related_pods can
  // mean either no such object or no selector.
  auto no_selector = app.call("get_related_pods", args(cms, bj::value(ns.name), "awkward"));
  ASSERT_TRUE(no_selector) << no_selector.error();
  EXPECT_EQ(*no_selector, nullptr);
}

TEST(ObjectCommandsCluster, LookupsStayInTheTargetsScope) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app(ns.name);
  const std::string ctx = app.ids.at("admin");
  cluster()->kubectl("create configmap only -n " + ns.name + " --from-literal=a=b");
  const bj::value all = target(ctx, "", "ConfigMap", "");
  app.watch(all, "only");
  auto found = app.call("get_object_detail", args(all, bj::value(ns.name), "only"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->at("json").at("metadata").at("name"), "only");
  // Only the all-namespaces watch runs: the namespace scope's store is not asked for.
  auto scoped = app.call("get_object_detail", args(target(ctx, "", "ConfigMap", ns.name), bj::value(ns.name), "only"));
  ASSERT_TRUE(scoped) << scoped.error();
  // The same ConfigMap is held by the all-namespaces watch, so null shows that a lookup does not
  // fall back to a wider scope.
  EXPECT_EQ(*scoped, nullptr);

  // A cluster-scoped Node: found with a null namespace only; no related pods.
  const bj::value nodes = target(ctx, "", "Node", "");
  app.watch(nodes, "node-0");
  auto node = app.call("get_object_detail", args(nodes, nullptr, "node-0"));
  ASSERT_TRUE(node) << node.error();
  // A null answer would make the at() calls below throw, so the kind of value is settled first.
  ASSERT_TRUE(node->is_object()) << bj::serialize(*node);
  EXPECT_TRUE(node->at("yaml").as_string().starts_with("apiVersion: v1\n"));
  EXPECT_EQ(node->at("json").at("kind"), "Node");
  // An empty string is not the same as null: it is looked up as a namespace name and finds
  // nothing.
  auto empty_ns = app.call("get_object_detail", args(nodes, bj::value(""), "node-0"));
  ASSERT_TRUE(empty_ns);
  EXPECT_EQ(*empty_ns, nullptr);
  auto pods = app.call("get_related_pods", args(nodes, nullptr, "node-0"));
  ASSERT_TRUE(pods) << pods.error();
  EXPECT_EQ(*pods, nullptr);
}

TEST(ObjectCommandsCluster, UnknownContextAndBadArguments) {
  REQUIRE_CLUSTER();
  // Nothing is created in the cluster here, so the test needs no namespace, only a unique tag.
  App app(orvu_test::unique_name("args"));
  // A context of the kubeconfig that was never connected: the commands never connect it.
  const std::string never = app.ids.at("no-exec");
  for (const char* cmd : {"get_object", "get_object_detail", "get_manifest", "get_related_pods"}) {
    auto r = app.call(cmd, args(target(never, "", "ConfigMap", "default"), bj::value("default"), "x"));
    ASSERT_FALSE(r) << cmd;
    // The error names the context by its id, the same value that was sent in the target.
    EXPECT_NE(r.error().find(never), std::string::npos) << cmd << ": " << r.error();
    auto missing = app.call(cmd, bj::object{{"namespace", "default"}, {"name", "x"}});
    ASSERT_FALSE(missing) << cmd;
    EXPECT_NE(missing.error().find("missing required key target"), std::string::npos) << missing.error();
    // The context in this call is not connected either, so an error that speaks of the namespace
    // shows that the bad argument is reported ahead of the context.
    auto number = app.call(cmd, args(target(never, "", "ConfigMap", ""), bj::value(5), "x"));
    ASSERT_FALSE(number) << cmd;
    EXPECT_NE(number.error().find("namespace"), std::string::npos) << number.error();
  }
  auto list = app.client->invoke("list_contexts");
  ASSERT_TRUE(list);
  for (const auto& e : list->at("contexts").as_array())
    if (e.at("id") == bj::value(never)) {
      // By now twelve calls have named or omitted this context, three for each of the four
      // commands, and it must still be unconnected.
      EXPECT_EQ(e.at("status"), "disconnected");
    }
}

// Pods held unscheduled by a scheduling gate, so that nothing else writes
// their status: the test writes it through the status subresource.
std::string gated_pod(const std::string& name, const std::string& ns, const std::string& app) {
  // The leading "---" makes each text a YAML document of its own, so the results can be joined
  // into one file.
  return "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + name + ", namespace: " + ns + ", labels: {app: " + app +
         "}}\nspec:\n  schedulingGates: [{name: orvu.test/hold}]\n  containers: [{name: c, image: busybox}]\n";
}
// Repeats the whole pod and adds the status, because kubectl replace wants a complete object.
// `status` is a one-line flow mapping and lands at the top level, beside spec.
std::string pod_status(const std::string& name, const std::string& ns, const std::string& app,
                       const std::string& status) {
  return gated_pod(name, ns, app) + "status: " + status + "\n";
}

TEST(ObjectCommandsCluster, RelatedPodsOfServicesAndDeployments) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app(ns.name);
  const std::string ctx = app.ids.at("admin");

  // Sixty pods behind a Service: ten crash-looping, twenty running, thirty pending.
  std::string pods, errors, running;
  // The remainder of i by 6 decides the state: 0 gives 10 crash-looping pods, 1, 3 and 4 give 30
  // running ones, and 2 and 5 leave 20 whose status is not written, so they stay pending.
  for (int i = 0; i < 60; ++i) {
    const std::string name = "many-" + std::to_string(100 + i);
    pods += gated_pod(name, ns.name, "many");
    if (i % 6 == 0)
      errors += pod_status(name, ns.name, "many",
                           "{phase: Running, containerStatuses: [{name: c, image: busybox, imageID: '', ready: false, "
                           "restartCount: 4, state: {waiting: {reason: CrashLoopBackOff}}}]}");
    else if (i % 3 == 0 || i % 3 == 1)
      running += pod_status(name, ns.name, "many",
                            "{phase: Running, containerStatuses: [{name: c, image: busybox, imageID: '', ready: true, "
                            "restartCount: 0, state: {running: {}}}]}");
  }
  // The pods have to exist before their status can be written, and a status sent along with a
  // create is not kept. Hence two steps.
  apply_file(app.home, pods, "create");
  apply_file(app.home, errors + running, "replace --subresource=status");
  apply_file(app.home, "apiVersion: v1\nkind: Service\nmetadata: {name: many, namespace: " + ns.name +
                      "}\nspec:\n  selector: {app: many}\n  ports: [{port: 80}]\n");
  const bj::value services = target(ctx, "", "Service", ns.name);
  // The selector is read from the stored Service, so without this watch the command would answer
  // null.
  app.watch(services, "many");
  auto related = app.call("get_related_pods", args(services, bj::value(ns.name), "many"));
  ASSERT_TRUE(related) << related.error();
  const auto& list = related->as_array();
  // Sixty pods match and 50 come back, worst first. The ordering has to come before the cut: the
  // last crash-looping pod is many-154, the 55th by name, and taking the first 50 names would lose
  // it.
  ASSERT_EQ(list.size(), 50u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(list[i].at("status"), "error") << i;
    EXPECT_EQ(list[i].at("reason"), "CrashLoopBackOff");
    EXPECT_EQ(list[i].at("restarts"), 4);
  }
  for (std::size_t i = 10; i < 50; ++i) EXPECT_NE(list[i].at("status"), "error") << i;
  // After the 10 errors come the 20 pending pods at 10 to 29, then 20 of the 30 running ones at 30
  // to 49.
  EXPECT_EQ(list[10].at("status"), "warning");
  EXPECT_EQ(list[49].at("status"), "ok");
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"name", "namespace", "status", "reason", "ready", "restarts",
                                                       "node", "createdAt"}));

  // Real Deployments: one selecting by matchLabels lists its own pods, one
  // with matchExpressions gets null.
  apply_file(app.home,
        "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: web, namespace: " + ns.name +
            "}\nspec:\n  replicas: 2\n  selector: {matchLabels: {tier: front, app: web}}\n"
            "  template:\n    metadata: {labels: {tier: front, app: web}}\n"
            "    spec: {containers: [{name: c, image: busybox}]}\n"
            "---\napiVersion: apps/v1\nkind: Deployment\nmetadata: {name: expr, namespace: " +
            ns.name +
            "}\nspec:\n  replicas: 1\n  selector: {matchExpressions: [{key: app, operator: In, values: [expr]}]}\n"
            "  template:\n    metadata: {labels: {app: expr}}\n    spec: {containers: [{name: c, image: busybox}]}\n");
  const bj::value deployments = target(ctx, "apps", "Deployment", ns.name);
  app.watch(deployments, "web");
  app.watch(deployments, "expr");
  bj::value web;
  // The cluster's controllers create the pods some time after the Deployment is stored, so the
  // command is asked again until both show. A failed call or a null answer counts as not yet.
  const bool two = App::eventually([&] {
    auto r = app.call("get_related_pods", args(deployments, bj::value(ns.name), "web"));
    if (!r || !r->is_array() || r->as_array().size() != 2) return false;
    web = *r;
    return true;
  });
  ASSERT_TRUE(two) << "the Deployment's two pods never showed: " << bj::serialize(web);
  for (const auto& p : web.as_array()) {
    // Pods of a Deployment carry its name as a prefix. The sixty "many" pods share the namespace
    // and must not appear here.
    EXPECT_TRUE(p.at("name").as_string().starts_with("web-")) << p;
    EXPECT_EQ(p.at("namespace"), bj::value(ns.name));
  }
  auto expr = app.call("get_related_pods", args(deployments, bj::value(ns.name), "expr"));
  ASSERT_TRUE(expr) << expr.error();
  // Null and not an empty list: the selector is not evaluated, whether or not a pod with app=expr
  // exists.
  EXPECT_EQ(*expr, nullptr);
}

TEST(ObjectCommandsCluster, AForbiddenPodListNamesTheContext) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app(ns.name);
  // The limited identity may watch Services here, but list pods only in team-a.
  apply_file(app.home,
        "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata: {name: services, namespace: " + ns.name +
            "}\nrules:\n- {apiGroups: [''], resources: [services], verbs: [get, list, watch]}\n"
            "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata: {name: services, namespace: " +
            ns.name +
            "}\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: services}\n"
            "subjects:\n- {kind: User, name: orvu-limited, apiGroup: rbac.authorization.k8s.io}\n"
            "---\napiVersion: v1\nkind: Service\nmetadata: {name: web, namespace: " +
            ns.name + "}\nspec:\n  selector: {app: web}\n  ports: [{port: 80}]\n");
  const bj::value services = target(app.ids.at("limited"), "", "Service", ns.name);
  // The Role allows this watch, so the failure that follows comes from listing the pods and not
  // from reaching the Service.
  app.watch(services, "web");
  auto r = app.call("get_related_pods", args(services, bj::value(ns.name), "web"));
  ASSERT_FALSE(r) << bj::serialize(*r);
  // The first letter is left out so that both "Context limited" and "context limited" match, as
  // the German and English messages write it.
  EXPECT_NE(r.error().find("ontext limited"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("forbidden"), std::string::npos) << r.error();
}

}  // namespace
