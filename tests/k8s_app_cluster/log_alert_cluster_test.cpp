// Log alerts from the outside: the real program in --serve mode against the
// local test cluster, whose node agent serves each container's log from a
// scripted source (tests/cluster/logsrc). Rules are saved and the alert
// stream read through the command bridge; which log requests run is read
// from the API server's audit log and from the program's own records. The
// runner's interval is the real one (5 s). The retry of an ended or refused
// stream, whose delay is shortened, runs in process on a session connected
// as every cluster command connects it (LogAlertRetryCluster), its events
// read from the session's alert broadcast.
// ORVU_TEST_CLUSTER names the cluster directory; without it the tests are
// skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "k8s_app/alert_commands.hpp"
#include "k8s_core/alert_rule.hpp"
#include "k8s_core/log_alert.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "platform/runtime.hpp"
#include "support/bridge_client.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using Clock = std::chrono::steady_clock;

const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && orvu_test::cluster()->vars.contains("CLUSTER_LOG_ROOT") &&
                             orvu_test::cluster()->vars.contains("CLUSTER_AUDIT_LOG");
  return usable ? orvu_test::cluster() : nullptr;
}

// Appends `text` to the log of the one container "main" of NS/POD, then
// applies `options` (--end, --restart, ...).
void logsrc(const std::string& ns, const std::string& pod, const std::string& text, const std::string& options = "") {
  orvu_test::script_log(*cluster(), ns, pod, "main", text, options);
}

// Pods with the one container "main" on the first node, made at once.
void make_pods(const std::string& ns, const std::vector<std::string>& names) {
  std::string yaml;
  for (const auto& name : names)
    yaml += "---\napiVersion: v1\nkind: Pod\nmetadata: {name: " + name + ", namespace: " + ns +
            "}\nspec:\n  nodeName: " + orvu_test::first_node(*cluster()) +
            "\n  terminationGracePeriodSeconds: 0\n  containers:\n  - {name: main, image: registry.example/app:1}\n";
  orvu_test::apply_manifest(*cluster(), yaml);
}

void delete_pods(const std::string& ns, const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += " " + n;
  cluster()->kubectl("delete pod -n " + ns + list + " --wait=false");
}

// A namespace of this test, gone again at its end.
struct Namespace {
  std::string name = orvu_test::unique_name("orvu-logalert");
  Namespace() { cluster()->kubectl("create namespace " + name); }
  ~Namespace() { cluster()->try_kubectl("delete namespace " + name + " --wait=false"); }
};

bj::object log_rule(const std::string& id, const std::string& ns, const std::string& prefix,
                    std::vector<std::string> words, std::uint64_t cooldown = 0, std::uint32_t min_hits = 1) {
  bj::array contains;
  for (auto& w : words) contains.emplace_back(w);
  return bj::object{{"id", id},
                    {"name", "log rule " + id},
                    {"severity", "critical"},
                    {"forSeconds", 0},
                    {"cooldownSeconds", cooldown},
                    {"source",
                     {{"source", "logs"},
                      {"namespace", ns},
                      {"podPrefix", prefix},
                      {"condition", {{"contains", std::move(contains)}, {"windowSeconds", 60}, {"minHits", min_hits}}}}}};
}

// The program with the cluster's kubeconfig, German texts, and the alert
// stream of the admin context read into `events`.
struct App {
  orvu_test::ServedCluster served;
  std::string ctx;
  std::uint64_t alerts = 0;
  std::vector<bj::object> events;

  App()
      : served("logalert-" + std::to_string(::getpid()) + "-" + std::to_string(++count()),
               [](const fs::path&) { return cluster()->dir / "kubeconfig"; }) {
    ctx = served.ids.at("admin");
    EXPECT_TRUE(served.call("set_language", bj::object{{"language", "de"}}));
    alerts = client().new_callback();
    auto watching =
        served.call("watch_alerts", bj::object{{"id", ctx}, {"channel", BridgeClient::channel_arg(alerts)}});
    EXPECT_TRUE(watching) << watching.error();
  }
  static int& count() {
    static int n = 0;
    return n;
  }
  BridgeClient& client() { return *served.client; }

  void save(const bj::object& rule) {
    auto saved = served.call("save_alert_rule", bj::object{{"id", ctx}, {"rule", rule}});
    ASSERT_TRUE(saved) << saved.error();
  }

