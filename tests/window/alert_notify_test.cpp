// The alert consumer with the window's notification backend (libnotify)
// against Debian's notification-daemon on the private session bus of the
// test run (under Xvfb), dbus-monitor reading every Notify call off the bus.
// The consumer is fed through an alert broadcast as a session's runner feeds
// it; the history is a real folder in a temporary configuration directory,
// and the context's label comes from a real kubeconfig and contexts.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "k8s_app/investigate.hpp"
#include "k8s_core/alert_history.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/context_meta.hpp"
#include "k8s_core/context_store.hpp"
#include "orvu_shell/notify.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/gtk_window.hpp"
#include "support/config_env.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using k8s_core::AlertEvent;
using k8s_core::AlertPhase;
using k8s_core::Severity;
using Clock = std::chrono::steady_clock;

constexpr const char* kNotificationDaemon = "/usr/lib/notification-daemon/notification-daemon";

bool wait_until(const std::function<bool()>& condition, Clock::duration bound) {
  const auto end = Clock::now() + bound;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A helper program with its standard output and error in a file; ended
// (SIGTERM) with the object.
class Child {
 public:
  Child(std::vector<std::string> argv, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// (title, body) of every Notify call dbus-monitor printed so far: the method
// call's line, then its arguments one per line (app name, replaces id, icon,
// summary, body, ...).
std::vector<std::pair<std::string, std::string>> notify_calls(const fs::path& log) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text = orvu_test::slurp(log);
  std::size_t at = 0;
  while ((at = text.find("member=Notify", at)) != std::string::npos) {
    std::vector<std::string> strings;
    std::size_t line = text.find('\n', at);
    while (line != std::string::npos && strings.size() < 4) {
      const std::size_t next = text.find('\n', line + 1);
      std::string l = text.substr(line + 1, next == std::string::npos ? std::string::npos : next - line - 1);
      if (l.starts_with("method call") || l.starts_with("signal")) break;
      const auto open = l.find("string \"");
      if (open != std::string::npos && l.ends_with("\"")) strings.push_back(l.substr(open + 8, l.size() - open - 9));
      line = next;
    }
    if (strings.size() == 4) out.emplace_back(strings[2], strings[3]);
    at += 13;
  }
  return out;
}

AlertEvent event(std::string rule_id, std::string rule_name, std::string object, Severity severity, AlertPhase phase,
                 std::optional<std::string> reason) {
  return AlertEvent{std::move(rule_id), std::move(rule_name), std::move(object), severity, phase, std::move(reason),
                    1'800'000'000};
}

class AlertNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kNotificationDaemon, X_OK), 0) << kNotificationDaemon << " is missing (notification-daemon)";
    // The context, with its display name as the label.
    orvu_test::spit(kubeconfig_, R"(apiVersion: v1
kind: Config
clusters:
- {name: c, cluster: {server: "https://127.0.0.1:9"}}
users:
- {name: u, user: {token: t}}
contexts:
- {name: kind-eu, context: {cluster: c, user: u}}
- {name: plain, context: {cluster: c, user: u}}
)");
    id_ = k8s_core::context_id(kubeconfig_, "kind-eu");
    plain_id_ = k8s_core::context_id(kubeconfig_, "plain");
    const fs::path contexts = cfg_.base / "orvu" / "k8s" / "contexts.json";
    orvu_test::spit(contexts, boost::json::serialize(boost::json::object{
                                  {"contexts", {{id_, {{"displayName", "Prod EU"}}}}}}));
    auto document = k8s_core::load_contexts_document(contexts);
    ASSERT_TRUE(document);
    auto store = k8s_core::make_context_store(contexts, std::move(*document));
    k8s_core::load_kubeconfigs(store);
    state_ = std::make_shared<k8s_core::AppState>(std::move(store));
    shell_.manage(state_);
    history_ = std::make_shared<k8s_core::AlertHistory>(cfg_.base / "orvu" / "k8s" / "alerts");
    shell_.manage(history_);
    investigations_ = std::make_shared<k8s_app::Investigations>();
    shell_.manage(investigations_);
    shell_.manage(platform::shell::desktop_notifications("orvu-k8s-test"));
    main_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    if (main_.joinable()) main_.join();
  }

  // Starts the notification server and the monitor, and waits until both are
  // on the bus.
  void start_server() {
    daemon_ = std::make_unique<Child>(std::vector<std::string>{kNotificationDaemon}, cfg_.root / "notifyd.log");
    monitor_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/dbus-monitor", "--session",
                                 "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"},
        monitor_log_);
    ASSERT_TRUE(daemon_->running() && monitor_->running());
    // The monitor prints NameLost once it became a monitor.
    ASSERT_TRUE(wait_until([&] { return orvu_test::slurp(monitor_log_).find("NameLost") != std::string::npos; }, 30s))
        << "dbus-monitor did not become a monitor within 30 s";
    ASSERT_TRUE(wait_until([&] { return platform::shell::desktop_notifications("probe")->permission_granted() == true; },
                           30s))
        << "the notification server did not appear on the session bus within 30 s";
  }

  // Until everything posted to the main thread so far has run.
  bool main_thread_drained() {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    boost::asio::post(io_, [done] { done->set_value(); });
    return f.wait_for(30s) == std::future_status::ready;
  }

  orvu_test::TempConfig cfg_;
  orvu_test::EnvVar kubeconfig_var_{"KUBECONFIG", (cfg_.home / "kubeconfig").string()};
  fs::path kubeconfig_ = cfg_.home / "kubeconfig";
  fs::path monitor_log_ = cfg_.root / "notify.log";
  std::string id_, plain_id_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_ = boost::asio::make_work_guard(io_);
  platform::shell::Shell shell_{io_.get_executor()};
  std::thread main_;
  std::shared_ptr<k8s_core::AppState> state_;
  std::shared_ptr<k8s_core::AlertHistory> history_;
  std::shared_ptr<k8s_app::Investigations> investigations_;
  std::unique_ptr<Child> daemon_, monitor_;
};

