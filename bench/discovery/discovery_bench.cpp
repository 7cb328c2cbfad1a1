// API discovery, with ORVU_TEST_CLUSTER=DIR (tests/cluster/up).
//  1. A cold discovery: discover_api_resources on a freshly connected session
//     (empty cache; the connect itself is measured by bench/session) against
//     `kubectl api-resources` with an empty cache directory on the same server
//     and user. The last line is the ratio ours / kubectl, target at most 1.5.
//  2. A cached call (the list is there, no request). Target: at most 1 ms.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "k8s_core/api_discovery.hpp"
#include "k8s_core/session.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_app.hpp"
#include "support/measure.hpp"

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_bench::Clock;
using orvu_bench::ms_since;
using namespace k8s_core;

namespace {

constexpr int kColdRuns = 15;
constexpr int kCachedCalls = 2'000;
constexpr double kCachedTargetMs = 1.0;
constexpr double kRatioTarget = 1.5;

// kCachedCalls cached calls in one task; the time of one.
rt::Task<double> cached_calls(std::shared_ptr<const ClusterSession> session) {
  auto t = Clock::now();
  std::size_t kinds = 0;
  for (int i = 0; i < kCachedCalls; ++i) {
    auto r = co_await discover_api_resources(session, false);
    if (!r) co_return -1.0;
    kinds += r->size();
  }
  co_return kinds == 0 ? -1.0 : ms_since(t) / kCachedCalls;
}

int run(const fs::path& dir) {
  orvu_bench::ClusterApp app(dir, "discovery");
  std::string id = app.context("admin");

  std::size_t kinds = 0;
  double cached_ms = -1.0;
  auto ours = orvu_bench::time_first_calls(
      app, id, kColdRuns,
      [&](const std::shared_ptr<const ClusterSession>& session) {
        auto r = rt::block_on(rt::executor(), discover_api_resources(session, false));
        if (!r || !*r) {
          std::fprintf(stderr, "discovery failed: %s\n",
                       r ? to_text(r->error()).c_str() : r.error().describe().c_str());
          return false;
        }
        kinds = (*r)->size();
        return true;
      },
      [&](const std::shared_ptr<const ClusterSession>& session) {
        auto c = rt::block_on(rt::executor(), cached_calls(session));
        if (c) cached_ms = *c;
      });
  if (!ours) return 1;

  auto theirs = orvu_bench::time_kubectl_cold(app, "api-resources", kColdRuns);
  if (!theirs) return 1;

  std::printf("cached call: %.4f ms (target <= %.1f ms)%s\n", cached_ms, kCachedTargetMs,
              cached_ms < 0 ? " FAILED" : "");
  const double ratio = orvu_bench::report_against_kubectl(fmt::format("cold discovery ({} kinds)", kinds), *ours,
                                                          "kubectl api-resources, empty cache", *theirs);
  return cached_ms >= 0 && cached_ms <= kCachedTargetMs && ratio <= kRatioTarget ? 0 : 1;
}

}  // namespace

int main() { return orvu_bench::with_test_cluster(&run); }
