// Execution from the outside: the real program in --serve mode against the
// local test cluster, previews and executions sent as real JSON through the
// command bridge, every write read back with kubectl and every audit record
// read from the program's own log output.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI.
#include "preview_app.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace orvu_test::previews;
using orvu_test::cluster;

const std::string kReplaced = " ist nicht mehr dasselbe Objekt -- es wurde inzwischen ersetzt. Nichts wurde ausgeführt.";
const std::string kChanged = " hat sich seit der Vorschau geändert. Nichts wurde ausgeführt -- bitte erneut prüfen.";

bool is_expired(const std::string& text) {
  return text_is(text, "Preview expired — please check again", "Vorschau abgelaufen — bitte erneut prüfen");
}

std::string replicas_of(const std::string& ns, const std::string& name) {
  return cluster()->kubectl("get deployment " + name + " -n " + ns + " -o jsonpath={.spec.replicas}");
}

void configmap(const std::string& ns, const std::string& name) {
  cluster()->kubectl("create configmap " + name + " -n " + ns + " --from-literal=a=b");
}

TEST(ExecuteCommandsCluster, OnceOnlyAlsoWhenTwoCallsRaceAndTheAuditRecord) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app("exec-" + ns.name);
  apply_yaml(app.home, deployment_yaml(ns.name, "web", 1));
  wait_revision(ns.name, "web", 1);
  const bj::value deployments = gvk("apps", "Deployment");

  auto scale = app.preview_ok("admin", command("scale", deployments, ns.name, "web", {{"replicas", 2}}));
  auto done = app.execute("admin", scale);
  ASSERT_TRUE(done) << done.error();
  std::vector<std::string> keys;
  for (const auto& kv : done->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"description", "risk", "succeeded", "message"}));
  const std::string description = "scale Deployment " + ns.name + "/web auf 2";
  EXPECT_EQ(*done, (bj::value(bj::object{
                       {"description", description}, {"risk", "mutating"}, {"succeeded", true}, {"message", nullptr}})));
  EXPECT_EQ(replicas_of(ns.name, "web"), "2");
  // The record of the write, with its four fields.
  ASSERT_TRUE(app.client->wait_for_line("Command ausgefuehrt description=\"" + description + "\"", 30s))
      << "no audit record for " << description;
  auto records = app.audit_records("\"" + description + "\"");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" INFO audit: Command ausgefuehrt description=\"" + description +
                            "\" risk=Mutating succeeded=true message=null"),
            std::string::npos)
      << records[0];

  // The same id again: used up.
  auto again = app.execute("admin", scale);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_expired(again.error())) << again.error();

  // Two calls with one id at once: one writes, the other finds it gone.
  auto racing = app.preview_ok("admin", command("scale", deployments, ns.name, "web", {{"replicas", 3}}));
  const bj::object args{{"context", app.ids.at("admin")}, {"preview", racing.at("id")}, {"confirmation", nullptr}};
  auto first = app.client->send_invoke("execute_command", args);
  auto second = app.client->send_invoke("execute_command", args);
  auto a = app.client->wait_answer(first, 60s);
  auto b = app.client->wait_answer(second, 60s);
  EXPECT_NE(a.has_value(), b.has_value()) << (a ? bj::serialize(*a) : a.error()) << "\n"
                                          << (b ? bj::serialize(*b) : b.error());
  EXPECT_TRUE(is_expired(a ? b.error() : a.error())) << (a ? b.error() : a.error());
  EXPECT_EQ(replicas_of(ns.name, "web"), "3");
  const std::string to3 = "\"scale Deployment " + ns.name + "/web auf 3\"";
  EXPECT_EQ(app.audit_records(to3).size(), 1u) << "two writes of one preview";

  // A scale to the count it has is still written and recorded.
  auto same = app.preview_ok("admin", command("scale", deployments, ns.name, "web", {{"replicas", 3}}));
  EXPECT_EQ(same.at("unchanged"), true);
  auto unchanged = app.execute("admin", same);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_TRUE(app.client->wait_for_lines(to3, 2, 30s)) << "the unchanged scale wrote no audit record";

  // Without a session for the context: unknown, even for a known context.
  for (const std::string& context : {app.ids.at("prod"), std::string("no-such-context")}) {
    auto r = app.client->invoke("execute_command",
                                bj::object{{"context", context}, {"preview", 1}, {"confirmation", nullptr}}, 60s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(text_is(r.error(), "unknown context: " + context, "unbekannter Context: " + context)) << r.error();
  }
}

