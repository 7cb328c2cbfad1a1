// Log alerts with chosen times and hand-made lines: escape-sequence removal,
// the words test, and the hit counting of one (rule, pod) pair with its
// window, minimum and cooldown; and the bookkeeping of a pass over hand-made
// pod rows, on a log registry whose client reaches no API server (every
// stream fails at once). Streams of real logs are proven against the test
// cluster's scripted logs (log_alert_cluster_test).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "k8s_core/log_alert.hpp"
#include "platform/runtime.hpp"
#include "support/offline_client.hpp"

namespace k8s_core {
namespace {

using namespace std::chrono_literals;

// 2023-11-14T22:13:20Z, and offsets from it in (fractional) seconds.
constexpr std::int64_t kBase = 1'700'000'000;
AlertTime at(double seconds) {
  return AlertTime{} + std::chrono::seconds(kBase) +
         std::chrono::duration_cast<AlertTime::duration>(std::chrono::duration<double>(seconds));
}

AlertRule log_rule(std::vector<std::string> words, std::uint64_t window, std::uint32_t min_hits,
                   std::uint64_t cooldown) {
  AlertRule r;
  r.id = "r1";
  r.name = "errors in the log";
  r.severity = Severity::Critical;
  r.source = LogsSource{"default", "web-", LogCondition{std::move(words), window, min_hits}};
  r.for_seconds = 300;  // plays no part for log rules
  r.cooldown_seconds = cooldown;
  return r;
}

TEST(LogAlert, EscapeSequencesAreRemoved) {
  struct Case {
    const char* what;
    std::string line, cleaned;
  };
  const std::vector<Case> cases = {
      {"no escape", "plain text", "plain text"},
      {"colour around a word", "\x1b[1;31mPANIC\x1b[0m: nil map", "PANIC: nil map"},
      {"CSI with private parameters", "a\x1b[?25lb", "ab"},
      {"CSI ends at its first final byte", "a\x1b[12;3Hb@", "ab@"},
      {"CSI cut off by the end", "keep\x1b[31", "keep"},
      {"OSC ended by BEL", "x\x1b]0;title\x07y", "xy"},
      {"OSC ended by ESC and the character after it", "x\x1b]8;;http://e\x1b\\link\x1b]8;;\x1b\\y", "xlinky"},
      {"OSC cut off by the end", "x\x1b]0;title", "x"},
      {"other ESC takes one character", "a\x1b" "7b\x1b(c", "abc"},
      {"other ESC takes a whole multi-byte character", "a\x1b\xc3\xa4z", "az"},
      {"ESC at the very end", "end\x1b", "end"},
      {"two sequences in a row", "\x1b[1m\x1b[31mred\x1b[0m", "red"},
      {"non-ASCII text stays", "Fehler: \xc3\xbc\x62\x65rlauf \x1b[0m!", "Fehler: \xc3\xbc\x62\x65rlauf !"},
  };
  std::string buffer;
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.line, buffer), c.cleaned) << c.what;
}

TEST(LogAlert, AnyNonEmptyWordMatchesCaseIgnored) {
  struct Case {
    std::vector<std::string> words;
    std::string line;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{"error", "panic"}, "2024 ERROR: disk full", true},
      {{"error", "panic"}, "goroutine 1 [running]: Panic", true},
      {{"error", "panic"}, "all fine", false},
      {{"Timeout"}, "read tcp: i/o TIMEOUT", true},
      {{}, "error", false},
      {{"", ""}, "anything at all", false},
      {{"", "x"}, "x marks", true},
      {{"straße"}, "STRASSE", false},
      {{"ÄRGER"}, "großer ärger hier", true},
      {{"ärger"}, "GROSSER ÄRGER HIER", true},
      {{"fail"}, "", false},
      // Lines longer than a scanned block: a word at the very end, across
      // a block's edge, only partly there, of one letter, longer than the line.
      {{"timeout"}, std::string(40, '.') + "TimeOut", true},
      {{"timeout"}, std::string(40, '.') + "TimeOu", false},
      {{"refused"}, std::string(13, '-') + "REFUSED" + std::string(30, '-'), true},
      {{"refused"}, std::string(13, '-') + "REFUSE-D" + std::string(30, '-'), false},
      {{"x"}, std::string(33, 'a') + "X", true},
      {{"x"}, std::string(33, 'a'), false},
      {{std::string(50, 'a')}, std::string(49, 'A'), false},
      {{std::string(50, 'a')}, "b" + std::string(50, 'A'), true},
      {{"ab"}, std::string(31, 'a') + "b", true},
      // Non-ASCII past the first block still takes the full mapping.
      {{"über"}, std::string(20, ' ') + "ÜBERLAUF", true},
      {{"zone"}, std::string(20, ' ') + "\xc3\xa4 ZONE", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line_matches_any(c.words, c.line), c.matches) << c.line;
    LineMatcher m(c.words);
    EXPECT_EQ(m.matches(c.line), c.matches) << c.line;
    EXPECT_EQ(m.matches(c.line), c.matches) << "a matcher answers the same the second time: " << c.line;
  }
}

