// The alert runner's leases on a real subscription hub against the local test
// cluster (a real kube-apiserver): ORVU_TEST_CLUSTER names the directory that
// tests/cluster/up wrote. Without it the tests are skipped, except in CI
// (CI=true), where they fail. Holder counts are read from the hub itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "k8s_core/alert_runner.hpp"
#include "k8s_core/context_meta_edit.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_test::cluster;
namespace fs = std::filesystem;

// Every rule made here is named "r", so tests tell rules apart by id. For a resource rule the id
// is also the text of its lease key: rule "r1" shows up as "r1" in table().
AlertRule resource_rule(std::string id, Gvk gvk, bool enabled = true) {
  AlertRule r;
  r.id = std::move(id);
  r.name = "r";
  r.enabled = enabled;
  r.source = ResourcesSource{GvkDto{gvk.group, gvk.version, gvk.kind}, std::nullopt, StatusIs{}};
  return r;
}
// A rule of this source takes no lease. Applying it under an id that a resource rule had before
// therefore checks that the old lease is given back.
AlertRule metrics_rule(std::string id) {
  AlertRule r;
  r.id = std::move(id);
  r.name = "m";
  r.source = MetricsSource{};
  return r;
}
// The id does not reach the lease table here: log rules share one lease under the pod watch key,
// however many there are.
AlertRule log_rule(std::string id) {
  AlertRule r;
  r.id = std::move(id);
  r.name = "l";
  r.source = LogsSource{"default", "", LogCondition{{"error"}, 60, 1}};
  return r;
}

const Gvk kPod{"", "v1", "Pod"};
const Gvk kDeployment{"apps", "v1", "Deployment"};
const Gvk kConfigMap{"", "v1", "ConfigMap"};

struct Fixture {
  std::shared_ptr<SubscriptionHub> hub;
  std::shared_ptr<AlertRunner> runner;

  // `shortened` replaces the whole HubTiming and is not merged with the values above it. A caller
  // that passes one has to set its own grace, and a watchdog_interval it leaves out falls back to
  // the HubTiming default instead of 100 ms.
  explicit Fixture(AlertRunnerTiming timing = {}, std::optional<HubTiming> shortened = std::nullopt) {
    auto client = platform::kube::Client::create(rt::executor(), cluster()->config("admin"));
    // A constructor cannot use ASSERT macros, since they return a value-less return from the
    // function. The exception ends the test, and gtest reports it as a failure.
    if (!client) throw std::runtime_error(client.error().describe());
    HubTiming hub_timing;
    hub_timing.grace = 500ms;
    hub_timing.watchdog_interval = 100ms;
    if (shortened) hub_timing = *shortened;
    hub = SubscriptionHub::create("ctx", *client, rt::executor(), hub_timing);
    // Only the first half of the channel goes to the runner. The other half ends with this
    // constructor, so these tests look at leases, rules and stalled entries, not at alert batches.
    auto channel = rt::broadcast::channel<AlertBatch>(kAlertEventCapacity);
    runner = AlertRunner::create(hub, nullptr, std::make_shared<MetricsStore>(), std::move(channel.first), timing);
  }
  ~Fixture() {
    // Tests that end the runner themselves come here a second time, so shutdown has to accept
    // being called twice. The hub member is still alive at this point.
    if (runner) runner->shutdown();
  }
  void apply(std::vector<AlertRule> rules) {
    // `done` is the outcome of block_on and `*done` that of the timeout inside it. A failed ASSERT
    // leaves only this helper, and the calling test goes on with its next line.
    auto done = rt::block_on(rt::executor(), rt::timeout(60s, apply_alert_rules(runner, std::move(rules))));
    ASSERT_TRUE(done && *done) << "the apply did not end within 60 s";
  }
  // key text -> kind of the runner's table
  std::map<std::string, std::string> table() const {
    std::map<std::string, std::string> out;
    // Lease ids are left out so that a step can write its expected table as literals. The ids are
    // compared separately, through `before`.
    for (const auto& [key, lease] : runner->leases()) out[key.text()] = lease.gvk.kind;
    return out;
  }
};

