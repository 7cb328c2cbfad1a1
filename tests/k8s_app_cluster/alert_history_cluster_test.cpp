// Alert delivery end to end: the real program in --serve mode (the bridge
// test client) against the local test cluster. A critical rule on a
// ConfigMap of the test's own namespace fires; the alert consumer the wiring
// task starts records the firings in the history file of the program's
// configuration directory, and notifies, which in --serve only warns (the
// page notifies through the browser there). ORVU_TEST_CLUSTER names the
// cluster directory; without it the tests are skipped, except in CI
// (CI=true), where they fail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "k8s_core/alert_history.hpp"
#include "support/cluster_serve.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::BridgeClient;
using orvu_test::cluster;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& condition, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A namespace of the test's own with one ConfigMap of three keys, which the
// rule below finds (the namespace's own root certificate map has one key).
struct Namespace {
  std::string name;
  explicit Namespace(const std::string& tag) : name("orvu-" + tag + "-" + std::to_string(::getpid())) {
    cluster()->kubectl("create namespace " + name);
    cluster()->kubectl("-n " + name +
                       " create configmap three --from-literal=a=1 --from-literal=b=2 --from-literal=c=3");
  }
  ~Namespace() { cluster()->try_kubectl("delete namespace " + name + " --wait=false"); }
};

bj::object critical_rule(const std::string& ns, std::uint64_t cooldown) {
  return bj::object{{"id", "three-keys"},
                    {"name", "Three keys"},
                    {"enabled", true},
                    {"severity", "critical"},
                    {"source",
                     {{"source", "resources"},
                      {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "ConfigMap"}}},
                      {"namespace", ns},
                      {"predicate", {{"kind", "columnAbove"}, {"column", "keys"}, {"value", 2}}}}},
                    {"forSeconds", 0},
                    {"cooldownSeconds", cooldown},
                    {"investigate", false}};
}

using Env = std::vector<std::pair<std::string, std::string>>;

struct Served {
  orvu_test::TempDir home;
  std::unique_ptr<BridgeClient> c;
  std::string id;
  fs::path alerts = home.path() / ".config" / "orvu" / "k8s" / "alerts";

  explicit Served(Env env = {}) {
    c = orvu_test::start_with_kubeconfig(cluster()->dir / "kubeconfig", home.path(), std::move(env));
    id = orvu_test::context_ids(*c).at("admin");
  }
  bj::value call(std::string_view cmd, bj::object args) {
    auto r = c->invoke(cmd, std::move(args), 60s);
    EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
    return r ? *r : bj::value();
  }
  std::vector<k8s_core::Firing> history() const { return k8s_core::read_alert_history(alerts, id); }
  // Lines of the program's output holding `needle`, in order.
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : c->stdout_lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }
  std::size_t index_of(std::string_view needle) const {
    const auto lines = c->stdout_lines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return i;
    return lines.size();
  }
};

TEST(AlertHistoryCluster, ARuleTrueAtConnectIsRecordedAlsoWhenTheWiringScanComesAfterItsPass) {
  REQUIRE_CLUSTER();
  Namespace ns("alerthist-late");
  // The scan every 20 s: the runner's first passes (at connect, then every
  // 5 s) come long before the first scan.
  Served s(Env{{"ORVU_TEST_ALERT_WIRING_MS", "20000"}});
  ASSERT_TRUE(s.c);
  s.call("save_alert_rule", {{"id", s.id}, {"rule", critical_rule(ns.name, 900)}});
  s.call("connect_context", {{"id", s.id}});

  ASSERT_TRUE(s.c->wait_for_line("INFO k8s_core::alert_runner: alerts count=1", 60s))
      << "the rule did not fire within 60 s";
  const std::string wired = "DEBUG k8s_app_lib::investigate: alert runner wired to the assistant context=" + s.id;
  ASSERT_TRUE(s.c->wait_for_line(wired, 60s)) << "the context was not wired within 60 s";
  ASSERT_LT(s.index_of("alerts count=1"), s.index_of(wired)) << "the scan must come after the firing pass";

  ASSERT_TRUE(wait_until([&] { return !s.history().empty(); }, 30s))
      << "the firing of the pass before the wiring never reached the history";
  const auto history = s.history();
  ASSERT_EQ(history.size(), 1u) << "one firing, then the 900 s cooldown";
  EXPECT_EQ(history[0].rule_id, "three-keys");
  EXPECT_EQ(history[0].object, ns.name + "/three");
  // The critical firing was handed to the desktop notification, which the
  // browser's backend refuses: a warning and nothing else.
  ASSERT_TRUE(s.c->wait_for_line("WARN orvu_shell: notification not delivered error=", 30s));
  EXPECT_EQ(s.lines_with("notification not delivered").size(), 1u);
  EXPECT_EQ(s.call("alert_recurrence",
                   {{"context", s.id}, {"objects", bj::array{bj::array{"three-keys", bj::value(ns.name + "/three")}}}}),
            bj::object()) << "one firing is no recurrence";
}

