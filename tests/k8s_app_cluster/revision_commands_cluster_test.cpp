// Rollout history and rollback from the outside: the real program in --serve
// mode against the local test cluster, whose controller-manager makes every
// revision from a real rollout (kubectl set image) and whose node side runs
// the pods. Commands go through the command bridge with real JSON; the
// rollback is executed and its effect read back with kubectl and the program.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI.
#include "preview_app.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace orvu_test::previews;
using orvu_test::cluster;

const std::string kImage = "registry.invalid/web:";

// The ReplicaSets of web whose revision annotation is `revision`.
std::vector<std::string> replica_sets_of_revision(const std::string& ns, const std::string& revision) {
  const bj::value list = bj::parse(cluster()->kubectl("get replicasets -l app=web -n " + ns + " -o json"));
  std::vector<std::string> names;
  for (const auto& rs : list.at("items").as_array()) {
    const auto& meta = rs.at("metadata").as_object();
    const auto* annotations = meta.if_contains("annotations");
    const auto* r = annotations ? annotations->as_object().if_contains("deployment.kubernetes.io/revision") : nullptr;
    if (r && *r == bj::value(revision)) names.emplace_back(meta.at("name").as_string());
  }
  return names;
}

void set_image(const std::string& ns, int n) {
  cluster()->kubectl("set image deployment/web -n " + ns + " c=" + kImage + std::to_string(n));
}

void rolled_out(const std::string& ns, const std::string& name) {
  cluster()->kubectl("rollout status --timeout=90s -n " + ns + " deployment/" + name);
}

struct RevisionCommandsCluster : ::testing::Test {
  Namespace ns;
  App app{"rev-" + ns.name};

  std::expected<bj::value, std::string> revisions(const std::string& name) {
    return app.call("deployment_revisions",
                    bj::object{{"context", app.ids.at("admin")}, {"namespace", ns.name}, {"name", name}});
  }
  std::expected<bj::value, std::string> rollback(std::uint64_t revision) {
    return app.call("preview_rollback", bj::object{{"context", app.ids.at("admin")},
                                                   {"namespace", ns.name},
                                                   {"name", "web"},
                                                   {"revision", revision}});
  }

  // web with revisions 1, 2 and 3 (images :1, :2, :3; 3 rolled out), an
  // owned ReplicaSet whose revision reads "abc", a ReplicaSet without owner
  // that web's selector does not match, and the Deployment "other".
  void SetUp() override {
    REQUIRE_CLUSTER();
    std::string yaml = deployment_yaml(ns.name, "web", 2);
    yaml.replace(yaml.find(kImage + "1"), kImage.size() + 1, kImage + "0");
    apply_yaml(app.home, yaml);
    wait_revision(ns.name, "web", 1);
    // The controller skips a revision it cannot read, so the next rollout
    // counts from 1 again and this ReplicaSet stays behind as "abc".
    const auto first = replica_sets_of_revision(ns.name, "1");
    ASSERT_EQ(first.size(), 1u);
    cluster()->kubectl("annotate replicaset " + first[0] + " -n " + ns.name +
                       " --overwrite deployment.kubernetes.io/revision=abc");
    for (int n = 1; n <= 3; ++n) {
      set_image(ns.name, n);
      wait_revision(ns.name, "web", n);
    }
    cluster()->kubectl("annotate deployment web -n " + ns.name + " team=shop");
    rolled_out(ns.name, "web");
    apply_yaml(app.home, deployment_yaml(ns.name, "other", 1));
    wait_revision(ns.name, "other", 1);
    apply_yaml(app.home, "apiVersion: apps/v1\nkind: ReplicaSet\nmetadata:\n  name: loner\n  namespace: " + ns.name +
                             "\n  annotations:\n    deployment.kubernetes.io/revision: \"5\"\nspec:\n  replicas: 0\n"
                             "  selector:\n    matchLabels:\n      app: loner\n  template:\n    metadata:\n"
                             "      labels:\n        app: loner\n    spec:\n      containers:\n      - name: c\n"
                             "        image: registry.invalid/loner:1\n");
  }
};

