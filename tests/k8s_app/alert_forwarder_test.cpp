// The forwarder of the alert stream between a broadcast and the channels of
// real shell pages: every batch becomes one bare JSON array; a page that
// stops reading loses the batches the broadcast cannot keep, with a warning,
// and then goes on; a page that goes away ends only its own forwarder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "k8s_app/alert_commands.hpp"
#include "k8s_app/shell_page.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"

namespace k8s_app {
namespace {

namespace rt = platform::runtime;
namespace bj = boost::json;
using namespace std::chrono_literals;
using k8s_core::AlertBatch;
using k8s_core::AlertEvent;

AlertBatch batch_of(const std::string& object) {
  return std::make_shared<const std::vector<AlertEvent>>(std::vector<AlertEvent>{
      AlertEvent{"r", "rule", object, k8s_core::Severity::Warning, k8s_core::AlertPhase::Firing, std::nullopt, 7}});
}

// The object of each channel message's single event, in order.
std::vector<std::string> objects_of(const std::vector<bj::object>& payloads) {
  std::vector<std::string> out;
  for (const auto& p : payloads)
    if (const auto* m = p.if_contains("message")) out.emplace_back(m->as_array().at(0).at("object").as_string());
  return out;
}

// Waits up to 30 s until `cond` holds.
bool wait_for(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(AlertForwarder, BatchesAreBareArraysOfEventsInTheirOrder) {
  std::vector<AlertEvent> batch{
      AlertEvent{"r1", "Rule one", "ns/a", k8s_core::Severity::Critical, k8s_core::AlertPhase::Firing,
                 std::string("measured: 813"), 1700000000},
      AlertEvent{"r2", "Rule two", "node-1", k8s_core::Severity::Info, k8s_core::AlertPhase::Resolved, std::nullopt, 0}};
  EXPECT_EQ(alert_batch_json(batch),
            R"([{"ruleId":"r1","ruleName":"Rule one","severity":"critical","object":"ns/a","phase":"firing",)"
            R"("reason":"measured: 813","since":1700000000},)"
            R"({"ruleId":"r2","ruleName":"Rule two","severity":"info","object":"node-1","phase":"resolved",)"
            R"("reason":null,"since":0}])");
  EXPECT_EQ(alert_batch_json({}), "[]");
}

TEST(AlertForwarder, ASlowPageLosesBatchesWithAWarningAndAGonePageEndsOnlyItsForwarder) {
  testing::ShellPage page;
  auto [tx, rx] = rt::broadcast::channel<AlertBatch>(k8s_core::kAlertEventCapacity);
  auto slow = page.shell.open_page("http://127.0.0.1:1/", 64);  // not read for now: full after one message
  auto steady = rt::spawn(alert_event_forwarder(std::move(rx), platform::shell::Channel(page.page, 1)), "steady");
  auto lagging = rt::spawn(alert_event_forwarder(tx.subscribe(), platform::shell::Channel(slow, 2)), "lagging");
  std::vector<std::string> slow_got;
  auto read_slow = [&] {
    while (auto frame = slow->queue().try_pop()) {
      auto v = bj::parse(*frame).as_object();
      if (const auto* p = v.if_contains("payload"))
        if (const auto* m = p->as_object().if_contains("message"))
          slow_got.emplace_back(m->as_array().at(0).at("object").as_string());
    }
  };

  orvu_test::LogCapture log;
  // In rounds the steady page keeps up with, so only the slow one falls behind.
  std::vector<std::string> sent;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 10; ++i) {
      sent.push_back("o" + std::to_string(sent.size()));
      tx.send(batch_of(sent.back()));
    }
    ASSERT_TRUE(wait_for([&] { return page.channel(1).size() == sent.size(); })) << "round " << round;
  }
  EXPECT_EQ(objects_of(page.channel(1)), sent);

  // The slow page reads again: its forwarder learns what it missed and goes on.
  ASSERT_TRUE(wait_for([&] {
    read_slow();
    tx.send(batch_of("after"));
    return !slow_got.empty() && slow_got.back() == "after";
  })) << "the slow page never got a batch sent after it read again";
  const std::string records = log.take();
  EXPECT_NE(records.find("WARN k8s_app_lib::commands: alert channel overflowed missed="), std::string::npos)
      << records;
  ASSERT_GE(slow_got.size(), 2u);
  EXPECT_EQ(slow_got.front(), "o0");
  EXPECT_LT(slow_got.size(), sent.size()) << "nothing was lost";

  // The slow page goes away: its forwarder ends with its next send, the
  // other one keeps forwarding.
  page.shell.close_page(slow);
  ASSERT_TRUE(wait_for([&] {
    tx.send(batch_of("closing"));
    return lagging.is_finished();
  })) << "the forwarder of a closed page kept running";
  EXPECT_FALSE(steady.is_finished());
  ASSERT_TRUE(wait_for([&] { return objects_of(page.channel(1)).back() == "closing"; }));

  // The broadcast closes with the session: the last forwarder ends.
  { auto gone = std::move(tx); }
  ASSERT_TRUE(wait_for([&] { return steady.is_finished(); })) << "the forwarder outlived the broadcast";
}

class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
const auto* const kRuntimeShutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
}  // namespace k8s_app
