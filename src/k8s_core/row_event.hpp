#pragma once
// What a watch publishes: row events in batches, its status, and the messages
// of a subscription channel that carry both.
#include <boost/json/object.hpp>

#include <memory>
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

// One flush of a watch, shared by every receiver of the broadcast.
using RowBatch = std::shared_ptr<const std::vector<RowEvent>>;

// {"type": "applied", "row": ...}, {"type": "deleted", "key": ...}, {"type": "reset"}.
boost::json::object to_json(const RowEvent& event);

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

}  // namespace k8s_core
