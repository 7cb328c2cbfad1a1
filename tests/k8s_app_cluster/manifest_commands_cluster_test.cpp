// The YAML editor's commands from the outside: the real program in --serve
// mode with a kubeconfig made from the local test cluster's (an admin
// context whose namespace is team-a, and one whose server is a loopback port
// where nothing listens), driven through the command bridge as the page
// drives it. Schema answers come from the API server's own OpenAPI v3
// documents; the log output is read for the fetch records.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/microsocks.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::cluster;

// The program with a copy of the cluster's kubeconfig plus the contexts
// "team" (admin, namespace team-a) and "dead" (admin's user, a server where
// nothing listens).
struct App : orvu_test::ServedCluster {
  explicit App(const std::string& tag)
      : ServedCluster("manifest-" + tag, [](const fs::path& home) {
          const fs::path kubeconfig = home / "kubeconfig";
          fs::copy_file(cluster()->dir / "kubeconfig", kubeconfig);
          const auto* admin = cluster()->kubeconfig.context("admin");
          EXPECT_NE(admin, nullptr);
          const std::string kc = cluster()->vars.at("CLUSTER_KUBECTL") + " --kubeconfig=" + kubeconfig.string() + " ";
          orvu_test::shell(kc + "config set-context team --cluster=" + admin->cluster + " --user=" + admin->user +
                           " --namespace=team-a");
          orvu_test::shell(kc + "config set-cluster dead --insecure-skip-tls-verify=true --server=https://127.0.0.1:" +
                           std::to_string(orvu_test::free_port()));
          orvu_test::shell(kc + "config set-context dead --cluster=dead --user=" + admin->user);
          return kubeconfig;
        }) {}

  std::expected<bj::value, std::string> describe(const std::string& context, const std::string& manifest) {
    return call("describe_manifest", bj::object{{"context", ids.at(context)}, {"manifest", manifest}});
  }
  std::expected<bj::value, std::string> fields(const std::string& context, bj::value gvk,
                                               std::vector<std::string> path) {
    return call("schema_fields",
                bj::object{{"context", ids.at(context)}, {"gvk", std::move(gvk)}, {"path", bj::value_from(path)}});
  }
  std::string status(const std::string& context) {
    auto list = client->invoke("list_contexts");
    EXPECT_TRUE(list) << list.error();
    if (!list) return {};
    for (const auto& e : list->at("contexts").as_array())
      if (e.at("contextName") == bj::value(context)) return std::string(e.at("status").as_string());
    return {};
  }
  // Stdout lines holding every one of `parts`.
  std::size_t lines_with(const std::vector<std::string>& parts) const {
    std::size_t n = 0;
    for (const auto& line : client->stdout_lines())
      if (std::all_of(parts.begin(), parts.end(), [&](const auto& p) { return line.find(p) != std::string::npos; }))
        ++n;
    return n;
  }
};

bj::value gvk(const std::string& group, const std::string& version, const std::string& kind) {
  return bj::object{{"group", group}, {"version", version}, {"kind", kind}};
}

std::vector<std::string> names(const bj::value& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields.as_array()) out.emplace_back(f.at("name").as_string());
  return out;
}

const bj::value* field(const bj::value& fields, const std::string& name) {
  for (const auto& f : fields.as_array())
    if (f.at("name") == bj::value(name)) return &f;
  return nullptr;
}

