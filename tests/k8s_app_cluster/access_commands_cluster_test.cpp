// resource_access and listable from the outside: the real program in --serve
// mode, driven through the command bridge, against the local test cluster's
// API server with RBAC. Each test makes its own namespaces, service accounts,
// Roles and RoleBindings, so the rules really restrict the identities asked
// about; the API server's audit log counts the permission reviews.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/bridge_client.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;

using orvu_test::slurp;
using orvu_test::spit;

// Output (standard error included) and exit status of a shell command.
orvu_test::CommandOutput run(const std::string& cmd) { return orvu_test::run_command(cmd + " 2>&1"); }

// The test cluster, when it keeps an audit log.
const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && orvu_test::cluster()->vars.contains("CLUSTER_AUDIT_LOG");
  return usable ? orvu_test::cluster() : nullptr;
}

// Applies `yaml` as admin (written to a file in `scratch`).
void apply_yaml(const fs::path& scratch, const std::string& yaml) {
  fs::path f = scratch / "apply.yaml";
  spit(f, yaml);
  cluster()->kubectl("apply -f " + f.string());
}

// Every audit record of a permission review by `user` about `ns`.
std::size_t reviews(const std::string& user, const std::string& ns) {
  std::size_t n = 0;
  std::istringstream in(slurp(cluster()->vars.at("CLUSTER_AUDIT_LOG")));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bj::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* u = v.as_object().if_contains("user");
    const auto* req = v.as_object().if_contains("requestObject");
    if (!u || !req || !req->is_object()) continue;
    const auto* spec = req->as_object().if_contains("spec");
    const auto* asked = spec && spec->is_object() ? spec->as_object().if_contains("namespace") : nullptr;
    if (u->as_object().at("username") == bj::value(user) && asked && *asked == bj::value(ns)) ++n;
  }
  return n;
}

std::string role(const std::string& name, const std::string& ns, const std::string& rules) {
  return "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata: {name: " + name + ", namespace: " + ns +
         "}\nrules:\n" + rules +
         "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata: {name: " + name +
         ", namespace: " + ns + "}\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: " + name +
         "}\nsubjects:\n- {kind: ServiceAccount, name: " + name + ", namespace: " + ns + "}\n";
}

// Identities on the cluster and the program with a kubeconfig naming them.
// Every service account lives in the namespace `team` (our team-a), and
// every context but "node" names it as its namespace:
//   pods-exec  get and list pods, create pods/exec
//   logs-only  get pods/log
//   named      delete pods, limited to one name
//   wildcard   every verb on every resource of every group
//   node       a node's certificate: the node authorizer cannot list its
//              rules, so reviews are incomplete (with the RBAC rules the
//              node has), namespace not set
//   bad-token  a token the API server refuses (the connect fails)
struct Fixture {
  std::string team;   // the namespace of the grants
  std::string other;  // a namespace without grants
  fs::path home;
  std::map<std::string, std::string> tokens;
  std::unique_ptr<BridgeClient> client;
  std::map<std::string, std::string> ids;  // context name -> id

