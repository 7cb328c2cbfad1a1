// The alert runner without an API server: its hub's client points at a
// loopback port where nothing listens, so every watch it asks for fails at
// once. What needs no watch (metrics rules, the order of applies, states,
// statuses, the end of the runner) is proven here; the leases on a real hub
// are proven against the test cluster (alert_runner_cluster_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "k8s_core/alert_runner.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/offline_client.hpp"

namespace k8s_core {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Switches the process-wide catalog language for one scope. The old value is read in the
// initializer list, before the body sets the new one, and the destructor puts it back, also when
// an ASSERT leaves the test early.
struct LanguageScope {
  explicit LanguageScope(orvu_transport::Language l) : old(orvu_transport::CatalogLanguage::get()) {
    orvu_transport::CatalogLanguage::set(l);
  }
  ~LanguageScope() { orvu_transport::CatalogLanguage::set(old); }
  orvu_transport::Language old;
};

// A rule that needs no watch, so applying it does not depend on the dead client. The id is what
// tells rules apart in these tests; the name is free to change between applies.
AlertRule metrics_rule(std::string id, std::string name = "m") {
  AlertRule r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.source = MetricsSource{};
  return r;
}

// A rule that needs a watch of its kind, which fails at once with the offline client. The defaults
// describe a kind of the core group, such as Pod.
AlertRule resource_rule(std::string id, std::string kind, std::string group = "", std::string version = "v1") {
  AlertRule r;
  r.id = std::move(id);
  r.name = "r";
  r.source = ResourcesSource{GvkDto{std::move(group), std::move(version), std::move(kind)}, std::nullopt, StatusIs{}};
  return r;
}

AlertRule log_rule(std::string id) {
  AlertRule r;
  r.id = std::move(id);
  r.name = "l";
  r.source = LogsSource{"default", "", LogCondition{{"error"}, 60, 1}};
  return r;
}

// A hub on the offline client, a runner on that hub and a subscription to the runner's events. The
// subscription is taken in the constructor, before a test can apply rules, so that an event sent
// by an apply would show up in it.
struct Runner {
  std::shared_ptr<SubscriptionHub> hub =
      SubscriptionHub::create("ctx", orvu_test::offline_client(), rt::executor());
  std::shared_ptr<AlertRunner> runner;
  rt::broadcast::Receiver<AlertBatch> events;