TEST(ManifestCommandsCluster, DescribeManifestFillsTheNamespaceByTheKindsScope) {
  REQUIRE_CLUSTER();
  App app(orvu_test::unique_name("describe"));
  const std::string meta = "metadata:\n  name: x\n";

  // The namespace "" is an answer of its own: the context stays unconnected.
  auto given_empty = app.describe("team", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: x\n  namespace: ''\n");
  ASSERT_TRUE(given_empty) << given_empty.error();
  EXPECT_EQ(bj::serialize(*given_empty),
            R"({"gvk":{"group":"","version":"v1","kind":"ConfigMap"},"namespace":"","name":"x"})");
  EXPECT_EQ(app.status("team"), "disconnected");
  // A manifest with a namespace needs no cluster, reachable or not.
  auto unreachable = app.describe("dead", "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: w\n  namespace: shop\n");
  ASSERT_TRUE(unreachable) << unreachable.error();
  EXPECT_EQ(bj::serialize(*unreachable),
            R"({"gvk":{"group":"apps","version":"v1","kind":"Deployment"},"namespace":"shop","name":"w"})");
  EXPECT_EQ(app.status("dead"), "disconnected");

  struct Case {
    std::string manifest;
    bj::value namespace_;
  };
  const std::vector<Case> cases = {
      {"apiVersion: v1\nkind: ConfigMap\n" + meta, "team-a"},
      {"apiVersion: apps/v1\nkind: Deployment\n" + meta, "team-a"},
      {"apiVersion: v1\nkind: Namespace\n" + meta, nullptr},
      {"apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\n" + meta, nullptr},
      // The cluster knows no such kind: the default namespace.
      {"apiVersion: nothing.orvu.test/v1\nkind: Unknown\n" + meta, "team-a"},
      {"apiVersion: v1\nkind: NoSuchKind\n" + meta, "team-a"},
  };
  for (const auto& c : cases) {
    auto r = app.describe("team", c.manifest);
    ASSERT_TRUE(r) << c.manifest << "\n" << r.error();
    EXPECT_EQ(r->at("namespace"), c.namespace_) << c.manifest;
    EXPECT_EQ(r->at("name"), "x");
  }
  EXPECT_EQ(app.status("team"), "connected");

  // Without a namespace the unreachable context must be asked: its failure
  // is the answer.
  auto failed = app.describe("dead", "apiVersion: v1\nkind: ConfigMap\n" + meta);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("dead"), std::string::npos) << failed.error();
  // A manifest the checks refuse never reaches the cluster.
  auto broken = app.describe("dead", "apiVersion: v1\nkind: ConfigMap\n" + meta + "---\nkind: [x\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("error at line 7, column 1: end of sequence flow not found"), std::string::npos) << broken.error();
  auto two = app.describe("dead", "apiVersion: v1\nkind: ConfigMap\n" + meta + "---\n---\napiVersion: v1\nkind: ConfigMap\n" + meta);
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().find("Mehrere Manifeste") != std::string::npos ||
              two.error().find("Several manifests") != std::string::npos)
      << two.error();
}