  Fixture() {
    const auto& c = *cluster();
    // Unique per fixture: a namespace of an earlier fixture may still be terminating.
    static int fixtures = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++fixtures);
    team = "orvu-access-" + tag;
    other = "orvu-access-" + tag + "-other";
    home = fs::temp_directory_path() / ("orvu-access-home-" + tag);
    fs::remove_all(home);
    fs::create_directories(home);
    apply_yaml(home, "apiVersion: v1\nkind: Namespace\nmetadata: {name: " + team +
                      "}\n---\napiVersion: v1\nkind: Namespace\nmetadata: {name: " + other + "}\n" +
                      role("pods-exec", team,
                           "- {apiGroups: [''], resources: [pods], verbs: [get, list]}\n"
                           "- {apiGroups: [''], resources: [pods/exec], verbs: [create]}\n") +
                      role("logs-only", team, "- {apiGroups: [''], resources: [pods/log], verbs: [get]}\n") +
                      role("named", team,
                           "- {apiGroups: [''], resources: [pods], verbs: [delete], resourceNames: [only-this-one]}\n") +
                      role("wildcard", team, "- {apiGroups: ['*'], resources: ['*'], verbs: ['*']}\n"));
    for (const char* sa : {"pods-exec", "logs-only", "named", "wildcard"}) tokens[sa] = c.token(team, sa);
    make_node_certificate();
    write_kubeconfig();
    start();
  }
  ~Fixture() {
    client.reset();
    cluster()->kubectl("delete namespace --wait=false " + team + " " + other);
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  // CN system:node:node-0 in the group system:nodes, signed by the cluster's CA.
  void make_node_certificate() {
    const fs::path pki = cluster()->dir / "pki";
    const std::string key = (home / "node.key").string(), csr = (home / "node.csr").string(),
                      crt = (home / "node.crt").string();
    auto [out, rc] = run("openssl req -new -newkey rsa:2048 -nodes -keyout " + key + " -out " + csr +
                         " -subj /O=system:nodes/CN=system:node:node-0 && openssl x509 -req -in " + csr + " -CA " +
                         (pki / "ca.crt").string() + " -CAkey " + (pki / "ca.key").string() +
                         " -CAcreateserial -CAserial " + (home / "ca.srl").string() + " -days 1 -out " + crt);
    ASSERT_EQ(rc, 0) << out;
  }

  void write_kubeconfig() {
    const auto& c = *cluster();
    std::string users, contexts;
    for (const auto& [sa, token] : tokens) {
      users += "- name: " + sa + "\n  user:\n    token: " + token + "\n";
      contexts += "- name: " + sa + "\n  context: {cluster: orvu-test, user: " + sa + ", namespace: " + team + "}\n";
    }
    spit(home / "kubeconfig",
         "apiVersion: v1\nkind: Config\nclusters:\n- name: orvu-test\n  cluster:\n    server: " +
             c.vars.at("CLUSTER_SERVER") + "\n    certificate-authority: " + c.vars.at("CLUSTER_CA") + "\nusers:\n" +
             users + "- name: node\n  user:\n    client-certificate: " + (home / "node.crt").string() +
             "\n    client-key: " + (home / "node.key").string() +
             "\n- name: bad-token\n  user:\n    token: not-a-token-of-this-cluster\ncontexts:\n" + contexts +
             "- name: node\n  context: {cluster: orvu-test, user: node}\n"
             "- name: bad-token\n  context: {cluster: orvu-test, user: bad-token, namespace: " +
             team + "}\n");
  }

  void start() {
    orvu_test::ServeProcess opts;
    opts.home = home;
    opts.env = {{"KUBECONFIG", (home / "kubeconfig").string()}};
    auto c = BridgeClient::start(std::move(opts));
    ASSERT_TRUE(c) << c.error();
    client = std::move(*c);
    auto language = client->invoke("set_language", bj::object{{"language", "en"}});
    ASSERT_TRUE(language) << language.error();
    for (const auto& [name, entry] : contexts()) ids[name] = entry.first;
  }

  // contextName -> {id, status}
  std::map<std::string, std::pair<std::string, std::string>> contexts() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto list = client->invoke("list_contexts");
    EXPECT_TRUE(list) << (list ? "" : list.error());
    if (!list) return out;
    for (const auto& e : list->at("contexts").as_array())
      out[std::string(e.at("contextName").as_string())] = {std::string(e.at("id").as_string()),
                                                           std::string(e.at("status").as_string())};
    return out;
  }

  std::string user(const std::string& sa) const { return "system:serviceaccount:" + team + ":" + sa; }

  std::expected<bj::value, std::string> access(const std::string& context, bj::object gvk,
                                               std::optional<std::string> ns) {
    bj::object q{{"context", ids.at(context)}, {"gvk", std::move(gvk)}};
    if (ns) q["namespace"] = *ns;
    return client->invoke("resource_access", bj::object{{"query", std::move(q)}});
  }
  std::expected<bj::value, std::string> listable(const std::string& context, bj::array gvks,
                                                 std::optional<std::string> ns) {
    bj::object q{{"context", ids.at(context)}, {"gvks", std::move(gvks)}};
    if (ns) q["namespace"] = *ns;
    return client->invoke("listable", bj::object{{"query", std::move(q)}});
  }
};

bj::object gvk(const char* group, const char* version, const char* kind) {
  return bj::object{{"group", group}, {"version", version}, {"kind", kind}};
}
const bj::object kPod = gvk("", "v1", "Pod");
const bj::object kDeployment = gvk("apps", "v1", "Deployment");
const bj::object kConfigMap = gvk("", "v1", "ConfigMap");
const bj::object kWidget = gvk("widgets.orvu.test", "v1", "Widget");  // no such group
const bj::object kNoSuchKind = gvk("", "v1", "NoSuchKind");            // a served group version without it

