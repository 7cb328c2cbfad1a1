#pragma once
// The Kubernetes Events of one object, newest first: listed from the API
// server on every call (never from a watch), so the events tab, the incident
// view and the assistant read what the cluster holds now.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

// One Event as the interface shows it.
struct EventEntry {
  std::string kind;     // the Event's type; "Normal" when it has none
  std::string reason;   // "" when absent
  std::string message;  // "" when absent
  std::int64_t count = 1;
  // lastTimestamp, else eventTime, as timestamp text; none without either.
  std::optional<std::string> last_seen;
  std::optional<std::string> source;  // source.component
  bool operator==(const EventEntry&) const = default;
};

// {"kind", "reason", "message", "count", "lastSeen", "source"} in this
// order; absent values are null.
boost::json::object to_json(const EventEntry& entry);
boost::json::array to_json(const std::vector<EventEntry>& entries);

// The entry of one core v1 Event; defaults for whatever it lacks.
EventEntry event_entry(const boost::json::value& event);

// Latest lastSeen first (timestamp texts sort in time order), entries
// without one last; entries that compare equal keep their order.
void sort_events(std::vector<EventEntry>& entries);

// The field selector of an object's events: its uid when known (only that
// object's events), else its name (the events of every object of that name
// in the namespace, whatever its kind); an empty uid counts as none. The
// value is escaped, so no name can add a term of its own.
std::string object_event_selector(const std::string& name, const std::optional<std::string>& uid);

// Lists the core v1 Events of the object (in `namespace_`, or across all
// namespaces without one) by object_event_selector, without label selector
// or limit, and answers every entry, sorted; or the client's error.
platform::runtime::Task<platform::Result<std::vector<EventEntry>>> list_object_events(
    platform::kube::Client client, std::optional<std::string> namespace_, std::string name,
    std::optional<std::string> uid);

}  // namespace k8s_core
