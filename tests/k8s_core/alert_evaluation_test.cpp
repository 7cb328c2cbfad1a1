// The evaluation pass with chosen times, hand-made usage maps and rows: the
// state transitions, the filters of metrics rules, the predicates and the
// statuses of resource rules, acknowledgements and the batch that goes out.
// The pass over a real hub and a real metrics source is proven against the
// test cluster (alert_runner_cluster_test, alert_commands_cluster_test).
#include <gtest/gtest.h>

#include <map>

#include "k8s_core/alert_runner.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/offline_client.hpp"

namespace k8s_core {

// Readable failures.
void PrintTo(const AlertEvent& e, std::ostream* os) {
  *os << "{" << e.rule_id << ", " << e.rule_name << ", " << e.object << ", " << severity_word(e.severity) << ", "
      << (e.phase == AlertPhase::Firing ? "firing" : "resolved") << ", " << (e.reason ? *e.reason : "null") << ", "
      << e.since << "}";
}

namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;

// Saves the current catalog language, switches to the given one and restores the saved one on
// scope exit. The reasons in alert events are translated texts ("measured: 150" against "gemessen:
// 813"), so a test comparing them has to pin the language first, and must not leave its choice
// behind for the next test.
struct LanguageScope {
  explicit LanguageScope(orvu_transport::Language l) : old(orvu_transport::CatalogLanguage::get()) {
    orvu_transport::CatalogLanguage::set(l);
  }
  ~LanguageScope() { orvu_transport::CatalogLanguage::set(old); }
  orvu_transport::Language old;
};

// 2023-11-14T22:13:20Z, and offsets from it in (fractional) seconds.
constexpr std::int64_t kBase = 1'700'000'000;
// A duration<double> does not convert implicitly to a clock's integer ticks, hence the
// duration_cast. Fractions survive it down to the clock's tick, which the truncation cases need:
// at(120.4) and at(120.5) have to be different times.
AlertTime at(double seconds) {
  return AlertTime{} + std::chrono::seconds(kBase) +
         std::chrono::duration_cast<AlertTime::duration>(std::chrono::duration<double>(seconds));
}

// The name is derived from the id because firing() rebuilds it the same way for the expected
// events; change both together. Severity is set to Critical, the default of firing() and
// resolved(), while resource_rule() leaves it at the type's own default.
AlertRule metrics_rule(std::string id, MetricsSource source, std::uint64_t for_s = 0, std::uint64_t cooldown = 900) {
  AlertRule r;
  r.id = std::move(id);
  r.name = "name of " + r.id;
  r.severity = Severity::Critical;
  r.source = std::move(source);
  r.for_seconds = for_s;
  r.cooldown_seconds = cooldown;
  return r;
}

MetricsSource pod_cpu_above(double above) {
  MetricsSource s;
  s.target = MetricTarget::Pod;
  s.measure = Measure::Cpu;
  s.above = above;
  return s;
}

// Severity, hold time and cooldown stay at the AlertRule defaults. The tests below rely on them:
// events of these rules are expected as Warning, and in the first pass that sees a matching row.
// Without a namespace the rule covers rows of all namespaces.
AlertRule resource_rule(std::string id, std::string kind, Predicate predicate,
                        std::optional<std::string> ns = std::nullopt) {
  AlertRule r;
  r.id = std::move(id);
  r.name = "name of " + r.id;
  r.source = ResourcesSource{GvkDto{"", "v1", std::move(kind)}, std::move(ns), std::move(predicate)};
  return r;
}

Sample cpu(double millis, double memory = 0) {
  Sample s;
  s.cpu_millis = millis;
  s.memory_bytes = memory;
  return s;
}

RowPtr row(std::optional<std::string> ns, std::string name, RowStatus status, std::optional<std::string> reason = {},
           std::map<std::string, std::string, std::less<>> columns = {}) {
  auto r = std::make_shared<ResourceRow>();
  // The key has to be copied before the next line moves the name away; in the other order it would
  // be built from a moved-from string.
  r->key = name;
  r->name = std::move(name);
  r->namespace_ = std::move(ns);
  r->status = status;
  r->reason = std::move(reason);
  r->columns = std::move(columns);
  return r;
}

// A runner plus the inputs a test edits between passes. Alert states live in the runner and carry
// over from one pass() to the next, so a sequence such as "fires, then clears" is written by
// changing usage or watches and calling pass() again with a later time. A test that needs a blank
// state builds a new Fixture.
struct Fixture {
  std::shared_ptr<SubscriptionHub> hub = SubscriptionHub::create("ctx", orvu_test::offline_client(), rt::executor());
  std::shared_ptr<AlertRunner> runner;
  rt::broadcast::Receiver<AlertBatch> events;
  UsageMap usage;
  std::map<std::string, WatchedRows> watches;  // by kind

