// The alert rule commands and the session's alert runner against the local
// test cluster (a real kube-apiserver), in process: the command handlers are
// called as the dispatcher calls them, the session is connected as every
// cluster command connects it, and the holder counts are read from the
// session's real hub. contexts.json lives in a temporary configuration
// directory; the hub's grace period and the runner's interval are shortened.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "k8s_app/alert_commands.hpp"
#include "k8s_app/session_commands.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace k8s_app {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using k8s_core::AlertRule;
using orvu_test::cluster;
using Clock = std::chrono::steady_clock;

bj::object resource_rule(const std::string& id, const std::string& group, const std::string& kind,
                         bool enabled = true) {
  return bj::object{{"id", id},
                    {"name", "rule " + id},
                    {"enabled", enabled},
                    {"severity", "warning"},
                    {"source",
                     {{"source", "resources"},
                      {"gvk", {{"group", group}, {"version", "v1"}, {"kind", kind}}},
                      {"namespace", nullptr},
                      {"predicate", {{"kind", "statusIs"}, {"status", "error"}}}}}};
}
bj::object log_rule(const std::string& id) {
  return bj::object{{"id", id},
                    {"name", "rule " + id},
                    {"severity", "info"},
                    {"source", {{"source", "logs"}, {"namespace", "default"}, {"condition", {{"contains", {"panic"}}}}}}};
}

AlertRule read_rule(const bj::object& o) {
  auto r = k8s_core::alert_rule_from_json(o);
  EXPECT_TRUE(r) << r.error().describe();
  return r ? *r : AlertRule{};
}

