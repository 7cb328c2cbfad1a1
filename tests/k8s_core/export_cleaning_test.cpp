/*
 * Checks how a Kubernetes object is prepared for export. strip_managed_metadata removes server and
 * kubectl bookkeeping in place, and ownership_hints reads from the metadata which controller owns
 * the object and which tool manages it. strip_for_export brings both together and returns YAML
 * text, cleaned JSON and the ownership. Input of an unexpected shape is left alone or yields empty
 * hints.
 */
#include "k8s_core/export_cleaning.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;

using orvu_test::parse;

// An annotations map that is empty, from the start or once last-applied is gone, disappears with
// its key; one with other entries stays. Fields such as uid, resourceVersion and status are kept,
// and values of the wrong type are not touched. A top-level array is not searched for objects.
TEST(ExportCleaning, RemovesOnlyTheBookkeeping) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"only last-applied: no annotations key",
       R"({"metadata":{"name":"a","annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}"}}})",
       R"({"metadata":{"name":"a"}})"},
      {"an empty map goes", R"({"metadata":{"name":"a","annotations":{}}})", R"({"metadata":{"name":"a"}})"},
      {"other annotations stay",
       R"({"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{}","x":"1"}}})",
       R"({"metadata":{"annotations":{"x":"1"}}})"},
      {"managedFields go, the rest stays",
       R"({"metadata":{"name":"a","uid":"u","resourceVersion":"7","generation":2,"finalizers":["f"],)"
       R"("ownerReferences":[{"kind":"K","name":"o"}],"managedFields":[{"manager":"kubectl"}]},"status":{"phase":"Running"}})",
       R"({"metadata":{"name":"a","uid":"u","resourceVersion":"7","generation":2,"finalizers":["f"],)"
       R"("ownerReferences":[{"kind":"K","name":"o"}]},"status":{"phase":"Running"}})"},
      {"annotations that are not a map stay", R"({"metadata":{"annotations":"x","managedFields":[]}})",
       R"({"metadata":{"annotations":"x"}})"},
      {"metadata that is not a map", R"({"metadata":[1]})", R"({"metadata":[1]})"},
      {"no metadata", R"({"spec":{}})", R"({"spec":{}})"},
      {"not an object", R"([{"metadata":{"managedFields":[]}}])", R"([{"metadata":{"managedFields":[]}}])"},
  };
  for (const auto& c : cases) {
    bj::value v = parse(c.in);
    strip_managed_metadata(v);
    // Boost.JSON compares objects without regard to key order, so this checks content only.
    EXPECT_EQ(v, parse(c.out)) << c.name;
  }
}

// Wraps a metadata fragment into a complete object by joining text, so meta must itself be valid
// JSON.
bj::value with_meta(std::string_view meta) { return parse(std::string(R"({"metadata":)") + std::string(meta) + "}"); }

