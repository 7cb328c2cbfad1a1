// object_ports from the outside: the real program in --serve mode against the
// local test cluster. The ports come from the copy a live list holds, so each
// case first subscribes its kind's list, then asks for the ports. A custom
// kind that keeps any fields carries what the API server would refuse on a
// Pod or Service (text ports, missing numbers), since the command reads the
// same fields of whatever kind it is given. ORVU_TEST_CLUSTER names the
// cluster directory; without it the tests are skipped, except in CI.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::cluster;

const char* const kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: portholders.ports.orvu.test}
spec:
  group: ports.orvu.test
  scope: Namespaced
  names: {kind: PortHolder, listKind: PortHolderList, plural: portholders, singular: portholder}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

struct Objects {
  std::string ns = orvu_test::unique_name("orvu-ports");
  fs::path dir = fs::temp_directory_path() / ns;

  Objects() {
    fs::create_directories(dir);
    const std::string node = [] {
      std::string n = cluster()->vars.at("CLUSTER_NODES");
      return n.substr(0, n.find(' '));
    }();
    apply(kCrd);
    cluster()->kubectl("wait --for=condition=Established crd/portholders.ports.orvu.test --timeout=60s");
    apply("apiVersion: v1\nkind: Namespace\nmetadata: {name: " + ns + "}\n---\n"
          "apiVersion: v1\nkind: Service\nmetadata: {name: db, namespace: " + ns + "}\n"
          "spec:\n  ports:\n  - {name: admin, port: 8443}\n  - {name: web, port: 8080}\n---\n"
          "apiVersion: v1\nkind: Pod\nmetadata: {name: two, namespace: " + ns + "}\n"
          "spec:\n  nodeName: " + node + "\n  containers:\n"
          "  - {name: a, image: registry.example/a:1, ports: [{name: web, containerPort: 8080}, {containerPort: 9090}]}\n"
          "  - {name: b, image: registry.example/b:1, ports: [{name: metrics, containerPort: 8080}]}\n---\n"
          "apiVersion: ports.orvu.test/v1\nkind: PortHolder\nmetadata: {name: odd, namespace: " + ns + "}\n"
          "spec:\n  ports:\n  - {name: b, port: 70}\n  - {name: noport}\n  - {name: text, port: \"80\"}\n"
          "  - {name: negative, port: -1}\n  - {name: large, port: 70000}\n  - {name: dup, port: 70}\n"
          "  containers:\n  - ports: [{name: 5, containerPort: 60}, {name: half, containerPort: 1.5}]\n"
          "  - {name: noports}\n");
  }
  ~Objects() {
    cluster()->try_kubectl("delete namespace --wait=false " + ns);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void apply(const std::string& yaml) const {
    orvu_test::spit(dir / "apply.yaml", yaml);
    // The tests of this file run as processes of their own and apply the same
    // CRD at once: the one that loses the race to create it applies again.
    const std::string args = "apply -f " + (dir / "apply.yaml").string();
    if (auto r = cluster()->try_kubectl(args); r.status != 0 && r.out.find("AlreadyExists") != std::string::npos)
      cluster()->kubectl(args);
    else
      EXPECT_EQ(r.status, 0) << "kubectl " << args << ":\n" << r.out;
  }
};

struct App {
  fs::path home;
  std::unique_ptr<BridgeClient> client;
  std::string ctx;

  explicit App(const std::string& tag) : home(fs::temp_directory_path() / ("orvu-ports-" + tag)) {
    fs::remove_all(home);
    fs::create_directories(home);
    client = orvu_test::start_with_kubeconfig(cluster()->dir / "kubeconfig", home);
    ctx = orvu_test::context_ids(*client).at("admin");
  }
  ~App() {
    client.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  std::expected<bj::value, std::string> call(std::string_view cmd, bj::value args) {
    return client->invoke(cmd, std::move(args), 60s);
  }
  bj::value ports(const bj::object& gvk, bj::value ns, const std::string& name) {
    auto r = call("object_ports", bj::object{{"context", ctx}, {"gvk", gvk}, {"namespace", ns}, {"name", name}});
    return r ? *r : bj::value(bj::string("error: " + r.error()));
  }
  // Opens the live list of `gvk` in `ns` and waits until it holds `name`.
  void watch(const bj::object& gvk, const std::string& ns, const std::string& name) {
    const bj::value target = bj::object{
        {"context", ctx}, {"gvk", gvk}, {"scope", {{"kind", "namespace"}, {"namespace", ns}}}};
    auto listed = orvu_test::watch_until_listed(*client, target, name);
    ASSERT_TRUE(listed) << listed.error();
  }
};

bj::object gvk(const std::string& group, const std::string& kind) {
  return {{"group", group}, {"version", "v1"}, {"kind", kind}};
}

TEST(PortCommandsCluster, PortsOfListedObjects) {
  REQUIRE_CLUSTER();
  Objects objects;
  App app(objects.ns);
  struct Case {
    bj::object gvk;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      // A Service's own ports, sorted by port.
      {gvk("", "Service"), "db", R"([{"port":8080,"name":"web"},{"port":8443,"name":"admin"}])"},
      // Two containers with one port: kept once, with the first name.
      {gvk("", "Pod"), "two", R"([{"port":8080,"name":"web"},{"port":9090,"name":null}])"},
      // No number, text, negative, beyond 65,535 and fractions skipped; a
      // name that is not text is null; the first of two equal ports stays.
      {gvk("ports.orvu.test", "PortHolder"), "odd", R"([{"port":60,"name":null},{"port":70,"name":"b"}])"},
  };
  for (const auto& c : cases) {
    app.watch(c.gvk, objects.ns, c.name);
    EXPECT_EQ(bj::serialize(app.ports(c.gvk, bj::value(objects.ns), c.name)), c.want) << c.name;
  }
}

TEST(PortCommandsCluster, AnObjectWithoutALiveListIsNotInTheStore) {
  REQUIRE_CLUSTER();
  Objects objects;
  App app(objects.ns);
  // The Service exists, but no list of Services is open.
  app.watch(gvk("", "Pod"), objects.ns, "two");
  const std::string service = bj::serialize(app.ports(gvk("", "Service"), bj::value(objects.ns), "db"));
  EXPECT_TRUE(service == R"("error: db nicht im Datenbestand")" || service == R"("error: db is not in the store")")
      << service;
  // A name the open list does not hold.
  const std::string gone = bj::serialize(app.ports(gvk("", "Pod"), bj::value(objects.ns), "missing"));
  EXPECT_NE(gone.find("missing"), std::string::npos) << gone;
  EXPECT_EQ(gone.rfind("\"error: ", 0), 0u) << gone;
}

}  // namespace
