#pragma once
// Per node, the summed resource requests and the number of the pods scheduled
// there, from the pods an all-namespaces Pod watch holds. Pods without a node
// and pods that have finished (Succeeded, Failed) do not count; a pod bound to
// a node but still Pending does.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "k8s_core/resource_row.hpp"

namespace k8s_core {

struct NodeAllocation {
  double cpu_millis = 0;
  double memory_bytes = 0;
  std::uint64_t pods = 0;

  bool operator==(const NodeAllocation&) const = default;
};

// {"cpuMillis", "memoryBytes", "pods"} in this order.
boost::json::object to_json(const NodeAllocation& a);

class NodeAllocationSum {
 public:
  // Counts a pod by its summary row: the `node` and `phase` cells decide
  // whether it counts, the `cpuRequest` and `memRequest` cells are added (a
  // missing cell or one that does not read as a number adds 0).
  void add_row(const ResourceRow& pod_row);
  // Counts a pod by its object, with exactly the figures add_row() takes from
  // its row, without making the row.
  void add_pod(const boost::json::value& pod);

  const auto& nodes() const { return nodes_; }
  // Node name to NodeAllocation; nodes without counted pods are absent.
  boost::json::object to_json() const;

 private:
  // Looks node names up without a copy of the name per pod.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  NodeAllocation& entry(std::string_view node);
  std::unordered_map<std::string, NodeAllocation, NameHash, std::equal_to<>> nodes_;
};

}  // namespace k8s_core
