// Reading the discovery documents, choosing a group's version and selecting
// the listable kinds. The requests themselves run against the local test
// cluster (tests/k8s_core_cluster/api_discovery_cluster_test.cpp).
#include "k8s_core/api_discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include <boost/json.hpp>

namespace k8s_core {
namespace {

namespace bj = boost::json;

// Sorts the same names from 20 shuffled starts, so a comparison that gives the right result for
// one input order only would be caught. The seed is fixed, which makes a failure repeatable.
TEST(ApiDiscovery, VersionPriorityOrdersGaThenBetaThenAlphaThenOtherNames) {
  // "v10" before "v2" shows that numbers are compared by value and not as text. "v1beta" lacks its
  // second number and the long run of nines does not fit 64 bits, so both fall among the other
  // names. There "V1" comes first because upper-case letters have lower byte values.
  const std::vector<std::string> expected = {
      "v10", "v2", "v1",                          // plain versions, higher first
      "v3beta1", "v2beta2", "v2beta1", "v1beta10", "v1beta2",  // beta: major, then minor, higher first
      "v11alpha1", "v2alpha3", "v1alpha1",        // alpha
      // Names that follow none of the patterns, in byte order.
      "V1", "bar", "foo", "v", "v1beta", "v1gamma1", "v1x", "v99999999999999999999999", "vbeta1"};
  std::vector<std::string> shuffled = expected;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Sorts a copy, so each round shuffles on from the previous shuffle and not from a list
    // already in order.
    std::vector<std::string> sorted = shuffled;
    std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) { return version_precedes(a, b); });
    ASSERT_EQ(sorted, expected);
  }
  // A strict order: nothing precedes itself.
  for (const auto& v : expected) EXPECT_FALSE(version_precedes(v, v)) << v;
}

