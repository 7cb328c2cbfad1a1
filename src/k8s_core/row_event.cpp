/*
 * Writes row events, statuses and whole row sets as the messages of a subscription channel. There
 * are two routes to the same JSON: the to_json and *_message functions build a tree, while
 * append_json and the *_text functions write characters directly. A change to a key or its order
 * has to be made on both. EventBatch keeps the text of its events after the first request and
 * shares it among receivers.
 */
#include "k8s_core/row_event.hpp"

#include <boost/json/array.hpp>

#include "platform/json.hpp"

namespace k8s_core {

namespace bj = boost::json;

// The last branch stands for RowReset without testing for it, so a further alternative in RowEvent
// would be written as a reset until it gets its own branch.
bj::object to_json(const RowEvent& event) {
  bj::object o;
  if (const auto* a = std::get_if<RowApplied>(&event)) {
    o.reserve(2);
    o.emplace("type", "applied");
    o.emplace("row", to_json(a->row));
  } else if (const auto* d = std::get_if<RowDeleted>(&event)) {
    o.reserve(2);
    o.emplace("type", "deleted");
    o.emplace("key", d->key);
  } else {
    o.emplace("type", "reset");
  }
  return o;
}

namespace {
std::string_view state_word(SubStatus::State s) {
  switch (s) {
    case SubStatus::State::Loading: return "loading";
    case SubStatus::State::Ready: return "ready";
    case SubStatus::State::Degraded: return "degraded";
    case SubStatus::State::Forbidden: return "forbidden";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new state is not handled.
  return "loading";
}
bool has_message(SubStatus::State s) { return s == SubStatus::State::Degraded || s == SubStatus::State::Forbidden; }
}  // namespace

bj::object to_json(const SubStatus& status) {
  bj::object o;
  o.reserve(2);
  o.emplace("state", state_word(status.state));
  // A message set on a Loading or Ready status is not sent.
  if (has_message(status.state)) o.emplace("message", status.message);
  return o;
}

std::string log_form(const SubStatus& status) {
  switch (status.state) {
    case SubStatus::State::Loading: return "Loading";
    case SubStatus::State::Ready: return "Ready";
    case SubStatus::State::Degraded: return "Degraded(" + status.message + ")";
    case SubStatus::State::Forbidden: return "Forbidden(" + status.message + ")";
  }
  return "Loading";
}

bj::object rows_message(const std::vector<RowEvent>& events) {
  bj::array arr;
  arr.reserve(events.size());
  for (const auto& e : events) arr.emplace_back(to_json(e));
  bj::object o;
  o.reserve(2);
  o.emplace("kind", "rows");
  o.emplace("events", std::move(arr));
  return o;
}

bj::object status_message(const SubStatus& status) {
  bj::object o;
  o.reserve(2);
  o.emplace("kind", "status");
  o.emplace("status", to_json(status));
  return o;
}

bj::object resync_message(const std::vector<ResourceRow>& rows) {
  bj::array arr;
  arr.reserve(rows.size());
  for (const auto& r : rows) arr.emplace_back(to_json(r));
  bj::object o;
  o.reserve(2);
  o.emplace("kind", "resync");
  o.emplace("rows", std::move(arr));
  return o;
}

// Null rows are left out, so the array can be shorter than the input.
bj::object resync_message(const std::vector<std::shared_ptr<const ResourceRow>>& rows) {
  bj::array arr;
  arr.reserve(rows.size());
  for (const auto& r : rows)
    if (r) arr.emplace_back(to_json(*r));
  bj::object o;
  o.reserve(2);
  o.emplace("kind", "resync");
  o.emplace("rows", std::move(arr));
  return o;
}

void append_json(std::string& out, const RowEvent& event) {
  if (const auto* a = std::get_if<RowApplied>(&event)) {
    out += "{\"type\":\"applied\",\"row\":";
    append_json(out, a->row);
    out.push_back('}');
  } else if (const auto* d = std::get_if<RowDeleted>(&event)) {
    out += "{\"type\":\"deleted\",\"key\":";
    // The key is data and may need escaping; the fixed words around it do not.
    platform::json::append_quoted(out, d->key);
    out.push_back('}');
  } else {
    out += "{\"type\":\"reset\"}";
  }
}

std::string rows_message_text(const std::vector<RowEvent>& events) {
  std::string out = "{\"kind\":\"rows\",\"events\":[";
  bool first = true;
  for (const auto& e : events) {
    if (!first) out.push_back(',');
    first = false;
    append_json(out, e);
  }
  out += "]}";
  return out;
}

void append_json_array(std::string& out, const RowTexts& row_texts) {
  // Two brackets, then each text with one comma. Texts of 10 and 20 bytes reserve 34 and write 33,
  // as the last has no comma, so appending needs no further allocation.
  std::size_t bytes = 2;
  for (const auto& t : row_texts)
    if (t) bytes += t->size() + 1;
  out.reserve(out.size() + bytes);
  out.push_back('[');
  bool first = true;
  for (const auto& t : row_texts) {
    if (!t) continue;
    // The flag, not the index, decides on the comma: after a leading null entry the first written
    // text still gets none.
    if (!first) out.push_back(',');
    first = false;
    out += *t;
  }
  out.push_back(']');
}

std::string resync_message_from_texts(const RowTexts& row_texts) {
  std::string out = "{\"kind\":\"resync\",\"rows\":";
  append_json_array(out, row_texts);
  out.push_back('}');
  return out;
}

const std::shared_ptr<const std::string>& EventBatch::message_text() const {
  // Receivers on several threads may ask at once; call_once lets one write while the others wait
  // for the finished text. If writing throws, the flag stays unset and the next call tries again.
  // The returned reference points into the batch, so a receiver that outlives the batch must copy
  // the pointer.
  std::call_once(text_once_, [this] { text_ = std::make_shared<const std::string>(rows_message_text(events_)); });
  return text_;
}

}  // namespace k8s_core