// The owner is the reference whose controller is the boolean true, otherwise the first one; the
// string "true" does not count. A chosen reference without a string name gives no controller,
// while a missing apiVersion becomes an empty string.
TEST(OwnershipHints, TableOfExamples) {
  struct Case {
    const char* name;
    const char* meta;
    const char* hints;
  };
  // For managedBy, Argo CD goes before Flux, and both set reverts to true. A tracking id gives the
  // part before its first colon as release: "shop:apps/Deployment:prod/web" becomes "shop". Helm
  // needs the managed-by label, as a chart label alone names no manager; its release can come from
  // the instance label or the release-name annotation. Other managed-by values, such as kustomize,
  // are passed on as the tool name. Release and namespace are left out when unknown.
  const Case cases[] = {
      {"nothing", R"({"name":"a"})", "{}"},
      {"the controller, not the first reference",
       R"({"ownerReferences":[{"kind":"Other","name":"o","apiVersion":"v1"},)"
       R"({"kind":"ReplicaSet","name":"web-1","apiVersion":"apps/v1","controller":true}]})",
       R"({"controller":{"kind":"ReplicaSet","name":"web-1","apiVersion":"apps/v1"}})"},
      {"no controller flag: the first", R"({"ownerReferences":[{"kind":"A","name":"a"},{"kind":"B","name":"b"}]})",
       R"({"controller":{"kind":"A","name":"a","apiVersion":""}})"},
      {"controller false counts as no flag",
       R"({"ownerReferences":[{"kind":"A","name":"a","controller":false},{"kind":"B","name":"b","controller":"true"}]})",
       R"({"controller":{"kind":"A","name":"a","apiVersion":""}})"},
      {"a reference without a name", R"({"ownerReferences":[{"kind":"A","controller":true}]})", "{}"},
      {"a numeric name", R"({"ownerReferences":[{"kind":"A","name":5}]})", "{}"},
      {"empty references", R"({"ownerReferences":[]})", "{}"},
      {"Helm by managed-by without a chart",
       R"({"labels":{"app.kubernetes.io/managed-by":"Helm","app.kubernetes.io/instance":"web"}})",
       R"({"managedBy":{"tool":"Helm","release":"web","reverts":false}})"},
      {"a chart without release name, no managed-by", R"({"labels":{"helm.sh/chart":"web-1.0"}})", "{}"},
      {"Helm with chart and release",
       R"({"labels":{"helm.sh/chart":"web-1.0","app.kubernetes.io/managed-by":"Helm"},)"
       R"("annotations":{"meta.helm.sh/release-name":"shop","meta.helm.sh/release-namespace":"prod"}})",
       R"({"managedBy":{"tool":"Helm","release":"shop","namespace":"prod","reverts":false}})"},
      {"Argo CD wins over Flux",
       R"({"labels":{"argocd.argoproj.io/instance":"shop","kustomize.toolkit.fluxcd.io/name":"apps",)"
       R"("kustomize.toolkit.fluxcd.io/namespace":"flux-system"}})",
       R"({"managedBy":{"tool":"Argo CD","release":"shop","reverts":true}})"},
      {"Argo CD tracking id", R"({"annotations":{"argocd.argoproj.io/tracking-id":"shop:apps/Deployment:prod/web"}})",
       R"({"managedBy":{"tool":"Argo CD","release":"shop","reverts":true}})"},
      {"Flux with namespace",
       R"({"labels":{"kustomize.toolkit.fluxcd.io/name":"apps","kustomize.toolkit.fluxcd.io/namespace":"flux-system"}})",
       R"({"managedBy":{"tool":"Flux","release":"apps","namespace":"flux-system","reverts":true}})"},
      {"Flux without namespace", R"({"labels":{"kustomize.toolkit.fluxcd.io/name":"apps"}})",
       R"({"managedBy":{"tool":"Flux","release":"apps","reverts":true}})"},
      {"a numeric label counts as absent",
       R"({"labels":{"argocd.argoproj.io/instance":7,"app.kubernetes.io/managed-by":"kustomize"}})",
       R"({"managedBy":{"tool":"kustomize","reverts":false}})"},
      {"labels that are not a map", R"({"labels":["app.kubernetes.io/managed-by"]})", "{}"},
      {"both parts",
       R"({"ownerReferences":[{"kind":"ReplicaSet","name":"r","apiVersion":"apps/v1","controller":true}],)"
       R"("labels":{"app.kubernetes.io/managed-by":"Helm"}})",
       R"({"controller":{"kind":"ReplicaSet","name":"r","apiVersion":"apps/v1"},)"
       R"("managedBy":{"tool":"Helm","reverts":false}})"},
  };
  for (const auto& c : cases) {
    // Compared as text: the key order is part of the answer.
    EXPECT_EQ(bj::serialize(to_json(ownership_hints(with_meta(c.meta)))), bj::serialize(parse(c.hints))) << c.name;
  }
  // A value that is no object, or whose metadata is none, gives an empty Ownership instead of an
  // error.
  EXPECT_EQ(ownership_hints(bj::value("x")), Ownership{});
  EXPECT_EQ(ownership_hints(parse(R"({"metadata":"x"})")), Ownership{});
}

TEST(StripForExport, CleansSortsRendersAndReadsOwnership) {
  // The keys arrive unsorted, metadata before apiVersion and b before a, so the sorted output
  // below can't come from input order. last-applied is the only annotation, so the annotations key
  // has to vanish as well.
  bj::value stored = parse(
      R"({"metadata":{"name":"web","namespace":"shop","managedFields":[{"manager":"m"}],)"
      R"("annotations":{"kubectl.kubernetes.io/last-applied-configuration":"{\"a\":1}"},)"
      R"("labels":{"app.kubernetes.io/managed-by":"Helm"}},"kind":"ConfigMap","apiVersion":"v1","data":{"b":"1","a":"x"}})");
  const auto detail = strip_for_export(stored);
  // The string "1" keeps its quotes because a bare 1 would be read back as a number; x needs none.
  EXPECT_EQ(detail.yaml,
            "apiVersion: v1\ndata:\n  a: x\n  b: \"1\"\nkind: ConfigMap\nmetadata:\n  labels:\n"
            "    app.kubernetes.io/managed-by: Helm\n  name: web\n  namespace: shop\n");
  // Serialized before comparing, because the sorted key order must hold in the JSON as well and an
  // object comparison would ignore it.
  EXPECT_EQ(bj::serialize(detail.json),
            R"({"apiVersion":"v1","data":{"a":"x","b":"1"},"kind":"ConfigMap","metadata":{"labels":)"
            R"({"app.kubernetes.io/managed-by":"Helm"},"name":"web","namespace":"shop"}})");
  // The Helm label survives the cleaning and also feeds the ownership, so managed_by is set here
  // and can be dereferenced.
  EXPECT_EQ(detail.ownership.managed_by->tool, "Helm");
  const auto answer = to_json(strip_for_export(stored));
  std::vector<std::string> keys;
  for (const auto& kv : answer.as_object()) keys.emplace_back(kv.key());
  // Checks the order of the top-level keys in the answer, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"yaml", "json", "ownership"}));
}

TEST(StripForExport, AWriterFailureBecomesTheCommentAndNothingElseFails) {
  bj::value stored = parse(R"({"kind":"ConfigMap","metadata":{"name":"odd"},"data":{"a":"x\uFFFEy"}})");
  const auto detail = strip_for_export(stored);
  // The yaml field then holds the fixed notice followed by a reason that names the character. No
  // exception reaches the caller, and the JSON part is still filled in.
  EXPECT_TRUE(detail.yaml.starts_with(kYamlNotRenderable)) << detail.yaml;
  EXPECT_NE(detail.yaml.find("U+FFFE"), std::string::npos) << detail.yaml;
  EXPECT_EQ(detail.json.at("metadata").at("name"), "odd");
}

}  // namespace
}  // namespace k8s_core