TEST(LogAlert, FirstCharactersCountCodePoints) {
  EXPECT_EQ(first_chars("abc", 2), "ab");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars("\xc3\xa4\xc3\xb6\xc3\xbc", 2), "\xc3\xa4\xc3\xb6");
  EXPECT_EQ(first_chars("a\xe2\x82\xac" "b", 2), "a\xe2\x82\xac");
  EXPECT_EQ(first_chars("abc", 0), "");
}

// One line at a time: (offset in seconds, line, fires).
struct Step {
  double t;
  std::string line;
  bool fires;
};

void run(const AlertRule& rule, const std::vector<Step>& steps, const char* what) {
  LogAlertCounter counter(rule, "web-1");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    auto fired = counter.feed(s.line, at(s.t));
    EXPECT_EQ(fired.has_value(), s.fires) << what << ": line " << i << " at " << s.t << " s: " << s.line;
    if (!fired) continue;
    EXPECT_EQ(fired->rule_id, "r1");
    EXPECT_EQ(fired->rule_name, "errors in the log");
    EXPECT_EQ(fired->object, "web-1");
    EXPECT_EQ(fired->severity, Severity::Critical);
    EXPECT_EQ(fired->phase, AlertPhase::Firing);
    EXPECT_EQ(fired->since, static_cast<std::uint64_t>(kBase + static_cast<std::int64_t>(s.t)));
    std::string buffer;
    EXPECT_EQ(fired->reason, std::string(strip_ansi(s.line, buffer)));
    EXPECT_EQ(counter.hits(), 0u) << "a firing empties the hits";
  }
}

TEST(LogAlert, TheTemplateRuleFiresOncePerCooldown) {
  const auto rule = log_rule({"error", "panic"}, 60, 5, 900);
  std::vector<Step> steps;
  // Five lines with "Error" within 60 s (and harmless lines between) fire once.
  for (int i = 0; i < 5; ++i) {
    steps.push_back({i * 10.0, "request " + std::to_string(i) + " Error: upstream", i == 4});
    steps.push_back({i * 10.0 + 1, "request served", false});
  }
  // The next five within 900 s of that firing do not.
  for (int i = 0; i < 5; ++i) steps.push_back({100.0 + i * 10, "Error again", false});
  // Counting goes on in the cooldown; 900 s after the firing (at 40 s) the
  // first line that finds five hits in its window fires again.
  for (int i = 0; i < 4; ++i) steps.push_back({900.0 + i * 10, "panic: boom", false});
  steps.push_back({939.5, "ERROR", false});  // 5 hits, but only 899 whole seconds since the firing
  steps.push_back({940.0, "error", true});
  run(rule, steps, "template");
}

TEST(LogAlert, MinimumOneWithoutCooldownFiresOnEveryMatchingLine) {
  run(log_rule({"oops"}, 60, 1, 0),
      {{0, "oops", true}, {0, "OOPS", true}, {0.5, "fine", false}, {1, "big oops", true}, {1, "", false}},
      "every line");
}