  // Reads the alert stream for up to `wait`; every event goes to `events`.
  void read(Clock::duration wait) {
    const auto end = Clock::now() + wait;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return;
      auto item = client().next_channel_item(alerts, left);
      if (!item || item->end) return;
      for (const auto& e : item->message.as_array()) events.push_back(e.as_object());
    }
  }
  std::vector<bj::object> of(const std::string& pod) const {
    std::vector<bj::object> out;
    for (const auto& e : events)
      if (e.at("object") == bj::value(pod)) out.push_back(e);
    return out;
  }
  bool fired_with(const std::string& pod, const std::string& reason) const {
    for (const auto& e : of(pod))
      if (e.at("reason") == bj::value(reason)) return true;
    return false;
  }

  // Writes `line` to the logs of `pods` until each of them fired with
  // `reason`, 120 s at most; a stream reads only what is written after it
  // opened, and when that is can only be seen from what arrives.
  bool write_until_fired(const std::string& ns, const std::vector<std::string>& pods, const std::string& line,
                         const std::string& reason) {
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
      bool all = true;
      for (const auto& p : pods) all = all && fired_with(p, reason);
      if (all) return true;
      for (const auto& p : pods)
        if (!fired_with(p, reason)) logsrc(ns, p, line + "\n");
      read(500ms);
    }
    return false;
  }

  // The program's records holding every one of `needles`.
  std::vector<std::string> records(const std::vector<std::string>& needles) const {
    std::vector<std::string> out;
    for (const auto& line : served.client->stdout_lines())
      if (std::all_of(needles.begin(), needles.end(),
                      [&](const std::string& n) { return line.find(n) != std::string::npos; }))
        out.push_back(line);
    return out;
  }
  // The pods of "log alert: stream started" records of rule `rule`, in order.
  std::vector<std::string> started(const std::string& rule) const {
    std::vector<std::string> pods;
    const std::string tail = " rule=" + rule;
    for (const auto& line : records({"k8s_core::alert_runner: log alert: stream started pod=", tail})) {
      if (!line.ends_with(tail)) continue;
      const auto at = line.find("pod=") + 4;
      pods.push_back(line.substr(at, line.size() - tail.size() - at));
    }
    return pods;
  }
};

bool wait_until(const std::function<bool()>& condition, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// ---------------------------------------------------------------------------

TEST(LogAlertCluster, ARuleFollowsThePodsOfItsNamespaceWithItsPrefixAndFiresWithTheCleanLine) {
  REQUIRE_CLUSTER();
  Namespace other;
  const std::string prefix = orvu_test::unique_name("la-web") + "-";
  const std::string a = prefix + "a", b = prefix + "b", stranger = orvu_test::unique_name("la-other");
  make_pods("default", {a, b, stranger});
  make_pods(other.name, {a});
  struct Gone {
    std::vector<std::string> pods;
    ~Gone() {
      for (const auto& p : pods) cluster()->try_kubectl("delete pod -n default --wait=false --ignore-not-found " + p);
    }
  } gone{{a, b, stranger}};

  App app;
  app.save(log_rule("web", "default", prefix, {"panic"}));
  // A coloured word matches, and the reason is the line without its escapes.
  const std::string coloured = "\x1b[1;31mPANIC\x1b[0m: nil map in \x1b[33mhandler\x1b[0m";
  const std::string clean = "PANIC: nil map in handler";
  ASSERT_TRUE(app.write_until_fired("default", {a, b}, coloured, clean)) << "the prefixed pods did not fire";
  for (const auto& e : app.of(a)) {
    EXPECT_EQ(e.at("ruleId"), "web");
    EXPECT_EQ(e.at("ruleName"), "log rule web");
    EXPECT_EQ(e.at("severity"), "critical");
    EXPECT_EQ(e.at("phase"), "firing");
    EXPECT_GT(e.at("since").to_number<std::uint64_t>(), 1'600'000'000u);
  }
  // A pod outside the prefix, and one of the prefix in another namespace,
  // were written to as well: no stream of theirs, no event.
  logsrc("default", stranger, coloured + "\n");
  logsrc(other.name, a, coloured + "\n");
  EXPECT_TRUE(orvu_test::stream_audit(*cluster(), "default", stranger, "log").started.empty());
  EXPECT_TRUE(orvu_test::stream_audit(*cluster(), other.name, a, "log").started.empty());
  EXPECT_TRUE(app.of(stranger).empty());
  auto started = app.started("web");
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{a, b}));

  // A line of 500 characters gives a reason of its first 200.
  std::string long_line = "panic:";
  for (int i = 0; long_line.size() < 500; ++i) long_line += " " + std::to_string(i);
  long_line.resize(500);
  ASSERT_TRUE(app.write_until_fired("default", {a}, long_line, long_line.substr(0, 200)));

  // Deleting a pod stops its stream in a later pass, without a resolved event.
  delete_pods("default", {b});
  EXPECT_TRUE(wait_until([&] { return orvu_test::stream_audit(*cluster(), "default", b, "log").open().empty(); }, 60s))
      << "the deleted pod's log request is still open";
  ASSERT_TRUE(app.write_until_fired("default", {a}, "panic after the deletion", "panic after the deletion"));
  for (const auto& e : app.events) EXPECT_EQ(e.at("phase"), "firing") << e;
  EXPECT_EQ(app.started("web").size(), 2u) << "the deleted pod's stream started again";
  EXPECT_TRUE(app.records({"WARN", "Log-Alarm"}).empty());
}

