/*
 * Drives TimelineStore, which compares each sighting of an object with the last row recorded under
 * the same key and keeps the differing fields as a bounded ring of changes. Builder functions make
 * the rows, and record_timeline takes them one after the other while the test moves the clock.
 * Snapshots and rings are counted separately: a first sighting leaves a snapshot but no ring, and
 * evicting a ring leaves the snapshot in place. So a key must be recorded twice, with different
 * rows, before timeline_for returns anything.
 */
#include "k8s_core/timeline_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "k8s_core/summary.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using RowPtr = std::shared_ptr<const ResourceRow>;

// A store whose clock the test sets.
struct Fixture {
  // Must be declared before the store, whose clock reads it through this. The lambda holds the
  // address of this fixture, so a copied or moved Fixture would still read the clock of the
  // original.
  std::uint64_t now = 1000;
  TimelineStore store{[this] { return now; }};
};

RowPtr summarized(std::string_view json, std::string_view kind) {
  return std::make_shared<const ResourceRow>(summarize_object(bj::parse(json), kind));
}

// A running pod with one container.
RowPtr pod(bool ready, int restarts, std::string_view state = R"({"running": {}})") {
  return summarized(R"({"metadata": {"name": "web", "namespace": "a", "uid": "u-1"},
    "spec": {"containers": [{"name": "c"}]},
    "status": {"phase": "Running", "containerStatuses": [{"name": "c", "ready": )" +
                        std::string(ready ? "true" : "false") + R"(, "restartCount": )" + std::to_string(restarts) +
                        R"(, "state": )" + std::string(state) + "}]}}",
                    "Pod");
}

RowPtr cron(int active, std::string_view last_schedule) {
  std::string actives;
  for (int i = 0; i < active; ++i) actives += std::string(i ? "," : "") + R"({"name": "j)" + std::to_string(i) + R"("})";
  return summarized(R"({"metadata": {"name": "nightly", "namespace": "a", "uid": "u-c"},
    "spec": {"schedule": "0 1 * * *", "suspend": false},
    "status": {"active": [)" + actives + R"(], "lastScheduleTime": ")" + std::string(last_schedule) + R"("}})",
                    "CronJob");
}

// Hand-made row for cases that need exact columns. Key and name are the same in each row, because
// the history is filed under the key given to record_timeline.
RowPtr row(std::map<std::string, std::string, std::less<>> columns, RowStatus status = RowStatus::Ok,
           std::optional<std::string> reason = std::nullopt) {
  ResourceRow r;
  r.key = "k";
  r.name = "n";
  r.status = status;
  r.reason = std::move(reason);
  r.columns = std::move(columns);
  return std::make_shared<const ResourceRow>(std::move(r));
}

const std::string kKey = timeline_key("ctx", "Pod", "u-1");

TEST(TimelineStore, KeysJoinContextKindAndRowKey) {
  EXPECT_EQ(timeline_key("c0ffee", "Pod", "u-1"), "c0ffee/Pod/u-1");
  EXPECT_EQ(timeline_key("c", "ConfigMap", "ns/name"), "c/ConfigMap/ns/name");
}