TEST(LogAlert, HitsOlderThanTheWindowAreDropped) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const auto rule = log_rule({"error"}, 60, 2, 0);
  const std::vector<Case> cases = {
      {"61 s apart", {{0, "error", false}, {61, "error", false}}},
      {"exactly the window apart", {{0, "error", false}, {60, "error", true}}},
      {"just over the window", {{0, "error", false}, {60.001, "error", false}, {61, "error", true}}},
      {"a clock that went back keeps the hit", {{10, "error", false}, {5, "error", true}}},
  };
  for (const auto& c : cases) run(rule, c.steps, c.what);
}

TEST(LogAlert, AColouredWordMatchesAndTheReasonIsCleanAndCut) {
  const auto rule = log_rule({"panic"}, 60, 1, 0);
  LogAlertCounter counter(rule, "web-1");
  auto coloured = counter.feed("\x1b[1;31mPANIC\x1b[0m: runtime error: \x1b[33mindex out of range\x1b[0m", at(0));
  ASSERT_TRUE(coloured);
  EXPECT_EQ(coloured->reason, "PANIC: runtime error: index out of range");

  // 500 characters, two bytes each past the first word: the reason holds
  // the first 200 characters, whole.
  std::string long_line = "panic ";
  while (long_line.size() < 6 + 2 * 494) long_line += "\xc3\xa9";
  auto cut = counter.feed(long_line, at(1));
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->reason);
  EXPECT_EQ(*cut->reason, long_line.substr(0, 6 + 2 * 194));

  std::string ascii(500, 'x');
  ascii.replace(250, 5, "PaNiC");
  auto plain = counter.feed(ascii, at(2));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain->reason, std::string(200, 'x'));
}

TEST(LogAlert, NoWordsNeverFireAndAMinimumOfZeroNeedsAMatch) {
  run(log_rule({}, 60, 0, 0), {{0, "error", false}, {1, "", false}}, "no words");
  run(log_rule({"error"}, 60, 0, 0), {{0, "all good", false}, {1, "error", true}}, "minimum 0");
}

// ---- the bookkeeping over hand-made pod rows ---------------------------------

namespace rt = platform::runtime;

RowPtr pod(const std::string& ns, const std::string& name) {
  auto r = std::make_shared<ResourceRow>();
  r->name = name;
  r->namespace_ = ns;
  r->key = ns + "/" + name;
  return r;
}