// One runner goes through all steps, so each row is checked against what the row before it left
// behind. "disabled" expects 0 leases only because the Deployment lease of the previous step must
// be released; reordering rows changes what they prove.
TEST(AlertRunnerCluster, LeasesFollowTheAppliedLists) {
  REQUIRE_CLUSTER();
  Fixture f;
  struct Step {
    const char* what;
    std::vector<AlertRule> rules;
    std::map<std::string, std::string> table;  // key -> kind
    // Counts leases, not watches: two rules on Deployment make 2 here, although both are served by
    // the one watch of that kind.
    std::size_t hub_leases;
  };
  // The last row expects the pod lease to outlast the log rules: with only m2 applied, the table
  // still holds the pod key and the hub still counts 1. In "Pod -> Deployment" the key stays r1
  // while the kind changes, so a count of 2 would mean the Pod lease was left behind.
  const std::vector<Step> steps = {
      {"one Pod rule", {resource_rule("r1", kPod)}, {{"r1", "Pod"}}, 1},
      {"the same list again", {resource_rule("r1", kPod)}, {{"r1", "Pod"}}, 1},
      {"Pod -> Deployment", {resource_rule("r1", kDeployment)}, {{"r1", "Deployment"}}, 1},
      {"disabled", {resource_rule("r1", kDeployment, false)}, {}, 0},
      {"enabled again", {resource_rule("r1", kDeployment)}, {{"r1", "Deployment"}}, 1},
      {"two rules on one kind",
       {resource_rule("r1", kDeployment), resource_rule("r2", kDeployment)},
       {{"r1", "Deployment"}, {"r2", "Deployment"}},
       2},
      {"a resource rule turned into a metrics rule", {metrics_rule("r1"), resource_rule("r2", kDeployment)},
       {{"r2", "Deployment"}}, 1},
      {"only metrics rules", {metrics_rule("r1"), metrics_rule("m2")}, {}, 0},
      {"two log rules share the pod watch", {log_rule("l1"), log_rule("l2")}, {{"__pods_fuer_logs", "Pod"}}, 1},
      {"the last log rule goes", {metrics_rule("m2")}, {{"__pods_fuer_logs", "Pod"}}, 1},
  };
  std::map<std::string, LeaseId> before;
  for (const auto& step : steps) {
    f.apply(step.rules);
    EXPECT_EQ(f.table(), step.table) << step.what;
    EXPECT_EQ(f.hub->lease_count(), step.hub_leases) << step.what;
    EXPECT_TRUE(f.runner->stalled().empty()) << step.what;
    std::map<std::string, LeaseId> now;
    for (const auto& [key, lease] : f.runner->leases()) now[key.text()] = lease.lease;
    // The extra checks find their step by its text, so a renamed row needs the same new text here
    // or its check no longer runs. The table alone could not show a release followed by a new
    // acquire, because key and kind would be equal; the ids do.
    if (std::string(step.what) == "the same list again") {
      EXPECT_EQ(now, before) << "a second apply acquired anew";
    }
    if (std::string(step.what) == "two rules on one kind") {
      // A key that is missing gets a default id from operator[]. Two missing keys would thus
      // compare equal and fail this line too.
      EXPECT_NE(now["r1"], now["r2"]);
      EXPECT_TRUE(f.hub->find_watcher(kDeployment, Scope::all())) << "no watch of the rules' kind";
    }
    before = std::move(now);
  }
}