TEST(LogAlertCluster, TwentyFivePodsStartTwentyStreamsAndTheOthersOnceFewerRun) {
  REQUIRE_CLUSTER();
  Namespace ns;
  std::vector<std::string> pods;
  for (int i = 0; i < 25; ++i) pods.push_back("p-" + std::to_string(100 + i));
  make_pods(ns.name, pods);
  App app;
  app.save(log_rule("many", ns.name, "", {"boom"}));

  ASSERT_TRUE(app.client().wait_for_line(
      "WARN k8s_core::alert_runner: Log-Alarm: Obergrenze erreicht, Pod wird nicht beobachtet deckel=20 pod=", 120s))
      << "no warning at the limit";
  auto first = app.started("many");
  ASSERT_EQ(first.size(), 20u);
  std::set<std::string> running(first.begin(), first.end());
  EXPECT_EQ(running.size(), 20u);
  std::vector<std::string> waiting;
  for (const auto& p : pods)
    if (!running.contains(p)) waiting.push_back(p);
  ASSERT_EQ(waiting.size(), 5u);
  // The warning names the first pair that found no place.
  for (const auto& line : app.records({"Log-Alarm: Obergrenze erreicht"}))
    EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(), [&](const auto& p) { return line.ends_with("pod=" + p); }))
        << line;

  // The twenty streams hold the session's log places: a log tab is refused.
  Namespace elsewhere;
  make_pods(elsewhere.name, {"tab"});
  auto refused_tab = [&] {
    auto r = app.client().invoke(
        "start_logs",
        bj::object{{"context", app.ctx},
                   {"request", {{"namespace", elsewhere.name}, {"pod", "tab"}, {"container", nullptr}, {"follow", true}}},
                   {"channel", BridgeClient::channel_arg(app.client().new_callback())}});
    EXPECT_TRUE(r) << r.error();
    if (!r) return;
    EXPECT_EQ(r->at("session"), bj::value(0));
    EXPECT_EQ(r->at("status"),
              (bj::value{{"state", "failed"},
                         {"message", "Zu viele offene Log-Streams (20). Schließe einen anderen Log-Tab."}}));
  };
  refused_tab();

  // Five of the running pods go: the five waiting ones start in later passes.
  std::vector<std::string> deleted(first.begin(), first.begin() + 5);
  delete_pods(ns.name, deleted);
  ASSERT_TRUE(wait_until([&] { return app.started("many").size() == 25; }, 120s))
      << "the waiting pods did not start: " << app.started("many").size() << " starts";
  auto all = app.started("many");
  std::set<std::string> later(all.begin() + 20, all.end());
  EXPECT_EQ(later, std::set<std::string>(waiting.begin(), waiting.end()));
  refused_tab();
  // Each of the later pods is followed.
  ASSERT_TRUE(app.write_until_fired(ns.name, waiting, "boom", "boom"));
}

TEST(LogAlertCluster, ChangedWordsApplyToNewStreamsWhileRunningOnesKeepTheOld) {
  REQUIRE_CLUSTER();
  Namespace ns;
  make_pods(ns.name, {"old"});
  App app;
  app.save(log_rule("words", ns.name, "", {"panic"}));
  ASSERT_TRUE(app.write_until_fired(ns.name, {"old"}, "panic one", "panic one"));

  app.save(log_rule("words", ns.name, "", {"oops"}));
  make_pods(ns.name, {"new"});
  // The new pod's stream starts with the new words.
  ASSERT_TRUE(app.write_until_fired(ns.name, {"new"}, "oops on new", "oops on new"));
  EXPECT_TRUE(app.fired_with("new", "oops on new"));
  // The running stream still matches the old words only: the "oops" line
  // before the "panic" line would have fired first.
  logsrc(ns.name, "old", "oops on old\n");
  ASSERT_TRUE(app.write_until_fired(ns.name, {"old"}, "panic two", "panic two"));
  EXPECT_FALSE(app.fired_with("old", "oops on old"));
  EXPECT_EQ(app.started("words"), (std::vector<std::string>{"old", "new"}));
}

