// An object's events and its observed change timeline from the outside: the
// real program in --serve mode with the local test cluster's kubeconfig,
// driven through the command bridge as the page drives it. Events are made
// through the API with their involved object set; pod statuses are written
// through the status subresource of pods that a scheduling gate keeps off
// every node (so nothing else rewrites them) while a subscription watches
// their namespace. ORVU_TEST_CLUSTER names the cluster directory; without it
// the tests are skipped, except in CI.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/serve_home.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::cluster;

// Creates the objects of `yaml` as admin (written to a file in `dir`).
void create_yaml(const fs::path& dir, const std::string& yaml) {
  const fs::path f = dir / "objects.yaml";
  orvu_test::spit(f, yaml);
  cluster()->kubectl("create -f " + f.string());
}

// A pod that stays Pending with no node while its gate is in place.
std::string gated_pod(const std::string& ns, const std::string& name) {
  return "apiVersion: v1\nkind: Pod\nmetadata: {name: " + name + ", namespace: " + ns +
         "}\nspec:\n  schedulingGates: [{name: orvu.test/hold}]\n  containers: [{name: c, image: busybox}]\n";
}

std::string uid_of(const std::string& ns, const std::string& kind, const std::string& name) {
  return cluster()->kubectl("get " + kind + " " + name + " -n " + ns + " -o jsonpath={.metadata.uid}");
}

// Writes a Running status with the one container ready through the status subresource.
void set_running(const std::string& ns, const std::string& pod) {
  cluster()->kubectl("patch pod " + pod + " -n " + ns +
                     " --subresource=status --type=merge -p '{\"status\":{\"phase\":\"Running\",\"containerStatuses\":"
                     "[{\"name\":\"c\",\"ready\":true,\"restartCount\":0,\"image\":\"busybox\",\"imageID\":\"\","
                     "\"state\":{\"running\":{\"startedAt\":\"2026-01-01T00:00:00Z\"}}}]}}'");
}

// The program with the test cluster's kubeconfig.
struct App {
  orvu_test::ServeHome home;
  std::unique_ptr<BridgeClient> client;
  std::map<std::string, std::string> ids;  // context name -> id

  App() {
    client = home.start({{"KUBECONFIG", (cluster()->dir / "kubeconfig").string()}});
    if (!client) return;
    // Failure texts in German, whatever language the environment suggests.
    orvu_test::invoke_ok(*client, "set_language", {{"language", "de"}});
    auto list = orvu_test::invoke_ok(*client, "list_contexts");
    for (const auto& e : list.at("contexts").as_array())
      ids[std::string(e.at("contextName").as_string())] = std::string(e.at("id").as_string());
  }
};

// A namespace of this test's own, deleted at the end.
struct Namespace {
  std::string name;
  orvu_test::TempDir scratch;
  explicit Namespace(const std::string& prefix) : name(orvu_test::unique_name(prefix)) {
    cluster()->kubectl("create namespace " + name);
  }
  ~Namespace() { cluster()->kubectl("delete namespace --wait=false " + name); }
};

bj::object gvk(const std::string& kind) { return {{"group", ""}, {"version", "v1"}, {"kind", kind}}; }

bj::value target(const std::string& context, const std::string& kind, const std::string& ns) {
  bj::object scope = ns.empty() ? bj::object{{"kind", "allNamespaces"}}
                                : bj::object{{"kind", "namespace"}, {"namespace", ns}};
  return bj::object{{"context", context}, {"gvk", gvk(kind)}, {"scope", scope}};
}

// Calls `cmd` until its answer satisfies `done`: the last answer, and a
// failure naming `what` when none did within 30 s.
bj::value invoke_until(BridgeClient& c, const std::string& cmd, const bj::object& args,
                       const std::function<bool(const bj::value&)>& done, const std::string& what) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  bj::value last;
  while (std::chrono::steady_clock::now() < end) {
    auto r = c.invoke(cmd, args);
    if (!r) {
      ADD_FAILURE() << cmd << ": " << r.error();
      return last;
    }
    last = *r;
    if (done(last)) return last;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "not within 30 s: " << what << "; last answer " << bj::serialize(last);
  return last;
}

