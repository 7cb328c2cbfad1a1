// The usage commands on a full store: 10,000 pods and 100 nodes, each with
// the 240 samples of an hour. metrics_snapshot (the newest sample of every
// object, written as one JSON object) must answer within 10 ms and
// cluster_metrics (100 nodes x 240 samples summed per sampling time) within
// 5 ms; both run on the main thread, which draws the window meanwhile. Beside
// each, the same answer built as a JSON value and serialised, as a handler
// without its own writer would, measured in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "k8s_app/metrics_commands.hpp"
#include "k8s_core/metrics.hpp"
#include "k8s_core/session.hpp"
#include "platform/runtime.hpp"
#include "support/measure.hpp"
#include "support/session_parts.hpp"

namespace rt = platform::runtime;
namespace bj = boost::json;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;

namespace {

constexpr int kPods = 10'000;
constexpr int kNodes = 100;
constexpr int kRounds = 31;
constexpr double kSnapshotTargetMs = 10.0;
constexpr double kClusterTargetMs = 5.0;

// 240 fetches 15 s apart, as an hour of polling leaves them.
std::shared_ptr<k8s_core::MetricsStore> full_store() {
  auto store = std::make_shared<k8s_core::MetricsStore>();
  std::vector<k8s_core::MetricsKey> keys;
  for (int i = 0; i < kPods; ++i)
    keys.push_back(k8s_core::MetricsKey::pod(fmt::format("namespace-{}", i % 100), fmt::format("pod-{}-7d9f8b6c5-x{}", i, i % 97)));
  for (int i = 0; i < kNodes; ++i) keys.push_back(k8s_core::MetricsKey::node(fmt::format("node-{}", i)));
  const std::uint64_t start = k8s_core::unix_millis_now() - 240ull * 15'000;
  for (std::size_t f = 0; f < k8s_core::kMetricsHistoryLimit; ++f) {
    const std::uint64_t at = start + f * 15'000;
    k8s_core::UsageFetch fetch{{}, true, true};
    fetch.samples.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k)
      fetch.samples.emplace_back(keys[k], k8s_core::Sample{at, 10.0 + double(k % 900) + double(f) / 7,
                                                           1e6 * double(k % 500 + 1) + double(f), std::nullopt,
                                                           std::nullopt, std::nullopt});
    store->record(fetch, at);
  }
  return store;
}

template <class F>
double median_ms(F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    auto t = Clock::now();
    f();
    ms.push_back(ms_since(t));
  }
  return median(ms);
}

}  // namespace

int main() {
  auto store = full_store();
  platform::kube::ClientConfig config;
  config.server = "https://127.0.0.1:9";
  auto client = platform::kube::Client::create(rt::executor(), config);
  if (!client) return 1;
  const std::string id = "bench-context";
  auto parts = orvu_bench::session_parts(id, *client, "default");
  parts.metrics = store;
  store->set_available();
  auto state = orvu_bench::state_with_session(std::move(parts));

  std::size_t bytes = 0;
  const double snapshot = median_ms([&] { bytes = k8s_app::metrics_snapshot(state, id).text.size(); });
  const double snapshot_value = median_ms([&] {
    bj::object o;
    for (const auto& [key, sample] : k8s_core::latest_usage_map(*store)) o.emplace(key, k8s_core::sample_to_json(sample));
    return bj::serialize(o).size();
  });
  const auto check = bj::parse(k8s_app::metrics_snapshot(state, id).text);
  const bool complete = check.as_object().size() == static_cast<std::size_t>(kPods + kNodes);

  std::size_t groups = 0;
  const double sums = median_ms([&] { groups = bj::parse(k8s_app::cluster_metrics(state, id).text).as_array().size(); });
  const double sums_only = median_ms([&] { return k8s_app::cluster_metrics(state, id).text.size(); });
  const double sums_value = median_ms([&] {
    bj::array a;
    for (const auto& s : store->cluster_usage()) a.push_back(k8s_core::sample_to_json(s));
    return bj::serialize(a).size();
  });

  std::printf("metrics_snapshot, %d pods + %d nodes x 240 samples: %.2f ms, %zu bytes (target <= %.0f ms)%s\n", kPods,
              kNodes, snapshot, bytes, kSnapshotTargetMs, complete ? "" : " INCOMPLETE");
  std::printf("  the same answer as a JSON value, serialised: %.2f ms; ratio %.2f\n", snapshot_value,
              snapshot / snapshot_value);
  std::printf("cluster_metrics, %d nodes x 240 samples: %.2f ms, %zu groups (target <= %.0f ms)\n", kNodes, sums_only,
              groups, kClusterTargetMs);
  std::printf("  the same answer as a JSON value, serialised: %.2f ms; ratio %.2f (with parsing the answer: %.2f ms)\n",
              sums_value, sums_only / sums_value, sums);
  const bool ok = complete && groups == k8s_core::kMetricsHistoryLimit && snapshot <= kSnapshotTargetMs &&
                  sums_only <= kClusterTargetMs;
  std::printf("%s\n", ok ? "targets met" : "TARGETS MISSED");
  return ok ? 0 : 1;
}