TEST(LogAlertCluster, DisconnectLeavesNoLogAlertRequestOpenAndStartsNoneAgain) {
  REQUIRE_CLUSTER();
  Namespace ns;
  make_pods(ns.name, {"one", "two"});
  App app;
  app.save(log_rule("dc", ns.name, "", {"panic"}));
  ASSERT_TRUE(app.write_until_fired(ns.name, {"one", "two"}, "panic", "panic"));
  auto open = [&] {
    return orvu_test::stream_audit(*cluster(), ns.name, "one", "log").open().size() +
           orvu_test::stream_audit(*cluster(), ns.name, "two", "log").open().size();
  };
  ASSERT_EQ(open(), 2u) << "the two log-alert requests are not in the audit log as open";

  // A Pod list on the same context holds the session through its pump.
  auto sub = app.client().invoke(
      "subscribe", bj::object{{"target", bj::object{{"context", app.ctx},
                                                    {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                                                    {"scope", {{"kind", "namespace"}, {"namespace", ns.name}}}}},
                              {"channel", BridgeClient::channel_arg(app.client().new_callback())}});
  ASSERT_TRUE(sub) << sub.error();

  ASSERT_EQ(app.client().invoke("disconnect_context", bj::object{{"id", app.ctx}}), bj::value(nullptr));
  EXPECT_TRUE(wait_until([&] { return open() == 0; }, 5s)) << open() << " log-alert requests still open";
  // The runner's loop ends; no pass after it can start a stream.
  ASSERT_TRUE(app.client().wait_for_line("k8s_core::alert_runner: alert runner loop ended"));
  const auto lines = app.client().stdout_lines();
  auto ended = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("k8s_core::alert_runner: alert runner ended") != std::string::npos;
  });
  ASSERT_NE(ended, lines.end());
  EXPECT_TRUE(std::none_of(ended, lines.end(), [](const std::string& l) {
    return l.find("log alert: stream started") != std::string::npos;
  })) << "a log-alert stream started after the runner ended";
  logsrc(ns.name, "one", "panic after the disconnect\n");
  EXPECT_EQ(open(), 0u);
}

// ---- in process, with a short retry ------------------------------------------

namespace rt = platform::runtime;

// The runtime's threads end before the process does (see the alert command
// tests): watches left in their grace period still read their TLS streams.
struct RuntimeEnd : ::testing::Environment {
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
[[maybe_unused]] const auto* const kRuntimeEnd = ::testing::AddGlobalTestEnvironment(new RuntimeEnd);

struct Local {
  orvu_test::TempConfig config;
  orvu_test::EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  orvu_test::EnvVar proxy_upper{"HTTPS_PROXY", std::nullopt};
  orvu_test::EnvVar proxy_lower{"https_proxy", std::nullopt};
  std::shared_ptr<k8s_core::AppState> state;
  std::string id;
  std::shared_ptr<k8s_core::ClusterSession> session;
  rt::broadcast::Receiver<k8s_core::AlertBatch> alerts;
  std::vector<k8s_core::AlertEvent> events;

  Local() {
    k8s_core::Document doc;
    doc.sources = {cluster()->dir / "kubeconfig"};
    state = std::make_shared<k8s_core::AppState>(
        k8s_core::make_context_store(config.base / "orvu" / "k8s" / "contexts.json", doc));
    state->hub_timing.grace = 1s;
    state->alert_timing.interval = 100ms;
    state->alert_timing.log_retry = 1s;
    {
      std::lock_guard lock(state->store_mutex);
      k8s_core::load_kubeconfigs(state->store);
    }
    id = k8s_core::context_id(cluster()->dir / "kubeconfig", "admin");
    auto r = rt::block_on(rt::executor(), rt::timeout(60s, k8s_core::session_for_context(state, id)));
    if (r && *r && **r) session = ***r;
    if (session) alerts = session->alerts()->subscribe();
  }
  ~Local() { k8s_core::disconnect_session(*state, id); }

