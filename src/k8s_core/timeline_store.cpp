/*
 * Keeps a short history of changes per object by comparing each new row with the one seen before
 * it. record_timeline swaps the row into the snapshots under one lock, compares the two rows with
 * no lock held, then appends the differences to the object's ring under the other lock. Deleting
 * an object or restarting a list clears the snapshots first and the rings second, so neither path
 * holds both locks. Readers get copies and never a reference into the store.
 */
#include "k8s_core/timeline_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace k8s_core {

namespace bj = boost::json;

namespace {

using Columns = decltype(ResourceRow::columns);

// Column ids that are no field of the snapshot: "lastSchedule" is left out,
// and the row's own status and reason stand under their names.
bool snapshot_column(std::string_view id) { return id != "lastSchedule" && id != "status" && id != "reason"; }

// A null pointer means the field is absent on that side. Absent against an empty text still counts
// as a change, with both `from` and `to` empty. Two null pointers would be recorded as well, so
// callers must supply at least one side.
void compare(std::vector<Change>& out, std::string_view field, const std::string* before, const std::string* after,
             std::uint64_t at) {
  if (before && after && *before == *after) return;
  out.push_back(Change{at, std::string(field), before ? *before : std::string(), after ? *after : std::string()});
}

// Both column maps are ordered by id: one walk over the two.
void compare_columns(std::vector<Change>& out, const Columns& before, const Columns& after, std::uint64_t at) {
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    // The smaller id exists on one side only. With before {a, b} and after {b, c}, `a` is recorded
    // as gone, `b` is compared and `c` is recorded as new.
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      if (snapshot_column(b->first)) compare(out, b->first, &b->second, nullptr, at);
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      if (snapshot_column(a->first)) compare(out, a->first, nullptr, &a->second, at);
      ++a;
    } else {
      if (snapshot_column(a->first)) compare(out, a->first, &b->second, &a->second, at);
      ++a;
      ++b;
    }
  }
}

}  // namespace

bj::object to_json(const Change& c) {
  bj::object o;
  o.reserve(4);
  o.emplace("at", c.at);
  o.emplace("field", c.field);
  o.emplace("from", c.from);
  o.emplace("to", c.to);
  return o;
}

bj::array to_json(const std::vector<Change>& changes) {
  bj::array a;
  a.reserve(changes.size());
  for (const auto& c : changes) a.emplace_back(to_json(c));
  return a;
}

std::string timeline_key(std::string_view context, std::string_view kind, std::string_view row_key) {
  std::string key;
  key.reserve(context.size() + kind.size() + row_key.size() + 2);
  key.append(context).append(1, '/').append(kind).append(1, '/').append(row_key);
  return key;
}

std::vector<Change> timeline_changes(const ResourceRow& before, const ResourceRow& after, std::uint64_t at) {
  std::vector<Change> out;
  compare_columns(out, before.columns, after.columns, at);
  // Named strings, because compare takes pointers and they must stay valid during the call.
  const std::string status_before(to_text(before.status));
  const std::string status_after(to_text(after.status));
  compare(out, "status", &status_before, &status_after, at);
  // Without this check two rows with no reason would yield an empty "reason" change every time.
  if (before.reason || after.reason)
    compare(out, "reason", before.reason ? &*before.reason : nullptr, after.reason ? &*after.reason : nullptr, at);
  // Each field occurs at most once, since columns named "status" or "reason" are filtered out, so
  // the order has no ties.
  std::sort(out.begin(), out.end(), [](const Change& x, const Change& y) { return x.field < y.field; });
  return out;
}

std::uint64_t unix_seconds_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A negative count cast to unsigned would become an enormous time.
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

// An empty function is replaced here, so clock_ can be called without a check.
TimelineStore::TimelineStore(Clock clock) : clock_(clock ? std::move(clock) : Clock(&unix_seconds_now)) {}

void TimelineStore::record_timeline(std::string key, RowPtr row) {
  if (!row) return;
  const std::uint64_t now = clock_();
  RowPtr previous;
  {
    std::lock_guard lock(snapshots_mutex_);
    // try_emplace leaves `key` untouched when the object was seen before.
    auto [it, inserted] = snapshots_.try_emplace(std::move(key), row);
    if (inserted) return;  // the first sighting records nothing
    // `previous` shares ownership of the old row, so it can be compared after the lock is
    // released.
    previous = std::exchange(it->second, row);
  }
  // The same row object delivered again cannot differ; this skips the comparison.
  if (previous == row) return;
  std::vector<Change> changes = timeline_changes(*previous, *row, now);
  if (changes.empty()) return;

  std::lock_guard lock(rings_mutex_);
  auto it = rings_.find(key);
  if (it == rings_.end()) it = rings_.emplace(std::move(key), std::vector<Change>()).first;
  auto& ring = it->second;
  // Trimmed after each append: a ring of 19 that receives three changes loses its two oldest and
  // ends at 20.
  for (auto& c : changes) {
    ring.push_back(std::move(c));
    if (ring.size() > kTimelineRingLength) ring.erase(ring.begin());
  }
  // One call adds at most one ring, so removing one restores the limit. A ring is created only
  // when there are changes to put in it, so back() is valid. On equal times the strict comparison
  // keeps the first key in order as the one to drop.
  if (rings_.size() > kTimelineMaxObjects) {
    auto oldest = rings_.begin();
    for (auto r = rings_.begin(); r != rings_.end(); ++r)
      if (r->second.back().at < oldest->second.back().at) oldest = r;
    rings_.erase(oldest);
  }
}

void TimelineStore::forget_timeline(const std::string& key) {
  {
    std::lock_guard lock(snapshots_mutex_);
    snapshots_.erase(key);
  }
  std::lock_guard lock(rings_mutex_);
  rings_.erase(key);
}

void TimelineStore::clear_timelines(std::string_view context, std::string_view kind) {
  // The empty row key leaves a trailing "/", so clearing "Pod" does not also match keys of
  // "PodTemplate".
  const std::string prefix = timeline_key(context, kind, "");
  {
    std::lock_guard lock(snapshots_mutex_);
    // The snapshots are hashed and have no key order, so all of them must be checked.
    std::erase_if(snapshots_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  }
  std::lock_guard lock(rings_mutex_);
  // The rings are ordered by key: the prefix's keys lie together.
  auto first = rings_.lower_bound(prefix);
  auto last = first;
  while (last != rings_.end() && last->first.starts_with(prefix)) ++last;
  rings_.erase(first, last);
}

std::vector<Change> TimelineStore::timeline_for(std::string_view key) const {
  std::lock_guard lock(rings_mutex_);
  auto it = rings_.find(key);
  return it == rings_.end() ? std::vector<Change>() : it->second;
}

std::size_t TimelineStore::snapshot_count() const {
  std::lock_guard lock(snapshots_mutex_);
  return snapshots_.size();
}

std::size_t TimelineStore::ring_count() const {
  std::lock_guard lock(rings_mutex_);
  return rings_.size();
}

}  // namespace k8s_core
