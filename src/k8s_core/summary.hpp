#pragma once
// The summary row of one object: identity, health and the cells of its kind,
// computed from the object as the API server serves it. Fifteen kinds have
// rules of their own; every other kind (workloads, custom resources) is judged
// by its Ready/Available condition and its replica counts.
#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "k8s_core/resource_row.hpp"

namespace k8s_core {

// The row of `object` as a `kind` (the kind name of the watch it came from,
// compared exactly; group and version play no part). Never fails: a missing or
// ill-typed field leaves its cell out, takes the cell's default or leaves the
// status unknown. Pure: reads the object only.
ResourceRow summarize_object(const boost::json::value& object, std::string_view kind);

// The identity fields alone (key, name, namespace, createdAt), status unknown,
// no reason, no columns: where every row starts.
ResourceRow row_identity(const boost::json::value& object);

// The summed requests and limits of a pod's spec.containers (init containers
// do not count): millicores for CPU, bytes for memory; absent when no
// container names that amount. The Pod row's amount cells are these sums.
struct ContainerSums {
  std::optional<double> cpu_request;
  std::optional<double> cpu_limit;
  std::optional<double> mem_request;
  std::optional<double> mem_limit;
};
ContainerSums container_sums(const boost::json::value& pod);
// The request sums alone (the limits left absent), for node allocation.
ContainerSums container_requests(const boost::json::value& pod);

}  // namespace k8s_core