  explicit Runner(AlertRunnerTiming timing = {}) {
    auto channel = rt::broadcast::channel<AlertBatch>(kAlertEventCapacity);
    runner = AlertRunner::create(hub, nullptr, std::make_shared<MetricsStore>(), std::move(channel.first), timing);
    events = runner->subscribe();
  }
  // Blocks the test thread until the apply has ended. The outer check is the timeout, the inner
  // one the result of the apply. A failed ASSERT returns from this helper only, so the calling
  // test still runs on after it.
  void apply(std::vector<AlertRule> rules) {
    auto done = rt::block_on(rt::executor(), rt::timeout(30s, apply_alert_rules(runner, std::move(rules))));
    ASSERT_TRUE(done && *done) << "the apply did not end within 30 s";
  }
};

// Keeps the order of the rules, so comparing the result checks their order as well as their
// presence.
std::vector<std::string> ids(const std::vector<AlertRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

TEST(AlertRunner, AppliesRunInSaveOrderWhateverOrderTheirTasksStartIn) {
  Runner f;
  // Twenty saved lists, list n holding the rules "n-a" and "n-b"; their tasks
  // start in a shuffled order and all of them race for the apply lock.
  std::vector<std::uint64_t> order(20);
  // Sequences run from 1 to 20, so the last saved list is number 20 and not 19.
  for (std::uint64_t n = 0; n < order.size(); ++n) order[n] = n + 1;
  // The fixed seed repeats the same start order in each run; what varies is how the executor
  // interleaves the tasks.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::vector<rt::JoinHandle<void>> tasks;
  for (auto n : order) {
    std::vector<AlertRule> list{metrics_rule(std::to_string(n) + "-a"), metrics_rule(std::to_string(n) + "-b")};
    tasks.push_back(rt::spawn(alert_runner_restart_task(f.runner, n, std::move(list)), "restart"));
  }
  for (auto& t : tasks) {
    auto r = rt::block_on(rt::executor(), rt::timeout(30s, t.join()));
    ASSERT_TRUE(r && *r) << "a restart task did not end within 30 s";
  }
  // List 20 must win in every interleaving: a list applied before it is replaced, and one that
  // gets the lock after it is skipped. Two rules per list would reveal a mix of two lists.
  EXPECT_EQ(ids(f.runner->rules()), (std::vector<std::string>{"20-a", "20-b"}));
  EXPECT_EQ(f.runner->applied_sequence(), 20u);

  // A list saved earlier that arrives late is skipped; so is the same one again.
  for (std::uint64_t late : {5u, 20u}) {
    // With 20 applied, 5 is lower and 20 is equal. Both are refused, so a list needs a sequence
    // strictly above the applied one. The task must still end normally when it skips its list.
    auto r = rt::block_on(rt::executor(),
                          rt::timeout(30s, alert_runner_restart_task(f.runner, late, {metrics_rule("late")})));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(ids(f.runner->rules()), (std::vector<std::string>{"20-a", "20-b"})) << "list " << late;
  }
  // A later one is applied.
  auto r = rt::block_on(rt::executor(), rt::timeout(30s, alert_runner_restart_task(f.runner, 21, {metrics_rule("x")})));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(ids(f.runner->rules()), (std::vector<std::string>{"x"}));
  EXPECT_EQ(f.runner->applied_sequence(), 21u);
}

TEST(AlertRunner, KeptRulesKeepTheirStatesAndGoneRulesLoseThemWithoutEvents) {
  Runner f;
  f.apply({metrics_rule("keep"), metrics_rule("gone")});
  const auto t = std::chrono::system_clock::now();
  // The callable gets the runner's own states by reference, so the test can plant them without
  // evaluating a rule. The key is the rule id together with a second text for what the state
  // belongs to.
  f.runner->with_states([&](AlertStates& s) {
    s[{"keep", "ns/a"}] = AlertAcknowledged{t};
    s[{"keep", "ns/b"}] = AlertPending{t};
    s[{"gone", "ns/a"}] = AlertFiring{t, t};
  });
  // The rule "keep" returns with the same id and another name, which must count as the same rule:
  // its two states stay, while the firing state of "gone" is dropped.
  f.apply({metrics_rule("keep", "renamed"), metrics_rule("new")});
  auto left = f.runner->with_states([](const AlertStates& s) { return s; });
  EXPECT_EQ(left, (AlertStates{{{"keep", "ns/a"}, AlertAcknowledged{t}}, {{"keep", "ns/b"}, AlertPending{t}}}));
  EXPECT_EQ(f.runner->rules().front().name, "renamed");
  auto none = f.events.try_recv();
  ASSERT_FALSE(none);
  // The error must be the one for an empty channel. Another receive error would not prove that no
  // event was sent.
  EXPECT_EQ(none.error(), rt::RecvError::empty()) << "a dropped rule sent an event";
}

TEST(AlertRunner, WatchFailuresMarkTheRuleAndStatusesOfOtherSourcesGo) {
  // The reason texts below are compared in English, so the language has to be fixed before the
  // apply produces them.
  LanguageScope english(orvu_transport::Language::English);
  Runner f;
  orvu_test::LogCapture log;
  f.apply({resource_rule("r1", "Pod"), metrics_rule("m1"), log_rule("l1")});
  const std::string records = log.take();

  auto stalled = f.runner->stalled();
  ASSERT_EQ(stalled.size(), 1u);
  // Only the resource rule gets a status. The failed pod watch behind the log rule appears as a
  // warning in the log, not as a stalled rule.
  EXPECT_EQ(stalled[0].first, "r1");
  EXPECT_TRUE(stalled[0].second.starts_with("The kind Pod cannot be watched: ")) << stalled[0].second;
  EXPECT_GT(stalled[0].second.size(), std::string("The kind Pod cannot be watched: ").size()) << "no error text";
  EXPECT_NE(records.find("WARN k8s_core::alert_runner: alert rule not evaluating rule=r1 reason=The kind Pod"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("WARN k8s_core::alert_runner: log alerts without a pod watch error="), std::string::npos)
      << records;
  // A watch that failed must not leave a lease behind, neither in the runner nor in the hub's
  // count.
  EXPECT_TRUE(f.runner->leases().empty());
  EXPECT_EQ(f.hub->lease_count(), 0u);

  // The same failure again logs nothing new; the rule turned into a metrics
  // rule loses its status, as does a rule that is gone.
  orvu_test::LogCapture again;
  f.apply({resource_rule("r1", "Pod"), resource_rule("r2", "Pod")});
  const std::string second = again.take();
  EXPECT_EQ(second.find("alert rule not evaluating rule=r1"), std::string::npos) << second;
  EXPECT_NE(second.find("alert rule not evaluating rule=r2"), std::string::npos) << second;
  // Only the repeated log record is suppressed; r1 stays in the stalled list next to r2.
  EXPECT_EQ(f.runner->stalled().size(), 2u);
  f.apply({metrics_rule("r1")});
  EXPECT_TRUE(f.runner->stalled().empty());
}

TEST(AlertRunner, StatusWarningsOnlyWhenTheReasonChangesAndTheListIsSortedAsBytes) {
  Runner f;
  orvu_test::LogCapture log;
  // Three marks for "b" give two warnings: "one" is new, the second "one" changes nothing, and
  // "two" is a new reason.
  f.runner->mark_rule_not_evaluating("b", "one");
  f.runner->mark_rule_not_evaluating("b", "one");
  f.runner->mark_rule_not_evaluating("b", "two");
  f.runner->mark_rule_not_evaluating("B", "x");
  // These two bytes are above the ASCII range, so as unsigned bytes they sort after "b". A
  // comparison of signed chars would put them first.
  f.runner->mark_rule_not_evaluating("\xc3\xa4", "umlaut");
  // Clearing an id without a status does nothing and logs nothing, whereas clearing "B" logs that
  // it evaluates again.
  f.runner->clear_rule_status("nothing");
  f.runner->clear_rule_status("B");
  const std::string records = log.take();
  std::size_t warnings = 0;
  // The blank after "rule=b" keeps longer ids that begin with b out of the count. Searching on
  // from p + 1 moves past the match just counted.
  for (auto p = records.find("alert rule not evaluating rule=b "); p != std::string::npos;
       p = records.find("alert rule not evaluating rule=b ", p + 1))
    ++warnings;
  EXPECT_EQ(warnings, 2u) << records;
  EXPECT_NE(records.find("INFO k8s_core::alert_runner: alert rule evaluating again rule=B"), std::string::npos)
      << records;
  EXPECT_EQ(records.find("evaluating again rule=nothing"), std::string::npos) << records;
  EXPECT_EQ(f.runner->stalled(),
            (std::vector<std::pair<std::string, std::string>>{{"b", "two"}, {"\xc3\xa4", "umlaut"}}));
}

TEST(AlertRunner, ShutdownEndsTheLoopAndLeavesNothing) {
  Runner f(AlertRunnerTiming{10ms});
  f.apply({metrics_rule("m")});
  f.runner->mark_rule_not_evaluating("m", "why");
  f.runner->with_states([](AlertStates& s) { s[{"m", "n"}] = AlertPending{}; });
  // The shutdown follows the spawn at once, so it may come before the loop has taken its first
  // step. The loop must end in either case.
  auto loop = rt::spawn(alert_runner_loop(f.runner, f.runner->stop_signal()), "loop");
  f.runner->shutdown();
  auto ended = rt::block_on(rt::executor(), rt::timeout(10s, loop.join()));
  ASSERT_TRUE(ended && *ended) << "the loop did not end within 10 s of the shutdown";
  EXPECT_TRUE(f.runner->rules().empty());
  EXPECT_TRUE(f.runner->stalled().empty());
  EXPECT_TRUE(f.runner->with_states([](const AlertStates& s) { return s.empty(); }));
  // Nothing is taken after the end.
  EXPECT_FALSE(f.runner->offer_rules(1, {metrics_rule("late")}));
  // An apply after the shutdown still has to complete, since the helper checks that, but it must
  // leave no rules behind.
  f.apply({metrics_rule("late")});
  EXPECT_TRUE(f.runner->rules().empty());
  f.runner->mark_rule_not_evaluating("late", "why");
  EXPECT_TRUE(f.runner->stalled().empty());
}

TEST(AlertRunner, TheLoopEndsWhenTheRunnerGoes) {
  auto hub = SubscriptionHub::create("ctx", orvu_test::offline_client(), rt::executor());
  auto channel = rt::broadcast::channel<AlertBatch>(kAlertEventCapacity);
  auto runner = AlertRunner::create(hub, nullptr, std::make_shared<MetricsStore>(), std::move(channel.first), AlertRunnerTiming{10ms});
  auto loop = rt::spawn(alert_runner_loop(runner, runner->stop_signal()), "loop");
  // Drops the test's pointer without a shutdown, while the hub lives on. A loop that owned the
  // runner for its whole run would keep it alive and run into the timeout.
  runner.reset();
  auto ended = rt::block_on(rt::executor(), rt::timeout(10s, loop.join()));
  ASSERT_TRUE(ended && *ended) << "the loop did not end within 10 s of the runner's end";
}

}  // namespace
}  // namespace k8s_core
