// Previews from the outside: the real program in --serve mode with a copy of
// the local test cluster's kubeconfig (plus "prod", the admin context once
// more, for the production mark), driven through the command bridge with
// real JSON Commands. Every dry run is the API server's own; the tests check
// with kubectl that nothing was written.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI.
#include <chrono>
#include <thread>

#include "preview_app.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace orvu_test::previews;
using orvu_test::cluster;

// The deployment controller stamps a Deployment's revision annotation after
// every template change; a preview taken while that stamp is still coming
// would see it land between its read and its dry run. Waits until the stamp
// reads `revision`.
void await_revision(const std::string& ns, const std::string& name, const std::string& revision) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = cluster()->kubectl("get deployment " + name + " -n " + ns +
                              " -o 'jsonpath={.metadata.annotations.deployment\\.kubernetes\\.io/revision}'");
    while (!seen.empty() && (seen.back() == '\n' || seen.back() == ' ')) seen.pop_back();
    if (seen == revision) return;
    std::this_thread::sleep_for(100ms);
  }
  FAIL() << "Deployment " << ns << "/" << name << " never reached revision " << revision << " (last: '" << seen << "')";
}

TEST(PreviewCommandsCluster, ApplyOfAMissingObjectAndDeletesWithTheProductionMark) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app(ns.name);
  apply_yaml(app.home, deployment_yaml(ns.name, "web", 1));
  const bj::value deployments = gvk("apps", "Deployment");
  // Marked before its first connect: the session takes the mark.
  app.call_ok("set_context_production", bj::object{{"id", app.ids.at("prod")}, {"isProduction", true}});

  // An apply of a ConfigMap that does not exist: every line added.
  const std::string manifest = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: fresh\n  namespace: " + ns.name +
                               "\ndata:\n  greeting: hello\n";
  auto apply = app.preview_ok("admin", command("apply", gvk("", "ConfigMap"), ns.name, "fresh", {{"manifest", manifest}}));
  ASSERT_TRUE(apply.is_object()) << bj::serialize(apply);
  std::vector<std::string> keys;
  for (const auto& kv : apply.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "description", "risk", "diff", "unchanged", "creates",
                                            "typedConfirmation", "confirmationWord"}));
  EXPECT_EQ(apply.at("id"), 1);
  EXPECT_EQ(apply.at("description"), bj::value("apply ConfigMap " + ns.name + "/fresh"));
  EXPECT_EQ(apply.at("risk"), "mutating");
  EXPECT_EQ(apply.at("creates"), true);
  EXPECT_EQ(apply.at("unchanged"), false);
  EXPECT_EQ(apply.at("typedConfirmation"), false);
  EXPECT_EQ(apply.at("confirmationWord"), nullptr);
  EXPECT_TRUE(all_of_kind(apply, "added")) << bj::serialize(apply);
  const auto added = texts(apply, "added");
  EXPECT_NE(std::find(added.begin(), added.end(), "  greeting: hello"), added.end()) << bj::serialize(apply);
  EXPECT_NE(cluster()->try_kubectl("get configmap fresh -n " + ns.name).status, 0) << "the dry run created the object";

  // A delete: every line removed, status and uid included.
  auto del = app.preview_ok("admin", command("delete", deployments, ns.name, "web"));
  EXPECT_EQ(del.at("id"), 2);
  EXPECT_EQ(del.at("description"), bj::value("delete Deployment " + ns.name + "/web"));
  EXPECT_EQ(del.at("risk"), "destructive");
  EXPECT_EQ(del.at("creates"), false);
  EXPECT_EQ(del.at("typedConfirmation"), false);
  EXPECT_EQ(del.at("confirmationWord"), nullptr);
  EXPECT_TRUE(all_of_kind(del, "removed")) << bj::serialize(del);
  const auto removed = texts(del, "removed");
  const std::string uid = cluster()->kubectl("get deployment web -n " + ns.name + " -o jsonpath={.metadata.uid}");
  // The writer quotes a uid that reads as a number elsewhere.
  EXPECT_TRUE(std::any_of(removed.begin(), removed.end(), [&](const std::string& line) {
    return line == "  uid: " + uid || line == "  uid: \"" + uid + "\"";
  })) << uid << "\n" << bj::serialize(del);
  EXPECT_NE(std::find(removed.begin(), removed.end(), "status:"), removed.end()) << bj::serialize(del);
  for (const auto& line : removed) EXPECT_EQ(line.find("managedFields"), std::string::npos) << line;
  EXPECT_EQ(cluster()->try_kubectl("get deployment web -n " + ns.name).status, 0) << "the dry run deleted the object";

  // On the context marked production before its connect: the name is the word.
  auto prod = app.preview_ok("prod", command("delete", deployments, ns.name, "web"));
  EXPECT_EQ(prod.at("id"), 1);
  EXPECT_EQ(prod.at("typedConfirmation"), true);
  EXPECT_EQ(prod.at("confirmationWord"), "web");
  // A scale on it asks for no word.
  auto scale = app.preview_ok("prod", command("scale", deployments, ns.name, "web", {{"replicas", 1}}));
  EXPECT_EQ(scale.at("typedConfirmation"), false);

  // Marking the connected context changes nothing until it connects anew;
  // then the ids count from 1 again.
  app.call_ok("set_context_production", bj::object{{"id", app.ids.at("admin")}, {"isProduction", true}});
  auto still = app.preview_ok("admin", command("delete", deployments, ns.name, "web"));
  EXPECT_EQ(still.at("id"), 3);
  EXPECT_EQ(still.at("typedConfirmation"), false);
  app.call_ok("disconnect_context", bj::object{{"id", app.ids.at("admin")}});
  auto after = app.preview_ok("admin", command("delete", deployments, ns.name, "web"));
  EXPECT_EQ(after.at("id"), 1);
  EXPECT_EQ(after.at("typedConfirmation"), true);
  EXPECT_EQ(after.at("confirmationWord"), "web");
}