TEST_F(AlertNotifyTest, WithoutANotificationServerTheFailureIsOnlyLogged) {
  orvu_test::LogCapture log;
  orvu_shell::notify_desktop(shell_, "t", "b");
  ASSERT_TRUE(main_thread_drained()) << "the main thread did not run the notification within 30 s";
  const std::string lines = log.take();
  EXPECT_NE(lines.find("WARN orvu_shell: notification not delivered error="), std::string::npos) << lines;
}

TEST_F(AlertNotifyTest, CriticalFiringsReachTheServerAndEveryFiringTheHistory) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto [tx, rx] = rt::broadcast::channel<k8s_core::AlertBatch>(k8s_core::kAlertEventCapacity);
  ASSERT_TRUE(investigations_->wire(id_));
  auto consumer = rt::spawn(k8s_app::alert_consumer_task(&shell_, id_, {}, tx.subscribe()), "consumer");
  auto send = [&tx](std::vector<AlertEvent> batch) {
    tx.send(std::make_shared<const std::vector<AlertEvent>>(std::move(batch)));
  };

  // Four warnings: history only. Then a critical firing with a resolved
  // event: one notification, titled by the context's label. Then a critical
  // firing about nothing in particular and without a reason: the rule name
  // is the body.
  send({event("w", "Warn rule", "team-a/p1", Severity::Warning, AlertPhase::Firing, "slow"),
        event("w", "Warn rule", "team-a/p2", Severity::Warning, AlertPhase::Firing, std::nullopt),
        event("w", "Warn rule", "team-a/p3", Severity::Warning, AlertPhase::Firing, "slow"),
        event("w", "Warn rule", "team-a/p4", Severity::Warning, AlertPhase::Firing, "slow")});
  send({event("c", "Pods crashing", "team-a/api-7f9", Severity::Critical, AlertPhase::Firing, "CrashLoopBackOff"),
        event("c", "Pods crashing", "team-a/api-old", Severity::Critical, AlertPhase::Resolved, "gone")});
  send({event("n", "Node pressure", "", Severity::Critical, AlertPhase::Firing, std::nullopt)});

  const fs::path file = k8s_core::alert_history_path(history_->dir(), id_);
  ASSERT_TRUE(wait_until([&] { return k8s_core::read_alert_history(history_->dir(), id_).size() == 6; }, 30s))
      << "six firings did not reach the history file within 30 s: " << orvu_test::slurp(file);
  ASSERT_TRUE(wait_until([&] { return notify_calls(monitor_log_).size() >= 2; }, 30s))
      << "two Notify calls did not reach the bus within 30 s:\n"
      << orvu_test::slurp(monitor_log_);
  // The warnings were sent first; had they notified, their calls would come
  // before these.
  EXPECT_EQ(notify_calls(monitor_log_),
            (std::vector<std::pair<std::string, std::string>>{{"Prod EU: Pods crashing", "team-a/api-7f9 -- CrashLoopBackOff"},
                                                              {"Prod EU: Node pressure", "Node pressure"}}));
  std::vector<std::pair<std::string, std::string>> recorded;
  for (const auto& f : k8s_core::read_alert_history(history_->dir(), id_)) recorded.emplace_back(f.rule_id, f.object);
  EXPECT_EQ(recorded, (std::vector<std::pair<std::string, std::string>>{{"w", "team-a/p1"},
                                                                        {"w", "team-a/p2"},
                                                                        {"w", "team-a/p3"},
                                                                        {"w", "team-a/p4"},
                                                                        {"c", "team-a/api-7f9"},
                                                                        {"n", ""}}));

  // The broadcast closes (the runner ended): the consumer leaves the wired
  // set and ends.
  { auto closing = std::move(tx); }
  ASSERT_TRUE(wait_until([&] { return consumer.is_finished(); }, 30s)) << "the consumer did not end within 30 s";
  EXPECT_TRUE(investigations_->wired().empty());
}

TEST_F(AlertNotifyTest, AContextWithoutDisplayNameIsTitledByItsContextName) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  auto [tx, rx] = rt::broadcast::channel<k8s_core::AlertBatch>(k8s_core::kAlertEventCapacity);
  auto consumer = rt::spawn(k8s_app::alert_consumer_task(&shell_, plain_id_, {}, tx.subscribe()), "consumer");
  tx.send(std::make_shared<const std::vector<AlertEvent>>(std::vector<AlertEvent>{
      event("c", "Disk full", "node-1", Severity::Critical, AlertPhase::Firing, "97 %")}));
  ASSERT_TRUE(wait_until([&] { return !notify_calls(monitor_log_).empty(); }, 30s))
      << "no Notify call within 30 s:\n" << orvu_test::slurp(monitor_log_);
  EXPECT_EQ(notify_calls(monitor_log_).front(), (std::pair<std::string, std::string>{"plain: Disk full", "node-1 -- 97 %"}));
  { auto closing = std::move(tx); }
  ASSERT_TRUE(wait_until([&] { return consumer.is_finished(); }, 30s));
}

}  // namespace