// The runtime's threads end before the process does: the watches these tests
// leave in their grace period still read their TLS streams, and OpenSSL frees
// a thread's error state only when that thread ends while OpenSSL is still set
// up (its own clean-up at exit comes first).
struct RuntimeEnd : ::testing::Environment {
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
[[maybe_unused]] const auto* const kRuntimeEnd = ::testing::AddGlobalTestEnvironment(new RuntimeEnd);

// Waits up to `bound` for `condition`; false when it never held.
bool wait_until(const std::function<bool()>& condition, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

struct App {
  orvu_test::TempConfig config;
  orvu_test::EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  orvu_test::EnvVar proxy_upper{"HTTPS_PROXY", std::nullopt};
  orvu_test::EnvVar proxy_lower{"https_proxy", std::nullopt};
  fs::path file = config.base / "orvu" / "k8s" / "contexts.json";
  std::shared_ptr<k8s_core::AppState> state;
  std::string id;

  App() {
    k8s_core::Document doc;
    doc.sources = {cluster()->dir / "kubeconfig"};
    state = std::make_shared<k8s_core::AppState>(k8s_core::make_context_store(file, doc));
    state->hub_timing.grace = 1s;
    state->hub_timing.watchdog_interval = 100ms;
    state->alert_timing.interval = 100ms;
    {
      std::lock_guard lock(state->store_mutex);
      k8s_core::load_kubeconfigs(state->store);
    }
    id = k8s_core::context_id(cluster()->dir / "kubeconfig", "admin");
  }
  ~App() {
    k8s_core::disconnect_session(*state, id);
  }

  std::shared_ptr<k8s_core::ClusterSession> connect() {
    auto r = rt::block_on(rt::executor(), rt::timeout(60s, k8s_core::session_for_context(state, id)));
    if (!r || !*r || !**r) {
      ADD_FAILURE() << "the connect did not succeed within 60 s";
      return nullptr;
    }
    return ***r;
  }
  bj::value save(bj::object rule) {
    auto r = save_alert_rule(state, id, read_rule(rule));
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return r ? *r : bj::value();
  }
  bj::value remove(const std::string& rule_id) {
    auto r = delete_alert_rule(state, id, rule_id);
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return r ? *r : bj::value();
  }
  std::uint64_t saves() {
    std::lock_guard lock(state->store_mutex);
    return state->alert_rule_saves;
  }
  // Until the session's runner has applied the last save.
  bool settled(const k8s_core::ClusterSession& session) {
    const auto last = saves();
    return wait_until([&] { return session.alerts()->applied_sequence() == last; }, 60s);
  }
  bj::value stalled() {
    auto r = rt::block_on(rt::executor(), rt::timeout(30s, stalled_alert_rules(state, id)));
    EXPECT_TRUE(r && *r) << "stalled_alert_rules did not answer within 30 s";
    return r && *r ? **r : bj::value();
  }
};

// key text -> kind of the runner's lease table
std::map<std::string, std::string> table(const k8s_core::ClusterSession& s) {
  std::map<std::string, std::string> out;
  for (const auto& [key, lease] : s.alerts()->leases()) out[key.text()] = lease.gvk.kind;
  return out;
}

TEST(AlertCommandsCluster, ABurstOfSavesLeavesTheLastListAndOnlyItsLeases) {
  REQUIRE_CLUSTER();
  App app;
  auto session = app.connect();
  ASSERT_TRUE(session);
  // The runner works on the session's own hub, log registry and metrics store.
  EXPECT_EQ(session->alerts()->hub(), session->hub());
  EXPECT_EQ(session->alerts()->logs().get(), &session->logs());
  ASSERT_TRUE(session->metrics());
  EXPECT_EQ(session->alerts()->metrics(), session->metrics());
  // Twenty saves as an editor makes them on every keystroke: the rule's kind,
  // its switch and a second rule change from save to save.
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"", "Pod"}, {"apps", "Deployment"}, {"", "ConfigMap"}, {"", "Service"}, {"apps", "StatefulSet"}};
  bj::value last;
  for (int n = 0; n < 20; ++n) {
    const auto& [group, kind] = kinds[static_cast<std::size_t>(n) % kinds.size()];
    last = app.save(resource_rule("a", group, kind, n % 3 != 1));
    if (n % 4 == 0) last = app.save(resource_rule("b", "", n % 8 == 0 ? "Secret" : "Pod"));
    if (n % 4 == 2) last = app.remove("b");
  }
  ASSERT_TRUE(app.settled(*session)) << "the runner did not apply the last save within 60 s";
  auto rules = k8s_core::alert_rules_from_json(last);
  ASSERT_TRUE(rules);
  EXPECT_EQ(session->alerts()->rules(), *rules);
  std::map<std::string, std::string> wanted;
  for (const auto& r : *rules)
    if (r.enabled) wanted[r.id] = std::get<k8s_core::ResourcesSource>(r.source).gvk.kind;
  EXPECT_EQ(table(*session), wanted);
  EXPECT_EQ(session->hub()->lease_count(), wanted.size()) << "leases of overtaken lists were left in the hub";
}