// The answer as the interface reads it: the eleven keys in order.
// Bits: get list watch create update patch delete exec logs portForward complete.
std::string answer(const char (&bits)[12]) {
  const char* keys[] = {"get", "list", "watch", "create", "update", "patch",
                        "delete", "exec", "logs", "portForward", "complete"};
  bj::object o;
  for (int i = 0; i < 11; ++i) o[keys[i]] = bits[i] == '1';
  return bj::serialize(o);
}

TEST(AccessCommandsCluster, ResourceAccessFollowsTheRules) {
  REQUIRE_CLUSTER();
  Fixture f;
  ASSERT_TRUE(f.client);
  struct Case {
    const char* context;
    bj::object gvk;
    std::optional<std::string> ns;
    std::string expected;
  };
  const Case cases[] = {
      {"pods-exec", kPod, f.team, answer("11000001001")},
      {"pods-exec", kConfigMap, f.team, answer("00000000001")},
      {"pods-exec", kDeployment, f.team, answer("00000000001")},
      {"pods-exec", kPod, f.other, answer("00000000001")},
      // Without a namespace the rules are those reviewed for "default",
      // not the context's namespace.
      {"pods-exec", kPod, std::nullopt, answer("00000000001")},
      {"logs-only", kPod, f.team, answer("00000000101")},
      // A grant limited to one name counts for the whole kind.
      {"named", kPod, f.team, answer("00000010001")},
      {"wildcard", kPod, f.team, answer("11111111111")},
      {"wildcard", kDeployment, f.team, answer("11111111111")},
      {"wildcard", kPod, f.other, answer("00000000001")},
      // Incomplete rules that hold rules are judged by them, complete false:
      // a node may create reviews (system:basic-user) but the rules list
      // nothing about pods.
      {"node", gvk("authorization.k8s.io", "v1", "SelfSubjectRulesReview"), std::nullopt, answer("00010000000")},
      {"node", kPod, std::nullopt, answer("00000000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " " + bj::serialize(c.gvk) + " in " + c.ns.value_or("(none)"));
    auto r = f.access(c.context, c.gvk, c.ns);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bj::serialize(*r), c.expected);
  }
  EXPECT_EQ(f.client->wait_for_line("plural not resolvable", 0ms), std::nullopt);
}

TEST(AccessCommandsCluster, KindsDiscoveryDoesNotKnowAreAllowed) {
  REQUIRE_CLUSTER();
  Fixture f;
  ASSERT_TRUE(f.client);
  for (const bj::object& kind : {kWidget, kNoSuchKind}) {
    SCOPED_TRACE(bj::serialize(kind));
    auto r = f.access("pods-exec", kind, f.team);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bj::serialize(*r), answer("11111111110"));
    const std::string k(kind.at("kind").as_string());
    auto line = f.client->wait_for_line("kind=" + k);
    ASSERT_TRUE(line) << "no record names the kind";
    EXPECT_NE(line->find("WARN k8s_app_lib::permissions: plural not resolvable"), std::string::npos) << *line;
    EXPECT_NE(line->find("error="), std::string::npos) << *line;
  }
  // listable takes them as listable and writes nothing about them.
  const auto before = f.client->stdout_lines().size();
  auto l = f.listable("pods-exec", bj::array{kWidget, kPod, kNoSuchKind}, f.team);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (bj::object{{"widgets.orvu.test/v1/Widget", true}, {"/v1/Pod", true}, {"/v1/NoSuchKind", true}}));
  auto lines = f.client->stdout_lines();
  for (auto i = before; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("plural not resolvable"), std::string::npos);
}

