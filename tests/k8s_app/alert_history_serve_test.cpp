// The alert history from the outside: the real program in --serve mode over a
// private home whose alerts folder the test prepares, asked through the
// command bridge. Nothing here connects a cluster.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/json.hpp>

#include "k8s_core/alert_history.hpp"
#include "support/offline_serve.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::invoke_ok;
using orvu_test::slurp;
using orvu_test::spit;

// Asks the running program how often a rule fired on an object within a time window, and checks
// the answers for a missing history, a good one, a broken one and malformed arguments. Served
// fixes the order: the history file is written first, then the program starts, then recurrence
// sends the pairs built by pairs. Stored times are offsets from now_seconds, since the window
// reaches back from the present.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bj::array pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  bj::array out;
  // Each pair becomes an inner array of two strings, so {"r", "o"} is sent as [["r","o"]].
  for (const auto& [rule, object] : list) out.push_back(bj::array{bj::value(rule), bj::value(object)});
  return out;
}

struct Served : orvu_test::OfflineServe {
  fs::path alerts = home.cfg / "alerts";

  // `prepare` writes into the alerts folder before the start.
  explicit Served(const std::function<void(Served&)>& prepare = {}) {
    // The base class is complete by now, so the callback can already use `id` and `alerts` to find
    // the file to write.
    if (prepare) prepare(*this);
    start();
  }
  bj::value recurrence(bj::value objects, bj::value window = nullptr) {
    bj::object args{{"context", id}, {"objects", std::move(objects)}};
    if (!window.is_null()) args["window"] = window;
    return invoke_ok(*c, "alert_recurrence", std::move(args));
  }
};

TEST(AlertHistoryServe, TheLaunchCreatesNoAlertsFolderAndAnEmptyHistoryAnswersNothing) {
  Served s;
  // recurrence dereferences `c`, so a failed start has to end the test here.
  ASSERT_TRUE(s.c);
  EXPECT_EQ(s.recurrence(pairs({{"r", "ns/p"}})), bj::object());
  EXPECT_FALSE(fs::exists(s.alerts)) << "neither the launch nor a read creates the folder";
}

TEST(AlertHistoryServe, RecurrenceIsCountedFromTheContextsFile) {
  // Taken once and copied into the callback, so the expected `first` values match the stored times
  // to the second.
  const std::uint64_t now = now_seconds();
  Served s([now](Served& s) {
    // The firings are deliberately not in time order: the oldest of "disk full" stands between two
    // newer ones, and `first` must still be the earliest inside the window.
    spit(k8s_core::alert_history_path(s.alerts, s.id),
         k8s_core::alert_history_json({{"crash", "team-a/api", now - 3600},
                                       {"crash", "team-a/api", now - 60},
                                       {"crash", "team-a/db", now - 60},
                                       {"disk full", "node 1", now - 120},
                                       {"disk full", "node 1", now - 30 * 86400 + 3600},
                                       {"disk full", "node 1", now - 10}}));
  });
  ASSERT_TRUE(s.c);
  // Seven days by default (absent or null); a pair with one firing is left
  // out; blanks keep exactly one blank between rule id and object.
  const bj::value week = bj::object{{"crash team-a/api", {{"count", 2}, {"first", now - 3600}}},
                                    {"disk full node 1", {{"count", 2}, {"first", now - 120}}}};
  // The first pair is asked twice, yet its count stays 2 and is not doubled.
  auto objects = pairs({{"crash", "team-a/api"}, {"crash", "team-a/db"}, {"disk full", "node 1"}, {"crash", "team-a/api"}});
  // Seven days are 604800 s. For node 1 the firings 120 s and 10 s ago count, while the one
  // 2588400 s ago falls outside.
  EXPECT_EQ(s.recurrence(objects), week);
  EXPECT_EQ(s.recurrence(objects, bj::value(nullptr)), week);
  // A window of 30 days takes the old firing in; one of 100 s leaves only
  // the two newest of one pair, which is not enough.
  EXPECT_EQ(s.recurrence(pairs({{"disk full", "node 1"}}), 40 * 86400),
            (bj::object{{"disk full node 1", {{"count", 3}, {"first", now - 30 * 86400 + 3600}}}}));
  // Within 100 s each pair keeps a single firing: 60 s ago for team-a/api and team-a/db, 10 s ago
  // for node 1. A slow run only pushes firings out of the window, so the answer stays empty.
  EXPECT_EQ(s.recurrence(objects, 100), bj::object());
  // An unknown context has no history.
  EXPECT_EQ(invoke_ok(*s.c, "alert_recurrence", {{"context", "00ff"}, {"objects", objects}}), bj::object());
}

