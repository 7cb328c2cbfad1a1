#pragma once
// The observed change timeline: what changed in an object's summary (its
// status, reason and row cells) while a watch of this session saw it, each
// change stamped with the second it was seen. Nothing is read from the
// cluster for it and nothing is written to disk.
//
// One store per cluster session, made with the session's subscription hub
// and shared by every watch task of the hub (which record) and the
// "object_timeline" command (which reads). It keeps, per object, the row last
// seen (its field snapshot) and a ring of the latest changes.
//
// Locks: two mutexes, one for the snapshots and one for the rings, taken one
// after the other and never together; no other lock is held under either,
// and nothing waits under them.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "k8s_core/resource_row.hpp"

namespace k8s_core {

// One observed difference of one summary field.
struct Change {
  std::uint64_t at = 0;  // whole seconds since 1970-01-01 UTC
  std::string field;     // a column id, "status" or "reason"
  std::string from;      // "" when the field did not exist before
  std::string to;        // "" when the field no longer exists
  bool operator==(const Change&) const = default;
};

// {"at", "field", "from", "to"} in this order.
boost::json::object to_json(const Change& change);
boost::json::array to_json(const std::vector<Change>& changes);

// Changes kept per object: enough to read back an object's last few
// transitions in the detail view, small enough that thousands of objects
// with a history cost little.
inline constexpr std::size_t kTimelineRingLength = 20;
// Objects with a history per session; beyond it the object whose latest
// change is the oldest loses its history.
inline constexpr std::size_t kTimelineMaxObjects = 2000;

// The key of an object's timeline: context id, "/", kind name, "/", row key.
// Group and version take no part.
std::string timeline_key(std::string_view context, std::string_view kind, std::string_view row_key);

// The changes from one row's field snapshot to another's, sorted by field in
// byte order, all stamped `at`. A field snapshot is the row's columns except
// "lastSchedule" (it moves with every run of a CronJob and says nothing about
// the object's health), "status" with the row's status in lower case, and
// "reason" when the row has one.
std::vector<Change> timeline_changes(const ResourceRow& before, const ResourceRow& after, std::uint64_t at);

// Whole Unix seconds of the system clock; 0 for a time before 1970.
std::uint64_t unix_seconds_now();

class TimelineStore {
 public:
  using RowPtr = std::shared_ptr<const ResourceRow>;
  // The wall clock in whole Unix seconds; empty: unix_seconds_now.
  using Clock = std::function<std::uint64_t()>;

  explicit TimelineStore(Clock clock = {});
  TimelineStore(const TimelineStore&) = delete;
  TimelineStore& operator=(const TimelineStore&) = delete;

  // An applied object's row. The row itself is kept as the object's snapshot
  // (the watch store shares it), so nothing is summarised twice. The first
  // sighting records nothing; later ones append the changes to the object's
  // ring.
  void record_timeline(std::string key, RowPtr row);
  // A deleted object: its snapshot and its ring go.
  void forget_timeline(const std::string& key);
  // A watch of `kind` starts a list: every snapshot and ring of that context
  // and kind goes (in every namespace; the key holds none).
  void clear_timelines(std::string_view context, std::string_view kind);
  // A copy of the object's ring, oldest first; empty for an unknown key.
  std::vector<Change> timeline_for(std::string_view key) const;

  // Counts, for tests and diagnostics.
  std::size_t snapshot_count() const;
  std::size_t ring_count() const;

 private:
  Clock clock_;
  mutable std::mutex snapshots_mutex_;  // guards snapshots_
  std::unordered_map<std::string, RowPtr> snapshots_;
  mutable std::mutex rings_mutex_;  // guards rings_
  // Ordered by key: the eviction's walk (and its tie rule) follows it.
  std::map<std::string, std::vector<Change>, std::less<>> rings_;
};

}  // namespace k8s_core
