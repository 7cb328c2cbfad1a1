#pragma once
// The decisions of a watch task, without I/O: when to retry after an error,
// when to flush, what a flush publishes, and how statuses follow events and
// errors. The task in watch_task.cpp feeds these with what happens.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/row_event.hpp"

namespace k8s_core {

using WatchClock = std::chrono::steady_clock;
using WatchDuration = std::chrono::nanoseconds;

// How often pending row events are published: often enough to look live,
// rarely enough that a burst of changes to one object or a long list becomes
// a handful of messages instead of one per object.
inline constexpr std::chrono::milliseconds kFlushInterval{100};
// A tick handled later than this after its deadline counts as missed: the
// next one is scheduled a full interval after the late one, never in a burst.
inline constexpr std::chrono::milliseconds kFlushLateness{5};

// The first wait after a success: long enough not to hammer a server that
// just failed, short enough that a blip is barely noticed.
inline constexpr std::chrono::milliseconds kBackoffInitial{800};
// The base wait stops doubling here: a cluster that comes back is noticed
// within a minute at worst (the jitter can add up to the base again).
inline constexpr std::chrono::seconds kBackoffMax{30};
// Failures further apart than this are separate incidents: the next wait
// starts small again.
inline constexpr std::chrono::seconds kBackoffResetAfter{120};

// Exponential back-off with jitter between failed attempts. Never gives up.
class BackoffPolicy {
 public:
  // `random01` answers a uniform number in [0, 1); values outside are clamped.
  explicit BackoffPolicy(std::function<double()> random01);

  // The wait before the next attempt after an error noticed at `now`.
  WatchDuration next_wait(WatchClock::time_point now);
  // A successful event: the next wait is the initial one.
  void reset();

 private:
  std::function<double()> random01_;
  WatchDuration base_ = kBackoffInitial;
  std::optional<WatchClock::time_point> last_wait_;
};

// A fixed-period schedule whose first tick is due at once and where a late
// tick pushes the following ones back instead of letting them pile up.
class FlushSchedule {
 public:
  explicit FlushSchedule(WatchClock::time_point start, WatchDuration period = kFlushInterval)
      : next_(start), period_(period) {}

  WatchClock::time_point deadline() const { return next_; }
  bool due(WatchClock::time_point now) const { return now >= next_; }
  // The tick due at deadline() was handled at `now`.
  void ticked(WatchClock::time_point now);

 private:
  WatchClock::time_point next_;
  WatchDuration period_;
};

// Row events waiting for the next flush: the latest per row key, published
// in ascending key order after a reset when a list began.
//
// The first list of a watch is published page by page as it arrives, so a
// new table fills early. A list after an earlier completed one (a re-list,
// after a 410 or a cut that could not be resumed) is held back whole until it
// completes: the reset and every listed row then go out as one list. The
// page keeps showing the previous rows meanwhile, as the store does, instead
// of an empty table that fills again page by page; a re-list that fails half
// way publishes nothing of its partial list.
class PendingBatch {
 public:
  void applied(ResourceRow row);
  void deleted(std::string key);
  // A list began: what was pending is dropped and the next published list
  // starts with a reset.
  void reset();
  // The list completed: a held re-list may be published, and every later
  // list is held.
  void list_done();
  // A re-list is in progress: take() answers nothing until list_done().
  bool holding() const { return holding_; }
  bool empty() const { return events_.empty() && !reset_; }
  std::size_t size() const { return events_.size(); }

  // The list to publish and a clear batch; nothing when there is nothing or
  // while a re-list is held.
  std::optional<std::vector<RowEvent>> take();

 private:
  std::map<std::string, RowEvent, std::less<>> events_;
  bool reset_ = false;
  bool listed_before_ = false;
  bool holding_ = false;
};

// The renewal text of an expired credential.
std::string renewal_message(std::string_view error_text);

// How an error of the event stream changes the watch.
enum class WatchErrorKind { Unauthorized, Forbidden, Other };
struct ErrorOutcome {
  SubStatus status;
  bool end_task = false;
};
ErrorOutcome on_watch_error(WatchErrorKind kind, std::string_view error_text);

// The status after an event (not an error), from `current`. After a cut
// connection or an expired credential the watch resumes from its last
// version without a new list; its first change or bookmark afterwards shows
// it live again, so a degraded status returns to ready there instead of
// waiting for a list that may never come.
enum class WatchEventKind { Init, InitApply, InitDone, Apply, Delete, Bookmark };
SubStatus status_after(const SubStatus& current, WatchEventKind event);

}  // namespace k8s_core