  void save(const bj::object& rule) {
    auto parsed = k8s_core::alert_rule_from_json(rule);
    ASSERT_TRUE(parsed) << parsed.error().describe();
    auto saved = k8s_app::save_alert_rule(state, id, *parsed);
    ASSERT_TRUE(saved) << saved.error().describe();
  }
  bool fired_with(const std::string& pod, const std::string& reason) const {
    return std::any_of(events.begin(), events.end(),
                       [&](const k8s_core::AlertEvent& e) { return e.object == pod && e.reason == reason; });
  }
  // Takes what the session's broadcast holds for up to `wait`.
  void read(Clock::duration wait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
      auto got = alerts.try_recv();
      if (got) {
        for (const auto& e : **got) events.push_back(e);
        continue;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // As App::write_until_fired, the events taken from the session's broadcast.
  bool write_until_fired(const std::string& ns, const std::string& pod, const std::string& line) {
    const auto end = Clock::now() + 120s;
    while (Clock::now() < end) {
      if (fired_with(pod, line)) return true;
      logsrc(ns, pod, line + "\n");
      read(500ms);
    }
    return false;
  }
  // The pair's log session in the runner (nullopt: the pair does not run).
  std::optional<std::uint64_t> log_session(const std::string& rule, const std::string& pod) {
    return session->alerts()->with_log_streams([&](const k8s_core::LogAlertStreams& s) -> std::optional<std::uint64_t> {
      auto it = s.find({rule, pod});
      if (it == s.end()) return std::nullopt;
      return it->second.log_session;
    });
  }
};

TEST(LogAlertRetryCluster, AnEndedLogIsFollowedAgainAndItsLastLinesCount) {
  REQUIRE_CLUSTER();
  Namespace ns;
  make_pods(ns.name, {"crash"});
  Local app;
  ASSERT_TRUE(app.session) << "the connect did not succeed within 60 s";
  app.save(log_rule("rt", ns.name, "", {"panic"}));
  ASSERT_TRUE(app.write_until_fired(ns.name, "crash", "panic in the first run"));
  const auto first = app.log_session("rt", "crash");
  ASSERT_TRUE(first && *first != 0);

  // The container's log ends with a matching line: it still fires, and the
  // ended stream gives its place in the log registry back.
  logsrc(ns.name, "crash", "panic: last words\n", "--end");
  ASSERT_TRUE(wait_until(
      [&] {
        app.read(100ms);
        return app.fired_with("crash", "panic: last words");
      },
      60s))
      << "the last line before the log's end did not fire";
  EXPECT_TRUE(wait_until([&] { return !app.session->logs().find(*first); }, 60s))
      << "the ended stream keeps its place in the log registry";

  // A new run of the container: the pair is admitted again after its retry
  // delay and fires on the new run's lines.
  logsrc(ns.name, "crash", "", "--restart --no-input");
  ASSERT_TRUE(app.write_until_fired(ns.name, "crash", "panic in the second run"));
  const auto second = app.log_session("rt", "crash");
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  EXPECT_GE(orvu_test::stream_audit(*cluster(), ns.name, "crash", "log").started.size(), 2u);
}

TEST(LogAlertRetryCluster, ARefusedStreamIsAdmittedOnceAPlaceIsFree) {
  REQUIRE_CLUSTER();
  Namespace ns;
  make_pods(ns.name, {"filler", "watched"});
  logsrc(ns.name, "filler", "filler line\n");
  Local app;
  ASSERT_TRUE(app.session) << "the connect did not succeed within 60 s";
  // Twenty log places taken, as twenty log tabs take them.
  std::vector<std::uint64_t> tabs;
  for (int i = 0; i < 20; ++i) {
    k8s_core::LogRequest whole;
    whole.ns = ns.name;
    whole.pod = "filler";
    whole.follow = false;
    auto admitted = app.session->logs().admit(whole);
    ASSERT_NE(admitted.id, 0u);
    tabs.push_back(admitted.id);
  }
  app.save(log_rule("full", ns.name, "watched", {"panic"}));
  ASSERT_TRUE(wait_until([&] { return app.log_session("full", "watched") == std::optional<std::uint64_t>(0); }, 60s))
      << "the pair did not start, refused, while the log places were taken";
  // A place frees: the pair is admitted on a pass after its retry delay.
  app.session->logs().close_session(tabs.back());
  ASSERT_TRUE(app.write_until_fired(ns.name, "watched", "panic once there is room"));
  EXPECT_NE(app.log_session("full", "watched").value_or(0), 0u);
  for (auto t : tabs) app.session->logs().close_session(t);
}

}  // namespace
