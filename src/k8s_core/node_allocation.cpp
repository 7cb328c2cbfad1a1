/*
 * Builds per-node totals by adding one pod at a time, either from its summary row or from its raw
 * JSON object. Both routes drop finished and unplaced pods first, then add to the same map entry.
 * Totals only grow, so a pod passed twice counts twice and a changed set of pods needs a fresh
 * sum.
 */
#include "k8s_core/node_allocation.hpp"

#include <boost/json/string.hpp>

#include "k8s_core/json_lookup.hpp"
#include "k8s_core/quantity.hpp"
#include "k8s_core/summary.hpp"

namespace k8s_core {

namespace bj = boost::json;

bj::object to_json(const NodeAllocation& a) {
  bj::object o;
  o.reserve(3);
  o.emplace("cpuMillis", a.cpu_millis);
  o.emplace("memoryBytes", a.memory_bytes);
  o.emplace("pods", a.pods);
  return o;
}

namespace {

bool finished(std::string_view phase) { return phase == "Succeeded" || phase == "Failed"; }

double cell_number(const ResourceRow& row, std::string_view id) {
  const auto it = row.columns.find(id);
  if (it == row.columns.end()) return 0;
  return parse_decimal(it->second).value_or(0);
}

const bj::value* path(const bj::value& v, std::string_view a, std::string_view b) {
  return json_lookup::field(json_lookup::object_at(v.if_object(), a), b);
}

}  // namespace

NodeAllocation& NodeAllocationSum::entry(std::string_view node) {
  auto it = nodes_.find(node);
  // The reference handed out stays valid when later nodes are added, since a rehash of an
  // unordered_map does not move its elements.
  if (it == nodes_.end()) it = nodes_.emplace(std::string(node), NodeAllocation{}).first;
  return it->second;
}

void NodeAllocationSum::add_row(const ResourceRow& row) {
  const auto node = row.columns.find("node");
  if (node == row.columns.end()) return;
  // A row without a phase cell still counts.
  if (const auto phase = row.columns.find("phase"); phase != row.columns.end() && finished(phase->second)) return;
  // Fetched only after the checks, because entry() creates the node: a node with only finished
  // pods must stay absent. Cells "250" and "100" from two pods give 350 and pods 2.
  NodeAllocation& a = entry(node->second);
  a.pods += 1;
  a.cpu_millis += cell_number(row, "cpuRequest");
  a.memory_bytes += cell_number(row, "memRequest");
}

void NodeAllocationSum::add_pod(const bj::value& pod) {
  const bj::value* node = path(pod, "spec", "nodeName");
  if (!node || !node->is_string()) return;
  if (const bj::value* phase = path(pod, "status", "phase"); phase && phase->is_string()) {
    const bj::string& p = phase->get_string();
    if (finished(std::string_view(p.data(), p.size()))) return;
  }
  const ContainerSums sums = container_requests(pod);
  NodeAllocation& a = entry(std::string_view(node->get_string().data(), node->get_string().size()));
  a.pods += 1;
  // The row's cells hold the sums rounded to whole numbers.
  a.cpu_millis += whole_amount(sums.cpu_request.value_or(0));
  a.memory_bytes += whole_amount(sums.mem_request.value_or(0));
}

bj::object NodeAllocationSum::to_json() const {
  bj::object o;
  o.reserve(nodes_.size());
  // The qualifier is needed because the member to_json() hides the free function.
  for (const auto& [name, a] : nodes_) o.emplace(name, k8s_core::to_json(a));
  return o;
}

}  // namespace k8s_core