TEST(AlertCommandsCluster, DisconnectEndsTheRunnerAndTheNextConnectAppliesTheStoredRules) {
  REQUIRE_CLUSTER();
  App app;
  auto session = app.connect();
  ASSERT_TRUE(session);
  const k8s_core::Gvk pod{"", "v1", "Pod"}, daemonsets{"apps", "v1", "DaemonSet"};
  app.save(resource_rule("pods", "", "Pod"));
  app.save(resource_rule("ds", "apps", "DaemonSet"));
  app.save(log_rule("logs"));
  ASSERT_TRUE(app.settled(*session));
  EXPECT_EQ(table(*session),
            (std::map<std::string, std::string>{{"pods", "Pod"}, {"ds", "DaemonSet"}, {"__pods_fuer_logs", "Pod"}}));
  EXPECT_EQ(session->hub()->lease_count(), 3u);

  // A Pod list is open on the same context: its holder keeps the session
  // (as a subscription pump does) and a lease of its own.
  auto view = rt::block_on(rt::executor(),
                           rt::timeout(60s, session->hub()->acquire_subscription(pod, k8s_core::Scope::all())));
  ASSERT_TRUE(view && *view && **view) << "the view's subscription failed";
  const auto view_lease = (**view)->lease;
  auto hub = session->hub();

  disconnect_context(app.state, app.id);
  EXPECT_TRUE(wait_until([&] { return hub->lease_count() == 1; }, 5s))
      << "runner leases left after the disconnect: " << hub->lease_count() - 1;
  EXPECT_TRUE(session->alerts()->leases().empty());
  EXPECT_EQ(session->logs().size(), 0u) << "a log-alert stream outlived the disconnect";
  // The kind only the rules watched loses its watcher after the grace period;
  // the view's kind keeps its watch.
  EXPECT_TRUE(wait_until([&] { return !hub->find_watcher(daemonsets, k8s_core::Scope::all()); }, 30s))
      << "the rules' DaemonSet watch outlived the grace period";
  EXPECT_TRUE(hub->find_watcher(pod, k8s_core::Scope::all()));
  EXPECT_TRUE(hub->renew_lease(view_lease)) << "the view lost its lease";

  // Saving on the disconnected context writes contexts.json and starts nothing.
  app.save(resource_rule("cm", "", "ConfigMap"));
  const auto doc = bj::parse(orvu_test::slurp(app.file));
  EXPECT_EQ(doc.at("contexts").at(app.id).at("alerts").as_array().size(), 4u);
  EXPECT_FALSE(k8s_core::find_session(app.state->sessions, app.id));
  EXPECT_EQ(hub->lease_count(), 1u);
  EXPECT_TRUE(session->alerts()->rules().empty());
  hub->release_lease(view_lease);

  // Connecting later holds the rules' leases.
  auto again = app.connect();
  ASSERT_TRUE(again);
  ASSERT_NE(again.get(), session.get());
  EXPECT_TRUE(wait_until([&] { return again->alerts()->rules().size() == 4; }, 60s))
      << "the stored rules were not applied at the connect";
  EXPECT_EQ(table(*again), (std::map<std::string, std::string>{
                               {"pods", "Pod"}, {"ds", "DaemonSet"}, {"__pods_fuer_logs", "Pod"}, {"cm", "ConfigMap"}}));
  EXPECT_EQ(again->hub()->lease_count(), 4u);
}