TEST_F(RevisionCommandsCluster, RevisionsOfARealRolloutAndItsRollback) {
  auto listed = revisions("web");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_TRUE(listed->is_array());
  std::vector<std::uint64_t> numbers;
  for (const auto& r : listed->as_array()) numbers.push_back(r.at("revision").to_number<std::uint64_t>());
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{3, 2, 1})) << bj::serialize(*listed);
  ASSERT_EQ(numbers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = listed->as_array()[i];
    std::vector<std::string> keys;
    for (const auto& kv : r.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"revision", "name", "replicas", "ready", "createdAt", "images",
                                              "changeCause", "current"}));
    const std::string n = std::to_string(3 - i);
    EXPECT_EQ(r.at("name"), bj::value(replica_sets_of_revision(ns.name, n).at(0)));
    EXPECT_EQ(r.at("images"), bj::value(bj::array{bj::value(kImage + n)}));
    EXPECT_EQ(r.at("current"), i == 0);
    EXPECT_EQ(r.at("replicas"), i == 0 ? 2 : 0) << bj::serialize(r);
    EXPECT_EQ(r.at("ready"), i == 0 ? 2 : 0) << bj::serialize(r);
    EXPECT_TRUE(r.at("createdAt").is_string());
  }

  // No owned ReplicaSet reads as 0 (the "abc" one reads as none), and 5 is
  // only the ownerless one's.
  for (std::uint64_t gone : {std::uint64_t{0}, std::uint64_t{5}}) {
    auto missing = rollback(gone);
    ASSERT_FALSE(missing);
    const std::string n = std::to_string(gone);
    EXPECT_TRUE(text_is(missing.error(),
                        "Revision " + n + " no longer exists — the controller prunes old ones (revisionHistoryLimit).",
                        "Revision " + n + " gibt es nicht mehr — der Controller räumt alte auf (revisionHistoryLimit)."))
        << missing.error();
  }

  // To the current revision: only the change cause differs.
  auto same = rollback(3);
  ASSERT_TRUE(same) << same.error();
  const std::string cause = "    kubernetes.io/change-cause: rollback to revision 3 via orvu k8s";
  EXPECT_EQ(texts(*same, "added"), std::vector<std::string>{cause}) << bj::serialize(*same);
  EXPECT_EQ(texts(*same, "removed"), std::vector<std::string>{}) << bj::serialize(*same);
  app.call_ok("discard_command", bj::object{{"context", app.ids.at("admin")}, {"preview", same->at("id")}});

  // To revision 2: its image, the new cause, no hash label, every other
  // annotation as context.
  auto back = rollback(2);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at("description"), bj::value("rollout undo Deployment " + ns.name + "/web --to-revision=2"));
  EXPECT_EQ(back->at("risk"), "mutating");
  const auto added = texts(*back, "added");
  const auto removed = texts(*back, "removed");
  const auto context = texts(*back, "context");
  EXPECT_EQ(removed, (std::vector<std::string>{"        - image: " + kImage + "3"})) << bj::serialize(*back);
  EXPECT_EQ(added, (std::vector<std::string>{"    kubernetes.io/change-cause: rollback to revision 2 via orvu k8s",
                                             "        - image: " + kImage + "2"}))
      << bj::serialize(*back);
  for (const auto& line : added) EXPECT_EQ(line.find("pod-template-hash"), std::string::npos) << line;
  for (const auto& expected : {std::string("    deployment.kubernetes.io/revision: \"3\""), std::string("    team: shop")})
    EXPECT_NE(std::find(context.begin(), context.end(), expected), context.end()) << expected;

  // Executed: the controller rolls back, and revision 2's image is current.
  auto done = app.execute("admin", *back);
  ASSERT_TRUE(done) << done.error();
  wait_revision(ns.name, "web", 4);
  auto after = revisions("web");
  ASSERT_TRUE(after) << after.error();
  ASSERT_FALSE(after->as_array().empty());
  const auto& current = after->as_array()[0];
  EXPECT_EQ(current.at("revision"), 4);
  EXPECT_EQ(current.at("current"), true);
  EXPECT_EQ(current.at("images"), bj::value(bj::array{bj::value(kImage + "2")}));
  EXPECT_EQ(current.at("changeCause"), "rollback to revision 2 via orvu k8s");
  EXPECT_EQ(cluster()->kubectl("get deployment web -n " + ns.name +
                               " -o jsonpath={.spec.template.spec.containers[0].image}"),
            kImage + "2");
}

TEST_F(RevisionCommandsCluster, AMissingDeployment) {
  for (auto* command : {"deployment_revisions", "preview_rollback"}) {
    auto r = app.call(command, bj::object{{"context", app.ids.at("admin")},
                                          {"namespace", ns.name},
                                          {"name", "ghost"},
                                          {"revision", 1}});
    ASSERT_FALSE(r) << command;
    const std::string server = "deployments.apps \"ghost\" not found";
    EXPECT_TRUE(text_is(r.error(), "Deployment ghost not retrievable: " + server,
                        "Deployment ghost nicht abrufbar: " + server))
        << r.error();
  }
}

}  // namespace
