// The kubeconfig watcher and the contexts-changed broadcast of the real
// program (--serve), seen by a bridge client that listens to
// "contexts-changed" while the test edits the files of a private HOME the
// way editors do. Real settle time and poll period.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/config_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvu_test::BridgeClient;
using orvu_test::EventItem;
using orvu_test::Listener;
using orvu_test::ServeProcess;
using orvu_test::TempDir;
using orvu_test::spit;

// Past the periodic task's first cycle (2 s after the setup), with room for a
// slow start.
constexpr auto kPastFirstCycle = 3s;
// Longer than one poll period plus a reload: what was due has been sent.
constexpr auto kQuiet = 2500ms;
constexpr const char* kReloadLine = "DEBUG k8s_app_lib: Kubeconfig neu eingelesen";

std::string kubeconfig(const std::vector<std::string>& contexts, const std::string& server = "https://127.0.0.1:1") {
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: " + server + "\ncontexts:\n";
  for (const auto& c : contexts) y += "- name: " + c + "\n  context:\n    cluster: c\n";
  return y;
}

struct Program {
  TempDir home;
  std::unique_ptr<BridgeClient> bridge;
  Listener listener;

  fs::path config() const { return home.path() / ".kube" / "config"; }

  // Starts the program over the HOME as it is now and listens; then lets the
  // periodic task's first cycle pass and forgets what it sent.
  void start() {
    ServeProcess opts;
    opts.home = home.path();
    opts.xdg_config_home = home.path() / "config";
    opts.env = {{"KUBECONFIG", ""}, {"ORVU_LOG", "info,k8s_app_lib=debug"}};
    auto b = BridgeClient::start(std::move(opts));
    ASSERT_TRUE(b) << b.error();
    bridge = std::move(*b);
    auto l = bridge->listen("contexts-changed");
    ASSERT_TRUE(l) << l.error();
    listener = *l;
    std::this_thread::sleep_for(kPastFirstCycle);
    (void)events_within(0ms);
  }
  // The payloads delivered within `window` (and any already waiting).
  std::vector<bj::object> events_within(Clock::duration window) {
    std::vector<bj::object> out;
    auto until = Clock::now() + window;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto e = bridge->next_event(listener, std::max(left, 1ms));
      if (!e) break;
      out.push_back(e->payload.as_object());
    }
    return out;
  }
  // Waits for the first payload that satisfies `pred`.
  std::optional<bj::object> event_where(const std::function<bool(const bj::object&)>& pred,
                                        Clock::duration bound = 10s) {
    auto until = Clock::now() + bound;
    while (Clock::now() < until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto e = bridge->next_event(listener, std::max(left, 1ms));
      if (!e) break;
      if (pred(e->payload.as_object())) return e->payload.as_object();
    }
    return std::nullopt;
  }
  std::size_t lines_with(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : bridge->stdout_lines())
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

std::map<std::string, std::string> ids_of(const bj::object& snapshot) {
  std::map<std::string, std::string> out;
  for (const auto& e : snapshot.at("contexts").as_array())
    out[std::string(e.at("contextName").as_string())] = std::string(e.at("id").as_string());
  return out;
}

TEST(KubeconfigWatchServe, ThreeSavesAFifthOfASecondApartGiveOneBroadcast) {
  Program p;
  spit(p.config(), kubeconfig({"one", "two"}));
  p.start();
  // Three editors' ways of saving, 100 ms apart; the contexts stay the same,
  // so the periodic task has nothing to add.
  spit(p.config(), kubeconfig({"one", "two"}, "https://127.0.0.1:2"));
  std::this_thread::sleep_for(100ms);
  spit(p.config().string() + ".tmp", kubeconfig({"one", "two"}, "https://127.0.0.1:3"));
  fs::rename(p.config().string() + ".tmp", p.config());
  std::this_thread::sleep_for(100ms);
  spit(p.config(), kubeconfig({"one", "two"}, "https://127.0.0.1:4"));
  auto last_save = Clock::now();

  auto first = p.event_where([](const bj::object&) { return true; }, 5s);
  auto arrived = Clock::now();
  ASSERT_TRUE(first);
  EXPECT_GE(arrived - last_save, 400ms);
  EXPECT_LT(arrived - last_save, 2s);
  for (const auto& e : first->at("contexts").as_array()) EXPECT_EQ(e.at("clusterUrl"), "https://127.0.0.1:4");
  EXPECT_TRUE(p.events_within(kQuiet).empty());
  EXPECT_EQ(p.lines_with(kReloadLine + std::string(" contexts=2")), 1u);
}