TEST(AlertHistoryCluster, DisconnectEndsTheConsumerAndAReconnectIsWiredAgain) {
  REQUIRE_CLUSTER();
  Namespace ns("alerthist-disc");
  Served s;
  ASSERT_TRUE(s.c);
  // Cooldown 0: the rule fires on every pass.
  s.call("save_alert_rule", {{"id", s.id}, {"rule", critical_rule(ns.name, 0)}});
  s.call("connect_context", {{"id", s.id}});
  // A Pod list is open on the same context: its pump keeps the session
  // beyond the disconnect.
  const bj::object pods{{"context", s.id},
                        {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", "Pod"}}},
                        {"scope", {{"kind", "allNamespaces"}}}};
  s.call("subscribe", {{"target", pods}, {"channel", BridgeClient::channel_arg(s.c->new_callback())}});

  const std::string wired = "alert runner wired to the assistant context=" + s.id;
  const std::string ended = "alert consumer ended context=" + s.id;
  ASSERT_TRUE(s.c->wait_for_line(wired, 60s)) << "the context was not wired within 60 s";
  ASSERT_TRUE(wait_until([&] { return s.history().size() >= 2; }, 60s)) << "two firings were not recorded within 60 s";
  auto recurrence = s.call("alert_recurrence", {{"context", s.id},
                                                {"objects", bj::array{bj::array{"three-keys", bj::value(ns.name + "/three")}}},
                                                {"window", nullptr}});
  const std::string key = "three-keys " + ns.name + "/three";
  ASSERT_TRUE(recurrence.is_object() && recurrence.as_object().contains(key)) << bj::serialize(recurrence);
  EXPECT_GE(recurrence.at(key).at("count").as_int64(), 2);
  EXPECT_EQ(recurrence.at(key).at("first").to_number<std::uint64_t>(), s.history().front().at);

  s.call("disconnect_context", {{"id", s.id}});
  // The runner's end closes the broadcast: the consumer ends although the
  // Pod list still holds the session.
  ASSERT_TRUE(s.c->wait_for_line(ended, 30s)) << "the consumer did not end after the disconnect";
  const auto recorded = s.history();
  EXPECT_TRUE(wait_until([&] { return s.lines_with("notification not delivered").size() >= recorded.size(); }, 30s))
      << "every critical firing is handed to the desktop notification";
  EXPECT_EQ(s.lines_with(ended).size(), 1u);
  EXPECT_EQ(s.lines_with(wired).size(), 1u);
  // The session lives on in the Pod list's pump, but its runner and consumer
  // are gone: the next scans find nothing to wire and nothing is recorded.
  ASSERT_TRUE(s.c->wait_for_line("INFO k8s_core::session: disconnected", 30s));
  EXPECT_EQ(s.history(), recorded);

  // A reconnect is a new session, wired anew.
  s.call("connect_context", {{"id", s.id}});
  ASSERT_TRUE(s.c->wait_for_lines(wired, 2, 60s)) << "the reconnected context was not wired again within 60 s";
  ASSERT_TRUE(wait_until([&] { return s.history().size() > recorded.size(); }, 60s))
      << "the reconnected context's firings were not recorded within 60 s";
  s.call("disconnect_context", {{"id", s.id}});
  ASSERT_TRUE(s.c->wait_for_lines(ended, 2, 30s));
}

}  // namespace