bool holds_row(const bj::value& rows, const std::string& name) {
  for (const auto& r : rows.as_array())
    if (r.at("name") == bj::value(name)) return true;
  return false;
}

// The reasons of the answered events, in answer order.
std::vector<std::string> reasons(const bj::value& events) {
  std::vector<std::string> out;
  for (const auto& e : events.as_array()) out.emplace_back(e.at("reason").as_string());
  return out;
}

bj::value events_of(BridgeClient& c, const std::string& context, std::optional<std::string> ns,
                    const std::string& name, std::optional<std::string> uid) {
  bj::object args{{"context", context},
                  {"namespace", ns ? bj::value(*ns) : bj::value(nullptr)},
                  {"name", name},
                  {"uid", uid ? bj::value(*uid) : bj::value(nullptr)}};
  return orvu_test::invoke_ok(c, "get_object_events", args);
}

// A core v1 Event in `ns` about `kind`/`name` (in `object_ns`, with `uid`,
// each left out when empty); `extra` adds fields (an object's inner text).
std::string event(const std::string& ns, const std::string& event_name, const std::string& kind,
                  const std::string& object_ns, const std::string& name, const std::string& uid,
                  const std::string& extra) {
  bj::object involved{{"kind", kind}, {"name", name}, {"apiVersion", "v1"}};
  if (!object_ns.empty()) involved["namespace"] = object_ns;
  if (!uid.empty()) involved["uid"] = uid;
  return "{\"apiVersion\":\"v1\",\"kind\":\"Event\",\"metadata\":{\"name\":\"" + event_name + "\",\"namespace\":\"" +
         ns + "\"},\"involvedObject\":" + bj::serialize(involved) + (extra.empty() ? "" : "," + extra) + "}";
}

// Creates the objects (JSON texts) as one List.
void create_all(const fs::path& dir, const std::vector<std::string>& objects) {
  std::string list = "{\"apiVersion\":\"v1\",\"kind\":\"List\",\"items\":[";
  for (std::size_t i = 0; i < objects.size(); ++i) list += (i ? "," : "") + objects[i];
  create_yaml(dir, list + "]}\n");
}