TEST(AlertRunnerCluster, ALeaseTheHubForgotIsTakenAgainAtTheNextTick) {
  REQUIRE_CLUSTER();
  Fixture f(AlertRunnerTiming{50ms});
  // Both leases are taken before the loop starts, so no tick can interfere until the pod lease has
  // been released.
  f.apply({log_rule("l1"), resource_rule("r1", kConfigMap)});
  auto leases = f.runner->leases();
  ASSERT_TRUE(leases.contains(RunnerLeaseKey::pod_watch()));
  const LeaseId forgotten = leases.at(RunnerLeaseKey::pod_watch()).lease;
  const LeaseId kept = leases.at(RunnerLeaseKey::rule("r1")).lease;

  // Capturing starts before the release and the loop, so the first warning cannot be missed.
  orvu_test::LogCapture log;
  // The hub loses the pod lease as it does when it reclaims a silent one.
  f.hub->release_lease(forgotten);
  auto loop = start_alert_runner_loop(rt::executor(), f.runner);
  const auto end = std::chrono::steady_clock::now() + 30s;
  bool again = false;
  while (!again && std::chrono::steady_clock::now() < end) {
    auto now = f.runner->leases();
    auto it = now.find(RunnerLeaseKey::pod_watch());
    // A new id in the runner's table is not enough: the hub must count 2 again, the new pod lease
    // and r1. Right after the release the table may still show the forgotten id while the hub
    // counts 1.
    again = it != now.end() && it->second.lease != forgotten && f.hub->lease_count() == 2;
    if (!again) std::this_thread::sleep_for(10ms);
  }
  // Copied before the shutdown, which empties the table.
  const auto after = f.runner->leases();
  f.runner->shutdown();
  const std::string records = log.take();
  ASSERT_TRUE(again) << "the pod lease was not held again within 30 s";
  ASSERT_TRUE(after.contains(RunnerLeaseKey::rule("r1")));
  EXPECT_EQ(after.at(RunnerLeaseKey::rule("r1")).lease, kept) << "a lease the hub still knew was taken anew";
  // Two leases were held and one was lost, so the record must say 1; a 2 would mean that r1 was
  // counted as expired as well.
  EXPECT_NE(records.find("WARN k8s_core::alert_runner: lease expired, acquiring again rules=1"), std::string::npos)
      << records;
  EXPECT_EQ(f.runner->leases().size(), 0u);
  EXPECT_EQ(f.hub->lease_count(), 0u) << "the end of the runner left leases";
}

TEST(AlertRunnerCluster, EveryTickRenewsTheLeases) {
  REQUIRE_CLUSTER();
  // The hub's clock is moved by hand and its watchdog pass run by hand.
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  HubTiming timing;
  timing.grace = 500ms;
  // The lambda shares ownership of the offset, so the clock stays valid for as long as the hub
  // keeps it. The offset is atomic because the runner's loop can cause reads while the test stores
  // to it.
  timing.clock = [offset] { return HubClock::now() + std::chrono::seconds(offset->load()); };
  Fixture f(AlertRunnerTiming{20ms}, timing);
  f.apply({resource_rule("r1", kConfigMap), log_rule("l1")});
  const auto held = f.runner->leases();
  ASSERT_EQ(held.size(), 2u);
  const LeaseId rule_lease = held.at(RunnerLeaseKey::rule("r1")).lease;
  const LeaseId pod_lease = held.at(RunnerLeaseKey::pod_watch()).lease;

  auto loop = start_alert_runner_loop(rt::executor(), f.runner);
  // Past the silence limit for every holder not seen since; the pod lease
  // is taken from the runner, so its return marks a tick that came after.
  offset->store(100);
  // The release must follow the clock change. The other way round, a tick could take the pod lease
  // again at the old time, and its return would say nothing about renewals after the jump.
  f.hub->release_lease(pod_lease);
  // The lambda is called on the spot so that a return can leave the loop with a result for the
  // assertion.
  ASSERT_TRUE([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto now = f.runner->leases();
      auto it = now.find(RunnerLeaseKey::pod_watch());
      if (it != now.end() && it->second.lease != pod_lease) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }()) << "no tick after the clock moved within 30 s";
  // At the moved clock r1 looks 100 s older than when it was applied, so it outlasts this pass
  // only if a tick has renewed it since.
  f.hub->watchdog_pass();
  // Renewing by the old id fails if the hub has dropped that lease. The next line also rules out
  // that the runner replaced it with a new one.
  EXPECT_TRUE(f.hub->renew_lease(rule_lease)) << "the tick did not renew the rule's lease";
  EXPECT_EQ(f.runner->leases().at(RunnerLeaseKey::rule("r1")).lease, rule_lease);
  f.runner->shutdown();
}

