/*
 * Holds the timing, batching and status rules of a watch as plain state changes. The time and the
 * random source are passed in, so nothing here sleeps or reads a clock. PendingBatch collects
 * events by row key between flushes, and its reset, list_done and take calls decide when a list
 * may go out.
 */
#include "k8s_core/watch_policy.hpp"

#include <algorithm>

namespace k8s_core {

BackoffPolicy::BackoffPolicy(std::function<double()> random01) : random01_(std::move(random01)) {}

WatchDuration BackoffPolicy::next_wait(WatchClock::time_point now) {
  // The gap runs from one noticed error to the next, so it includes the wait handed out in
  // between.
  if (last_wait_ && now - *last_wait_ > kBackoffResetAfter) base_ = kBackoffInitial;
  last_wait_ = now;
  double u = random01_ ? random01_() : 0.0;
  if (!(u >= 0.0)) u = 0.0;  // also NaN
  if (u >= 1.0) u = 0.0;
  // With a random value of 0.5 the first waits are 1.2 s, 2.4 s and 4.8 s; the base doubles from
  // 0.8 s and stops at 30 s.
  const auto wait = base_ + std::chrono::duration_cast<WatchDuration>(base_ * u);
  if (base_ < kBackoffMax) base_ = std::min<WatchDuration>(base_ * 2, kBackoffMax);
  return wait;
}

void BackoffPolicy::reset() {
  base_ = kBackoffInitial;
  last_wait_.reset();
}

void FlushSchedule::ticked(WatchClock::time_point now) {
  // With a period of 100 ms, a tick handled 4 ms late keeps the grid, while one 7 ms late moves
  // the next deadline to 107 ms after the missed one.
  if (now - next_ > kFlushLateness)
    next_ = now + period_;
  else
    next_ += period_;
}

void PendingBatch::applied(ResourceRow row) {
  // Copied before the row is moved from.
  std::string key = row.key;
  events_.insert_or_assign(std::move(key), RowEvent(RowApplied{std::move(row)}));
}

void PendingBatch::deleted(std::string key) {
  std::string k = key;
  events_.insert_or_assign(std::move(k), RowEvent(RowDeleted{std::move(key)}));
}

void PendingBatch::reset() {
  events_.clear();
  reset_ = true;
  // Only a re-list is held; listed_before_ is still false during the first list.
  holding_ = listed_before_;
}

void PendingBatch::list_done() {
  listed_before_ = true;
  holding_ = false;
}

std::optional<std::vector<RowEvent>> PendingBatch::take() {
  if (empty() || holding()) return std::nullopt;
  std::vector<RowEvent> out;
  out.reserve(events_.size() + (reset_ ? 1 : 0));
  // The reset must precede the rows. It also goes out alone, which is how an empty list is
  // published.
  if (reset_) out.emplace_back(RowReset{});
  for (auto& [key, ev] : events_) out.push_back(std::move(ev));
  events_.clear();
  reset_ = false;
  return out;
}

std::string renewal_message(std::string_view error_text) {
  std::string m = "Anmeldung abgelaufen, wird erneuert (";
  m += error_text;
  m += ")";
  return m;
}

ErrorOutcome on_watch_error(WatchErrorKind kind, std::string_view error_text) {
  switch (kind) {
    case WatchErrorKind::Unauthorized: return {SubStatus::degraded(renewal_message(error_text)), false};
    case WatchErrorKind::Forbidden: return {SubStatus::forbidden(std::string(error_text)), true};
    case WatchErrorKind::Other: break;
  }
  return {SubStatus::degraded(std::string(error_text)), false};
}

SubStatus status_after(const SubStatus& current, WatchEventKind event) {
  // A forbidden watch that sees any event is being let in again.
  SubStatus s = current.state == SubStatus::State::Forbidden ? SubStatus::loading() : current;
  switch (event) {
    case WatchEventKind::Init: return SubStatus::loading();
    case WatchEventKind::InitDone: return SubStatus::ready();
    case WatchEventKind::Apply:
    case WatchEventKind::Delete:
    case WatchEventKind::Bookmark:
      // Only a watch stream delivers these, and it runs only after a
      // completed list: the rows are live again.
      if (s.state == SubStatus::State::Degraded) return SubStatus::ready();
      break;
    // Listed rows do not clear a degraded status; that waits for InitDone.
    case WatchEventKind::InitApply: break;
  }
  return s;
}

}  // namespace k8s_core