TEST(AccessCommandsCluster, ListableJudgesTheViewsNamespaceElseTheContexts) {
  REQUIRE_CLUSTER();
  Fixture f;
  ASSERT_TRUE(f.client);
  // The session is taken first even for no kinds: the context connects.
  auto none = f.listable("pods-exec", bj::array{}, std::nullopt);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, bj::object{});
  EXPECT_EQ(f.contexts()["pods-exec"].second, "connected");

  struct Case {
    const char* context;
    std::optional<std::string> ns;
    bj::object expected;
  };
  const bj::object in_team{{"/v1/Pod", true}, {"apps/v1/Deployment", false}, {"/v1/ConfigMap", false}};
  const bj::object nothing{{"/v1/Pod", false}, {"apps/v1/Deployment", false}, {"/v1/ConfigMap", false}};
  const Case cases[] = {
      // Absent, null or empty: the context's namespace (the team's).
      {"pods-exec", std::nullopt, in_team},
      {"pods-exec", "", in_team},
      {"pods-exec", f.team, in_team},
      {"pods-exec", f.other, nothing},
      {"pods-exec", "default", nothing},
      // get pods/log is no list.
      {"logs-only", std::nullopt, nothing},
      {"wildcard", std::nullopt, {{"/v1/Pod", true}, {"apps/v1/Deployment", true}, {"/v1/ConfigMap", true}}},
      // The node's namespace is "default"; its incomplete rules still decide.
      {"node", std::nullopt, nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.context) + " in " + c.ns.value_or("(none)"));
    auto r = f.listable(c.context, bj::array{kPod, kDeployment, kConfigMap}, c.ns);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
  // A null namespace counts as absent.
  auto null_ns = f.client->invoke(
      "listable", bj::object{{"query", {{"context", f.ids.at("pods-exec")}, {"gvks", bj::array{kPod}}, {"namespace", nullptr}}}});
  ASSERT_TRUE(null_ns) << null_ns.error();
  EXPECT_EQ(*null_ns, (bj::object{{"/v1/Pod", true}}));
  // A kind named twice answers one member.
  auto twice = f.listable("pods-exec", bj::array{kPod, kDeployment, kPod}, std::nullopt);
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, (bj::object{{"/v1/Pod", true}, {"apps/v1/Deployment", false}}));
}

