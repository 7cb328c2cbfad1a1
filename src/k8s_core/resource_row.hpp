#pragma once
// One table row per Kubernetes object: its identity, a four-valued health with
// an optional short reason, and the kind's cells. Every live table, the alert
// runner and the assistant read objects through these rows.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "k8s_core/row_status.hpp"

namespace k8s_core {


// "ok", "warning", "error", "unknown".
std::string_view to_text(RowStatus status);

struct ResourceRow {
  // metadata.uid; else namespace "/" name; else the name.
  std::string key;
  std::string name;
  // Absent for cluster-scoped objects.
  std::optional<std::string> namespace_;
  // Timestamp text of metadata.creationTimestamp.
  std::optional<std::string> created_at;
  RowStatus status = RowStatus::Unknown;
  std::optional<std::string> reason;
  // Column id to cell text; std::string orders keys by their bytes, which is
  // the order the wire form lists them in.
  std::map<std::string, std::string, std::less<>> columns;

  bool operator==(const ResourceRow&) const = default;
};

// {"key", "name", "namespace", "createdAt", "status", "reason", "columns"} in
// this order; absent values are null.
boost::json::object to_json(const ResourceRow& row);
// The same object as compact JSON text, appended to `out` without building a
// JSON tree: the text serialize(to_json(row)) gives, at a fraction of the cost
// (snapshots and resyncs write tens of thousands of rows at once).
void append_json(std::string& out, const ResourceRow& row);

}  // namespace k8s_core
