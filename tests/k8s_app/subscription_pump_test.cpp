// The subscription pump with real channels and a real shell page: batches,
// status changes, a resync after a receiver fell behind, and its endings.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <thread>

#include <boost/asio/strand.hpp>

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
  // Another view of the same watch: its own receivers, on `strand`.
  rt::JoinHandle<void> join(const std::shared_ptr<platform::shell::PageLink>& to, std::uint64_t cb,
                            const rt::Executor& strand) {
    PumpInputs in(platform::shell::Channel(to, cb));
    in.session = session;
    in.events = rows.first.subscribe();
    in.status = status_tx->subscribe();
    return spawn_subscription_pump(strand, std::move(in));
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

std::vector<std::string> kinds_of(const std::vector<bj::object>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(kind_of(f));
  return out;
}

// The names of the rows in the "rows" messages, in arrival order.
std::vector<std::string> batch_names(const std::vector<bj::object>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames)
    if (kind_of(f) == "rows")
      out.emplace_back(f.at("message").at("events").as_array().at(0).at("row").at("name").as_string());
  return out;
}

TEST(SubscriptionPump, AStatusChangeWaitingBesideBatchesIsServedAndTheBatchesKeepTheirOrder) {
  Fixture f;
  // Everything is there before the pump first looks: both sources are ready.
  f.rows.first.send(batch_of("b0"));
  f.rows.first.send(batch_of("b1"));
  f.status_tx->send(SubStatus::ready());
  f.rows.first.send(batch_of("b2"));
  auto pump = f.start(6);
  auto frames = f.messages(6, 4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(batch_names(frames), (std::vector<std::string>{"b0", "b1", "b2"}));
  auto kinds = kinds_of(frames);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "status"), 1);
  // Then, while the pump waits, a status change alone wakes it, and so does
  // a batch alone.
  f.status_tx->send(SubStatus::degraded("slow"));
  ASSERT_EQ(f.messages(6, 5).size(), 5u);
  f.rows.first.send(batch_of("b3"));
  frames = f.messages(6, 6);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(batch_names(frames), (std::vector<std::string>{"b0", "b1", "b2", "b3"}));
  std::vector<std::string> statuses;
  for (const auto& fr : frames)
    if (kind_of(fr) == "status") statuses.push_back(bj::serialize(fr.at("message").at("status")));
  EXPECT_EQ(statuses, (std::vector<std::string>{R"({"state":"ready"})", R"({"state":"degraded","message":"slow"})"}));
  pump.abort();
  (void)pump.wait();
}

// The pump ends when either source closes, and when it is aborted while it
// waits; each time it lets go of the session and sends nothing more.
TEST(SubscriptionPump, EndsWhenEitherSourceClosesOrWhenAborted) {
  enum class End { RowsClosed, StatusClosed, Aborted };
  for (auto end : {End::RowsClosed, End::StatusClosed, End::Aborted}) {
    SCOPED_TRACE(static_cast<int>(end));
    Fixture f;
    auto pump = f.start(7);
    f.rows.first.send(batch_of("before"));
    ASSERT_EQ(f.messages(7, 1).size(), 1u);
    std::this_thread::sleep_for(20ms);  // the pump is parked again
    switch (end) {
      case End::RowsClosed: f.rows.first = {}; break;
      case End::StatusClosed: f.status_tx.reset(); break;
      case End::Aborted: pump.abort(); break;
    }
    auto r = pump.wait();
    if (end == End::Aborted) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().key, rt::kTaskAborted);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().describe();
    }
    EXPECT_EQ(f.session.use_count(), 1);
    if (f.status_tx) f.status_tx->send(SubStatus::ready());
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kinds_of(f.page.channel(7)), (std::vector<std::string>{"rows", "end"}));
  }
}

// Views of one watch share a strand for their pumps: each gets every batch in
// order, and one whose page stops reading waits for room without holding up
// the others.
TEST(SubscriptionPump, PumpsSharingAStrandServeEveryViewAndAFullPageHoldsUpOnlyItsOwn) {
  Fixture f;
  const rt::Executor strand = boost::asio::make_strand(rt::executor());
  auto stalled = f.page.shell.open_page("http://127.0.0.1:1/", 64);  // never read: fills at once
  std::vector<rt::JoinHandle<void>> pumps;
  for (std::uint64_t cb : {11, 12, 13}) pumps.push_back(f.join(f.page.page, cb, strand));
  auto stuck = f.join(stalled, 14, strand);
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back("b" + std::to_string(i));
    f.rows.first.send(batch_of(sent.back()));
    std::this_thread::sleep_for(1ms);
  }
  for (std::uint64_t cb : {11, 12, 13}) {
    SCOPED_TRACE(cb);
    EXPECT_EQ(batch_names(f.messages(cb, 20)), sent);
  }
  EXPECT_FALSE(stuck.is_finished());
  EXPECT_EQ(stalled->queue().waiting(), 1u);  // its pump waits for the page with one message
  f.page.shell.close_page(stalled);
  auto r = stuck.wait();
  EXPECT_TRUE(r.has_value()) << r.error().describe();
  f.rows.first.send(batch_of("after"));
  sent.push_back("after");
  for (std::uint64_t cb : {11, 12, 13}) EXPECT_EQ(batch_names(f.messages(cb, 21)), sent);
  for (auto& p : pumps) p.abort();
  for (auto& p : pumps) (void)p.wait();
}

class RuntimeShutdown : public ::testing::Environment {
 public:
  void TearDown() override { rt::Runtime::shutdown_global(); }
};
const auto* const kRuntimeShutdown = ::testing::AddGlobalTestEnvironment(new RuntimeShutdown);

}  // namespace
}  // namespace k8s_app