// A custom resource definition of the test's own group whose schema holds
// the description cases.
struct Crd {
  std::string group = orvu_test::unique_name("schema") + ".orvu.test";
  fs::path file;
  explicit Crd(const fs::path& dir) : file(dir / "crd.yaml") {
    orvu_test::spit(file, "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
                          "  name: gadgets." + group + "\nspec:\n  group: " + group + "\n"
                          "  scope: Namespaced\n  names:\n    plural: gadgets\n    singular: gadget\n    kind: Gadget\n"
                          "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
                          "      openAPIV3Schema:\n        type: object\n        properties:\n"
                          "          spec:\n            type: object\n            required: [size]\n"
                          "            properties:\n"
                          "              size:\n                type: integer\n"
                          "                description: The size in units. Larger is slower.\n"
                          "              colour:\n                type: string\n"
                          "                description: Colour of the gadget.\n"
                          "              label:\n                type: string\n"
                          "                description: \"   Trimmed text\"\n"
                          "              parts:\n                type: array\n                items:\n"
                          "                  type: object\n                  properties:\n"
                          "                    id:\n                      type: string\n");
    cluster()->kubectl("apply -f " + file.string());
    cluster()->kubectl("wait --for=condition=Established --timeout=60s crd/gadgets." + group);
  }
  ~Crd() { cluster()->try_kubectl("delete --wait=false -f " + file.string()); }
  // The API server publishes the schema shortly after the definition is
  // established; a document fetched before would lack the kind.
  bool published() const {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = cluster()->try_kubectl("get --raw /openapi/v3/apis/" + group + "/v1");
      if (r.status == 0 && r.out.find("\"Gadget\"") != std::string::npos) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

TEST(ManifestCommandsCluster, SchemaFieldsFromTheClustersOpenApiDocuments) {
  REQUIRE_CLUSTER();
  App app(orvu_test::unique_name("schema"));
  const bj::value deployment = gvk("apps", "v1", "Deployment");

  // Top level of a kind without a required list: sorted by name; metadata
  // typed and described by the schema it refers to.
  auto cm = app.fields("admin", gvk("", "v1", "ConfigMap"), {});
  ASSERT_TRUE(cm) << cm.error();
  EXPECT_EQ(names(*cm), (std::vector<std::string>{"apiVersion", "binaryData", "data", "immutable", "kind", "metadata"}));
  for (const auto& f : cm->as_array()) EXPECT_EQ(f.at("required"), false) << bj::serialize(f);
  const bj::value* metadata = field(*cm, "metadata");
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->at("kind"), "object");
  EXPECT_EQ(metadata->at("doc"),
            "ObjectMeta is metadata that all persisted resources must have, which includes all objects users must create.");
  EXPECT_EQ(bj::serialize(cm->as_array().front()), bj::serialize(bj::object{
      {"name", "apiVersion"}, {"kind", "string"}, {"required", false},
      {"doc", "APIVersion defines the versioned schema of this representation of an object."}}));

  // Required fields first, then by name.
  auto spec = app.fields("admin", deployment, {"spec"});
  ASSERT_TRUE(spec) << spec.error();
  auto spec_names = names(*spec);
  ASSERT_GE(spec_names.size(), 3u);
  EXPECT_EQ(spec_names[0], "selector");
  EXPECT_EQ(spec_names[1], "template");
  EXPECT_TRUE(std::is_sorted(spec_names.begin() + 2, spec_names.end()));
  EXPECT_EQ(spec->at(0).at("required"), true);
  EXPECT_EQ(spec->at(2).at("required"), false);

  // One container's fields, the list entered through its items.
  auto containers = app.fields("admin", deployment, {"spec", "template", "spec", "containers"});
  ASSERT_TRUE(containers) << containers.error();
  auto container_names = names(*containers);
  ASSERT_FALSE(container_names.empty());
  EXPECT_EQ(container_names.front(), "name");
  for (const char* n : {"image", "ports", "env", "resources"})
    EXPECT_NE(std::find(container_names.begin(), container_names.end(), n), container_names.end()) << n;
  auto list_index = app.fields("admin", deployment, {"spec", "template", "spec", "containers", "0"});
  ASSERT_TRUE(list_index) << list_index.error();
  EXPECT_EQ(*list_index, bj::array{});

  // An int-or-string field names no type.
  auto ports = app.fields("admin", gvk("", "v1", "Service"), {"spec", "ports"});
  ASSERT_TRUE(ports) << ports.error();
  const bj::value* target_port = field(*ports, "targetPort");
  ASSERT_NE(target_port, nullptr) << bj::serialize(*ports);
  EXPECT_EQ(target_port->at("kind"), "object");
  EXPECT_EQ(field(*ports, "port")->at("kind"), "integer");
  EXPECT_EQ(field(*ports, "port")->at("required"), true);

  // A misspelled kind: nothing, and the cached document is not fetched again.
  ASSERT_TRUE(app.client->wait_for_line("schema fields kind=Deployment path=spec.template.spec.containers.0 count=0"));
  auto misspelled = app.fields("admin", gvk("apps", "v1", "Deploymnet"), {});
  ASSERT_TRUE(misspelled) << misspelled.error();
  EXPECT_EQ(*misspelled, bj::array{});
  ASSERT_TRUE(app.client->wait_for_line("schema fields kind=Deploymnet path= count=0"));
  EXPECT_EQ(app.lines_with({"openapi schema fetched", "pfad=/openapi/v3/apis/apps/v1"}), 1u);
  EXPECT_EQ(app.lines_with({"openapi schema fetched", "pfad=/openapi/v3/api/v1"}), 1u);

  // A group version the cluster does not serve: nothing, one WARN per call,
  // nothing cached; no "schema fields" record.
  for (int i = 1; i <= 2; ++i) {
    auto unserved = app.fields("admin", gvk("nothing.orvu.test", "v1", "Thing"), {});
    ASSERT_TRUE(unserved) << unserved.error();
    EXPECT_EQ(*unserved, bj::array{});
    EXPECT_TRUE(app.client->wait_for_lines("openapi schema not readable pfad=/openapi/v3/apis/nothing.orvu.test/v1 error=",
                                           static_cast<std::size_t>(i)))
        << "WARN record of call " << i;
  }
  EXPECT_EQ(app.lines_with({"schema fields kind=Thing"}), 0u);

  // A context that cannot connect fails the command.
  auto dead = app.fields("dead", deployment, {});
  ASSERT_FALSE(dead);
  EXPECT_NE(dead.error().find("dead"), std::string::npos) << dead.error();
}

TEST(ManifestCommandsCluster, SchemaFieldsOfACustomKind) {
  REQUIRE_CLUSTER();
  App app(orvu_test::unique_name("custom"));
  Crd crd(app.home);
  ASSERT_TRUE(crd.published()) << "the API server never published the schema of " << crd.group;
  auto spec = app.fields("admin", gvk(crd.group, "v1", "Gadget"), {"spec"});
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(bj::serialize(*spec),
            R"([{"name":"size","kind":"integer","required":true,"doc":"The size in units."},)"
            R"({"name":"colour","kind":"string","required":false,"doc":"Colour of the gadget."},)"
            R"({"name":"label","kind":"string","required":false,"doc":"Trimmed text"},)"
            R"({"name":"parts","kind":"array","required":false,"doc":null}])");
  auto parts = app.fields("admin", gvk(crd.group, "v1", "Gadget"), {"spec", "parts"});
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ(bj::serialize(*parts), R"([{"name":"id","kind":"string","required":false,"doc":null}])");
  auto top = app.fields("admin", gvk(crd.group, "v1", "Gadget"), {});
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(names(*top), (std::vector<std::string>{"apiVersion", "kind", "metadata", "spec"}));
}

}  // namespace
