/*
 * Checks how a command given as JSON becomes a typed command, and what the rest of the program can
 * ask of it afterwards. The tag in "kind" selects the variant, whose fields are then read with
 * their own range and type rules; a refusal carries a message that names the field or the value.
 * Decoded commands are queried through free functions for their kind, namespace and object name.
 * Commands built directly in code are used for the readable one-line description and the
 * destructive flag. The last test covers the request paths and write parameters, for which no
 * server has to answer.
 */
#include "k8s_core/command.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "support/json_text.hpp"
#include "support/offline_client.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using orvu_test::parse;

// A key with its value but without outer braces, so that it can be spliced between other fields;
// obj() adds the braces.
constexpr const char* kGvk = R"("gvk": {"group": "apps", "version": "v1", "kind": "Deployment"})";

std::string obj(const std::string& fields) { return "{" + fields + "}"; }

// Each row states either that a document decodes or which part of the message must appear when it
// does not.
TEST(CommandDecoding, Table) {
  struct Case {
    std::string name;
    std::string json;
    // Part of the decoder's message; empty: decodes.
    std::string error;
  };
  // A std::string, because two string literals or char pointers cannot be joined with +.
  const std::string g = kGvk;
  // The replica rows sit on the edges of a signed 32-bit integer: 2147483647 is 2^31 - 1 and
  // passes, one more is refused, and so is -2147483649, one below the minimum. A negative count
  // within the range decodes. The revision is unsigned with 64 bits, so 18446744073709551615,
  // which is 2^64 - 1, passes while -1 does not.
  const std::vector<Case> cases = {
      {"cordon from kind, name and cordon alone", R"({"kind": "cordon", "name": "worker-a", "cordon": true})", ""},
      {"scale with namespace null", obj(R"("kind": "scale", )" + g + R"(, "namespace": null, "name": "web", "replicas": 3)"), ""},
      {"summary is ignored", obj(R"("kind": "delete", )" + g + R"(, "name": "web", "summary": "x")"), ""},
      {"negative replicas pass", obj(R"("kind": "scale", )" + g + R"(, "name": "web", "replicas": -1)"), ""},
      {"largest replicas", obj(R"("kind": "scale", )" + g + R"(, "name": "web", "replicas": 2147483647)"), ""},
      {"replicas 2147483648", obj(R"("kind": "scale", )" + g + R"(, "name": "web", "replicas": 2147483648)"),
       "2147483648 is not a signed 32-bit integer"},
      {"replicas -2147483649", obj(R"("kind": "scale", )" + g + R"(, "name": "web", "replicas": -2147483649)"),
       "is not a signed 32-bit integer"},
      {"replicas as text", obj(R"("kind": "scale", )" + g + R"(, "name": "web", "replicas": "3")"),
       "invalid type for `replicas`"},
      {"rolloutUndo without annotations",
       obj(R"("kind": "rolloutUndo", )" + g + R"(, "name": "web", "revision": 2, "template": {})"),
       "missing field `annotations`"},
      {"rolloutUndo with a revision past 2^63",
       obj(R"("kind": "rolloutUndo", )" + g +
           R"(, "name": "web", "revision": 18446744073709551615, "template": {}, "annotations": {})"),
       ""},
      {"negative revision",
       obj(R"("kind": "rolloutUndo", )" + g + R"(, "name": "web", "revision": -1, "template": {}, "annotations": {})"),
       "not an unsigned 64-bit integer"},
      {"apply without manifest", obj(R"("kind": "apply", )" + g + R"(, "name": "web")"), "missing field `manifest`"},
      {"delete without name", obj(R"("kind": "delete", )" + g), "missing field `name`"},
      {"delete without gvk", R"({"kind": "delete", "name": "web"})", "missing field `gvk`"},
      {"gvk without kind", R"({"kind": "delete", "gvk": {"group": "", "version": "v1"}, "name": "web"})",
       "missing field `kind`"},
      {"namespace a number", obj(R"("kind": "delete", )" + g + R"(, "namespace": 3, "name": "web")"),
       "invalid type for `namespace`"},
      {"cordon without the flag", R"({"kind": "cordon", "name": "worker-a"})", "missing field `cordon`"},
      {"unknown tag", R"({"kind": "restart", "name": "web"})",
       "unknown variant `restart`, expected one of `apply`, `delete`, `scale`, `rolloutRestart`, `rolloutUndo`, `cordon`"},
      {"missing tag", R"({"name": "web"})",
       "expected one of `apply`, `delete`, `scale`, `rolloutRestart`, `rolloutUndo`, `cordon`"},
      {"not an object", "[1]", "expected a command as an object"},
  };
  for (const auto& c : cases) {
    auto r = command_from_json(parse(c.json));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a command.
      EXPECT_TRUE(r) << c.name << ": " << r.error().detail;
    } else {
      // Has to end the test and not just record a failure, since the next line reads the error,
      // which a decoded command does not have.
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().detail.find(c.error), std::string::npos) << c.name << ": " << r.error().detail;
    }
  }
}

