// The log commands without a cluster: reading the request, the pump's
// messages (a lagging viewer's resync, the end after a release) and the
// rows of the command table.
#include "k8s_app/log_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "k8s_app/run_app.hpp"
#include "k8s_app/shell_page.hpp"
#include "support/offline_client.hpp"

namespace k8s_app {
namespace {

namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using k8s_core::LogBatch;
using k8s_core::LogLine;
using k8s_core::LogStatus;

// Builds a session around the offline client, with no tunnels and no proxy. The log registry is
// put into the parts afterwards and shares the session's client and its context id "ctx".
std::shared_ptr<k8s_core::ClusterSession> offline_session() {
  auto client = orvu_test::offline_client();
  k8s_core::ClusterSession::Parts parts{
      .cluster_tunnel = std::nullopt,
      .prometheus_tunnel = std::nullopt,
      .context_id = "ctx",
      .client = client,
      .proxy_address = std::nullopt,
      .connect_rules = k8s_core::AccessRules{"default", {}, false},
      .default_namespace = "default",
  };
  parts.logs = std::make_shared<k8s_core::LogRegistry>(client, rt::executor(), "ctx");
  return std::make_shared<k8s_core::ClusterSession>(std::move(parts));
}

// A batch of one line whose text follows from its number: batch(3) holds {3, "l3"}. A received
// message can so be traced back to the send that made it.
LogBatch batch(std::uint64_t seq) {
  return std::make_shared<const k8s_core::LogLines>(std::vector<LogLine>{{seq, "l" + std::to_string(seq)}});
}

TEST(LogPump, ALaggingViewerGetsTheRingAsResync) {
  testing::ShellPage page;
  auto session = offline_session();
  // Admitting alone registers a stream under an id; the test then fills that stream and feeds the
  // pump through channels of its own.
  auto admitted = session->logs().admit(k8s_core::LogRequest{"ns", "p"});
  auto stream = session->logs().find(admitted.id);
  ASSERT_NE(stream, nullptr);
  // These lines go only into the stream's ring, not into the channel. Their text differs from the
  // "l1" style of the sent batches, so a resync carrying them must have been read from the ring.
  stream->remember({{1, "kept one"}, {2, "kept two"}});
  auto [tx, rx] = rt::broadcast::channel<LogBatch>(k8s_core::kLogBatches);
  auto [st_tx, st_rx] = rt::watch::channel<LogStatus>(LogStatus::connecting());
  // 33 batches before the pump reads any: one is lost.
  for (std::uint64_t i = 1; i <= 33; ++i) tx.send(batch(i));
  // The pump starts after all sends, which makes the lag certain instead of a matter of timing.
  // Both senders stay alive in this test, so the pump does not reach its end and has to be aborted
  // below.
  auto pump = rt::spawn(log_pump(platform::shell::Channel(page.page, 3), std::move(rx), std::move(st_rx), session,
                                 admitted.id),
                        "pump test");
  // One resync stands for the lost batch and 32 messages carry the batches still held, 33 in all.
  // The initial connecting status is not expected among them.
  auto got = page.messages(3, 33);
  ASSERT_EQ(got.size(), 33u);
  EXPECT_EQ(got[0], (bj::object{{"kind", "resync"},
                                {"lines", bj::array{bj::object{{"seq", 1}, {"text", "kept one"}},
                                                    bj::object{{"seq", 2}, {"text", "kept two"}}}}}));
  // Batch 1 is the lost one, so message 1 carries seq 2 and message 32 carries seq 33.
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at("kind"), "lines");
    EXPECT_EQ(got[i].at("lines").as_array()[0].at("seq"), bj::value(i + 1));
  }
  pump.abort();
}