// The preferred version is taken as named, without a look at the versions served. The priority
// order decides only when none is named.
TEST(ApiDiscovery, ChosenVersionIsThePreferredOneElseTheHighestByPriority) {
  // Builds a group whose versions list no resources, since the choice depends on the version names
  // alone.
  auto group = [](std::optional<std::string> preferred, std::vector<std::string> versions) {
    ServedGroup g;
    g.name = "example.com";
    g.preferred_version = std::move(preferred);
    for (auto& v : versions) g.versions.push_back({std::move(v), {}});
    return g;
  };
  struct Case {
    ServedGroup group;
    std::optional<std::string> chosen;
  };
  // In the second case "v1" wins although it is listed last and "v2alpha1" has the higher number,
  // because plain versions come before beta and alpha ones. "zeta" and "alpha" follow no pattern,
  // so byte order picks "alpha". Without a preferred version and without versions there is no
  // choice at all.
  const Case cases[] = {
      {group("v1beta1", {"v1", "v1beta1"}), "v1beta1"},   // the server's word wins over priority
      {group(std::nullopt, {"v1beta1", "v2alpha1", "v1"}), "v1"},
      {group(std::nullopt, {"v1alpha1", "v1beta1"}), "v1beta1"},
      {group(std::nullopt, {"zeta", "alpha"}), "alpha"},
      {group("v3", {"v1"}), "v3"},                         // named but not served: still the choice
      {group(std::nullopt, {}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_version(c.group), c.chosen);
}

ListedResource res(std::string name, std::string kind, bool namespaced, std::vector<std::string> verbs) {
  return {std::move(name), std::move(kind), namespaced, std::move(verbs)};
}

// The verb that matters for the selection is "list"; the other two come along as they would in a
// usual answer.
const std::vector<std::string> kReadOnly = {"get", "list", "watch"};

// One input mixes the reasons for leaving a resource out with the sorting rules, and a single
// comparison covers both. A wrong selection and a wrong order therefore fail at the same line.
TEST(ApiDiscovery, SelectionKeepsListableKindsOfTheChosenVersionSortedByGroupAndKind) {
  std::vector<ServedGroup> groups;
  // Listed first by the server, but sorted after the core group.
  groups.push_back({"apps",
                    "v1",
                    {{"v1",
                      {res("statefulsets", "StatefulSet", true, kReadOnly), res("deployments", "Deployment", true, kReadOnly),
                       res("deployments/scale", "Scale", true, {"get", "list", "patch"}),
                       res("controllerrevisions", "ControllerRevision", true, kReadOnly)}}}});
  // v1 preferred: the kind only v1beta1 serves stays out.
  groups.push_back({"example.com",
                    "v1",
                    {{"v1beta1", {res("widgets", "Widget", true, kReadOnly), res("gadgets", "Gadget", false, kReadOnly)}},
                     {"v1", {res("widgets", "Widget", true, kReadOnly)}}}});
  // A preferred version the group does not serve: nothing.
  groups.push_back({"ghost.example.com", "v2", {{"v1", {res("ghosts", "Ghost", true, kReadOnly)}}}});
  // No preferred version named: the highest by priority.
  groups.push_back({"nopref.example.com",
                    std::nullopt,
                    {{"v1alpha1", {res("olds", "Old", true, kReadOnly)}},
                     {"v1beta2", {res("news", "New", true, kReadOnly)}}}});
  // The core group has the empty name. It is added last and yet leads the result, because the
  // empty string sorts before any other. Of its entries "bindings" can only be created, "pods/log"
  // cannot be listed, and "listers" has verbs that merely resemble "list", so these three stay
  // out.
  groups.push_back({"",
                    "v1",
                    {{"v1",
                      {res("pods", "Pod", true, {"create", "delete", "get", "list", "watch"}),
                       res("pods/log", "Pod", true, {"get"}), res("bindings", "Binding", true, {"create"}),
                       res("nodes", "Node", false, kReadOnly),
                       // "list" must be the exact verb.
                       res("listers", "Lister", false, {"LIST", "lists", "deletecollection"}),
                       // Byte order: upper-case letters sort before lower-case ones.
                       res("zs", "Zed", false, kReadOnly), res("as", "aLower", false, kReadOnly),
                       // Equal group and kind keep the server's order.
                       res("events-b", "Event", true, kReadOnly), res("events-a", "Event", true, kReadOnly)}}}});

  // "deployments/scale" is missing although its verbs contain "list": a name with a slash is a
  // subresource and never a kind of its own here. Gadget is missing because only v1beta1 serves
  // it, Ghost because v2 has no entry in its group, and Old because v1beta2 comes before v1alpha1.
  const std::vector<ApiResourceInfo> expected = {
      {"", "v1", "Event", "events-b", true},
      {"", "v1", "Event", "events-a", true},
      {"", "v1", "Node", "nodes", false},
      {"", "v1", "Pod", "pods", true},
      {"", "v1", "Zed", "zs", false},
      {"", "v1", "aLower", "as", false},
      {"apps", "v1", "ControllerRevision", "controllerrevisions", true},
      {"apps", "v1", "Deployment", "deployments", true},
      {"apps", "v1", "StatefulSet", "statefulsets", true},
      {"example.com", "v1", "Widget", "widgets", true},
      {"nopref.example.com", "v1beta2", "New", "news", true},
  };
  EXPECT_EQ(select_api_resources(groups), expected);
}

TEST(ApiDiscovery, ReadersTakeDefaultsForAbsentKeysAndRefuseWrongTypes) {
  // "singularName" and "shortNames" are not read and must not disturb the reader. The entry "bare"
  // has neither "namespaced" nor "verbs" and comes out as false and an empty list.
  auto resources = read_resource_list(bj::parse(R"({"kind":"APIResourceList","groupVersion":"v1","resources":[
      {"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["get","list"],"shortNames":["po"]},
      {"name":"pods/log","namespaced":true,"kind":"Pod","verbs":["get"]},
      {"name":"bare","kind":"Bare"}]})"));
  ASSERT_TRUE(resources) << resources.error();
  EXPECT_EQ(*resources, (std::vector<ListedResource>{res("pods", "Pod", true, {"get", "list"}),
                                                     res("pods/log", "Pod", true, {"get"}), res("bare", "Bare", false, {})}));
  // The slash in the name makes the difference: "pods" is a resource of its own, "pods/log" a
  // subresource. The kind is Pod for both and cannot tell them apart.
  EXPECT_FALSE((*resources)[0].subresource());
  EXPECT_TRUE((*resources)[1].subresource());

  // The three groups differ in their preferred version: named, absent, and present but empty. An
  // empty version must read as no preference, or the choice would later settle on a version
  // without a name. The third group also has no "versions" key, which gives an empty list.
  auto groups = read_group_list(bj::parse(R"({"kind":"APIGroupList","groups":[
      {"name":"apps","versions":[{"groupVersion":"apps/v1","version":"v1"}],
       "preferredVersion":{"groupVersion":"apps/v1","version":"v1"}},
      {"name":"b.example.com","versions":[{"groupVersion":"b.example.com/v1beta1","version":"v1beta1"}]},
      {"name":"c.example.com","preferredVersion":{"groupVersion":"c.example.com/","version":""}}]})"));
  ASSERT_TRUE(groups) << groups.error();
  EXPECT_EQ(*groups, (std::vector<ListedGroup>{{"apps", {{"apps/v1", "v1"}}, "v1"},
                                               {"b.example.com", {{"b.example.com/v1beta1", "v1beta1"}}, std::nullopt},
                                               {"c.example.com", {}, std::nullopt}}));

  // Only the version names are kept; the server addresses beside them are ignored.
  auto versions = read_api_versions(bj::parse(R"({"kind":"APIVersions","versions":["v1"],
      "serverAddressByClientCIDRs":[{"clientCIDR":"0.0.0.0/0","serverAddress":"127.0.0.1:6443"}]})"));
  ASSERT_TRUE(versions) << versions.error();
  EXPECT_EQ(*versions, std::vector<std::string>{"v1"});

  // Empty documents: nothing listed.
  EXPECT_EQ(read_resource_list(bj::parse("{}")).value(), std::vector<ListedResource>{});
  // The document has no "kind" either, so the readers do not insist on it. value() throws if a
  // reader refuses the document, which fails the test.
  EXPECT_EQ(read_group_list(bj::parse("{}")).value(), std::vector<ListedGroup>{});
  EXPECT_EQ(read_api_versions(bj::parse("{}")).value(), std::vector<std::string>{});
}

// Each message has to say where the fault lies, by document or by path with indexes from 0, so
// that a bad answer from a server can be traced to one entry.
TEST(ApiDiscovery, ReadersNameWhatDoesNotFit) {
  using Reader = std::function<std::expected<bool, std::string>(const bj::value&)>;
  // The three readers return different types and cannot share a table column. The wrapper drops
  // the value that was read, keeps the error text and gives them all one signature.
  auto as_check = [](auto reader) -> Reader {
    return [reader](const bj::value& v) -> std::expected<bool, std::string> {
      auto r = reader(v);
      if (!r) return std::unexpected(r.error());
      return true;
    };
  };
  // The table holds pointers to these three objects, so they have to outlive it.
  const Reader resources = as_check(&read_resource_list);
  const Reader groups = as_check(&read_group_list);
  const Reader versions = as_check(&read_api_versions);
  struct Case {
    const Reader* reader;
    const char* doc;
    const char* error;
  };
  // The path grows with the nesting: a bad verb in the second resource is reported as `verbs[1]`
  // under resources[1], after the valid first resource has been passed. A fault inside a preferred
  // version names the group's index as well.
  const Case cases[] = {
      {&resources, R"([])", "APIResourceList: expected an object, found an array"},
      {&resources, R"({"resources":{}})", "APIResourceList: invalid type for `resources`"},
      {&resources, R"({"resources":[7]})", "resources[0]: expected an object, found an integer"},
      {&resources, R"({"resources":[{"kind":"Pod"}]})", "resources[0]: missing field `name`"},
      {&resources, R"({"resources":[{"name":"pods"}]})", "resources[0]: missing field `kind`"},
      {&resources, R"({"resources":[{"name":"pods","kind":"Pod","namespaced":"yes"}]})",
       "resources[0]: invalid type for `namespaced`"},
      {&resources, R"({"resources":[{"name":"a","kind":"A"},{"name":"pods","kind":"Pod","verbs":["get",1]}]})",
       "resources[1]: invalid type for `verbs[1]`: expected a string, found an integer"},
      {&resources, R"({"resources":[{"name":"pods","kind":"Pod","verbs":"list"}]})",
       "resources[0]: invalid type for `verbs`"},
      {&groups, R"("apps")", "APIGroupList: expected an object, found a string"},
      {&groups, R"({"groups":[{"versions":[]}]})", "groups[0]: missing field `name`"},
      {&groups, R"({"groups":[{"name":"a","versions":[{"version":"v1"}]}]})",
       "groups[0].versions[0]: missing field `groupVersion`"},
      {&groups, R"({"groups":[{"name":"a","versions":[{"groupVersion":"a/v1"}]}]})",
       "groups[0].versions[0]: missing field `version`"},
      {&groups, R"({"groups":[{"name":"a","preferredVersion":"v1"}]})", "groups[0]: invalid type for `preferredVersion`"},
      {&groups, R"({"groups":[{"name":"a","preferredVersion":{"version":1}}]})",
       "groups[0].preferredVersion: invalid type for `version`"},
      {&versions, R"({"versions":"v1"})", "APIVersions: invalid type for `versions`"},
      {&versions, R"({"versions":[null]})", "APIVersions: invalid type for `versions[0]`"},
  };
  // The document is part of the trace, so a failure shows which row it came from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = (*c.reader)(bj::parse(c.doc));
    // Tests whether the result holds a value, not the bool inside it. It must stop here on a
    // value, because error() may not be called then.
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, so this is a prefix check. A message may
    // go on with more detail, such as the type that was found.
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

// Compares the serialized text and not parsed values, because two JSON objects with their keys in
// a different order would be equal as values.
TEST(ApiDiscovery, AnswerKeepsTheKeysInOrder) {
  const std::vector<ApiResourceInfo> list = {{"", "v1", "Node", "nodes", false},
                                             {"apps", "v1", "Deployment", "deployments", true}};
  EXPECT_EQ(bj::serialize(api_resources_to_json(list)),
            R"([{"group":"","version":"v1","kind":"Node","plural":"nodes","namespaced":false},)"
            R"({"group":"apps","version":"v1","kind":"Deployment","plural":"deployments","namespaced":true}])");
  // An empty list has to become an empty array and not null, so that a reader can iterate over it
  // in either case.
  EXPECT_EQ(bj::serialize(api_resources_to_json({})), "[]");
}

}  // namespace
}  // namespace k8s_core