TEST(CommandDecoding, NamespaceNullEqualsMissingAndCordonTargetsANode) {
  const std::string g = kGvk;
  auto with_null = command_from_json(parse(obj(R"("kind": "scale", )" + g + R"(, "namespace": null, "name": "web", "replicas": 3)")));
  auto without = command_from_json(parse(obj(R"("kind": "scale", )" + g + R"(, "name": "web", "replicas": 3)")));
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(without);
  // A null namespace must leave no trace in the command, otherwise two equal requests would
  // compare as different.
  EXPECT_EQ(*with_null, *without);
  EXPECT_EQ(command_namespace(*without), std::nullopt);

  auto cordon = command_from_json(parse(R"({"kind": "cordon", "name": "worker-a", "cordon": true})"));
  ASSERT_TRUE(cordon);
  // The JSON of a cordon names no kind. The command itself supplies the core group's v1 Node, and
  // it has no namespace because nodes are cluster-wide.
  EXPECT_EQ(command_gvk(*cordon), (Gvk{"", "v1", "Node"}));
  EXPECT_EQ(command_namespace(*cordon), std::nullopt);
  EXPECT_EQ(command_object_name(*cordon), "worker-a");

  auto undo = command_from_json(parse(obj(R"("kind": "rolloutUndo", )" + g +
                                          R"(, "namespace": "shop", "name": "web", "revision": 2, )"
                                          R"("template": {"spec": {"containers": []}}, "annotations": {"a": "b"})")));
  ASSERT_TRUE(undo);
  // std::get throws if the tag led to another variant, so this line also checks the choice of
  // type.
  const auto& u = std::get<RolloutUndoCommand>(*undo);
  // The template and the annotations stay as JSON exactly as received, including the empty
  // container list.
  EXPECT_EQ(u.template_, parse(R"({"spec": {"containers": []}})"));
  EXPECT_EQ(u.annotations, parse(R"({"a": "b"})"));
  EXPECT_EQ(command_namespace(*undo), "shop");
  EXPECT_EQ(command_gvk(*undo), (Gvk{"apps", "v1", "Deployment"}));
}

TEST(CommandModel, KubectlEquivalent) {
  const Gvk deploy{"apps", "v1", "Deployment"};
  const CommandTarget web{deploy, "shop", "web"};
  struct Case {
    Command command;
    std::string description;
  };
  // The manifest "x" and the restart time must not show up in the description, while the replica
  // count and the revision do. The flag alone turns "cordon" into "uncordon". A target without a
  // namespace is written as the bare name, with no slash before it.
  const std::vector<Case> cases = {
      {ApplyCommand{web, "x"}, "apply Deployment shop/web"},
      {DeleteCommand{web}, "delete Deployment shop/web"},
      {ScaleCommand{web, 3}, "scale Deployment shop/web auf 3"},
      {ScaleCommand{web, -2}, "scale Deployment shop/web auf -2"},
      {RolloutRestartCommand{web, "2026-01-01T00:00:00.000Z"}, "rollout restart Deployment shop/web"},
      {RolloutUndoCommand{web, 7, bj::object{}, bj::object{}}, "rollout undo Deployment shop/web --to-revision=7"},
      {CordonCommand{"worker-a", true}, "cordon Node worker-a"},
      {CordonCommand{"worker-a", false}, "uncordon Node worker-a"},
      {DeleteCommand{CommandTarget{{"", "v1", "Namespace"}, std::nullopt, "dev"}}, "delete Namespace dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(kubectl_equivalent(c.command), c.description);
  // One command of each sort is checked here: a delete counts as destructive, a change of scale
  // does not.
  EXPECT_TRUE(is_destructive(DeleteCommand{web}));
  EXPECT_FALSE(is_destructive(ScaleCommand{web, 1}));
}

TEST(CommandModel, ApiHandleAndWriteParameters) {
  const auto client = orvu_test::offline_client();
  const ResolvedKind pods{"", "v1", "v1", "Pod", "pods", true};
  auto in_ns = dynamic_api_for(client, pods, std::string("team-a"));
  // The core group is served under /api/v1, unlike named groups, which are served under /apis. The
  // path is computed from the resource alone, so the offline client is enough.
  EXPECT_EQ(platform::kube::Client::path(in_ns.resource, "x"), "/api/v1/namespaces/team-a/pods/x");
  // Without a namespace the cluster-wide collection, whatever the kind.
  auto wide = dynamic_api_for(client, pods, std::nullopt);
  EXPECT_EQ(platform::kube::Client::path(wide.resource, "x"), "/api/v1/pods/x");
  // Without force, a server-side apply that meets a field owned by another manager ends in a
  // conflict and does not take the field over. With dry_run off, writes made with these parameters
  // are stored.
  const auto params = field_manager_params();
  EXPECT_EQ(params.field_manager, "orvu");
  EXPECT_FALSE(params.force);
  EXPECT_FALSE(params.dry_run);
}

}  // namespace
}  // namespace k8s_core