bool wait_until(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Pass {
  std::shared_ptr<LogRegistry> logs =
      std::make_shared<LogRegistry>(orvu_test::offline_client(), rt::executor(), "ctx");
  std::shared_ptr<AlertRunner> runner;
  std::optional<std::vector<RowPtr>> pods = std::vector<RowPtr>{};

  explicit Pass(std::chrono::nanoseconds retry) {
    auto channel = rt::broadcast::channel<AlertBatch>(kAlertEventCapacity);
    AlertRunnerTiming timing;
    timing.log_retry = retry;
    runner = AlertRunner::create(SubscriptionHub::create("ctx", orvu_test::offline_client(), rt::executor()), logs,
                                 std::make_shared<MetricsStore>(), std::move(channel.first), timing);
  }
  ~Pass() { runner->shutdown(); }
  void run() {
    WatchedRowsLookup watches = [&](const Gvk& gvk) -> std::optional<WatchedRows> {
      if (gvk.kind != "Pod" || !pods) return std::nullopt;
      return WatchedRows{SubStatus::ready(), *pods};
    };
    evaluate_rules(*runner, std::chrono::system_clock::now(), {}, watches);
  }
  // (rule id, pod) -> log session of the runner's pairs.
  std::map<std::pair<std::string, std::string>, std::uint64_t> pairs() {
    std::map<std::pair<std::string, std::string>, std::uint64_t> out;
    runner->with_log_streams([&](const LogAlertStreams& s) {
      for (const auto& [k, v] : s) out[k] = v.log_session;
    });
    return out;
  }
  std::set<std::string> pods_of(const std::string& rule) {
    std::set<std::string> out;
    for (const auto& [k, v] : pairs())
      if (k.first == rule) out.insert(k.second);
    return out;
  }
};

TEST(LogAlertBookkeeping, PairsFollowTheRulesNamespacesPrefixesAndTheLimit) {
  Pass f(std::chrono::hours(1));
  auto web = log_rule({"error"}, 60, 1, 0);
  auto all = log_rule({"panic"}, 60, 1, 0);
  all.id = "r2";
  all.source = LogsSource{"other", "", LogCondition{{"panic"}, 60, 1}};
  auto off = all;
  off.id = "r3";
  off.enabled = false;
  f.runner->replace_rules({web, all, off});
  *f.pods = {pod("default", "web-1"), pod("default", "api-1"), pod("other", "web-2"), pod("default", "web-3"),
             pod("other", "db-1")};
  f.run();
  EXPECT_EQ(f.pods_of("r1"), (std::set<std::string>{"web-1", "web-3"}));
  EXPECT_EQ(f.pods_of("r2"), (std::set<std::string>{"web-2", "db-1"}));
  EXPECT_TRUE(f.pods_of("r3").empty());
  EXPECT_EQ(f.logs->size(), 4u);

  // Without a pod watch nothing starts or stops.
  f.pods.reset();
  f.run();
  EXPECT_EQ(f.pairs().size(), 4u);

  // A pod gone and a rule disabled stop their pairs and close their streams.
  f.pods = std::vector<RowPtr>{pod("default", "web-1"), pod("other", "web-2"), pod("other", "db-1")};
  all.enabled = false;
  f.runner->replace_rules({web, all, off});
  f.run();
  EXPECT_EQ(f.pods_of("r1"), (std::set<std::string>{"web-1"}));
  EXPECT_TRUE(f.pods_of("r2").empty());
  EXPECT_LE(f.logs->size(), 1u);

  // 25 wanted pairs: 20 run, and the others start as places free.
  f.pods->clear();
  for (int i = 0; i < 25; ++i) f.pods->push_back(pod("default", "web-" + std::to_string(100 + i)));
  f.run();
  ASSERT_EQ(f.pairs().size(), 20u);
  EXPECT_FALSE(f.pods_of("r1").contains("web-120"));
  f.pods->erase(f.pods->begin(), f.pods->begin() + 5);
  f.run();
  std::set<std::string> rest;
  for (int i = 5; i < 25; ++i) rest.insert("web-" + std::to_string(100 + i));
  EXPECT_EQ(f.pods_of("r1"), rest);

  // The runner's end leaves no stream in the registry, and a pass after it
  // starts none.
  f.runner->shutdown();
  EXPECT_EQ(f.logs->size(), 0u);
  f.run();
  EXPECT_TRUE(f.pairs().empty());
  EXPECT_EQ(f.logs->size(), 0u);
}

TEST(LogAlertBookkeeping, AnEndedStreamIsClosedAndStartsAgainAfterItsRetryDelay) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds retry;
    bool again;
  };
  for (const auto& c : {Case{"no delay", std::chrono::nanoseconds(0), true},
                        Case{"an hour's delay", std::chrono::hours(1), false}}) {
    Pass f(c.retry);
    f.runner->replace_rules({log_rule({"error"}, 60, 1, 0)});
    *f.pods = {pod("default", "web-1")};
    f.run();
    const auto first = f.pairs().at({"r1", "web-1"});
    ASSERT_NE(first, 0u) << c.what;
    // Nothing listens at the client's address: the stream fails at once.
    ASSERT_TRUE(wait_until([&] {
      auto s = f.logs->find(first);
      return s && s->status().is_final();
    })) << c.what << ": the stream did not fail";
    f.run();
    EXPECT_FALSE(f.logs->find(first)) << c.what << ": the failed stream keeps its place";
    const auto second = f.pairs().at({"r1", "web-1"});
    if (c.again) {
      EXPECT_GT(second, first) << c.what;
    } else {
      EXPECT_EQ(second, 0u) << c.what;
      f.run();
      EXPECT_EQ(f.pairs().at({"r1", "web-1"}), 0u) << c.what << ": started again before its delay";
    }
  }
}

}  // namespace
}  // namespace k8s_core