TEST(ExecuteCommandsCluster, TheConfirmationWordOfProductionDeletes) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app("exec-" + ns.name);
  app.call_ok("set_context_production", bj::object{{"id", app.ids.at("prod")}, {"isProduction", true}});
  apply_yaml(app.home, deployment_yaml(ns.name, "web", 1));
  wait_revision(ns.name, "web", 1);
  for (const char* name : {"cm", "plain"}) configmap(ns.name, name);
  const bj::value configmaps = gvk("", "ConfigMap");

  // Missing, another case, a trailing blank, empty: refused, and used up.
  for (const std::optional<std::string>& word :
       {std::optional<std::string>(), std::optional<std::string>("CM"), std::optional<std::string>("cm "),
        std::optional<std::string>("")}) {
    auto del = app.preview_ok("prod", command("delete", configmaps, ns.name, "cm"));
    ASSERT_EQ(del.at("typedConfirmation"), true);
    auto r = app.execute("prod", del, word);
    ASSERT_FALSE(r) << word.value_or("(null)");
    EXPECT_TRUE(text_is(r.error(), "Confirmation missing: please type cm", "Bestätigung fehlt: bitte cm eingeben"))
        << r.error();
    auto twice = app.execute("prod", del, "cm");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(is_expired(twice.error())) << twice.error();
  }
  EXPECT_EQ(cluster()->try_kubectl("get configmap cm -n " + ns.name).status, 0) << "a refused delete deleted";
  EXPECT_TRUE(app.audit_records("delete ConfigMap " + ns.name + "/cm").empty()) << "a refusal wrote a record";

  // The exact word deletes.
  auto del = app.preview_ok("prod", command("delete", configmaps, ns.name, "cm"));
  auto deleted = app.execute("prod", del, "cm");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->at("risk"), "destructive");
  EXPECT_NE(cluster()->try_kubectl("get configmap cm -n " + ns.name).status, 0) << "cm is still there";
  ASSERT_TRUE(app.client->wait_for_line("description=\"delete ConfigMap " + ns.name + "/cm\" risk=Destructive "
                                        "succeeded=true message=null",
                                        30s));

  // An ordinary delete and a production scale ignore a wrong word.
  auto plain = app.execute("admin", app.preview_ok("admin", command("delete", configmaps, ns.name, "plain")), "nope");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(cluster()->try_kubectl("get configmap plain -n " + ns.name).status, 0) << "plain is still there";
  auto scale = app.execute(
      "prod", app.preview_ok("prod", command("scale", gvk("apps", "Deployment"), ns.name, "web", {{"replicas", 2}})),
      "nope");
  ASSERT_TRUE(scale) << scale.error();
  EXPECT_EQ(replicas_of(ns.name, "web"), "2");
}

TEST(ExecuteCommandsCluster, ChangedReplacedOrGoneSinceThePreviewWritesNothing) {
  REQUIRE_CLUSTER();
  Namespace ns;
  App app("exec-" + ns.name);
  apply_yaml(app.home, deployment_yaml(ns.name, "web", 1));
  wait_revision(ns.name, "web", 1);
  for (const char* name : {"same", "gone"}) configmap(ns.name, name);
  const bj::value configmaps = gvk("", "ConfigMap");

  // A replica count changed by someone else.
  auto scale = app.preview_ok("admin", command("scale", gvk("apps", "Deployment"), ns.name, "web", {{"replicas", 5}}));
  cluster()->kubectl("scale deployment web -n " + ns.name + " --replicas=4");
  auto changed = app.execute("admin", scale);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "web" + kChanged);
  EXPECT_EQ(replicas_of(ns.name, "web"), "4");

  // Deleted and created again with the same content.
  const std::string manifest = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: same\n  namespace: " + ns.name +
                               "\ndata:\n  c: added\n";
  auto apply = app.preview_ok("admin", command("apply", configmaps, ns.name, "same", {{"manifest", manifest}}));
  cluster()->kubectl("delete configmap same -n " + ns.name);
  configmap(ns.name, "same");
  auto replaced = app.execute("admin", apply);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(), "same" + kReplaced);
  EXPECT_EQ(cluster()->kubectl("get configmap same -n " + ns.name + " -o jsonpath={.data}"), "{\"a\":\"b\"}");

  // An apply that found nothing, executed after the object was created.
  const std::string fresh = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: late\n  namespace: " + ns.name +
                            "\ndata:\n  c: mine\n";
  auto create = app.preview_ok("admin", command("apply", configmaps, ns.name, "late", {{"manifest", fresh}}));
  ASSERT_EQ(create.at("creates"), true);
  configmap(ns.name, "late");
  auto created = app.execute("admin", create);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "late" + kReplaced);
  EXPECT_EQ(cluster()->kubectl("get configmap late -n " + ns.name + " -o jsonpath={.data}"), "{\"a\":\"b\"}");

  // The target deleted in between.
  auto del = app.preview_ok("admin", command("delete", configmaps, ns.name, "gone"));
  cluster()->kubectl("delete configmap gone -n " + ns.name);
  auto missing = app.execute("admin", del);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(text_is(missing.error(), "gone does not exist (any more)", "gone existiert nicht (mehr)"))
      << missing.error();

  // None of these reached the write.
  EXPECT_TRUE(app.audit_records("").empty()) << app.audit_records("").front();

  // An apply executed: the object is there, managed by "orvu".
  const std::string made = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: made\n  namespace: " + ns.name +
                           "\ndata:\n  a: mine\n";
  auto ok = app.execute("admin", app.preview_ok("admin", command("apply", configmaps, ns.name, "made", {{"manifest", made}})));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(cluster()->kubectl("get configmap made -n " + ns.name + " -o jsonpath={.data.a}"), "mine");
  EXPECT_EQ(cluster()->kubectl("get configmap made -n " + ns.name + " -o jsonpath={.metadata.managedFields[*].manager}"),
            "orvu");
}

}  // namespace