// Each case: the rows an object is seen with, one after the other (the clock
// advancing by one second per sighting), and the ring afterwards.
TEST(TimelineStore, RecordsTheFieldsThatChangedBetweenSightings) {
  struct Case {
    std::string name;
    std::vector<RowPtr> sightings;
    std::vector<Change> ring;
  };
  const RowPtr not_ready = pod(false, 0);
  const RowPtr ready = pod(true, 0);
  const RowPtr crashing = pod(false, 1, R"({"waiting": {"reason": "CrashLoopBackOff"}})");
  const RowPtr recovered = pod(true, 1);
  // Stops early if the summarizer rates these pods differently, since the expected status and
  // reason changes below would then mean nothing.
  ASSERT_EQ(not_ready->status, RowStatus::Warning);
  ASSERT_EQ(crashing->status, RowStatus::Error);
  ASSERT_EQ(crashing->reason, "CrashLoopBackOff");
  // Fields come out in byte order with status and reason sorted in among the columns, so Z (0x5A)
  // precedes a (0x61). Presence counts as well as text: a column x that vanishes with an empty
  // cell is a change from empty to empty.
  const std::vector<Case> cases = {
      {"the first sighting records nothing", {ready}, {}},
      {"an equal row records nothing", {ready, pod(true, 0)}, {}},
      {"ready 0/1 to 1/1 and warning to ok, one `at`, ready before status",
       {not_ready, ready},
       {{1001, "ready", "0/1", "1/1"}, {1001, "status", "warning", "ok"}}},
      {"into CrashLoopBackOff: the reason appears from the empty text",
       {ready, crashing},
       {{1001, "ready", "1/1", "0/1"},
        {1001, "reason", "", "CrashLoopBackOff"},
        {1001, "restarts", "0", "1"},
        {1001, "status", "ok", "error"}}},
      {"the recovery takes the reason back to the empty text",
       {crashing, recovered},
       {{1001, "ready", "0/1", "1/1"}, {1001, "reason", "CrashLoopBackOff", ""}, {1001, "status", "error", "ok"}}},
      {"a change of lastSchedule alone records nothing",
       {cron(0, "2026-01-01T01:00:00Z"), cron(0, "2026-01-02T01:00:00Z")},
       {}},
      {"a change of active does", {cron(0, "2026-01-01T01:00:00Z"), cron(1, "2026-01-02T01:00:00Z")},
       {{1001, "active", "0", "1"}}},
      {"a new column from the empty text, a vanished one to it, in byte order",
       {row({{"b", "1"}, {"Z", "9"}}), row({{"a", "2"}, {"b", "1"}})},
       {{1001, "Z", "9", ""}, {1001, "a", "", "2"}}},
      {"an empty cell that appears or goes still counts",
       {row({{"x", ""}}), row({{"y", ""}})},
       {{1001, "x", "", ""}, {1001, "y", "", ""}}},
      {"the row's status and reason stand for columns of the same names",
       {row({{"status", "a"}}, RowStatus::Ok, "r"), row({{"status", "b"}, {"reason", "c"}}, RowStatus::Ok, "r")},
       {}},
      {"changes of successive sightings append in order",
       {not_ready, ready, crashing},
       {{1001, "ready", "0/1", "1/1"},
        {1001, "status", "warning", "ok"},
        {1002, "ready", "1/1", "0/1"},
        {1002, "reason", "", "CrashLoopBackOff"},
        {1002, "restarts", "0", "1"},
        {1002, "status", "ok", "error"}}},
  };
  for (const auto& c : cases) {
    // A new store for each case, because the cases share kKey and a left-over snapshot would turn
    // the next first sighting into a change.
    Fixture f;
    for (const auto& r : c.sightings) {
      f.store.record_timeline(kKey, r);
      // Sightings fall at 1000, 1001, 1002, so the earliest possible change carries 1001.
      ++f.now;
    }
    EXPECT_EQ(f.store.timeline_for(kKey), c.ring) << c.name;
    // A ring is created by the first change, not by the first sighting, hence the count of 0 for
    // the cases without changes.
    EXPECT_EQ(f.store.ring_count(), c.ring.empty() ? 0u : 1u) << c.name;
  }
}

TEST(TimelineStore, TheRingKeepsTheLatestTwentyChangesOldestFirst) {
  Fixture f;
  // Only sets the snapshot, so change i of the loop goes from i-1 to i at 1000+i.
  f.store.record_timeline(kKey, row({{"n", "0"}}));
  for (int i = 1; i <= 21; ++i) {
    ++f.now;
    f.store.record_timeline(kKey, row({{"n", std::to_string(i)}}));
  }
  auto ring = f.store.timeline_for(kKey);
  ASSERT_EQ(ring.size(), kTimelineRingLength);
  // The 21st change pushed the first (0 to 1) out.
  EXPECT_EQ(ring.front(), (Change{1002, "n", "1", "2"}));
  EXPECT_EQ(ring.back(), (Change{1021, "n", "20", "21"}));
  // Several changes of one sighting trim one by one, too.
  ++f.now;
  // Two changes at 1022, m before n, push out the ones from 1002 and 1003, so the front becomes 3
  // to 4 at 1004.
  f.store.record_timeline(kKey, row({{"n", "22"}, {"m", "x"}}));
  ring = f.store.timeline_for(kKey);
  ASSERT_EQ(ring.size(), kTimelineRingLength);
  EXPECT_EQ(ring.front(), (Change{1004, "n", "3", "4"}));
  EXPECT_EQ(ring[18], (Change{1022, "m", "", "x"}));
  EXPECT_EQ(ring[19], (Change{1022, "n", "21", "22"}));
}

TEST(TimelineStore, BeyondTwoThousandObjectsTheLeastRecentlyChangedLosesItsHistory) {
  Fixture f;
  // Starting at 10000 keeps the numbers five digits wide, so key order matches the order of i.
  auto key = [](std::size_t i) { return timeline_key("ctx", "Pod", "u-" + std::to_string(10000 + i)); };
  // Object 0 changed last of all; object 1 changed earliest; the others in between.
  const std::vector<std::size_t> order = [] {
    std::vector<std::size_t> o;
    o.push_back(1);
    for (std::size_t i = 2; i < kTimelineMaxObjects; ++i) o.push_back(i);
    o.push_back(0);
    return o;
  }();
  // The second row makes the one change, at the same clock reading as the first. Object 1 changes
  // at 1000, object 2 at 1001 and object 0 last, so picking by key order instead of by time would
  // evict object 0 and fail below.
  for (std::size_t i : order) {
    f.store.record_timeline(key(i), row({{"n", "a"}}));
    f.store.record_timeline(key(i), row({{"n", "b"}}));
    ++f.now;
  }
  ASSERT_EQ(f.store.ring_count(), kTimelineMaxObjects);
  // A first sighting of a 2001st object records nothing and evicts nothing.
  f.store.record_timeline(key(kTimelineMaxObjects), row({{"n", "a"}}));
  EXPECT_EQ(f.store.ring_count(), kTimelineMaxObjects);
  // Its first change does: object 1's latest change is the oldest.
  f.store.record_timeline(key(kTimelineMaxObjects), row({{"n", "b"}}));
  EXPECT_EQ(f.store.ring_count(), kTimelineMaxObjects);
  EXPECT_TRUE(f.store.timeline_for(key(1)).empty());
  EXPECT_EQ(f.store.timeline_for(key(0)).size(), 1u);
  EXPECT_EQ(f.store.timeline_for(key(2)).size(), 1u);
  EXPECT_EQ(f.store.timeline_for(key(kTimelineMaxObjects)).size(), 1u);
  // The snapshot of the evicted object stays: its next change starts a new history.
  f.store.record_timeline(key(1), row({{"n", "c"}}));
  // The change starts from b, the value seen before the eviction, which shows that the snapshot
  // outlived the ring.
  EXPECT_EQ(f.store.timeline_for(key(1)), (std::vector<Change>{{f.now, "n", "b", "c"}}));
}

