/*
 * Tests the timing, batching and status rules of a watch as plain values, with no network and no
 * real waiting. Clock readings and jitter are passed in, so the tables can give exact waits and
 * deadlines. BackoffPolicy spaces out retries and FlushSchedule says when to flush, while
 * PendingBatch folds row events per key until take hands them over, and holds back a repeated list
 * until it is complete. status_after and on_watch_error turn watch events and errors into a
 * SubStatus.
 */
#include "k8s_core/watch_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace k8s_core {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// One failed attempt: when it comes (after the start) and the jitter drawn.
struct Failure {
  ms at;
  // Meant to lie from 0 up to but not including 1; the wait is the base times 1 + u.
  double u;
  bool success_before = false;  // a successful event came since the previous failure
};

struct BackoffCase {
  const char* name;
  std::vector<Failure> failures;
  std::vector<ms> waits;
};

TEST(BackoffPolicy, WaitSequences) {
  // The base doubles from 800 ms and stops at 30 s, with jitter added after the cap: u 0.9999 then
  // gives 59997 ms. The 120 s limit runs from the previous next_wait call, not from the end of its
  // wait: a failure at 123 s after one at 2 s is 121 s later and starts over, although the 3.2 s
  // wait ended only 117.8 s before.
  const std::vector<BackoffCase> cases = {
      {"doubles from 800 ms without jitter",
       {{0ms, 0}, {1s, 0}, {3s, 0}, {6s, 0}, {12s, 0}, {25s, 0}, {50s, 0}, {80s, 0}, {110s, 0}},
       {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, 30s, 30s, 30s}},
      {"jitter adds a share of the base", {{0ms, 0.5}, {1s, 0.25}, {3s, 0.999}}, {1200ms, 2000ms, ms(6396)}},
      {"a success resets", {{0ms, 0}, {1s, 0}, {3s, 0, true}, {4s, 0}}, {800ms, 1600ms, 800ms, 1600ms}},
      {"a failure more than 120 s after the previous wait starts small",
       {{0ms, 0}, {1s, 0}, {2s, 0}, {123s, 0}}, {800ms, 1600ms, 3200ms, 800ms}},
      {"exactly 120 s later keeps counting", {{0ms, 0}, {120s, 0}}, {800ms, 1600ms}},
      {"at the cap the jitter stays below 60 s",
       {{0s, 0}, {1s, 0}, {2s, 0}, {3s, 0}, {4s, 0}, {5s, 0}, {6s, 0.9999}},
       {800ms, 1600ms, 3200ms, 6400ms, 12800ms, 25600ms, ms(59997)}},
      {"a random source out of range counts as no jitter", {{0ms, 1.0}, {1s, -0.5}}, {800ms, 1600ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t draw = 0;
    // The random source reads draw by reference, so the loop index must already point at the
    // current failure when next_wait asks for jitter.
    BackoffPolicy policy([&] { return c.failures[draw].u; });
    const auto start = WatchClock::time_point{} + 1000h;
    std::vector<ms> waits;
    for (draw = 0; draw < c.failures.size(); ++draw) {
      if (c.failures[draw].success_before) policy.reset();
      // Rounds down to whole milliseconds: 3200 times 1.999 is 6396.8 and is expected as 6396.
      waits.push_back(std::chrono::floor<ms>(policy.next_wait(start + c.failures[draw].at)));
    }
    EXPECT_EQ(waits, c.waits);
  }
}

TEST(BackoffPolicy, NeverGivesUp) {
  BackoffPolicy policy([] { return 0.0; });
  auto t = WatchClock::time_point{};
  WatchDuration last{};
  // Failures one second apart stay well inside the 120 s limit, so the count is not restarted and
  // the wait has to hold at the cap through thousands of further failures.
  for (int i = 0; i < 10'000; ++i) last = policy.next_wait(t += 1s);
  EXPECT_EQ(last, WatchDuration(30s));
}

TEST(FlushSchedule, FirstTickAtOnceAndLateTicksPushBack) {
  struct Case {
    const char* name;
    std::vector<ms> handled_at;  // when each tick was handled (after the start)
    std::vector<ms> deadlines;   // the deadline after each tick
  };
  // A late tick keeps the old grid while the next grid point is still ahead: handled at 103 ms,
  // the deadline moves from 100 to 200. Handled at 350 ms, 200 has passed, so the next deadline is
  // 350 + 100 = 450.
  const std::vector<Case> cases = {
      {"on time", {0ms, 100ms, 200ms}, {100ms, 200ms, 300ms}},
      {"slightly late keeps the grid", {0ms, 103ms, 204ms}, {100ms, 200ms, 300ms}},
      {"late by 250 ms: one tick, the next a full period later", {0ms, 350ms}, {100ms, 450ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = WatchClock::time_point{} + 5h;
    FlushSchedule s(t0);
    EXPECT_TRUE(s.due(t0));
    std::vector<ms> deadlines;
    for (auto at : c.handled_at) {
      EXPECT_TRUE(s.due(t0 + at));
      s.ticked(t0 + at);
      // One tick must use up all the lateness, otherwise a delayed loop would flush several times
      // in a row.
      EXPECT_FALSE(s.due(t0 + at));
      deadlines.push_back(std::chrono::duration_cast<ms>(s.deadline() - t0));
    }
    EXPECT_EQ(deadlines, c.deadlines);
  }
}

ResourceRow row(std::string key, std::string name) {
  ResourceRow r;
  r.key = std::move(key);
  r.name = std::move(name);
  return r;
}

// A compact text of a published list: "R" for reset, "A:key=name", "D:key".
std::string text(const std::optional<std::vector<RowEvent>>& events) {
  // Kept apart from a present but empty list, which would give an empty text and so fail the
  // comparisons.
  if (!events) return "nothing";
  std::string s;
  for (const auto& e : *events) {
    if (!s.empty()) s += " ";
    if (auto* a = std::get_if<RowApplied>(&e)) s += "A:" + a->row.key + "=" + a->row.name;
    if (auto* d = std::get_if<RowDeleted>(&e)) s += "D:" + d->key;
    if (std::holds_alternative<RowReset>(e)) s += "R";
  }
  return s;
}

TEST(PendingBatch, CoalescesPerKeyInKeyOrder) {
  struct Step {
    char op;  // a(pplied) d(eleted) r(eset)
    std::string key;
    std::string name;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string published;
  };
  // Keys are compared as unsigned bytes: B (0x42), b (0x62), then 0xC3. The last event per key
  // wins, and a reset goes in front of the rows applied after it.
  const std::vector<Case> cases = {
      {"empty batch sends nothing", {}, "nothing"},
      {"ascending key order", {{'a', "c", "3"}, {'a', "a", "1"}, {'a', "b", "2"}}, "A:a=1 A:b=2 A:c=3"},
      {"later modification wins", {{'a', "k", "old"}, {'a', "k", "new"}}, "A:k=new"},
      {"add then delete gives only deleted", {{'a', "k", "x"}, {'d', "k", ""}}, "D:k"},
      {"delete then add gives applied", {{'d', "k", ""}, {'a', "k", "x"}}, "A:k=x"},
      {"reset drops what was pending", {{'a', "old", "o"}, {'r', "", ""}, {'a', "b", "1"}}, "R A:b=1"},
      {"a reset alone is published", {{'r', "", ""}}, "R"},
      {"byte order, not letter order", {{'a', "b", "1"}, {'a', "B", "2"}, {'a', "\xc3\xa4", "3"}},
       "A:B=2 A:b=1 A:\xc3\xa4=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingBatch batch;
    for (const auto& s : c.steps) {
      if (s.op == 'a') batch.applied(row(s.key, s.name));
      if (s.op == 'd') batch.deleted(s.key);
      if (s.op == 'r') batch.reset();
    }
    EXPECT_EQ(text(batch.take()), c.published);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(text(batch.take()), "nothing");
  }
}

TEST(PendingBatch, FirstListStreamsAndReListsGoOutWholeWhenDone) {
  // One letter per step: l(ist begins), a(pplied) key, d(eleted) key,
  // D (list done), f(lush). The published lists, one per flush, "-" for a
  // flush that sent nothing.
  struct Step {
    char op;
    std::string key;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> flushes;
  };
  // What decides is whether a list has been completed before. Until the first D, a reset and its
  // rows go out at the next flush, even if the list starts again. After it, a new l holds
  // everything back until the next D, and another l in between throws away the rows gathered so
  // far, which is why a is missing from the last flush of the half-way re-list.
  const std::vector<Case> cases = {
      {"the first list streams its pages",
       {{'l', ""}, {'f', ""}, {'a', "a"}, {'f', ""}, {'a', "b"}, {'D', ""}, {'f', ""}},
       {"R", "A:a=a", "A:b=b"}},
      {"a re-list is held until done, then reset and every row at once",
       {{'l', ""}, {'a', "a"}, {'D', ""}, {'f', ""}, {'l', ""}, {'f', ""}, {'a', "b"}, {'f', ""}, {'a', "c"},
        {'f', ""}, {'D', ""}, {'f', ""}},
       {"R A:a=a", "-", "-", "-", "R A:b=b A:c=c"}},
      {"changes pending when a re-list begins are dropped",
       {{'l', ""}, {'D', ""}, {'f', ""}, {'a', "x"}, {'d', "y"}, {'l', ""}, {'a', "b"}, {'f', ""}, {'D', ""},
        {'f', ""}},
       {"R", "-", "R A:b=b"}},
      {"a re-list that fails half way and starts again publishes only the complete one",
       {{'l', ""}, {'a', "a"}, {'a', "b"}, {'D', ""}, {'f', ""}, {'l', ""}, {'a', "a"}, {'f', ""}, {'l', ""},
        {'a', "b"}, {'a', "c"}, {'f', ""}, {'D', ""}, {'f', ""}},
       {"R A:a=a A:b=b", "-", "-", "R A:b=b A:c=c"}},
      {"a re-list that never completes publishes nothing, also at the end",
       {{'l', ""}, {'D', ""}, {'f', ""}, {'l', ""}, {'a', "a"}, {'f', ""}, {'f', ""}},
       {"R", "-", "-"}},
      {"an empty re-list empties the rows when done", {{'l', ""}, {'a', "a"}, {'D', ""}, {'f', ""}, {'l', ""}, {'D', ""}, {'f', ""}},
       {"R A:a=a", "R"}},
      {"changes after a completed re-list stream again",
       {{'l', ""}, {'D', ""}, {'l', ""}, {'a', "a"}, {'D', ""}, {'f', ""}, {'a', "b"}, {'f', ""}, {'d', "a"}, {'f', ""}},
       {"R A:a=a", "A:b=b", "D:a"}},
      {"a first list that fails half way streams again from its reset",
       {{'l', ""}, {'a', "a"}, {'f', ""}, {'l', ""}, {'f', ""}, {'a', "b"}, {'D', ""}, {'f', ""}},
       {"R A:a=a", "R", "A:b=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingBatch batch;
    std::vector<std::string> flushes;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case 'l': batch.reset(); break;
        case 'a': batch.applied(row(s.key, s.key)); break;
        case 'd': batch.deleted(s.key); break;
        case 'D': batch.list_done(); break;
        case 'f': {
          // Taking from a held batch yields nothing and must leave the gathered rows in place for
          // the flush after D.
          auto t = text(batch.take());
          flushes.push_back(t == "nothing" ? "-" : t);
          break;
        }
      }
    }
    EXPECT_EQ(flushes, c.flushes);
  }
}

TEST(WatchStatus, TransitionsOnEvents) {
  using K = WatchEventKind;
  const auto degraded = SubStatus::degraded("x");
  const auto forbidden = SubStatus::forbidden("no");
  struct Case {
    SubStatus from;
    K event;
    SubStatus to;
  };
  // A single listed row (InitApply) does not lift degraded, as the list is not complete yet, but
  // it does move forbidden to loading. Apply takes degraded straight to ready, yet forbidden only
  // to loading, and InitDone gives ready from each state tried here.
  const std::vector<Case> cases = {
      {SubStatus::ready(), K::Init, SubStatus::loading()},
      {degraded, K::Init, SubStatus::loading()},
      {SubStatus::loading(), K::InitDone, SubStatus::ready()},
      {degraded, K::InitDone, SubStatus::ready()},
      // A resumed watch (no new list after a cut or an expired credential)
      // is live again with its first change or bookmark.
      {degraded, K::Apply, SubStatus::ready()},
      {degraded, K::Delete, SubStatus::ready()},
      {degraded, K::Bookmark, SubStatus::ready()},
      {degraded, K::InitApply, degraded},
      {SubStatus::loading(), K::Bookmark, SubStatus::loading()},
      {SubStatus::ready(), K::Bookmark, SubStatus::ready()},
      {SubStatus::ready(), K::Apply, SubStatus::ready()},
      {SubStatus::loading(), K::InitApply, SubStatus::loading()},
      {forbidden, K::Apply, SubStatus::loading()},
      {forbidden, K::InitApply, SubStatus::loading()},
      {forbidden, K::InitDone, SubStatus::ready()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_after(c.from, c.event), c.to)
        << log_form(c.from) << " + " << static_cast<int>(c.event) << " gave " << log_form(status_after(c.from, c.event));
  }
}

TEST(WatchStatus, ErrorClasses) {
  auto unauthorized = on_watch_error(WatchErrorKind::Unauthorized, "Unauthorized");
  // The German prefix says that the sign-in has expired and is being renewed; the error text
  // follows in brackets. The task goes on, whereas Forbidden below ends it.
  EXPECT_EQ(unauthorized.status, SubStatus::degraded("Anmeldung abgelaufen, wird erneuert (Unauthorized)"));
  EXPECT_FALSE(unauthorized.end_task);
  auto forbidden = on_watch_error(WatchErrorKind::Forbidden, "pods is forbidden");
  EXPECT_EQ(forbidden.status, SubStatus::forbidden("pods is forbidden"));
  EXPECT_TRUE(forbidden.end_task);
  auto other = on_watch_error(WatchErrorKind::Other, "connection refused");
  EXPECT_EQ(other.status, SubStatus::degraded("connection refused"));
  EXPECT_FALSE(other.end_task);
}

}  // namespace
}  // namespace k8s_core