TEST(KubeconfigWatchServe, OtherFilesOfTheFolderAndFilesAddedLaterTriggerNothing) {
  Program p;
  spit(p.config(), kubeconfig({"one"}));
  p.start();
  spit(p.config().parent_path() / "notes.txt", "x");
  spit(p.config().parent_path() / "cache" / "discovery.json", "{}");
  EXPECT_TRUE(p.events_within(kQuiet).empty());

  // A file the user adds, beside the watched one: its contexts come with the
  // command's answer (and the periodic task's next cycle), not from the watcher.
  fs::path added = p.config().parent_path() / "added.yaml";
  spit(added, kubeconfig({"added"}));
  auto answer = p.bridge->invoke("add_kubeconfig", bj::object{{"path", added.string()}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(ids_of(answer->as_object()).contains("added"));
  auto listed = p.event_where([](const bj::object& s) { return ids_of(s).contains("added"); }, 5s);
  ASSERT_TRUE(listed);
  spit(added, kubeconfig({"added"}, "https://127.0.0.1:9"));
  EXPECT_TRUE(p.events_within(kQuiet).empty());
  EXPECT_EQ(p.lines_with(kReloadLine), 0u);

  // The next change of the watched file loads the added one as well.
  spit(p.config(), kubeconfig({"one"}));
  auto reloaded = p.event_where([](const bj::object&) { return true; }, 5s);
  ASSERT_TRUE(reloaded);
  for (const auto& e : reloaded->at("contexts").as_array())
    if (e.at("contextName") == "added") {
      EXPECT_EQ(e.at("clusterUrl"), "https://127.0.0.1:9");
    }
}

TEST(KubeconfigWatchServe, DeletedThenWrittenBackTheContextsGoAndReturnWithTheirIds) {
  Program p;
  spit(p.config(), kubeconfig({"one", "two"}));
  p.start();
  auto listed = p.bridge->invoke("list_contexts");
  ASSERT_TRUE(listed) << listed.error();
  auto ids = ids_of(listed->as_object());
  ASSERT_EQ(ids.size(), 2u);

  std::string text = kubeconfig({"one", "two"});
  fs::remove(p.config());
  ASSERT_TRUE(p.event_where([](const bj::object& s) { return s.at("contexts").as_array().empty(); }, 5s));
  spit(p.config(), text);
  auto back = p.event_where([](const bj::object& s) { return !s.at("contexts").as_array().empty(); }, 5s);
  ASSERT_TRUE(back);
  EXPECT_EQ(ids_of(*back), ids);
  EXPECT_EQ(p.lines_with(kReloadLine + std::string(" contexts=0")), 1u);
}

TEST(KubeconfigWatchServe, ALaunchWithoutAnyKubeconfigWatchesNothingAndWarnsNothing) {
  Program p;
  p.start();
  // Created after the launch: not watched, so not loaded by itself.
  spit(p.config(), kubeconfig({"late"}));
  EXPECT_TRUE(p.events_within(kQuiet).empty());
  EXPECT_EQ(p.lines_with(kReloadLine), 0u);
  EXPECT_EQ(p.lines_with("kubeconfig watch not possible"), 0u);
  auto listed = p.bridge->invoke("list_contexts");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->at("contexts").as_array().empty());
  // reload_contexts still loads on request; the periodic task then sends the
  // new list.
  ASSERT_TRUE(p.bridge->invoke("reload_contexts"));
  auto got = p.event_where([](const bj::object&) { return true; }, 5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(ids_of(*got).contains("late"));
}

}  // namespace