TEST(LogPump, ReleasedStreamGivesTheNewestStatusThenTheEnd) {
  testing::ShellPage page;
  auto session = offline_session();
  auto [tx, rx] = rt::broadcast::channel<LogBatch>(k8s_core::kLogBatches);
  auto [st_tx, st_rx] = rt::watch::channel<LogStatus>(LogStatus::connecting());
  tx.send(batch(1));
  // A watch channel keeps only its newest value, so streaming is overwritten by ended before the
  // pump looks.
  st_tx.send(LogStatus::streaming());
  st_tx.send(LogStatus::ended());
  {
    // Moving the senders into this block destroys them at its closing brace. Both channels are
    // then closed but still hold an unread value, which the pump must deliver before it ends.
    auto released = std::move(tx);
    auto released_status = std::move(st_tx);
  }
  // Id 9 was not admitted in this session; with a single batch nothing lags, so no ring is needed.
  auto pump = rt::spawn(log_pump(platform::shell::Channel(page.page, 4), std::move(rx), std::move(st_rx), session, 9),
                        "pump test");
  // Joining without an abort shows that the pump ends by itself once its senders are gone.
  auto ended = rt::block_on(rt::executor(), pump.join());
  ASSERT_TRUE(ended) << ended.error().describe();
  auto got = page.payloads(4);
  ASSERT_EQ(got.size(), 2u);
  // The order of the two messages is left open: the status may be at index 0 or 1, and 1 -
  // status_at is the other one.
  std::size_t status_at = got[0].at("kind") == "status" ? 0 : 1;
  EXPECT_EQ(got[status_at].at("status"), (bj::value{{"state", "ended"}}));
  EXPECT_EQ(got[1 - status_at].at("kind"), "lines");
}

TEST(LogRequestReader, ObjectAndArrayForms) {
  auto read = [](std::string_view json) { return log_request_from_json(bj::parse(json)); };
  // Every field differs from its default here, and the unknown key "x" must be ignored.
  auto full = read(
      R"({"namespace":"n","pod":"p","container":"c","follow":false,"tailLines":10,"previous":true,"timestamps":true,"x":1})");
  ASSERT_TRUE(full) << full.error().describe();
  EXPECT_EQ(*full, (k8s_core::LogRequest{"n", "p", "c", false, 10, true, true}));
  // Only namespace and pod are required; without the rest, follow is true and both flags are
  // false.
  auto defaults = read(R"({"namespace":"n","pod":"p"})");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(*defaults, (k8s_core::LogRequest{"n", "p", std::nullopt, true, std::nullopt, false, false}));
  // The array form is positional, in the field order of LogRequest, with null for an absent
  // container or tailLines.
  auto array = read(R"(["n","p",null,true,null,false,true])");
  ASSERT_TRUE(array) << array.error().describe();
  EXPECT_EQ(*array, (k8s_core::LogRequest{"n", "p", std::nullopt, true, std::nullopt, false, true}));
}

TEST(LogRequestReader, ReadingErrors) {
  struct Case {
    std::string json;
    std::string cause;
  };
  // Each cause is only a part of the error detail. Null is refused for previous, although
  // container and tailLines accept it in the array form above. The array of eight has seven
  // readable elements, so only its length is wrong.
  std::vector<Case> cases{
      {R"({"pod":"p"})", "missing field `namespace`"},
      {R"({"namespace":"n"})", "missing field `pod`"},
      {R"({"namespace":"n","pod":"p","follow":"yes"})", "(`follow`)"},
      {R"({"namespace":"n","pod":"p","tailLines":1.5})", "(`tailLines`)"},
      {R"({"namespace":"n","pod":"p","previous":null})", "(`previous`)"},
      {R"({"namespace":"n","pod":"p","container":5})", "(`container`)"},
      {R"(["n","p",null,true,null,false,false,1])", "invalid length 8, expected at most 7 elements"},
      {R"("n/p")", "invalid type: expected the log request as a map or a sequence"},
  };
  for (const auto& c : cases) {
    auto r = log_request_from_json(bj::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().detail.find(c.cause), std::string::npos) << c.json << " -> " << r.error().detail;
  }
}

TEST(LogCommands, RowsOfTheTable) {
  auto table = build_command_table();
  struct Row {
    std::string name;
    Mode mode;
  };
  for (const auto& r : std::vector<Row>{{"start_logs", Mode::Async},
                                        {"stop_logs", Mode::Sync},
                                        {"set_logs_active", Mode::Sync},
                                        {"pod_containers", Mode::Async}}) {
    const CommandRow* row = table->find(r.name);
    ASSERT_NE(row, nullptr) << r.name;
    EXPECT_EQ(row->mode, r.mode) << r.name;
    EXPECT_EQ(row->module, "k8s_app_lib::logs") << r.name;
  }
  // This covers the whole table, not just the four log rows.
  EXPECT_TRUE(table->duplicates().empty());
}

}  // namespace
}  // namespace k8s_app