  Fixture() {
    auto channel = rt::broadcast::channel<AlertBatch>(kAlertEventCapacity);
    runner = AlertRunner::create(hub, nullptr, std::make_shared<MetricsStore>(), std::move(channel.first));
    // The receiver is in place before the first pass can send a batch, so pass() can fetch the
    // result without waiting.
    events = runner->subscribe();
  }
  // One pass; the batch it sent, or an empty list when it sent none.
  std::vector<AlertEvent> pass(AlertTime now) {
    // Finds a watch by kind alone; group and version are ignored, so two kinds of the same name
    // would share an entry. Returning nullopt tells the evaluation that no watch runs for the
    // kind, which is different from a watch without rows: the first stalls a rule, the second
    // resolves its alerts.
    WatchedRowsLookup lookup = [this](const Gvk& gvk) -> std::optional<WatchedRows> {
      auto it = watches.find(gvk.kind);
      if (it == watches.end()) return std::nullopt;
      return it->second;
    };
    evaluate_rules(*runner, now, usage, lookup);
    // evaluate_rules has already returned, so a batch it sent is waiting here. With none, the
    // error must be "empty"; another receive error fails the test instead of passing as a quiet
    // pass.
    auto got = events.try_recv();
    if (!got) {
      EXPECT_EQ(got.error(), rt::RecvError::empty());
      return {};
    }
    EXPECT_FALSE((*got)->empty()) << "an empty batch was sent";
    // Also keeps passes apart: a second batch left in the channel would otherwise be taken for the
    // result of the next pass.
    auto more = events.try_recv();
    EXPECT_FALSE(more) << "a pass sent more than one batch";
    return **got;
  }
};

// Takes since as an offset from kBase, like at(), and drops its fraction: 70 becomes
// 1'700'000'070. The value is the time the condition began to hold, not the time of the pass that
// sends the event.
AlertEvent firing(std::string rule, std::string object, double since, std::optional<std::string> reason,
                  Severity severity = Severity::Critical) {
  return AlertEvent{rule,    "name of " + rule,
                    std::move(object), severity,
                    AlertPhase::Firing, std::move(reason),
                    static_cast<std::uint64_t>(kBase + static_cast<std::int64_t>(since))};
}
// Differs from firing() in the phase alone. A resolved event keeps the since of the alert it ends,
// while its reason describes the moment of resolving: the value or row reason now, "no longer
// exists", or none for a disabled rule.
AlertEvent resolved(std::string rule, std::string object, double since, std::optional<std::string> reason,
                    Severity severity = Severity::Critical) {
  auto e = firing(std::move(rule), std::move(object), since, std::move(reason), severity);
  e.phase = AlertPhase::Resolved;
  return e;
}

// The English wording, so callers need the English LanguageScope. The value is a whole number
// because the reason shows the usage rounded, for example 100.4 as 100.
std::string measured(int v) { return "measured: " + std::to_string(v); }

// One pass of a transition case: the time, the pod's usage (none: the pod is
// not in the map) and the events expected.
struct Step {
  double at;
  std::optional<double> value;
  std::vector<AlertEvent> expected;
};
// Steps run in order on one runner with a single rule, pod CPU above 100, so the expectation of a
// step depends on the steps before it.
struct TransitionCase {
  std::string name;
  std::uint64_t for_seconds;
  std::uint64_t cooldown;
  std::vector<Step> steps;
};

// A pair is one rule and one object. It is pending from the first pass that sees the condition and
// fires once for_seconds have passed since then, with since being the start of the pending period.
// In the third case the pod clears at 65 and starts again at 70, so 185 is 115 s in and silent,
// and 190 is 120 s in and fires with since 70.
TEST(AlertEvaluation, TransitionsOfOnePairFollowTheTable) {
  LanguageScope english(orvu_transport::Language::English);
  const std::string pod = "shop/api-1";
  auto f_ = [&](double since, int v) { return firing("r", pod, since, measured(v)); };
  auto r_ = [&](double since, int v) { return resolved("r", pod, since, measured(v)); };
  auto gone = [&](double since) { return resolved("r", pod, since, std::string("object no longer exists")); };
  // The cooldown runs from the last firing event sent: after the repeat at 900, 1795 is 895 s
  // later and silent, 1800 repeats. Elapsed time is cut to whole seconds, so 0.5 to 120.4 counts
  // as 119. When the clock goes back, the stored time must stay. In the hold case that started at
  // 1000, 1000.9 still counts 0 s and 1001 fires; had the pass at 999 moved the start, 1000.9
  // would already count 1 s and fire.
  const std::vector<TransitionCase> cases = {
      {"forSeconds 0 fires in the first pass that sees the condition",
       0, 900, {{0, 50, {}}, {5, 150, {f_(5, 150)}}, {10, 150, {}}}},
      {"forSeconds 120: pending at t, firing once 120 s have passed, since t",
       120, 900, {{0, 150, {}}, {60, 150, {}}, {115, 150, {}}, {120, 150, {f_(0, 150)}}, {125, 150, {}}}},
      {"held 60 s, cleared and held again starts a new pending period",
       120, 900, {{0, 150, {}}, {60, 150, {}}, {65, 50, {}}, {70, 150, {}}, {185, 150, {}}, {190, 150, {f_(70, 150)}}}},
      {"cooldown 900 repeats with the same since",
       0, 900, {{0, 150, {f_(0, 150)}}, {895, 150, {}}, {900, 160, {f_(0, 160)}}, {1795, 150, {}},
                {1800, 150, {f_(0, 150)}}}},
      {"a firing alert resolves with the measured value when the condition clears",
       0, 900, {{0, 150, {f_(0, 150)}}, {5, 100, {r_(0, 100)}}, {10, 100, {}}}},
      {"the condition is strictly above the threshold", 0, 900, {{0, 100, {}}, {5, 100.4, {f_(5, 100)}}}},
      {"a pending pair that clears goes without an event", 60, 900, {{0, 150, {}}, {5, 10, {}}, {100, 10, {}}}},
      {"a firing pod that leaves the map resolves as gone", 0, 900, {{0, 150, {f_(0, 150)}}, {5, {}, {gone(0)}}}},
      {"a pending pod that leaves the map goes silently", 30, 900, {{0, 150, {}}, {5, {}, {}}, {40, 150, {}}}},
      {"elapsed seconds are truncated", 120, 900, {{0.5, 150, {}}, {120.4, 150, {}}, {120.5, 150, {f_(0, 150)}}}},
      {"a clock that went back counts 0 s towards the hold time",
       1, 900, {{1000, 150, {}}, {999, 150, {}}, {1000.9, 150, {}}, {1001, 150, {f_(1000, 150)}}}},
      {"a clock that went back counts 0 s towards the cooldown",
       0, 10, {{1000, 150, {f_(1000, 150)}}, {0, 150, {}}, {1009, 150, {}}, {1010, 150, {f_(1000, 150)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runner->replace_rules({metrics_rule("r", pod_cpu_above(100), c.for_seconds, c.cooldown)});
    for (const auto& step : c.steps) {
      SCOPED_TRACE("pass at +" + std::to_string(step.at));
      // Without the clear, a step that has no value would still see the usage of the step before.
      // A pod missing from the map is not a pod at zero: a firing alert then resolves as "object
      // no longer exists" instead of with a measured value.
      f.usage.clear();
      // The usage key is the target kind, a slash and the object; events carry the object without
      // that first part, here "shop/api-1".
      if (step.value) f.usage["pod/" + pod] = cpu(*step.value);
      EXPECT_EQ(f.pass(at(step.at)), step.expected);
    }
  }
}

// The results are unsigned, so times before 1970 and a start later than the end have to be clamped
// to 0; otherwise they would wrap to huge numbers. Fractions are cut, not rounded: 1999 ms gives
// 1, and from 1 s to 3.999 s gives 2.
TEST(AlertEvaluation, SinceIsWholeUnixSecondsAndZeroBefore1970) {
  EXPECT_EQ(unix_seconds(AlertTime{} - 5s), 0u);
  EXPECT_EQ(unix_seconds(AlertTime{} + 1999ms), 1u);
  EXPECT_EQ(elapsed_seconds(AlertTime{} + 10s, AlertTime{} + 3s), 0u);
  EXPECT_EQ(elapsed_seconds(AlertTime{} + 1s, AlertTime{} + 3999ms), 2u);

  Fixture f;
  f.runner->replace_rules({metrics_rule("r", pod_cpu_above(1))});
  f.usage["pod/a/b"] = cpu(5);
  // The same clamp seen through a whole pass. The expected event cannot come from firing(), which
  // adds kBase.
  auto batch = f.pass(AlertTime{} - 30s);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].since, 0u);
}

TEST(AlertEvaluation, AnAcknowledgedAlertStaysQuietAndResolvesWhenItClears) {
  LanguageScope english(orvu_transport::Language::English);
  Fixture f;
  // Both rules watch the same pod. "r" fires at once and would repeat every 10 s, while "p" needs
  // 1,000,000 s of holding and so stays pending through the passes up to 5000. That gives one pair
  // that can be acknowledged and one that cannot.
  f.runner->replace_rules({metrics_rule("r", pod_cpu_above(100), 0, 10), metrics_rule("p", pod_cpu_above(100), 1000000)});
  f.usage["pod/ns/a"] = cpu(200);
  auto first = f.pass(at(0));
  EXPECT_EQ(first, (std::vector<AlertEvent>{firing("r", "ns/a", 0, measured(200))}));

  EXPECT_TRUE(f.runner->acknowledge("r", "ns/a"));
  EXPECT_TRUE(f.runner->acknowledge("r", "ns/a")) << "acknowledging twice";
  EXPECT_FALSE(f.runner->acknowledge("p", "ns/a")) << "a pending pair";
  EXPECT_FALSE(f.runner->acknowledge("r", "ns/b")) << "an unknown object";
  EXPECT_FALSE(f.runner->acknowledge("x", "ns/a")) << "an unknown rule";
  // The acknowledged state keeps the original since, which the resolved event at 5005 still has to
  // report as 0.
  EXPECT_EQ(f.runner->states().at({"r", "ns/a"}), AlertState(AlertAcknowledged{at(0)}));
  EXPECT_EQ(f.runner->states().at({"p", "ns/a"}), AlertState(AlertPending{at(0)}));

  // Far beyond the cooldown: nothing more.
  for (double t : {10.0, 100.0, 5000.0}) EXPECT_EQ(f.pass(at(t)), std::vector<AlertEvent>{}) << t;
  f.usage["pod/ns/a"] = cpu(20);
  // The pending pair of "p" clears in this pass too, but without an event, so the batch holds the
  // one of "r" alone.
  EXPECT_EQ(f.pass(at(5005)), (std::vector<AlertEvent>{resolved("r", "ns/a", 0, measured(20))}));
  EXPECT_FALSE(f.runner->acknowledge("r", "ns/a")) << "the acknowledgement ended with the alert";
  f.usage["pod/ns/a"] = cpu(300);
  EXPECT_EQ(f.pass(at(5010)), (std::vector<AlertEvent>{firing("r", "ns/a", 5010, measured(300))}))
      << "a new alert after the acknowledged one resolved";
}

TEST(AlertEvaluation, DisablingFiringRulesResolvesThemWithoutAReason) {
  LanguageScope english(orvu_transport::Language::English);
  Fixture f;
  auto m = metrics_rule("m", pod_cpu_above(100));
  auto r = resource_rule("r", "Pod", StatusIs{RowStatus::Error});
  f.runner->replace_rules({m, r});
  f.usage["pod/ns/a"] = cpu(200);
  f.watches["Pod"] = WatchedRows{SubStatus::ready(), {row("ns", "a", RowStatus::Error, "CrashLoopBackOff")}};
  EXPECT_EQ(f.pass(at(0)), (std::vector<AlertEvent>{firing("m", "ns/a", 0, measured(200)),
                                                    firing("r", "ns/a", 0, "CrashLoopBackOff", Severity::Warning)}));
  // Acknowledged before the rule is disabled, to show that an acknowledged alert resolves this way
  // as well as a firing one.
  ASSERT_TRUE(f.runner->acknowledge("r", "ns/a"));
  m.enabled = false;
  r.enabled = false;
  // The disabled resource rule needs no watch: its alert resolves and it is
  // not listed as stalled.
  f.watches.clear();
  // The usage is still 200, above the threshold, so the resolved event of "m" can come from the
  // disabling alone. States are kept across replace_rules by rule id; that is how the next pass
  // finds the alerts it has to end.
  f.runner->replace_rules({m, r});
  EXPECT_EQ(f.pass(at(5)), (std::vector<AlertEvent>{resolved("m", "ns/a", 0, std::nullopt),
                                                    resolved("r", "ns/a", 0, std::nullopt, Severity::Warning)}));
  EXPECT_TRUE(f.runner->stalled().empty());
  EXPECT_TRUE(f.runner->states().empty());
  EXPECT_EQ(f.pass(at(10)), std::vector<AlertEvent>{});
}

TEST(AlertEvaluation, MetricsRulesPickTheirObjectsFromTheUsageMap) {
  LanguageScope german(orvu_transport::Language::German);
  struct Case {
    std::string name;
    MetricsSource source;
    std::vector<std::string> objects;  // that fire
  };
  // A namespace of nullopt means no restriction. For node rules a namespace that is set, whatever
  // its value, makes the rule match nothing.
  auto src = [](MetricTarget target, std::optional<std::string> ns, std::string prefix, Measure measure,
                double above) {
    MetricsSource s;
    s.target = target;
    s.namespace_ = std::move(ns);
    s.name_prefix = std::move(prefix);
    s.measure = measure;
    s.above = above;
    return s;
  };
  const std::vector<Case> cases = {
      {"every pod above", src(MetricTarget::Pod, {}, "", Measure::Cpu, 100), {"shop/api-1", "shop/web-1", "tools/api-9"}},
      {"one namespace", src(MetricTarget::Pod, "shop", "", Measure::Cpu, 100), {"shop/api-1", "shop/web-1"}},
      {"a name prefix", src(MetricTarget::Pod, {}, "api", Measure::Cpu, 100), {"shop/api-1", "tools/api-9"}},
      {"memory", src(MetricTarget::Pod, {}, "", Measure::Memory, 1000), {"shop/web-1"}},
      {"nodes", src(MetricTarget::Node, {}, "", Measure::Cpu, 100), {"node-a"}},
      {"nodes by prefix", src(MetricTarget::Node, {}, "node-b", Measure::Cpu, 0), {"node-b"}},
      {"a node rule with a namespace never matches", src(MetricTarget::Node, "", "", Measure::Cpu, 0), {}},
      {"a node rule with a namespace never matches (named)", src(MetricTarget::Node, "shop", "", Measure::Cpu, 0),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.runner->replace_rules({metrics_rule("r", c.source)});
    // The entries are chosen to separate the filters. "pod/noslash" exceeds the thresholds of the
    // pod cases for both measures but is in no expected list, since a pod key without namespace
    // and name is skipped. The prefix "api" is compared with the name after the namespace, so it
    // picks pods from both shop and tools. "db-1" stays below 100.
    f.usage = {{"pod/shop/api-1", cpu(812.7, 10)},
               {"pod/shop/web-1", cpu(150, 2048)},
               {"pod/tools/api-9", cpu(101, 0)},
               {"pod/tools/db-1", cpu(50, 0)},
               {"pod/noslash", cpu(5000, 5000)},
               {"node/node-a", cpu(4000, 0)},
               {"node/node-b", cpu(1, 0)}};
    std::vector<std::string> fired;
    for (const auto& e : f.pass(at(0))) {
      EXPECT_EQ(e.phase, AlertPhase::Firing);
      fired.push_back(e.object);
      // The shown value is rounded to the nearest whole number, 812.7 to 813, unlike elapsed
      // seconds, which are cut.
      if (e.object == "shop/api-1" && c.source.measure == Measure::Cpu)
        EXPECT_EQ(e.reason, std::optional<std::string>("gemessen: 813"));
      if (e.object == "shop/web-1" && c.source.measure == Measure::Memory)
        EXPECT_EQ(e.reason, std::optional<std::string>("gemessen: 2048"));
    }
    // The comparison is order-sensitive, so the objects of a case have to be listed in the order
    // the pass reports them, here sorted by key.
    EXPECT_EQ(fired, c.objects);
  }
}

TEST(AlertEvaluation, AMetricsObjectThatLeavesTheFilterResolvesAsGone) {
  LanguageScope german(orvu_transport::Language::German);
  Fixture f;
  auto rule = metrics_rule("r", pod_cpu_above(100));
  f.runner->replace_rules({rule});
  f.usage["pod/shop/api-1"] = cpu(500);
  ASSERT_EQ(f.pass(at(0)).size(), 1u);
  // The rule list given to replace_rules was built from a copy, so this edit reaches the runner
  // with the second call. The id stays the same and the pod is still at 500; the alert ends
  // because the pod no longer passes the namespace filter.
  std::get<MetricsSource>(rule.source).namespace_ = "other";
  f.runner->replace_rules({rule});
  EXPECT_EQ(f.pass(at(5)),
            (std::vector<AlertEvent>{resolved("r", "shop/api-1", 0, std::string("Objekt existiert nicht mehr"))}));
}

TEST(AlertEvaluation, PredicatesDecideOnTheRowsFields) {
  struct Case {
    std::string name;
    Predicate predicate;
    RowPtr row;
    bool expected;
  };
  auto cells = [](std::string v) { return std::map<std::string, std::string, std::less<>>{{"restarts", std::move(v)}}; };
  auto with_cell = [&](std::string v) { return row("ns", "p", RowStatus::Ok, std::nullopt, cells(std::move(v))); };
  // ColumnAbove reads the number at the start of the cell: "3 (5m ago)" is 3 and "1.5Gi" is 1.5. A
  // start such as "1.2.3" is rejected whole, not read as 1.2. The threshold of -100 in the cases
  // without a usable number matters: a cell wrongly read as 0 would be above it and fail the case.
  // The literals with hex escapes are split because the letters B and E after them are hex digits
  // and would be taken into the escape.
  const std::vector<Case> cases = {
      {"status equal", StatusIs{RowStatus::Error}, row("ns", "p", RowStatus::Error), true},
      {"status different", StatusIs{RowStatus::Error}, row("ns", "p", RowStatus::Warning), false},
      {"reason in lower case", ReasonContains{"crashloop"}, row("ns", "p", RowStatus::Error, "CrashLoopBackOff"), true},
      {"reason in upper case", ReasonContains{"BACKOFF"}, row("ns", "p", RowStatus::Error, "CrashLoopBackOff"), true},
      {"reason not contained", ReasonContains{"oom"}, row("ns", "p", RowStatus::Error, "CrashLoopBackOff"), false},
      {"non-ASCII letters compare lower-cased", ReasonContains{"\xc3\x9c" "BER"},
       row("ns", "p", RowStatus::Error, "zu \xc3\xbc" "ber"), true},
      {"empty text and a reason", ReasonContains{""}, row("ns", "p", RowStatus::Error, "Anything"), true},
      {"empty text and an empty reason", ReasonContains{""}, row("ns", "p", RowStatus::Error, ""), true},
      {"empty text without a reason", ReasonContains{""}, row("ns", "p", RowStatus::Error), false},
      {"column equal", ColumnAbove{"restarts", 5}, with_cell("5"), false},
      {"column above", ColumnAbove{"restarts", 5}, with_cell("6"), true},
      {"a number and more text", ColumnAbove{"restarts", 2}, with_cell("3 (5m ago)"), true},
      {"a number and more text, below", ColumnAbove{"restarts", 3}, with_cell("3 (5m ago)"), false},
      {"a fraction and a unit", ColumnAbove{"restarts", 1}, with_cell("1.5Gi"), true},
      {"a negative number", ColumnAbove{"restarts", -3}, with_cell("-2"), true},
      {"a lone hyphen", ColumnAbove{"restarts", -100}, with_cell("-"), false},
      {"an empty cell", ColumnAbove{"restarts", -100}, with_cell(""), false},
      {"no leading number", ColumnAbove{"restarts", -100}, with_cell("n/a 5"), false},
      {"an unparsable run", ColumnAbove{"restarts", -100}, with_cell("1.2.3"), false},
      {"a missing column", ColumnAbove{"age", -100}, with_cell("5"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_predicate(c.predicate, *c.row), c.expected) << c.name;
}

TEST(AlertEvaluation, ResourceRulesReadTheRowsOfTheirWatch) {
  LanguageScope english(orvu_transport::Language::English);
  Fixture f;
  // Rules "all" and "shop" read the same Pod watch, so shop/a fires once for each of them; alerts
  // are kept per rule and object. The row "odd" fires for neither: it has no reason for "all" to
  // search, and no namespace that could equal "shop".
  f.runner->replace_rules({resource_rule("all", "Pod", ReasonContains{""}),
                           resource_rule("shop", "Pod", StatusIs{RowStatus::Error}, "shop"),
                           resource_rule("nodes", "Node", StatusIs{RowStatus::Warning})});
  f.watches["Pod"] = WatchedRows{SubStatus::ready(),
                                 {row("shop", "a", RowStatus::Error, "CrashLoopBackOff"),
                                  row("tools", "b", RowStatus::Error, "ImagePullBackOff"),
                                  row(std::nullopt, "odd", RowStatus::Error), row("shop", "c", RowStatus::Ok)}};
  f.watches["Node"] = WatchedRows{SubStatus::ready(), {row(std::nullopt, "node-1", RowStatus::Warning, "Pressure")}};
  orvu_test::LogCapture log;
  auto batch = f.pass(at(0));
  const std::string records = log.take();
  EXPECT_EQ(batch, (std::vector<AlertEvent>{
                       firing("all", "shop/a", 0, "CrashLoopBackOff", Severity::Warning),
                       firing("all", "tools/b", 0, "ImagePullBackOff", Severity::Warning),
                       firing("shop", "shop/a", 0, "CrashLoopBackOff", Severity::Warning),
                       firing("nodes", "node-1", 0, "Pressure", Severity::Warning),
                   }));
  // The last number in these records counts open alerts over all rules so far in the pass, not
  // those of the named rule: 2 after "all", 4 after "nodes", which itself added one.
  EXPECT_NE(records.find("DEBUG k8s_core::alert_runner: Alarmzustand geaendert rule=all fresh=2 offen=2"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("DEBUG k8s_core::alert_runner: Alarmzustand geaendert rule=nodes fresh=1 offen=4"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("INFO k8s_core::alert_runner: alerts count=4"), std::string::npos) << records;

  // The reason is the row's at that moment; a row that is gone resolves.
  f.watches["Pod"].rows = {row("shop", "a", RowStatus::Ok, "Completed")};
  f.watches["Node"].rows.clear();
  // shop/a is still listed, so rule "shop" resolves with the row's present reason, "Completed",
  // not the one it fired with. Rule "all" still matches that row and is within its cooldown, so it
  // sends nothing for it and its state remains.
  EXPECT_EQ(f.pass(at(5)), (std::vector<AlertEvent>{
                               resolved("all", "tools/b", 0, "object no longer exists", Severity::Warning),
                               resolved("shop", "shop/a", 0, "Completed", Severity::Warning),
                               resolved("nodes", "node-1", 0, "object no longer exists", Severity::Warning),
                           }));
  EXPECT_EQ(f.runner->states().size(), 1u) << "the rule on every reason still fires for shop/a";
}

TEST(AlertEvaluation, AStalledResourceRuleKeepsItsAlertsAndIsListedOnce) {
  LanguageScope english(orvu_transport::Language::English);
  Fixture f;
  f.runner->replace_rules({resource_rule("s", "Secret", StatusIs{RowStatus::Error}, std::nullopt)});
  f.watches["Secret"] = WatchedRows{SubStatus::ready(), {row("ns", "a", RowStatus::Error, "Bad")}};
  ASSERT_EQ(f.pass(at(0)).size(), 1u);

  orvu_test::LogCapture log;
  // The rows are empty here, as they would be if the secret had been deleted. The status has to be
  // looked at before the rows, or the alert on ns/a would wrongly resolve as gone.
  f.watches["Secret"] = WatchedRows{SubStatus::forbidden("secrets is forbidden"), {}};
  for (double t : {5.0, 10.0, 2000.0}) EXPECT_EQ(f.pass(at(t)), std::vector<AlertEvent>{}) << "forbidden, " << t;
  const std::string forbidden = "You lack the right to watch Secret. secrets is forbidden";
  EXPECT_EQ(f.runner->stalled(), (std::vector<std::pair<std::string, std::string>>{{"s", forbidden}}));
  f.watches.clear();
  for (double t : {2005.0, 2010.0}) EXPECT_EQ(f.pass(at(t)), std::vector<AlertEvent>{}) << "no watch, " << t;
  // A rule has one entry in the stalled list, and its reason is replaced when the cause changes
  // from forbidden to no watch.
  EXPECT_EQ(f.runner->stalled(),
            (std::vector<std::pair<std::string, std::string>>{{"s", "The watch for this kind is not running."}}));
  EXPECT_EQ(f.runner->states().size(), 1u) << "a stalled rule's alert neither repeats nor resolves";

  f.watches["Secret"] = WatchedRows{SubStatus::ready(), {row("ns", "a", RowStatus::Error, "Bad")}};
  // The since of 0 shows that the alert survived both stalls; a new alert would carry 2015.
  EXPECT_EQ(f.pass(at(2015)), (std::vector<AlertEvent>{firing("s", "ns/a", 0, "Bad", Severity::Warning)}))
      << "evaluating again: the cooldown has passed";
  EXPECT_TRUE(f.runner->stalled().empty());
  const std::string records = log.take();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto p = records.find(needle); p != std::string::npos; p = records.find(needle, p + 1)) ++n;
    return n;
  };
  // Three forbidden passes leave one record and two passes without a watch leave another: the
  // message is logged when the reason changes, not on every pass.
  EXPECT_EQ(count("alert rule not evaluating rule=s reason=" + forbidden), 1u) << records;
  EXPECT_EQ(count("alert rule not evaluating rule=s reason=The watch for this kind is not running."), 1u) << records;
  EXPECT_EQ(count("INFO k8s_core::alert_runner: alert rule evaluating again rule=s"), 1u) << records;
}

TEST(AlertEvaluation, OpenAlertsOfListedRulesAreTheTargets) {
  Fixture f;
  f.runner->replace_rules({metrics_rule("a", pod_cpu_above(1)), metrics_rule("b", pod_cpu_above(1))});
  const auto t = at(0);
  // States are written directly, without a pass, to have all three kinds side by side. Firing and
  // acknowledged alerts count as open, the pending one does not, and "gone" is dropped because no
  // rule with that id is listed. The result carries rule names, not ids.
  f.runner->with_states([&](AlertStates& s) {
    s[{"a", "ns/x"}] = AlertFiring{t, t};
    s[{"a", "ns/y"}] = AlertPending{t};
    s[{"b", "ns/z"}] = AlertAcknowledged{t};
    s[{"gone", "ns/w"}] = AlertFiring{t, t};
  });
  EXPECT_EQ(match_rule_targets(*f.runner),
            (std::vector<std::pair<std::string, std::string>>{{"name of a", "ns/x"}, {"name of b", "ns/z"}}));
}

TEST(AlertEvaluation, ThePassReadsTheRunnersMetricsStoreAndSendsNothingWhenNothingChanged) {
  LanguageScope english(orvu_transport::Language::English);
  Fixture f;
  f.runner->replace_rules({metrics_rule("r", pod_cpu_above(100))});
  UsageFetch fetch;
  fetch.pods_listed = true;
  fetch.samples = {{MetricsKey::pod("ns", "hot"), cpu(300)}, {MetricsKey::pod("ns", "cold"), cpu(3)}};
  f.runner->metrics()->record(fetch, 1000);
  orvu_test::LogCapture log;
  // This overload takes no usage map or lookup and reads the runner's own metrics store. Both
  // passes run before the channel is read, so a batch from the second one would show up in the
  // second try_recv below. At 5 s the pod is still hot, but the cooldown of 900 s keeps the alert
  // quiet.
  evaluate_rules(*f.runner, at(0));
  evaluate_rules(*f.runner, at(5));
  const std::string records = log.take();
  auto got = f.events.try_recv();
  ASSERT_TRUE(got) << "no batch";
  EXPECT_EQ(**got, (std::vector<AlertEvent>{firing("r", "ns/hot", 0, measured(300))}));
  EXPECT_FALSE(f.events.try_recv()) << "the second pass changed nothing and sent nothing";
  EXPECT_NE(records.find("DEBUG k8s_core::alert_runner: metric alert rule=r fresh=1"), std::string::npos) << records;
  // The first and the last match being at the same place means the summary was not logged a second
  // time for the quiet pass.
  EXPECT_EQ(records.find("alerts count"), records.rfind("alerts count")) << records;
}

}  // namespace
}  // namespace k8s_core
