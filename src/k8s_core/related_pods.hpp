#pragma once
// The pods a workload or Service selects, each summarised with a health
// status and listed worst first: one LIST of the namespace's pods with the
// object's label selector.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

// At most this many pods are answered, the worst ones: a view lists them
// beside the object, and the sort keeps every failing pod among them.
inline constexpr std::size_t kMaxRelatedPods = 50;

struct RelatedPod {
  std::string name;
  std::string namespace_;
  std::string status;  // "ok", "warning", "error", "unknown"
  std::optional<std::string> reason;
  std::string ready;  // "1/2"
  std::int64_t restarts = 0;
  std::optional<std::string> node;
  std::optional<std::string> created_at;  // timestamp text
  bool operator==(const RelatedPod&) const = default;
};

// The label selector of the object's spec.selector ("app=web,tier=front":
// the "key=value" texts sorted by bytes, joined by ","), from matchLabels or
// else the selector map itself. Nothing when there is no selector, when
// matchExpressions is a non-empty list, when the label map is empty or not
// an object, or when any of its values is not a string: such a selector
// cannot be said as one equality selector, and a wrong list is worse than
// none.
std::optional<std::string> related_pod_selector(const boost::json::value& object);

// One pod as a RelatedPod: ready, restarts and reason from the regular
// container statuses only; the status by the first rule that applies:
// Running with all containers ready is ok; Succeeded ok; Failed error; a
// reason containing "BackOff" or "Err" error; Running or Pending warning;
// anything else unknown.
RelatedPod summarize_related_pod(const boost::json::value& pod);

// Sorted error, warning, unknown, ok (other texts as ok), then by name in
// byte order, stable; cut to kMaxRelatedPods.
void rank_related_pods(std::vector<RelatedPod>& pods);

// {"name", "namespace", "status", "reason", "ready", "restarts", "node",
// "createdAt"}, in this order.
boost::json::value to_json(const RelatedPod& pod);
boost::json::value to_json(const std::vector<RelatedPod>& pods);

// Lists the pods of `namespace_` that match `selector` (no field selector,
// no page limit) and answers them summarised and ranked; the client's error
// as it is.
platform::runtime::Task<platform::Result<std::vector<RelatedPod>>> list_related_pods(platform::kube::Client client,
                                                                                  std::string namespace_,
                                                                                  std::string selector);

}  // namespace k8s_core
