/*
 * Checks how Kubernetes events are turned into the entries shown for an object: the fields taken
 * from the event's JSON, the order of the list, and the field selector that asks the API server
 * for the events of one object. The three steps are tested separately with literal inputs and need
 * neither a cluster nor shared state.
 */
#include "k8s_core/object_events.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>
#include <vector>

#include "platform/kube/query.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;

TEST(ObjectEvents, EntriesTakeTheEventsFieldsWithTheirDefaults) {
  struct Case {
    std::string name;
    std::string event;
    std::string entry;  // as the command answers it
  };
  // lastTimestamp goes before eventTime, and eventTime steps in when the former is missing,
  // ill-typed or unparsable. Times come out in UTC without trailing zeros: 12:00:00.250000+01:00
  // becomes 11:00:00.25Z. A missing count becomes 1, but a real 0 is kept.
  const std::vector<Case> cases = {
      {"every field",
       R"({"type": "Warning", "reason": "BackOff", "message": "Back-off restarting", "count": 7,
           "firstTimestamp": "2026-01-01T09:00:00Z", "lastTimestamp": "2026-01-01T10:00:00Z",
           "eventTime": "2026-01-01T11:00:00.000001Z", "source": {"component": "kubelet", "host": "node-0"},
           "reportingComponent": "other"})",
       R"({"kind":"Warning","reason":"BackOff","message":"Back-off restarting","count":7,)"
       R"("lastSeen":"2026-01-01T10:00:00Z","source":"kubelet"})"},
      {"nothing at all",
       R"({"metadata": {"name": "e"}})",
       R"({"kind":"Normal","reason":"","message":"","count":1,"lastSeen":null,"source":null})"},
      {"eventTime only, in another offset and with microseconds",
       R"({"eventTime": "2026-01-01T12:00:00.250000+01:00", "lastTimestamp": null, "source": {}})",
       R"({"kind":"Normal","reason":"","message":"","count":1,"lastSeen":"2026-01-01T11:00:00.25Z","source":null})"},
      {"ill-typed values count as absent",
       R"({"type": 1, "reason": ["x"], "message": null, "count": "3", "lastTimestamp": 5, "source": "kubelet"})",
       R"({"kind":"Normal","reason":"","message":"","count":1,"lastSeen":null,"source":null})"},
      {"an empty type is no type, a zero count stays",
       R"({"type": "", "count": 0, "lastTimestamp": "not a time", "eventTime": "2026-01-01T00:00:00Z"})",
       R"({"kind":"Normal","reason":"","message":"","count":0,"lastSeen":"2026-01-01T00:00:00Z","source":null})"},
  };
  // Comparing the serialized text fixes the order of the keys as well as their values.
  for (const auto& c : cases)
    EXPECT_EQ(bj::serialize(to_json(event_entry(bj::parse(c.event)))), c.entry) << c.name;
}

TEST(ObjectEvents, NewestFirstTimelessLastInListOrder) {
  // The reason serves as a label, so the sorted order can be read off below.
  auto at = [](std::string reason, std::optional<std::string> t) {
    EventEntry e;
    e.reason = std::move(reason);
    e.last_seen = std::move(t);
    return e;
  };
  std::vector<EventEntry> events = {
      at("none-1", std::nullopt),
      at("old", "2026-01-01T10:00:00Z"),
      at("same-1", "2026-01-01T11:00:00Z"),
      at("none-2", std::nullopt),
      at("new", "2026-01-01T12:00:00.5Z"),
      at("same-2", "2026-01-01T11:00:00Z"),
      at("newest-second", "2026-01-01T12:00:01Z"),
  };
  // Equal times and missing times must keep their input order, so the sort has to be stable:
  // same-1 stays before same-2 and none-1 before none-2.
  sort_events(events);
  std::vector<std::string> order;
  for (const auto& e : events) order.push_back(e.reason);
  EXPECT_EQ(order, (std::vector<std::string>{"newest-second", "new", "same-1", "same-2", "old", "none-1", "none-2"}));
}

TEST(ObjectEvents, TheSelectorNamesTheUidElseTheNameAsOneExactValue) {
  struct Case {
    std::string name;
    std::optional<std::string> uid;
    std::string selector;
  };
  // In a field selector a comma separates conditions and an equals sign is an operator, so both
  // are escaped with a backslash, as is the backslash itself. Unescaped, the name
  // "a,involvedObject.namespace=b" would add a second condition. An exclamation mark stays as it
  // is, and an empty uid falls back to the name.
  const std::vector<Case> cases = {
      {"web", "0b9e6c1a-5d0e-4f7a-9a55-1c7f3e1d2b44", "involvedObject.uid=0b9e6c1a-5d0e-4f7a-9a55-1c7f3e1d2b44"},
      {"web", std::nullopt, "involvedObject.name=web"},
      {"web", "", "involvedObject.name=web"},
      {"a,involvedObject.namespace=b", std::nullopt, R"(involvedObject.name=a\,involvedObject.namespace\=b)"},
      {"a=b", std::nullopt, R"(involvedObject.name=a\=b)"},
      {R"(a\,b)", std::nullopt, R"(involvedObject.name=a\\\,b)"},
      {"web", "u,involvedObject.name=web", R"(involvedObject.uid=u\,involvedObject.name\=web)"},
      {"a!=b", std::nullopt, "involvedObject.name=a!\\=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(object_event_selector(c.name, c.uid), c.selector) << c.name;
  EXPECT_EQ(platform::kube::field_selector_escape(""), "");
  // In C++ source each backslash is doubled: the input is two backslashes and the result four.
  EXPECT_EQ(platform::kube::field_selector_escape("\\\\"), "\\\\\\\\");
}

}  // namespace
}  // namespace k8s_core
