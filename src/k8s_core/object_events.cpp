/*
 * Lists the Kubernetes Events of one object and turns them into plain entries, which can also be
 * written as JSON. A listing builds a field selector, sends one request, converts every returned
 * item and sorts the entries before it answers. Conversion never rejects an Event: what it lacks
 * becomes a default or stays empty, so only a failed request makes the listing fail. No state is
 * kept between calls.
 */
#include "k8s_core/object_events.hpp"

#include <algorithm>
#include <limits>

#include "k8s_core/json_lookup.hpp"
#include "k8s_core/timestamp.hpp"
#include "platform/kube/query.hpp"

namespace k8s_core {

namespace bj = boost::json;
using json_lookup::object_at;
using json_lookup::string_at;

namespace {

// An empty text counts as absent, so an Event with "type": "" is shown as "Normal".
std::string text_or(const bj::object* o, std::string_view key, std::string_view fallback) {
  const bj::string* s = string_at(o, key);
  return s && !s->empty() ? std::string(*s) : std::string(fallback);
}

std::optional<std::string> time_at(const bj::object* o, std::string_view key) {
  const bj::string* s = string_at(o, key);
  if (!s) return std::nullopt;
  return timestamp_text(std::string_view(*s));
}

// Floating-point numbers and texts give none, and so does an unsigned value above the signed
// maximum.
std::optional<std::int64_t> integer(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // The range is checked before the cast, because a larger value would come out negative:
  // 9223372036854775808 gives none.
  if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

}  // namespace

bj::object to_json(const EventEntry& e) {
  bj::object o;
  o.reserve(6);
  o.emplace("kind", e.kind);
  o.emplace("reason", e.reason);
  o.emplace("message", e.message);
  o.emplace("count", e.count);
  o.emplace("lastSeen", e.last_seen ? bj::value(*e.last_seen) : bj::value(nullptr));
  o.emplace("source", e.source ? bj::value(*e.source) : bj::value(nullptr));
  return o;
}

bj::array to_json(const std::vector<EventEntry>& entries) {
  bj::array a;
  a.reserve(entries.size());
  for (const auto& e : entries) a.emplace_back(to_json(e));
  return a;
}

EventEntry event_entry(const bj::value& event) {
  const bj::object* o = event.if_object();
  EventEntry e;
  e.kind = text_or(o, "type", "Normal");
  e.reason = text_or(o, "reason", "");
  e.message = text_or(o, "message", "");
  // A count of 0 that was sent stays 0; only an absent or unusable one becomes 1.
  e.count = integer(json_lookup::field(o, "count")).value_or(1);
  // Events of the newer API carry only eventTime; a series keeps
  // lastTimestamp current, so it wins where both are set.
  e.last_seen = time_at(o, "lastTimestamp");
  if (!e.last_seen) e.last_seen = time_at(o, "eventTime");
  if (const bj::string* c = string_at(object_at(o, "source"), "component")) e.source = std::string(*c);
  return e;
}

void sort_events(std::vector<EventEntry>& entries) {
  // Two entries without a time compare false both ways, so they count as equal, which the ordering
  // needs to be valid. Entries [none, t1, t2] with t2 later become [t2, t1, none].
  std::stable_sort(entries.begin(), entries.end(), [](const EventEntry& a, const EventEntry& b) {
    if (!a.last_seen || !b.last_seen) return a.last_seen.has_value() && !b.last_seen.has_value();
    return *a.last_seen > *b.last_seen;
  });
}

std::string object_event_selector(const std::string& name, const std::optional<std::string>& uid) {
  // An empty uid would select the events that name no uid at all, of any
  // object: it counts as none.
  if (uid && !uid->empty()) return "involvedObject.uid=" + platform::kube::field_selector_escape(*uid);
  return "involvedObject.name=" + platform::kube::field_selector_escape(name);
}

platform::runtime::Task<platform::Result<std::vector<EventEntry>>> list_object_events(
    platform::kube::Client client, std::optional<std::string> namespace_, std::string name,
    std::optional<std::string> uid) {
  platform::kube::ResourceRef events{"", "v1", "events", namespace_.value_or(std::string())};
  platform::kube::ListOptions options;
  options.field_selector = object_event_selector(name, uid);
  auto listed = co_await client.list(std::move(events), std::move(options));
  if (!listed) co_return std::unexpected(std::move(listed).error());
  std::vector<EventEntry> entries;
  // An answer without an items array gives an empty list, not an error.
  const bj::value* items_value = json_lookup::field(listed->if_object(), "items");
  if (const bj::array* items = items_value ? items_value->if_array() : nullptr) {
    entries.reserve(items->size());
    for (const auto& item : *items) entries.push_back(event_entry(item));
  }
  sort_events(entries);
  co_return entries;
}

}  // namespace k8s_core
