/*
 * Renders a resource row as JSON in two ways: to_json builds a Boost.JSON object, append_json
 * writes the text straight into a string without building that object. Both write the same keys in
 * the same order and turn absent texts into null, so a change to one must be repeated in the
 * other.
 */
#include "k8s_core/resource_row.hpp"

#include "platform/json.hpp"

namespace k8s_core {

namespace bj = boost::json;

std::string_view to_text(RowStatus status) {
  switch (status) {
    case RowStatus::Ok:
      return "ok";
    case RowStatus::Warning:
      return "warning";
    case RowStatus::Error:
      return "error";
    case RowStatus::Unknown:
      break;
  }
  // Reached by Unknown and by a value outside the enumerators.
  return "unknown";
}

namespace {
bj::value text_or_null(const std::optional<std::string>& s) {
  if (s) return bj::value(*s);
  return nullptr;
}
}  // namespace

bj::object to_json(const ResourceRow& row) {
  bj::object o;
  o.reserve(7);
  o.emplace("key", row.key);
  o.emplace("name", row.name);
  o.emplace("namespace", text_or_null(row.namespace_));
  o.emplace("createdAt", text_or_null(row.created_at));
  o.emplace("status", to_text(row.status));
  o.emplace("reason", text_or_null(row.reason));
  bj::object cols;
  cols.reserve(row.columns.size());
  for (const auto& [id, text] : row.columns) cols.emplace(id, text);
  o.emplace("columns", std::move(cols));
  return o;
}

namespace {
void append_text_or_null(std::string& out, const std::optional<std::string>& s) {
  if (s)
    platform::json::append_quoted(out, *s);
  else
    out += "null";
}
}  // namespace

// Adds to out without clearing it, so a caller can write several rows in sequence but must place
// the separators itself.
void append_json(std::string& out, const ResourceRow& row) {
  using platform::json::append_quoted;
  out += "{\"key\":";
  append_quoted(out, row.key);
  out += ",\"name\":";
  append_quoted(out, row.name);
  out += ",\"namespace\":";
  append_text_or_null(out, row.namespace_);
  out += ",\"createdAt\":";
  append_text_or_null(out, row.created_at);
  out += ",\"status\":\"";
  // Needs no escaping, since to_text returns only fixed plain words.
  out += to_text(row.status);
  out += "\",\"reason\":";
  append_text_or_null(out, row.reason);
  out += ",\"columns\":{";
  bool first = true;
  for (const auto& [id, text] : row.columns) {
    if (!first) out.push_back(',');
    first = false;
    append_quoted(out, id);
    out.push_back(':');
    append_quoted(out, text);
  }
  out += "}}";
}

}  // namespace k8s_core