TEST(PreviewCommandsCluster, ScaleRestartRefusalsAndDiscard) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app(ns.name);
  apply_yaml(app.home, deployment_yaml(ns.name, "web", 2));
  const bj::value deployments = gvk("apps", "Deployment");
  await_revision(ns.name, "web", "1");

  // A scale to the count it has: only context lines.
  auto same = app.preview_ok("admin", command("scale", deployments, ns.name, "web", {{"replicas", 2}}));
  EXPECT_EQ(same.at("id"), 1);
  EXPECT_EQ(same.at("description"), bj::value("scale Deployment " + ns.name + "/web auf 2"));
  EXPECT_EQ(same.at("unchanged"), true);
  EXPECT_TRUE(all_of_kind(same, "context")) << bj::serialize(same);
  auto more = app.preview_ok("admin", command("scale", deployments, ns.name, "web", {{"replicas", 3}}));
  EXPECT_EQ(texts(more, "removed"), (std::vector<std::string>{"  replicas: 2"}));
  EXPECT_EQ(texts(more, "added"), (std::vector<std::string>{"  replicas: 3"}));

  // A restart of a template without annotations: the lines that open them
  // are added too; with an earlier stamp, it is replaced.
  const std::string stamp = "2026-12-17T20:00:00.000Z";
  auto restart = app.preview_ok("admin", command("rolloutRestart", deployments, ns.name, "web", {{"timestamp", stamp}}));
  EXPECT_EQ(restart.at("description"), bj::value("rollout restart Deployment " + ns.name + "/web"));
  EXPECT_EQ(texts(restart, "removed"), std::vector<std::string>{});
  EXPECT_EQ(texts(restart, "added"), (std::vector<std::string>{"      annotations:",
                                                               "        kubectl.kubernetes.io/restartedAt: \"" + stamp + "\""}))
      << bj::serialize(restart);
  cluster()->kubectl("patch deployment web -n " + ns.name +
                     " --type=merge -p '{\"spec\":{\"template\":{\"metadata\":{\"annotations\":"
                     "{\"kubectl.kubernetes.io/restartedAt\":\"earlier\"}}}}}'");
  await_revision(ns.name, "web", "2");
  auto again = app.preview_ok("admin", command("rolloutRestart", deployments, ns.name, "web", {{"timestamp", stamp}}));
  EXPECT_EQ(texts(again, "removed"), (std::vector<std::string>{"        kubectl.kubernetes.io/restartedAt: earlier"}));
  EXPECT_EQ(texts(again, "added"),
            (std::vector<std::string>{"        kubectl.kubernetes.io/restartedAt: \"" + stamp + "\""}));
  const std::string stored = cluster()->kubectl("get deployment web -n " + ns.name +
                                                " -o jsonpath={.spec.template.metadata.annotations}");
  EXPECT_NE(stored.find("earlier"), std::string::npos) << "the dry run changed the object: " << stored;
  const auto id_before = again.at("id").to_number<std::int64_t>();

  // A scale of a missing Deployment: cmd.notFound, and no id is used.
  auto missing = app.preview("admin", command("scale", deployments, ns.name, "ghost", {{"replicas", 1}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error() == "ghost does not exist (any more)" || missing.error() == "ghost existiert nicht (mehr)")
      << missing.error();
  // An apply whose manifest names another object: the API server refuses.
  const std::string other = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: other\n";
  auto refused =
      app.preview("admin", command("apply", gvk("", "ConfigMap"), ns.name, "mine", {{"manifest", other}}));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not match"), std::string::npos) << refused.error();
  // A manifest that names neither apiVersion nor kind takes them from the gvk.
  const std::string bare = "metadata:\n  name: bare\ndata:\n  a: b\n";
  auto defaulted = app.preview_ok("admin", command("apply", gvk("", "ConfigMap"), ns.name, "bare", {{"manifest", bare}}));
  const auto defaulted_lines = texts(defaulted, "added");
  EXPECT_EQ(defaulted.at("creates"), true);
  EXPECT_NE(std::find(defaulted_lines.begin(), defaulted_lines.end(), "kind: ConfigMap"), defaulted_lines.end())
      << bj::serialize(defaulted);
  // A manifest that does not read.
  auto unreadable =
      app.preview("admin", command("apply", gvk("", "ConfigMap"), ns.name, "mine", {{"manifest", "a: [1\n"}}));
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("error at line"), std::string::npos) << unreadable.error();
  // A Command that does not decode never reaches the handler.
  auto undecodable = app.preview("admin", bj::object{{"kind", "restart"}, {"name", "web"}});
  ASSERT_FALSE(undecodable);
  EXPECT_NE(undecodable.error().find("invalid args `command` for command `preview_command`"), std::string::npos)
      << undecodable.error();
  EXPECT_NE(undecodable.error().find("`rolloutRestart`"), std::string::npos) << undecodable.error();

  // Two previews of one object at once: separate ids.
  const bj::value scale = command("scale", deployments, ns.name, "web", {{"replicas", 4}});
  const bj::object args{{"context", app.ids.at("admin")}, {"command", scale}};
  auto first = app.client->send_invoke("preview_command", args);
  auto second = app.client->send_invoke("preview_command", args);
  auto a = app.client->wait_answer(first, 60s);
  auto b = app.client->wait_answer(second, 60s);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  std::vector<std::int64_t> ids{a->at("id").to_number<std::int64_t>(), b->at("id").to_number<std::int64_t>()};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{id_before + 2, id_before + 3}));

  // Discard: a stored id, an unknown one, a context without session.
  for (std::uint64_t id : {std::uint64_t(ids[0]), std::uint64_t{999}}) {
    auto r = app.client->invoke("discard_command", bj::object{{"context", app.ids.at("admin")}, {"preview", id}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
  }
  auto none = app.client->invoke("discard_command", bj::object{{"context", app.ids.at("prod")}, {"preview", 1}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, nullptr);
  auto unknown = app.client->invoke("discard_command", bj::object{{"context", "no-such-context"}, {"preview", 1}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, nullptr);
}

}  // namespace