TEST(AlertRunnerCluster, ShutdownDuringAnApplyLeavesNoLease) {
  REQUIRE_CLUSTER();
  Fixture f;
  // Many kinds, so that the apply is still acquiring when the runner ends.
  std::vector<AlertRule> rules;
  const Gvk kinds[] = {kPod, kDeployment, kConfigMap, {"", "v1", "Service"}, {"apps", "v1", "StatefulSet"},
                       {"apps", "v1", "DaemonSet"}, {"batch", "v1", "Job"}, {"", "v1", "Secret"}};
  for (std::size_t i = 0; i < std::size(kinds); ++i) rules.push_back(resource_rule("r" + std::to_string(i), kinds[i]));
  // The apply runs as its own task, so this thread can end the runner in the middle of it.
  auto apply = rt::spawn(apply_alert_rules(f.runner, rules), "apply");
  // End the runner as soon as the first lease is in.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The loop also stops when the apply finishes early or the time runs out. The checks below hold
  // in those cases too, since shutdown must then release whatever was acquired.
  while (f.runner->leases().empty() && !apply.is_finished() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  f.runner->shutdown();
  // The counts are read only after the apply has ended; before that, a late acquire could still
  // follow a count of 0.
  auto done = rt::block_on(rt::executor(), rt::timeout(60s, apply.join()));
  ASSERT_TRUE(done && *done) << "the apply did not end within 60 s";
  EXPECT_EQ(f.hub->lease_count(), 0u) << "an apply acquired after the runner ended";
  EXPECT_TRUE(f.runner->leases().empty());
  EXPECT_TRUE(f.runner->rules().empty());
}

// The API server requires the name to be plural.group, here gadgets + alerts.orvu.test. Gadget in
// v1 is all this definition adds to the group, so deleting it makes the group's v1 path go away,
// which the test waits for.
const char* const kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: gadgets.alerts.orvu.test}
spec:
  group: alerts.orvu.test
  scope: Namespaced
  names: {kind: Gadget, listKind: GadgetList, plural: gadgets, singular: gadget}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)";