// From the outside: the real program in --serve mode, driven through the
// command bridge. A rule on a kind the cluster does not serve is listed as
// stalled once the session's runner has applied it; stalled_alert_rules
// itself never connects.
TEST(AlertCommandsCluster, StalledRulesThroughTheBridge) {
  REQUIRE_CLUSTER();
  orvu_test::ServedCluster app("alert-stalled-" + std::to_string(::getpid()),
                               [](const fs::path&) { return cluster()->dir / "kubeconfig"; });
  const std::string id = app.ids.at("admin");
  ASSERT_TRUE(app.call("set_language", bj::object{{"language", "en"}}));
  auto saved = app.call("save_alert_rule", bj::object{{"id", id}, {"rule", resource_rule("w", "nowhere.orvu.test", "Widget")}});
  ASSERT_TRUE(saved) << saved.error();
  // Not connected: nothing stalls, and asking does not connect.
  auto none = app.call("stalled_alert_rules", bj::object{{"id", id}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, bj::array());
  for (const auto& line : app.client->stdout_lines()) EXPECT_EQ(line.find("verbunden"), std::string::npos) << line;

  auto connected = app.call("connect_context", bj::object{{"id", id}});
  ASSERT_TRUE(connected) << connected.error();
  // The apply finds the kind unwatchable; the runner's next pass finds no
  // watch of it and replaces the reason, warning once more.
  EXPECT_TRUE(
      app.client->wait_for_line("WARN k8s_core::alert_runner: alert rule not evaluating rule=w reason=The kind Widget cannot be watched: "));
  bj::value stalled;
  ASSERT_TRUE(wait_until(
      [&] {
        auto r = app.call("stalled_alert_rules", bj::object{{"id", id}});
        if (!r || r->as_array().empty()) return false;
        stalled = *r;
        return stalled.at(0).at(1) == bj::value("The watch for this kind is not running.");
      },
      60s))
      << "the rule on an unserved kind was not listed as without a watch: " << stalled;
  ASSERT_EQ(stalled.as_array().size(), 1u) << stalled;
  EXPECT_EQ(stalled.at(0).at(0), bj::value("w"));
  EXPECT_TRUE(app.client->wait_for_line(
      "WARN k8s_core::alert_runner: alert rule not evaluating rule=w reason=The watch for this kind is not running."));

  // Deleting the rule drops its status with it.
  auto deleted = app.call("delete_alert_rule", bj::object{{"id", id}, {"ruleId", "w"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, bj::array());
  EXPECT_TRUE(wait_until(
      [&] {
        auto r = app.call("stalled_alert_rules", bj::object{{"id", id}});
        return r && r->as_array().empty();
      },
      60s))
      << "the deleted rule stayed in the stalled list";
}


// Pods held unscheduled by a scheduling gate, so that nothing but the test
// writes their status (through the status subresource).
std::string gated_pod(const std::string& name, const std::string& ns) {
  return "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + name + ", namespace: " + ns +
         "}\nspec:\n  schedulingGates: [{name: orvu.test/hold}]\n  containers: [{name: c, image: busybox}]\n";
}
std::string crash_looping(const std::string& name, const std::string& ns) {
  return gated_pod(name, ns) +
         "status: {phase: Running, containerStatuses: [{name: c, image: busybox, imageID: '', ready: false, "
         "restartCount: 4, state: {waiting: {reason: CrashLoopBackOff}}}]}\n";
}
std::string running(const std::string& name, const std::string& ns) {
  return gated_pod(name, ns) +
         "status: {phase: Running, containerStatuses: [{name: c, image: busybox, imageID: '', ready: true, "
         "restartCount: 0, state: {running: {}}}]}\n";
}

// The events of one channel message, which must be a bare array of events
// with their keys in order.
std::vector<bj::object> events_of(const bj::value& message) {
  std::vector<bj::object> out;
  EXPECT_TRUE(message.is_array()) << message;
  if (!message.is_array()) return out;
  for (const auto& e : message.as_array()) {
    std::vector<std::string> keys;
    for (const auto& kv : e.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ruleId", "ruleName", "severity", "object", "phase", "reason", "since"}))
        << e;
    out.push_back(e.as_object());
  }
  return out;
}

bool has(const std::vector<bj::object>& events, const std::string& object, const std::string& phase) {
  return std::any_of(events.begin(), events.end(),
                     [&](const bj::object& e) { return e.at("object") == bj::value(object) && e.at("phase") == bj::value(phase); });
}

// From the outside: the real program in --serve mode, its alert stream read
// through a channel of the bridge. A crash-looping pod fires with its reason
// and repeats after its cooldown; acknowledged, it stays quiet while the
// other pod keeps repeating; fixed, it resolves. A rule on Secrets, which
// the no-exec identity may not watch, is listed as stalled with a single
// warning however many passes run.
TEST(AlertCommandsCluster, AlertsOfAPodRuleThroughTheStream) {
  REQUIRE_CLUSTER();
  const std::string ns = orvu_test::unique_name("alert-stream");
  cluster()->kubectl("create namespace " + ns);
  struct Removed {
    std::string ns;
    ~Removed() { cluster()->try_kubectl("delete namespace " + ns + " --wait=false"); }
  } removed{ns};
  orvu_test::ServedCluster app("alert-stream-" + std::to_string(::getpid()),
                               [](const fs::path&) { return cluster()->dir / "kubeconfig"; });
  const std::string id = app.ids.at("no-exec");
  ASSERT_TRUE(app.call("set_language", bj::object{{"language", "en"}}));
  const fs::path yaml = app.home / "pods.yaml";
  orvu_test::spit(yaml, gated_pod("bad-a", ns) + gated_pod("bad-b", ns));
  cluster()->kubectl("create -f " + yaml.string());

  bj::object crash{{"id", "crash"},
                   {"name", "crash loop"},
                   {"severity", "critical"},
                   {"forSeconds", 0},
                   {"cooldownSeconds", 1},
                   {"source",
                    {{"source", "resources"},
                     {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                     {"namespace", ns},
                     {"predicate", {{"kind", "reasonContains"}, {"text", "crashloop"}}}}}};
  ASSERT_TRUE(app.call("save_alert_rule", bj::object{{"id", id}, {"rule", crash}}));
  ASSERT_TRUE(app.call("save_alert_rule", bj::object{{"id", id}, {"rule", resource_rule("s", "", "Secret")}}));

  const auto cb = app.client->new_callback();
  auto watching = app.call("watch_alerts", bj::object{{"id", id}, {"channel", orvu_test::BridgeClient::channel_arg(cb)}});
  ASSERT_TRUE(watching) << watching.error();
  EXPECT_EQ(*watching, bj::value(nullptr));

  orvu_test::spit(yaml, crash_looping("bad-a", ns) + crash_looping("bad-b", ns));
  cluster()->kubectl("replace --subresource=status -f " + yaml.string());

  // The next message holding an event for which `want` is true.
  auto next_with = [&](const std::function<bool(const std::vector<bj::object>&)>& want,
                       const std::string& what) -> std::optional<std::vector<bj::object>> {
    const auto end = Clock::now() + 90s;
    while (Clock::now() < end) {
      auto item = app.client->next_channel_item(cb, 30s);
      if (!item || item->end) break;
      auto events = events_of(item->message);
      if (want(events)) return events;
    }
    ADD_FAILURE() << "no alert message with " << what << " within 90 s";
    return std::nullopt;
  };
  const std::string a = ns + "/bad-a", b = ns + "/bad-b";
  auto first = next_with([&](const auto& ev) { return has(ev, a, "firing"); }, "bad-a firing");
  ASSERT_TRUE(first);
  std::uint64_t since_a = 0;
  for (const auto& e : *first) {
    if (e.at("object") != bj::value(a)) continue;
    EXPECT_EQ(e.at("ruleId"), "crash");
    EXPECT_EQ(e.at("ruleName"), "crash loop");
    EXPECT_EQ(e.at("severity"), "critical");
    EXPECT_EQ(e.at("reason"), "CrashLoopBackOff");
    since_a = e.at("since").to_number<std::uint64_t>();
  }
  EXPECT_GT(since_a, 1'600'000'000u);
  // The cooldown of 1 s has passed by the next pass: it fires again, same since.
  auto again = next_with([&](const auto& ev) { return has(ev, a, "firing"); }, "bad-a firing again");
  ASSERT_TRUE(again);
  for (const auto& e : *again)
    if (e.at("object") == bj::value(a)) EXPECT_EQ(e.at("since").to_number<std::uint64_t>(), since_a);

  auto ack = app.call("acknowledge_alert", bj::object{{"context", id}, {"ruleId", "crash"}, {"object", a}});
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(*ack, bj::value(true));
  auto unknown = app.call("acknowledge_alert", bj::object{{"context", id}, {"ruleId", "crash"}, {"object", ns + "/none"}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(*unknown, bj::value(false));
  // A pass under way at the acknowledgement may still carry bad-a; the ones
  // after it repeat bad-b only.
  for (int pass = 0; pass < 3; ++pass) {
    auto later = next_with([&](const auto& ev) { return has(ev, b, "firing"); }, "bad-b firing");
    ASSERT_TRUE(later);
    if (pass > 0) EXPECT_FALSE(has(*later, a, "firing")) << "an acknowledged alert fired again";
  }

  orvu_test::spit(yaml, running("bad-a", ns));
  cluster()->kubectl("replace --subresource=status -f " + yaml.string());
  auto fixed = next_with([&](const auto& ev) { return has(ev, a, "resolved"); }, "bad-a resolved");
  ASSERT_TRUE(fixed);
  for (const auto& e : *fixed)
    if (e.at("object") == bj::value(a)) EXPECT_EQ(e.at("since").to_number<std::uint64_t>(), since_a);

  // The Secret rule: forbidden, listed, warned about once over all these passes.
  auto stalled = app.call("stalled_alert_rules", bj::object{{"id", id}});
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_EQ(stalled->as_array().size(), 1u) << *stalled;
  EXPECT_EQ(stalled->at(0).at(0), "s");
  EXPECT_TRUE(std::string(stalled->at(0).at(1).as_string()).starts_with("You lack the right to watch Secret. "))
      << *stalled;
  std::size_t warnings = 0;
  for (const auto& line : app.client->stdout_lines())
    if (line.find("alert rule not evaluating rule=s reason=You lack the right to watch Secret.") != std::string::npos)
      ++warnings;
  EXPECT_EQ(warnings, 1u);
}


// A usage rule against the metrics stand-in: the pod above the threshold
// fires with the measured value in the interface language, the one below
// does not; lowered, it resolves.
TEST(AlertCommandsCluster, AMemoryRuleFiresWithTheMeasuredValue) {
  REQUIRE_CLUSTER();
  const std::string ns = orvu_test::unique_name("alert-usage");
  auto values = [&](const std::string& hog) {
    return bj::object{{"pods",
                       {{ns + "/hog", {{"main", {{"cpu", "5m"}, {"memory", hog}}}}},
                        {ns + "/quiet", {{"main", {{"cpu", "5m"}, {"memory", "20Mi"}}}}}}}};
  };
  orvu_test::metrics_values(*cluster(), "merge", values("300Mi"));
  cluster()->kubectl("create namespace " + ns);
  struct Removed {
    std::string ns;
    bj::object values;
    ~Removed() {
      cluster()->try_kubectl("delete namespace " + ns + " --wait=false");
      orvu_test::metrics_values(*cluster(), "remove", values);
    }
  } removed{ns, values("300Mi")};
  orvu_test::ServedCluster app("alert-usage-" + std::to_string(::getpid()),
                               [](const fs::path&) { return cluster()->dir / "kubeconfig"; });
  const fs::path yaml = app.home / "pods.yaml";
  std::string pods;
  for (const std::string name : {"hog", "quiet"})
    pods += "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + name + ", namespace: " + ns +
            "}\nspec: {nodeName: node-0, containers: [{name: main, image: metrics-test}]}\n";
  orvu_test::spit(yaml, pods);
  cluster()->kubectl("apply -f " + yaml.string());
  cluster()->kubectl("wait -n " + ns + " pod --all --for=jsonpath={.status.phase}=Running --timeout=60s");

  const std::string id = app.ids.at("admin");
  ASSERT_TRUE(app.call("set_language", bj::object{{"language", "de"}}));
  bj::object rule{{"id", "mem"},
                  {"name", "memory"},
                  {"severity", "info"},
                  {"forSeconds", 0},
                  {"source",
                   {{"source", "metrics"},
                    {"target", "pod"},
                    {"namespace", ns},
                    {"namePrefix", ""},
                    {"measure", "memory"},
                    {"above", 100 * 1024 * 1024}}}};
  ASSERT_TRUE(app.call("save_alert_rule", bj::object{{"id", id}, {"rule", rule}}));
  const auto cb = app.client->new_callback();
  auto watching = app.call("watch_alerts", bj::object{{"id", id}, {"channel", orvu_test::BridgeClient::channel_arg(cb)}});
  ASSERT_TRUE(watching) << watching.error();

  auto next_event = [&](const std::string& phase) -> std::optional<bj::object> {
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
      auto item = app.client->next_channel_item(cb, 60s);
      if (!item || item->end) break;
      for (const auto& e : events_of(item->message)) {
        EXPECT_NE(e.at("object"), bj::value(ns + "/quiet")) << "the pod below the threshold fired";
        if (e.at("phase") == bj::value(phase)) return e;
      }
    }
    ADD_FAILURE() << "no " << phase << " event within 120 s";
    return std::nullopt;
  };
  auto fired = next_event("firing");
  ASSERT_TRUE(fired);
  EXPECT_EQ(fired->at("object"), bj::value(ns + "/hog"));
  EXPECT_EQ(fired->at("reason"), bj::value("gemessen: " + std::to_string(300 * 1024 * 1024)));
  EXPECT_EQ(fired->at("severity"), "info");

  orvu_test::metrics_values(*cluster(), "merge", values("10Mi"));
  auto lowered = next_event("resolved");
  ASSERT_TRUE(lowered);
  EXPECT_EQ(lowered->at("object"), bj::value(ns + "/hog"));
  EXPECT_EQ(lowered->at("reason"), bj::value("gemessen: " + std::to_string(10 * 1024 * 1024)));
  EXPECT_EQ(lowered->at("since"), fired->at("since"));
}

}  // namespace
}  // namespace k8s_app