TEST(AccessCommandsCluster, OnlyTheSessionFailsACommand) {
  REQUIRE_CLUSTER();
  Fixture f;
  ASSERT_TRUE(f.client);
  auto& c = *f.client;
  const bj::object unknown_access{{"context", "no-such-context"}, {"gvk", kPod}};
  const bj::object unknown_listable{{"context", "no-such-context"}, {"gvks", bj::array{kPod}}};
  using Call = std::pair<const char*, bj::object>;
  for (const auto& [command, query] : {Call{"resource_access", unknown_access}, Call{"listable", unknown_listable}}) {
    SCOPED_TRACE(command);
    auto r = c.invoke(command, bj::object{{"query", query}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "unknown context: no-such-context");
  }
  const bj::object bad_access{{"context", f.ids.at("bad-token")}, {"gvk", kPod}, {"namespace", f.team}};
  const bj::object bad_listable{{"context", f.ids.at("bad-token")}, {"gvks", bj::array{kPod}}};
  for (const auto& [command, query] : {Call{"resource_access", bad_access}, Call{"listable", bad_listable}}) {
    SCOPED_TRACE(command);
    auto r = c.invoke(command, bj::object{{"query", query}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("Connection to context bad-token failed: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("(401)"), std::string::npos) << r.error();
    EXPECT_EQ(f.contexts()["bad-token"].second, "error");
  }
  // Argument errors are answered before any session is taken.
  struct Bad {
    const char* command;
    bj::value args;
    const char* part;
  };
  const Bad bad[] = {
      {"resource_access", bj::object{}, "missing required key query"},
      {"resource_access", bj::object{{"query", {{"gvk", kPod}}}}, "context"},
      {"resource_access", bj::object{{"query", {{"context", f.ids.at("pods-exec")}}}}, "gvk"},
      {"resource_access", bj::object{{"query", {{"context", f.ids.at("pods-exec")}, {"gvk", "Pod"}}}}, "gvk"},
      {"listable", bj::object{{"query", {{"context", f.ids.at("pods-exec")}}}}, "gvks"},
      {"listable", bj::object{{"query", {{"context", f.ids.at("pods-exec")}, {"gvks", bj::array{1}}}}}, "gvk"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(bj::serialize(b.args));
    auto r = c.invoke(b.command, b.args);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(b.part), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(b.command), std::string::npos) << r.error();
  }
  EXPECT_EQ(f.contexts()["pods-exec"].second, "disconnected");
}

// Sends a question for a namespace not asked about before and waits until
// its review is in the audit log: the earlier requests completed before this
// one was sent, so their records are written by then.
void settle(Fixture& f, const std::string& context) {
  const std::string marker = "orvu-access-marker-" + std::to_string(::getpid());
  auto r = f.access(context, kPod, marker);
  ASSERT_TRUE(r) << r.error();
  auto until = std::chrono::steady_clock::now() + 10s;
  while (reviews(f.user(context), marker) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(reviews(f.user(context), marker), 1u);
}

TEST(AccessCommandsCluster, EachNamespaceTextIsReviewedOncePerSession) {
  REQUIRE_CLUSTER();
  Fixture f;
  ASSERT_TRUE(f.client);
  auto& c = *f.client;
  const std::string user = f.user("pods-exec");
  // Connect first: the connect reviews the context's namespace for itself.
  auto connected = c.invoke("connect_context", bj::object{{"id", f.ids.at("pods-exec")}});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(connected->at("permissionsComplete"), true);

  // Two first questions at once (and a listable on top) about one namespace.
  bj::object q{{"context", f.ids.at("pods-exec")}, {"gvk", kPod}, {"namespace", f.other}};
  bj::object lq{{"context", f.ids.at("pods-exec")}, {"gvks", bj::array{kPod, kDeployment}}, {"namespace", f.other}};
  auto a = c.send_invoke("resource_access", bj::object{{"query", q}});
  auto b = c.send_invoke("resource_access", bj::object{{"query", q}});
  auto l = c.send_invoke("listable", bj::object{{"query", lq}});
  for (auto id : {a, b}) {
    auto r = c.wait_answer(id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bj::serialize(*r), answer("00000000001"));
  }
  auto lr = c.wait_answer(l);
  ASSERT_TRUE(lr) << lr.error();
  EXPECT_EQ(*lr, (bj::object{{"/v1/Pod", false}, {"apps/v1/Deployment", false}}));

  // The context's namespace: the connect's review is not in the cache, so
  // the first question reviews it once more; later ones do not.
  for (int i = 0; i < 2; ++i) {
    auto r = f.access("pods-exec", kPod, f.team);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(bj::serialize(*r), answer("11000001001"));
  }
  // "" is reviewed as "default" but kept apart from "default".
  for (std::optional<std::string> ns : {std::optional<std::string>{}, std::optional<std::string>{""},
                                        std::optional<std::string>{"default"}}) {
    auto r = f.access("pods-exec", kPod, ns);
    ASSERT_TRUE(r) << r.error();
  }
  settle(f, "pods-exec");
  EXPECT_EQ(reviews(user, f.other), 1u);
  EXPECT_EQ(reviews(user, f.team), 2u);
  EXPECT_EQ(reviews(user, "default"), 2u);
}

TEST(AccessCommandsCluster, RevokedCredentialsLeaveEverythingAllowed) {
  REQUIRE_CLUSTER();
  Fixture f;
  ASSERT_TRUE(f.client);
  // Connected, with the kind resolved, while the token is good.
  auto before = f.access("pods-exec", kPod, f.team);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(bj::serialize(*before), answer("11000001001"));

  // Deleting the service account revokes its token: the API server answers 401.
  cluster()->kubectl("delete serviceaccount -n " + f.team + " pods-exec");
  const auto& k = *cluster();
  auto refused = [&] {
    auto [out, rc] = run(k.vars.at("CLUSTER_KUBECTL") + " --server=" + k.vars.at("CLUSTER_SERVER") +
                         " --certificate-authority=" + k.vars.at("CLUSTER_CA") + " --token=" + f.tokens.at("pods-exec") +
                         " --kubeconfig=/dev/null get --raw /api");
    return rc != 0 && out.find("Unauthorized") != std::string::npos;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!refused() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(refused()) << "the token was not revoked";

  auto r = f.access("pods-exec", kPod, f.other);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(bj::serialize(*r), answer("11111111110"));
  auto line = f.client->wait_for_line("permissions not queryable");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("WARN k8s_core::permissions:"), std::string::npos) << *line;
  EXPECT_NE(line->find("namespace=" + f.other), std::string::npos) << *line;
  EXPECT_NE(line->find("(401)"), std::string::npos) << *line;
  // The namespace keeps allowing everything for the session's life; the one
  // reviewed before keeps its rules.
  auto l = f.listable("pods-exec", bj::array{kPod, kDeployment}, f.other);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(*l, (bj::object{{"/v1/Pod", true}, {"apps/v1/Deployment", true}}));
  auto kept = f.access("pods-exec", kPod, f.team);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(bj::serialize(*kept), answer("11000001001"));
}

}  // namespace