TEST(ObjectHistoryCluster, EventsOfAnObjectNewestFirst) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-events");
  const fs::path dir = ns.scratch.path();
  create_yaml(dir, gated_pod(ns.name, "web") + "---\napiVersion: v1\nkind: Service\nmetadata: {name: web, namespace: " +
                       ns.name + "}\nspec: {ports: [{port: 80}]}\n");
  const std::string pod_uid = uid_of(ns.name, "pod", "web");
  const std::string svc_uid = uid_of(ns.name, "service", "web");
  const std::string node = orvu_test::unique_name("orvu-node");
  const std::string odd = "a,involvedObject.kind=Service";
  // Events without eventTime may leave type and count out; one with
  // eventTime needs its reporting fields.
  const std::string reporting =
      "\"reportingComponent\":\"orvu.test/tool\",\"reportingInstance\":\"test-1\",\"action\":\"Probe\"";
  create_all(dir, {
      event(ns.name, "pod-backoff", "Pod", ns.name, "web", pod_uid,
            "\"type\":\"Warning\",\"reason\":\"BackOff\",\"message\":\"Back-off restarting\",\"count\":4,"
            "\"firstTimestamp\":\"2026-01-01T09:00:00Z\",\"lastTimestamp\":\"2026-01-01T10:00:00Z\","
            "\"source\":{\"component\":\"kubelet\",\"host\":\"node-0\"}"),
      event(ns.name, "pod-bare", "Pod", ns.name, "web", pod_uid, "\"reason\":\"Bare\""),
      event(ns.name, "pod-new", "Pod", ns.name, "web", pod_uid,
            "\"type\":\"Normal\",\"reason\":\"Probed\",\"eventTime\":\"2026-01-01T11:00:00.500000Z\"," + reporting),
      event(ns.name, "pod-both", "Pod", ns.name, "web", pod_uid,
            "\"type\":\"Normal\",\"reason\":\"Both\",\"lastTimestamp\":\"2026-01-01T08:00:00Z\","
            "\"eventTime\":\"2026-01-01T12:00:00.000000Z\"," + reporting),
      event(ns.name, "pod-bare-2", "Pod", ns.name, "web", pod_uid, "\"reason\":\"Bare2\""),
      event(ns.name, "svc", "Service", ns.name, "web", svc_uid,
            "\"reason\":\"Svc\",\"lastTimestamp\":\"2026-01-01T09:30:00Z\""),
      event(ns.name, "odd", "Pod", ns.name, odd, "", "\"reason\":\"Odd\""),
      event("default", orvu_test::unique_name("node-a"), "Node", "", node, "",
            "\"reason\":\"NodeA\",\"lastTimestamp\":\"2026-01-01T10:00:00Z\""),
      event("kube-system", orvu_test::unique_name("node-b"), "Node", "", node, "",
            "\"type\":\"Normal\",\"reason\":\"NodeB\",\"eventTime\":\"2026-01-01T11:00:00.000000Z\"," + reporting),
  });

  App app;
  ASSERT_TRUE(app.client);
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");
  // get_object_events never connects.
  auto before = c.invoke("get_object_events",
                         bj::object{{"context", ctx}, {"namespace", ns.name}, {"name", "web"}, {"uid", nullptr}});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "unbekannter Context: " + ctx);
  orvu_test::invoke_ok(c, "connect_context", {{"id", ctx}});

  // By uid: only the pod's events, newest first, the time-less ones last in list order.
  const bj::value by_uid = events_of(c, ctx, ns.name, "web", pod_uid);
  ASSERT_EQ(reasons(by_uid), (std::vector<std::string>{"Probed", "BackOff", "Both", "Bare", "Bare2"}))
      << bj::serialize(by_uid);
  EXPECT_EQ(bj::serialize(by_uid.as_array()[0]),
            R"({"kind":"Normal","reason":"Probed","message":"","count":1,"lastSeen":"2026-01-01T11:00:00.5Z","source":null})");
  EXPECT_EQ(bj::serialize(by_uid.as_array()[1]),
            R"({"kind":"Warning","reason":"BackOff","message":"Back-off restarting","count":4,)"
            R"("lastSeen":"2026-01-01T10:00:00Z","source":"kubelet"})");
  // lastTimestamp wins over eventTime.
  EXPECT_EQ(by_uid.as_array()[2].at("lastSeen"), "2026-01-01T08:00:00Z");
  // No type: Normal; no count: 1.
  EXPECT_EQ(bj::serialize(by_uid.as_array()[3]),
            R"({"kind":"Normal","reason":"Bare","message":"","count":1,"lastSeen":null,"source":null})");

  // By name: every object of that name in the namespace, the Service too.
  EXPECT_EQ(reasons(events_of(c, ctx, ns.name, "web", std::nullopt)),
            (std::vector<std::string>{"Probed", "BackOff", "Svc", "Both", "Bare", "Bare2"}));
  // A cluster-scoped object's events come from every namespace.
  EXPECT_EQ(reasons(events_of(c, ctx, std::nullopt, node, std::nullopt)), (std::vector<std::string>{"NodeB", "NodeA"}));
  // A name holding "," or "=" is one exact value: the events of exactly that
  // name, never another object's, never a selector error.
  EXPECT_EQ(reasons(events_of(c, ctx, ns.name, odd, std::nullopt)), (std::vector<std::string>{"Odd"}));
  for (const std::string name : {"web,involvedObject.kind=Service", "web=", "web,", "x,involvedObject.name=web", "web\\"})
    EXPECT_EQ(events_of(c, ctx, ns.name, name, std::nullopt), bj::array{}) << name;
  EXPECT_EQ(events_of(c, ctx, ns.name, "web", "x,involvedObject.name=web"), bj::array{});
  EXPECT_EQ(events_of(c, ctx, ns.name, "nothing-here", std::nullopt), bj::array{});

  // Bad arguments are refused.
  auto no_name = c.invoke("get_object_events", bj::object{{"context", ctx}, {"namespace", ns.name}});
  ASSERT_FALSE(no_name);
  EXPECT_NE(no_name.error().find("missing required key name"), std::string::npos) << no_name.error();
  auto bad_uid =
      c.invoke("get_object_events", bj::object{{"context", ctx}, {"namespace", ns.name}, {"name", "web"}, {"uid", 7}});
  ASSERT_FALSE(bad_uid);
  EXPECT_NE(bad_uid.error().find("uid"), std::string::npos) << bad_uid.error();
}