// The condition is tested before the clock, so it runs at least once and once more after the last
// sleep. A slow condition, such as a kubectl call, can stretch the wait past `bound`.
bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A session of the cluster's admin context, connected as every cluster
// command connects it, with its rules stored in contexts.json first. Runs
// alone (serial_tests.cmake): the CRD's group comes and goes.
TEST(AlertRunnerCluster, ARuleOnAKindTheClusterNoLongerServesIsStalledAfterTheConnect) {
  REQUIRE_CLUSTER();
  // The stalled reason and the log texts compared below are the English ones. The destructor
  // restores the former language even when an ASSERT leaves the test early.
  struct Language {
    orvu_transport::Language old = orvu_transport::CatalogLanguage::get();
    Language() { orvu_transport::CatalogLanguage::set(orvu_transport::Language::English); }
    ~Language() { orvu_transport::CatalogLanguage::set(old); }
  } english;
  orvu_test::TempConfig config;
  orvu_test::EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  orvu_test::EnvVar proxy_upper{"HTTPS_PROXY", std::nullopt};
  orvu_test::EnvVar proxy_lower{"https_proxy", std::nullopt};
  Document doc;
  doc.sources = {cluster()->dir / "kubeconfig"};
  auto state = std::make_shared<AppState>(make_context_store(config.base / "orvu/k8s/contexts.json", doc));
  // The id is made from the file path and the context name, so the path has to be the one given in
  // doc.sources.
  const std::string id = context_id(cluster()->dir / "kubeconfig", "admin");
  {
    // The block gives the mutex back before the first connect. The rule is stored while its kind
    // does not exist yet, so storing does not depend on the cluster.
    std::lock_guard lock(state->store_mutex);
    load_kubeconfigs(state->store);
    auto stored = change_alert_rules(state->store, id, [](std::vector<AlertRule>& rules) {
      rules = {resource_rule("g", Gvk{"alerts.orvu.test", "v1", "Gadget"})};
    });
    ASSERT_TRUE(stored) << to_text(stored.error());
  }
  auto connect = [&]() -> std::shared_ptr<ClusterSession> {
    // Three layers are unwrapped: the block_on outcome, the timeout and the session result. A
    // failure in any of them becomes nullptr, which the callers assert on.
    auto r = rt::block_on(rt::executor(), rt::timeout(60s, session_for_context(state, id)));
    if (!r || !*r || !**r) return nullptr;
    return ***r;
  };

  const fs::path yaml = config.root / "crd.yaml";
  orvu_test::spit(yaml, kCrd);
  cluster()->kubectl("apply -f " + yaml.string());
  // Without this wait the first connect could come before the server serves Gadget, and the rule
  // would be stalled instead of getting its lease.
  cluster()->kubectl("wait --for=condition=Established crd/gadgets.alerts.orvu.test --timeout=60s");
  struct Removed {
    // Runs on early exits as well. In a full run the test has already deleted the CRD itself,
    // hence --ignore-not-found.
    ~Removed() { cluster()->try_kubectl("delete crd gadgets.alerts.orvu.test --ignore-not-found --wait=true"); }
  } removed;

  auto session = connect();
  ASSERT_TRUE(session);
  // Polled, because the lease may come in only after the connect has returned.
  ASSERT_TRUE(wait_until([&] { return session->alerts()->leases().size() == 1; }, 60s))
      << "the stored rule's watch was not taken at the connect";
  EXPECT_TRUE(session->alerts()->stalled().empty());

  cluster()->kubectl("delete crd gadgets.alerts.orvu.test --wait=true");
  // The group can still be served for a moment after the CRD is gone, and a connect in that time
  // could still find the kind.
  ASSERT_TRUE(wait_until(
      [] { return cluster()->try_kubectl("get --raw /apis/alerts.orvu.test/v1").status != 0; }, 60s))
      << "the CRD's group is still served";
  // `session` keeps the old object alive past the disconnect, so its emptied lease table can still
  // be read.
  disconnect_session(*state, id);
  EXPECT_TRUE(session->alerts()->leases().empty());
  // The apply finds the kind unwatchable; the next pass finds no watch of it
  // and says so, with one more warning.
  std::string records;
  {
    orvu_test::LogCapture log;
    session = connect();
    ASSERT_TRUE(session);
    const std::vector<std::pair<std::string, std::string>> no_watch = {
        {"g", "The watch for this kind is not running."}};
    // Waiting for the exact list skips over the first reason, "cannot be watched", which a later
    // pass replaces with this one.
    const bool replaced = wait_until([&] { return session->alerts()->stalled() == no_watch; }, 60s);
    records = log.take();
    ASSERT_TRUE(replaced) << "the rule was not listed as without a watch after a pass";
  }
  // The search text stops after the colon, since what follows is the detailed cause.
  const auto unwatchable = records.find("alert rule not evaluating rule=g reason=The kind Gadget cannot be watched: ");
  const std::string no_watch_warning = "alert rule not evaluating rule=g reason=The watch for this kind is not running.";
  const auto not_running = records.find(no_watch_warning);
  ASSERT_NE(unwatchable, std::string::npos) << records;
  ASSERT_NE(not_running, std::string::npos) << records;
  EXPECT_LT(unwatchable, not_running);
  // The search resumes right behind the first hit, so any find is a second copy of the warning.
  EXPECT_EQ(records.find(no_watch_warning, not_running + no_watch_warning.size()), std::string::npos)
      << "the warning was repeated: " << records;
  EXPECT_TRUE(session->alerts()->leases().empty());
  EXPECT_EQ(session->hub()->lease_count(), 0u);
  disconnect_session(*state, id);
}

}  // namespace
}  // namespace k8s_core
