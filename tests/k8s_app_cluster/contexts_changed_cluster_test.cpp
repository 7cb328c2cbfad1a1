// The periodic "contexts-changed" broadcast of the real program (--serve)
// while contexts connect to the local test cluster: each status change is
// sent once, within about one 2 s cycle, and nothing while statuses stay.
// ORVU_TEST_CLUSTER names the directory tests/cluster/up wrote; without it
// the tests fail in CI (CI=true) and are skipped elsewhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kube/kubeconfig.hpp"
#include "support/bridge_client.hpp"
#include "support/test_cluster.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvu_test::BridgeClient;
using orvu_test::spit;
using orvu_test::spit_executable;

// The test cluster, when it has the limited user's token.
const orvu_test::TestCluster* cluster() {
  static const bool usable = orvu_test::cluster() && !orvu_test::cluster()->user_token("limited").empty();
  return usable ? orvu_test::cluster() : nullptr;
}

// How long the slow credential plugin takes: more than one poll period, so
// the "connecting" state is seen by at least one cycle.
constexpr int kSlowPluginSeconds = 5;

// Two contexts on the test cluster: one with a token, one whose exec plugin
// answers only after kSlowPluginSeconds.
void write_kubeconfig(const fs::path& home) {
  const auto& c = *cluster();
  fs::path plugin = home / "bin" / "slow-login";
  const std::string script =
      "#!/bin/sh\nsleep " + std::to_string(kSlowPluginSeconds) +
      "\nprintf '%s\\n' '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
      "\"status\":{\"token\":\"" +
      c.user_token("limited") + "\"}}'\n";
  spit_executable(plugin, script);
  spit(home / ".kube" / "config",
       "apiVersion: v1\nkind: Config\nclusters:\n- name: orvu-test\n  cluster:\n    server: " +
           c.vars.at("CLUSTER_SERVER") + "\n    certificate-authority: " + c.vars.at("CLUSTER_CA") +
           "\nusers:\n- name: limited\n  user:\n    token: " + c.user_token("limited") +
           "\n- name: slow\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
           "      command: " + plugin.string() + "\n      interactiveMode: Never\n"
           "contexts:\n- name: limited\n  context: {cluster: orvu-test, user: limited, namespace: team-a}\n"
           "- name: slow\n  context: {cluster: orvu-test, user: slow, namespace: team-a}\n");
}

// contextName -> status in a broadcast snapshot.
std::map<std::string, std::string> statuses(const bj::value& snapshot) {
  std::map<std::string, std::string> out;
  for (const auto& e : snapshot.at("contexts").as_array())
    out[std::string(e.at("contextName").as_string())] = std::string(e.at("status").as_string());
  return out;
}

TEST(ContextsChangedCluster, EachStatusChangeOfAConnectIsBroadcastOnce) {
  REQUIRE_CLUSTER();
  orvu_test::TempDir home;
  write_kubeconfig(home.path());
  orvu_test::ServeProcess opts;
  opts.home = home.path();
  opts.xdg_config_home = home.path() / "config";
  opts.env = {{"KUBECONFIG", ""}, {"HTTPS_PROXY", ""}, {"https_proxy", ""}};
  auto started = BridgeClient::start(std::move(opts));
  ASSERT_TRUE(started) << started.error();
  auto& b = **started;
  auto listener = b.listen("contexts-changed");
  ASSERT_TRUE(listener) << listener.error();

  std::map<std::string, std::string> ids;
  auto list = b.invoke("list_contexts");
  ASSERT_TRUE(list) << list.error();
  for (const auto& e : list->at("contexts").as_array())
    ids[std::string(e.at("contextName").as_string())] = std::string(e.at("id").as_string());
  ASSERT_EQ(ids.size(), 2u);

  // Every broadcast from here on, with its arrival time, until `done` holds
  // for the newest one (or the bound passed).
  std::vector<std::pair<Clock::time_point, std::map<std::string, std::string>>> seen;
  auto collect_until = [&](const std::function<bool(const std::map<std::string, std::string>&)>& done,
                           Clock::duration bound) {
    auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto e = b.next_event(*listener, std::max(left, 1ms));
      if (!e) return false;
      seen.emplace_back(Clock::now(), statuses(e->payload));
      if (done(seen.back().second)) return true;
    }
    return false;
  };

  // A quick connect: the list shows it connected within about one cycle.
  auto connected = b.invoke("connect_context", bj::value{{"id", ids.at("limited")}});
  ASSERT_TRUE(connected) << connected.error();
  auto answered = Clock::now();
  ASSERT_TRUE(collect_until([](const auto& s) { return s.at("limited") == "connected"; }, 10s));
  EXPECT_LT(seen.back().first - answered, 2s + 1500ms);

  // A connect held open by a slow plugin: "connecting" is sent first, then
  // "connected"; each state once.
  seen.clear();
  auto call = b.send_invoke("connect_context", bj::value{{"id", ids.at("slow")}});
  ASSERT_TRUE(collect_until([](const auto& s) { return s.at("slow") == "connected"; }, 30s));
  auto slow = b.wait_answer(call);
  ASSERT_TRUE(slow) << slow.error();
  std::vector<std::string> states;
  for (const auto& [at, s] : seen) states.push_back(s.at("slow"));
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "connected"}));
  for (const auto& [at, s] : seen) EXPECT_EQ(s.at("limited"), "connected");

  // Connected and idle: nothing more.
  auto quiet = b.next_event(*listener, 5000ms);
  EXPECT_FALSE(quiet) << bj::serialize(quiet->payload);

  // A disconnect is a change too.
  ASSERT_TRUE(b.invoke("disconnect_context", bj::value{{"id", ids.at("limited")}}));
  seen.clear();
  ASSERT_TRUE(collect_until([](const auto& s) { return s.at("limited") == "disconnected"; }, 10s));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.back().second.at("slow"), "connected");
}

}  // namespace