TEST(ObjectHistoryCluster, FiveHundredEventsAllComeBack) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-events-many");
  std::vector<std::string> events;
  for (int i = 0; i < 500; ++i)
    events.push_back(event(ns.name, "e-" + std::to_string(i), "ConfigMap", ns.name, "many", "",
                           "\"reason\":\"R" + std::to_string(i) + "\""));
  create_all(ns.scratch.path(), events);

  App app;
  ASSERT_TRUE(app.client);
  const std::string ctx = app.ids.at("admin");
  orvu_test::invoke_ok(*app.client, "connect_context", {{"id", ctx}});
  const auto all = reasons(events_of(*app.client, ctx, ns.name, "many", std::nullopt));
  EXPECT_EQ(all.size(), 500u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 500u);
}

TEST(ObjectHistoryCluster, AListTheClusterRefusesNamesTheContext) {
  REQUIRE_CLUSTER();
  App app;
  ASSERT_TRUE(app.client);
  auto& c = *app.client;
  // The identity "limited" may read pods and config maps in team-a, no events.
  const std::string ctx = app.ids.at("limited");
  orvu_test::invoke_ok(c, "connect_context", {{"id", ctx}});
  const bj::object args{{"context", ctx}, {"namespace", "team-a"}, {"name", "web"}, {"uid", nullptr}};
  auto refused = c.invoke("get_object_events", args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("Verbindung zu Context limited fehlgeschlagen: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("forbidden"), std::string::npos) << refused.error();
  // In English the same failure reads in English.
  orvu_test::invoke_ok(c, "set_language", {{"language", "en"}});
  auto english = c.invoke("get_object_events", args);
  ASSERT_FALSE(english);
  EXPECT_EQ(english.error().rfind("Connection to context limited failed: ", 0), 0u) << english.error();
}

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An answer of object_timeline that holds a change of `field`.
std::function<bool(const bj::value&)> changes_field(const std::string& field) {
  return [field](const bj::value& changes) {
    for (const auto& ch : changes.as_array())
      if (ch.at("field") == bj::value(field)) return true;
    return false;
  };
}

bool is_empty(const bj::value& v) { return v.as_array().empty(); }

TEST(ObjectHistoryCluster, APodsTimelineFollowsItsStatusUntilDeletedOrListedAgain) {
  REQUIRE_CLUSTER();
  Namespace ns("orvu-timeline");
  App app;
  ASSERT_TRUE(app.client);
  auto& c = *app.client;
  const std::string ctx = app.ids.at("admin");

  // A context never connected is connected and has no history.
  const std::string limited = app.ids.at("limited");
  EXPECT_EQ(orvu_test::invoke_ok(c, "object_timeline", {{"context", limited}, {"gvk", gvk("Pod")}, {"key", "u"}}),
            bj::array{});
  const bj::value contexts = orvu_test::invoke_ok(c, "list_contexts");
  for (const auto& e : contexts.at("contexts").as_array()) {
    if (e.at("id") != bj::value(limited)) continue;
    EXPECT_EQ(e.at("status"), "connected") << bj::serialize(e);
  }

  // Pods and ConfigMaps of the namespace are watched.
  for (const char* kind : {"Pod", "ConfigMap"}) {
    auto sub = c.invoke("subscribe", bj::object{{"target", target(ctx, kind, ns.name)},
                                                {"channel", BridgeClient::channel_arg(c.new_callback())}});
    ASSERT_TRUE(sub) << sub.error();
  }
  create_yaml(ns.scratch.path(), gated_pod(ns.name, "tl") +
                                     "---\napiVersion: v1\nkind: ConfigMap\nmetadata: {name: cm, namespace: " +
                                     ns.name + "}\ndata: {a: '1'}\n");
  const std::string uid = uid_of(ns.name, "pod", "tl");
  const std::string cm_uid = uid_of(ns.name, "configmap", "cm");
  // Each is seen once before it changes.
  invoke_until(c, "snapshot", {{"target", target(ctx, "Pod", ns.name)}},
               [](const bj::value& rows) { return holds_row(rows, "tl"); }, "the pod in the store");
  invoke_until(c, "snapshot", {{"target", target(ctx, "ConfigMap", ns.name)}},
               [](const bj::value& rows) { return holds_row(rows, "cm"); }, "the config map in the store");

  const std::uint64_t t0 = unix_now();
  set_running(ns.name, "tl");
  cluster()->kubectl("patch configmap cm -n " + ns.name + " --type=merge -p '{\"data\":{\"b\":\"2\"}}'");
  const bj::object pod_args{{"context", ctx}, {"gvk", gvk("Pod")}, {"key", uid}};
  const bj::object cm_args{{"context", ctx}, {"gvk", gvk("ConfigMap")}, {"key", cm_uid}};
  const bj::value changes = invoke_until(c, "object_timeline", pod_args, changes_field("status"), "the pod's change");
  const std::uint64_t t1 = unix_now();
  // Phase, ready and status changed in one observation, in field order.
  ASSERT_EQ(changes.as_array().size(), 3u) << bj::serialize(changes);
  const std::uint64_t at = changes.as_array()[0].at("at").to_number<std::uint64_t>();
  EXPECT_GE(at, t0);
  EXPECT_LE(at, t1);
  const std::string a = std::to_string(at);
  EXPECT_EQ(bj::serialize(changes), R"([{"at":)" + a + R"(,"field":"phase","from":"Pending","to":"Running"},)" +
                                        R"({"at":)" + a + R"(,"field":"ready","from":"0/1","to":"1/1"},)" +
                                        R"({"at":)" + a + R"(,"field":"status","from":"warning","to":"ok"}])");
  // The key is the row key (the uid), not namespace and name.
  EXPECT_EQ(orvu_test::invoke_ok(c, "object_timeline", {{"context", ctx}, {"gvk", gvk("Pod")}, {"key", ns.name + "/tl"}}),
            bj::array{});
  invoke_until(c, "object_timeline", cm_args, changes_field("keys"), "the config map's new key");

  // Deleted: its history goes.
  cluster()->kubectl("delete pod tl -n " + ns.name + " --wait=false");
  invoke_until(c, "object_timeline", pod_args, is_empty, "the deleted pod's history to go");

  // A new list of Pods (a second Pod watch, in another scope) forgets every
  // Pod's history and leaves the ConfigMap's.
  create_yaml(ns.scratch.path(), gated_pod(ns.name, "tl2"));
  const std::string uid2 = uid_of(ns.name, "pod", "tl2");
  invoke_until(c, "snapshot", {{"target", target(ctx, "Pod", ns.name)}},
               [](const bj::value& rows) { return holds_row(rows, "tl2"); }, "the second pod in the store");
  set_running(ns.name, "tl2");
  const bj::object pod2_args{{"context", ctx}, {"gvk", gvk("Pod")}, {"key", uid2}};
  invoke_until(c, "object_timeline", pod2_args, changes_field("status"), "the second pod's change");
  auto all = c.invoke("subscribe", bj::object{{"target", target(ctx, "Pod", "")},
                                              {"channel", BridgeClient::channel_arg(c.new_callback())}});
  ASSERT_TRUE(all) << all.error();
  invoke_until(c, "object_timeline", pod2_args, is_empty, "the new list to forget the second pod's history");
  EXPECT_TRUE(changes_field("keys")(orvu_test::invoke_ok(c, "object_timeline", cm_args)));

  // Failures: an unknown context, bad arguments.
  auto unknown = c.invoke("object_timeline", bj::object{{"context", "nope"}, {"gvk", gvk("Pod")}, {"key", uid}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "unbekannter Context: nope");
  auto bad_gvk = c.invoke("object_timeline", bj::object{{"context", ctx}, {"gvk", "Pod"}, {"key", uid}});
  ASSERT_FALSE(bad_gvk);
  EXPECT_NE(bad_gvk.error().find("gvk"), std::string::npos) << bad_gvk.error();
  auto no_key = c.invoke("object_timeline", bj::object{{"context", ctx}, {"gvk", gvk("Pod")}});
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().find("missing required key key"), std::string::npos) << no_key.error();
}

}  // namespace