TEST(TimelineStore, EvictionOnATieTakesTheFirstRingInKeyOrder) {
  Fixture f;
  // The loop makes one object more than the limit, and the clock stands still, so all changes
  // carry 1000 and only the key can decide.
  for (std::size_t i = 0; i <= kTimelineMaxObjects; ++i) {
    const std::string k = timeline_key("ctx", "Pod", "u-" + std::to_string(10000 + i));
    f.store.record_timeline(k, row({{"n", "a"}}));
    f.store.record_timeline(k, row({{"n", "b"}}));
  }
  EXPECT_EQ(f.store.ring_count(), kTimelineMaxObjects);
  EXPECT_TRUE(f.store.timeline_for(timeline_key("ctx", "Pod", "u-10000")).empty());
  EXPECT_FALSE(f.store.timeline_for(timeline_key("ctx", "Pod", "u-10001")).empty());
}

TEST(TimelineStore, ForgettingAndClearingDropSnapshotsAndRings) {
  Fixture f;
  // Neighbours that a loose prefix match would mix up: ctx/Pod/ must not take in ctx/PodTemplate/
  // or ctx2/Pod/, while a row key that itself contains a slash still belongs to ctx/Pod/.
  const std::vector<std::string> keys = {
      timeline_key("ctx", "Pod", "u-1"),        timeline_key("ctx", "Pod", "ns/name"),
      timeline_key("ctx", "PodTemplate", "u-2"), timeline_key("ctx", "Service", "u-3"),
      timeline_key("ctx2", "Pod", "u-4"),
  };
  for (const auto& k : keys) {
    f.store.record_timeline(k, row({{"n", "a"}}));
    f.store.record_timeline(k, row({{"n", "b"}}));
  }
  ASSERT_EQ(f.store.ring_count(), keys.size());

  f.store.forget_timeline(keys[3]);
  EXPECT_TRUE(f.store.timeline_for(keys[3]).empty());
  // Forgotten means unseen: the next sighting is a first one again.
  f.store.record_timeline(keys[3], row({{"n", "c"}}));
  EXPECT_TRUE(f.store.timeline_for(keys[3]).empty());

  // A list start of Pods in ctx: only ctx's Pods go, not PodTemplates, not
  // another context's Pods.
  f.store.clear_timelines("ctx", "Pod");
  EXPECT_TRUE(f.store.timeline_for(keys[0]).empty());
  EXPECT_TRUE(f.store.timeline_for(keys[1]).empty());
  for (std::size_t i : {2u, 4u}) EXPECT_EQ(f.store.timeline_for(keys[i]).size(), 1u) << keys[i];
  // Five keys less the two Pods of ctx is 3. The Service counts again, as its sighting after the
  // forget stored a new snapshot.
  EXPECT_EQ(f.store.snapshot_count(), keys.size() - 2);
  // The snapshots went too: the next sighting records nothing.
  f.store.record_timeline(keys[0], row({{"n", "c"}}));
  EXPECT_TRUE(f.store.timeline_for(keys[0]).empty());
  EXPECT_TRUE(f.store.timeline_for("never/seen/key").empty());
}

TEST(TimelineStore, ChangesAsTheCommandAnswersThem) {
  // The quote inside the second change must come out escaped, and the members must keep the order
  // at, field, from, to, because whole texts are compared.
  std::vector<Change> changes = {{1700000000, "ready", "0/1", "1/1"}, {1700000000, "reason", "", "x\"y"}};
  EXPECT_EQ(bj::serialize(to_json(changes)),
            R"([{"at":1700000000,"field":"ready","from":"0/1","to":"1/1"},)"
            R"({"at":1700000000,"field":"reason","from":"","to":"x\"y"}])");
  EXPECT_EQ(bj::serialize(to_json(std::vector<Change>{})), "[]");
}

}  // namespace
}  // namespace k8s_core
