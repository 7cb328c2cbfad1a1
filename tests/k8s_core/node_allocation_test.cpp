#include "k8s_core/node_allocation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "k8s_core/summary.hpp"
#include "platform/json.hpp"
#include "support/config_env.hpp"
#include "support/json_text.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;

using orvu_test::parse;

std::string pod(std::string_view node_json, std::string_view phase_json, std::string_view cpu, std::string_view mem) {
  std::string s = R"({"metadata":{"name":"p"},"spec":{)";
  if (!node_json.empty()) s += std::string(R"("nodeName":)") + std::string(node_json) + ",";
  s += R"("containers":[{"resources":{"requests":{)";
  bool first = true;
  if (!cpu.empty()) s += std::string(R"("cpu":")") + std::string(cpu) + "\"", first = false;
  if (!mem.empty()) s += std::string(first ? "" : ",") + R"("memory":")" + std::string(mem) + "\"";
  s += "}}}]}";
  if (!phase_json.empty()) s += std::string(R"(,"status":{"phase":)") + std::string(phase_json) + "}";
  return s + "}";
}

// The same pods counted by their objects and by their rows give the same
// figures; both are checked against the expected table.
void expect_allocation(const std::vector<std::string>& pods,
                       const std::map<std::string, NodeAllocation>& expected) {
  NodeAllocationSum by_object, by_row;
  for (const auto& p : pods) {
    const bj::value v = parse(p);
    by_object.add_pod(v);
    by_row.add_row(summarize_object(v, "Pod"));
  }
  for (const NodeAllocationSum* sum : {&by_object, &by_row}) {
    const std::map<std::string, NodeAllocation> got(sum->nodes().begin(), sum->nodes().end());
    EXPECT_EQ(got, expected);
  }
}

TEST(NodeAllocation, SkipsFinishedAndUnscheduledPods) {
  expect_allocation(
      {
          pod(R"("n1")", R"("Running")", "250m", "64Mi"),
          pod(R"("n1")", R"("Pending")", "500m", ""),     // bound to n1, not yet running: counted
          pod(R"("n1")", R"("Succeeded")", "4", "1Gi"),  // a completed Job pod
          pod(R"("n1")", R"("Failed")", "4", "1Gi"),
          pod(R"("n2")", "", "1", "1G"),                 // no phase: counted
          pod(R"("n2")", R"(7)", "", ""),                 // a phase that is no text does not skip
          pod("", R"("Pending")", "8", "8Gi"),            // not scheduled
          pod("42", R"("Running")", "8", "8Gi"),          // nodeName not a text
      },
      {{"n1", {750, 64.0 * 1024 * 1024, 2}}, {"n2", {1000, 1e9, 2}}});
}

TEST(NodeAllocation, SumsTheRoundedCells) {
  // 0.4 and 0.4 millicores are cells of "0" each; 2.5m is "2" (ties to even).
  expect_allocation({pod(R"("n1")", R"("Running")", "400u", ""), pod(R"("n1")", R"("Running")", "400u", ""),
                     pod(R"("n1")", R"("Running")", "2500u", "1.5Ki")},
                    {{"n1", {2, 1536, 3}}});
}

TEST(NodeAllocation, CellsThatAreNoNumbersAddNothing) {
  NodeAllocationSum sum;
  ResourceRow row;
  row.columns = {{"node", "n1"}, {"phase", "Running"}, {"cpuRequest", "many"}, {"memRequest", "12"}};
  sum.add_row(row);
  row.columns = {{"node", "n1"}};
  sum.add_row(row);
  row.columns = {{"phase", "Running"}, {"cpuRequest", "5"}};  // no node
  sum.add_row(row);
  ASSERT_EQ(sum.nodes().size(), 1u);
  EXPECT_EQ(sum.nodes().at("n1"), (NodeAllocation{0, 12, 2}));
  EXPECT_EQ(platform::json::compact(bj::value(sum.to_json())),
            R"({"n1":{"cpuMillis":0.0,"memoryBytes":12.0,"pods":2}})");
}

TEST(NodeAllocation, RealisticPod) {
  NodeAllocationSum sum;
  sum.add_pod(parse(orvu_test::fixture("rows/pod_running.json")));
  EXPECT_EQ(sum.nodes().at("worker-3"), (NodeAllocation{350, 335544320, 1}));
}

}  // namespace
}  // namespace k8s_core