TEST(AlertHistoryServe, AnUnreadableFileAnswersNothingWithOneWarningAndStaysUntouched) {
  // The second entry lacks `at`. The valid first one would be a lone firing and give an empty
  // answer anyway, so it is the warning that shows the file was rejected.
  const std::string bad = R"([{"ruleId":"r","object":"o","at":1},{"ruleId":"r","object":"o"}])";
  Served s([&](Served& s) { spit(k8s_core::alert_history_path(s.alerts, s.id), bad); });
  ASSERT_TRUE(s.c);
  EXPECT_EQ(s.recurrence(pairs({{"r", "o"}})), bj::object());
  // Asked again so that a second read of the file would show up as a second warning in the count
  // below.
  EXPECT_EQ(s.recurrence(pairs({{"r", "o"}})), bj::object());
  // The log comes from another process and may arrive after the answer, so the lines are counted
  // only once the warning has been seen.
  auto warning = s.c->wait_for_line("WARN k8s_core::alert_history: alert history not readable");
  ASSERT_TRUE(warning) << "no warning about the unreadable history";
  EXPECT_NE(warning->find("context=" + s.id), std::string::npos) << *warning;
  std::size_t warnings = 0;
  for (const auto& l : s.c->stdout_lines()) warnings += l.find("alert history not readable") != std::string::npos;
  EXPECT_EQ(warnings, 1u) << "the file is read once";
  EXPECT_EQ(slurp(k8s_core::alert_history_path(s.alerts, s.id)), bad) << "reading changes nothing on disk";
}

TEST(AlertHistoryServe, MalformedArgumentsFailWithTheArgumentText) {
  Served s;
  ASSERT_TRUE(s.c);
  struct Case {
    bj::object args;
    std::string text;
  };
  // Each row breaks one argument and keeps the others valid; the negative window comes with an
  // empty but well-formed list, so the error can only be about the window.
  const std::vector<Case> cases = {
      {{{"context", s.id}, {"objects", bj::array{bj::array{"r"}}}},
       "invalid args `objects` for command `alert_recurrence`: invalid length 1, expected a tuple of size 2"},
      {{{"context", s.id}, {"objects", bj::array{bj::array{"r", 1}}}},
       "invalid args `objects` for command `alert_recurrence`: invalid type: integer `1`, expected a string"},
      {{{"context", s.id}, {"objects", "r o"}},
       "invalid args `objects` for command `alert_recurrence`: invalid type: string \"r o\", expected a sequence"},
      {{{"context", s.id}}, "invalid args `objects` for command `alert_recurrence`: command alert_recurrence missing required key objects"},
      {{{"context", s.id}, {"objects", bj::array()}, {"window", -5}},
       "invalid args `window` for command `alert_recurrence`: invalid value: integer `-5`, expected u64"},
  };
  // One program serves all rows, so a refused call must leave it able to answer the next.
  for (const auto& c : cases) {
    auto r = s.c->invoke("alert_recurrence", c.args);
    ASSERT_FALSE(r.has_value()) << bj::serialize(c.args);
    EXPECT_EQ(r.error(), c.text) << bj::serialize(c.args);
  }
}

}  // namespace
