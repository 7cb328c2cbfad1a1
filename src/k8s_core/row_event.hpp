#pragma once
// What a watch publishes: row events in batches, its status, and the messages
// of a subscription channel that carry both.
#include <boost/json/object.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "k8s_core/resource_row.hpp"

namespace k8s_core {

// Insert the row, or replace the row with the same key.
struct RowApplied {
  ResourceRow row;
  bool operator==(const RowApplied&) const = default;
};
// Remove the row with this key.
struct RowDeleted {
  std::string key;
  bool operator==(const RowDeleted&) const = default;
};
// Remove all rows; the applied events that follow rebuild them.
struct RowReset {
  bool operator==(const RowReset&) const = default;
};
using RowEvent = std::variant<RowApplied, RowDeleted, RowReset>;

// {"type": "applied", "row": ...}, {"type": "deleted", "key": ...}, {"type": "reset"}.
boost::json::object to_json(const RowEvent& event);
// The same as compact JSON text, appended to `out`.
void append_json(std::string& out, const RowEvent& event);

// One flush of a watch, shared by every receiver of the broadcast. Its channel
// message is written once, by the first receiver that asks for it, and every
// other receiver sends the same text: ten views of one watch cost one
// serialisation, not ten.
class EventBatch {
 public:
  explicit EventBatch(std::vector<RowEvent> events) : events_(std::move(events)) {}
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  const std::vector<RowEvent>& events() const noexcept { return events_; }
  // {"kind":"rows","events":[...]} as compact JSON text.
  const std::shared_ptr<const std::string>& message_text() const;

 private:
  std::vector<RowEvent> events_;
  mutable std::once_flag text_once_;
  mutable std::shared_ptr<const std::string> text_;
};
using RowBatch = std::shared_ptr<const EventBatch>;

struct SubStatus {
  enum class State { Loading, Ready, Degraded, Forbidden };
  State state = State::Loading;
  std::string message;  // Degraded and Forbidden only

  static SubStatus loading() { return {State::Loading, {}}; }
  static SubStatus ready() { return {State::Ready, {}}; }
  static SubStatus degraded(std::string m) { return {State::Degraded, std::move(m)}; }
  static SubStatus forbidden(std::string m) { return {State::Forbidden, std::move(m)}; }
  bool operator==(const SubStatus&) const = default;
};

// {"state": "loading"|"ready"} or {"state": "degraded"|"forbidden", "message": ...}.
boost::json::object to_json(const SubStatus& status);
// "Loading", "Ready", "Degraded(message)", "Forbidden(message)": for log records.
std::string log_form(const SubStatus& status);

// {"kind": "rows", "events": [...]}.
boost::json::object rows_message(const std::vector<RowEvent>& events);
// {"kind": "status", "status": {...}}.
boost::json::object status_message(const SubStatus& status);
// {"kind": "resync", "rows": [...]}.
boost::json::object resync_message(const std::vector<ResourceRow>& rows);
boost::json::object resync_message(const std::vector<std::shared_ptr<const ResourceRow>>& rows);

// The rows message as compact JSON text, written directly (the same text as
// serialising rows_message).
std::string rows_message_text(const std::vector<RowEvent>& events);
// Rows already written as JSON texts (null ones left out): joined into an
// array, and into a resync message.
using RowTexts = std::vector<std::shared_ptr<const std::string>>;
void append_json_array(std::string& out, const RowTexts& row_texts);
std::string resync_message_from_texts(const RowTexts& row_texts);

}  // namespace k8s_core
