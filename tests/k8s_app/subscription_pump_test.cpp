// The subscription pump with real channels and a real shell page: batches,
// status changes, a resync after a receiver fell behind, and its endings.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "k8s_app/shell_page.hpp"
#include "k8s_app/subscription_pump.hpp"
#include "platform/log.hpp"

namespace k8s_app {
namespace {

namespace rt = platform::runtime;
namespace bj = boost::json;
using namespace std::chrono_literals;
using k8s_core::RowBatch;
using k8s_core::SubStatus;

k8s_core::ResourceRow row(const std::string& name) {
  k8s_core::ResourceRow r;
  r.key = "uid-" + name;
  r.name = name;
  return r;
}

RowBatch batch_of(const std::string& name) {
  return std::make_shared<const k8s_core::EventBatch>(
      std::vector<k8s_core::RowEvent>{k8s_core::RowApplied{row(name)}});
}

struct Fixture {
  testing::ShellPage page;
  std::pair<rt::broadcast::Sender<RowBatch>, rt::broadcast::Receiver<RowBatch>> rows =
      rt::broadcast::channel<RowBatch>(64);
  std::optional<rt::watch::Sender<SubStatus>> status_tx;
  rt::watch::Receiver<SubStatus> status_rx;
  std::shared_ptr<int> session = std::make_shared<int>(0);

  Fixture() {
    auto [tx, rx] = rt::watch::channel<SubStatus>(SubStatus::loading());
    status_tx.emplace(std::move(tx));
    status_rx = std::move(rx);
  }

  rt::JoinHandle<void> start(std::uint64_t cb) {
    PumpInputs in(platform::shell::Channel(page.page, cb));
    in.session = session;
    in.current_rows = [] { return k8s_core::RowTexts{k8s_core::row_text(row("all"))}; };
    in.events = std::move(rows.second);
    in.status = std::move(status_rx);
    return rt::spawn(subscription_pump(std::move(in)), "pump test");
  }

  // The messages of channel `cb` once `n` have arrived (or what came in 10 s).
  std::vector<bj::object> messages(std::uint64_t cb, std::size_t n) {
    auto end = std::chrono::steady_clock::now() + 10s;
    std::vector<bj::object> frames;
    while (std::chrono::steady_clock::now() < end) {
      frames = page.channel(cb);
      if (frames.size() >= n) break;
      std::this_thread::sleep_for(2ms);
    }
    return frames;
  }
};

std::string kind_of(const bj::object& frame) {
  if (frame.contains("end")) return "end";
  return std::string(frame.at("message").at("kind").as_string());
}

TEST(SubscriptionPump, ALaggedReceiverGetsOneResyncAndKeepsTheStatus) {
  Fixture f;
  platform::log::install(platform::log::parse_filter_lenient("off,k8s_app_lib::cluster=warn"), false);
  ::testing::internal::CaptureStdout();
  // 70 batches before the pump reads anything: 6 are lost.
  for (int i = 0; i < 70; ++i) f.rows.first.send(batch_of("b" + std::to_string(i)));
  f.status_tx->send(SubStatus::degraded("cut"));
  auto pump = f.start(3);
  auto frames = f.messages(3, 66);
  std::string log = ::testing::internal::GetCapturedStdout();
  platform::log::install(platform::log::parse_filter_lenient("off"), false);
  ASSERT_EQ(frames.size(), 66u);  // one resync, 64 batches, one status
  int resyncs = 0, batches = 0, statuses = 0;
  std::string first_batch;
  for (const auto& fr : frames) {
    auto k = kind_of(fr);
    if (k == "resync") {
      ++resyncs;
      EXPECT_EQ(batches, 0) << "the resync comes before the remaining batches";
      EXPECT_EQ(fr.at("message").at("rows").as_array().at(0).at("name"), "all");
    } else if (k == "rows") {
      if (batches++ == 0) first_batch = bj::serialize(fr.at("message").at("events"));
    } else if (k == "status") {
      ++statuses;
      EXPECT_EQ(fr.at("message").at("status"), (bj::object{{"state", "degraded"}, {"message", "cut"}}));
    }
  }
  EXPECT_EQ(resyncs, 1);
  EXPECT_EQ(batches, 64);
  EXPECT_EQ(statuses, 1);
  EXPECT_NE(first_batch.find("\"b6\""), std::string::npos) << first_batch;  // the oldest batch still held
  EXPECT_NE(log.find("receiver lagged, resyncing"), std::string::npos) << log;
  EXPECT_NE(log.find("missed=6"), std::string::npos) << log;
  pump.abort();
  (void)pump.wait();
}

TEST(SubscriptionPump, OnlyTheNewestStatusIsSentAndClosingEndsThePump) {
  Fixture f;
  auto pump = f.start(4);
  f.status_tx->send(SubStatus::degraded("one"));
  f.status_tx->send(SubStatus::ready());
  f.rows.first.send(batch_of("x"));
  auto frames = f.messages(4, 2);
  ASSERT_GE(frames.size(), 1u);
  // Intermediate statuses may be skipped; the last status message is the newest.
  std::string last_status;
  for (const auto& fr : frames)
    if (kind_of(fr) == "status") last_status = bj::serialize(fr.at("message").at("status"));
  std::this_thread::sleep_for(100ms);
  frames = f.page.channel(4);
  for (const auto& fr : frames)
    if (kind_of(fr) == "status") last_status = bj::serialize(fr.at("message").at("status"));
  EXPECT_EQ(last_status, R"({"state":"ready"})");
  // The watch went away: the pump ends and lets go of the session.
  f.status_tx.reset();
  auto r = pump.wait();
  EXPECT_TRUE(r) << r.error().describe();
  EXPECT_EQ(f.session.use_count(), 1);
}

TEST(SubscriptionPump, AGonePageEndsThePumpQuietly) {
  Fixture f;
  auto pump = f.start(5);
  f.page.shell.close_page(f.page.page);
  f.rows.first.send(batch_of("x"));
  auto r = pump.wait();
  EXPECT_TRUE(r) << r.error().describe();
}

class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
const auto* const kRuntimeShutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
}  // namespace k8s_app
