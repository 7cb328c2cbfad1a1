// Schema fields for the editor's completion, with ORVU_TEST_CLUSTER=DIR
// (tests/cluster/up).
//  1. The first call of a session: the fields of a Deployment's spec, with
//     the apps/v1 OpenAPI document fetched and parsed, against
//     `kubectl explain deployments.spec --api-version=apps/v1` with an empty
//     cache directory on the same server and user. The last line is the ratio
//     ours / kubectl, target at most 1.0.
//  2. A cached call (the document is in the session's cache, no request).
//     Target: at most 5 ms.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "k8s_core/schema.hpp"
#include "k8s_core/session.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_app.hpp"
#include "support/measure.hpp"

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_bench::Clock;
using orvu_bench::ms_since;
using namespace k8s_core;

namespace {

constexpr int kFirstRuns = 15;
constexpr int kCachedCalls = 200;
constexpr double kCachedTargetMs = 5.0;
constexpr double kRatioTarget = 1.0;

const Gvk kDeployment{"apps", "v1", "Deployment"};

rt::Task<std::size_t> one_call(std::shared_ptr<const ClusterSession> session, std::vector<std::string> path) {
  auto fields = co_await schema_fields(session->client(), session->openapi_cache(), kDeployment, std::move(path));
  co_return fields.size();
}

// kCachedCalls cached calls in one task, a deep path; the time of one.
rt::Task<double> cached_calls(std::shared_ptr<const ClusterSession> session) {
  auto t = Clock::now();
  std::size_t fields = 0;
  // Named first: g++ 12 mishandles a braced list inside a co_await.
  const std::vector<std::string> path{"spec", "template", "spec", "containers"};
  for (int i = 0; i < kCachedCalls; ++i) fields += co_await one_call(session, path);
  co_return fields == 0 ? -1.0 : ms_since(t) / kCachedCalls;
}

int run(const fs::path& dir) {
  // Only warnings: the records of every call would measure the log sink.
  platform::log::install(platform::log::parse_filter_lenient("warn"), false);
  orvu_bench::ClusterApp app(dir, "schema");
  std::string id = app.context("admin");

  std::size_t fields = 0;
  double cached_ms = -1.0;
  auto ours = orvu_bench::time_first_calls(
      app, id, kFirstRuns,
      [&](const std::shared_ptr<const ClusterSession>& session) {
        std::vector<std::string> spec{"spec"};
        auto r = rt::block_on(rt::executor(), one_call(session, std::move(spec)));
        if (!r || *r == 0) {
          std::fprintf(stderr, "no fields of Deployment spec\n");
          return false;
        }
        fields = *r;
        return true;
      },
      [&](const std::shared_ptr<const ClusterSession>& session) {
        auto c = rt::block_on(rt::executor(), cached_calls(session));
        if (c) cached_ms = *c;
      });
  if (!ours) return 1;

  auto theirs = orvu_bench::time_kubectl_cold(app, "explain deployments.spec --api-version=apps/v1", kFirstRuns);
  if (!theirs) return 1;

  std::printf("cached call (containers of a Deployment): %.4f ms (target <= %.1f ms)%s\n", cached_ms, kCachedTargetMs,
              cached_ms < 0 ? " FAILED" : "");
  const double ratio = orvu_bench::report_against_kubectl(
      fmt::format("first call, Deployment spec ({} fields)", fields), *ours,
      "kubectl explain deployments.spec, empty cache", *theirs);
  return cached_ms >= 0 && cached_ms <= kCachedTargetMs && ratio <= kRatioTarget ? 0 : 1;
}

}  // namespace

int main() { return orvu_bench::with_test_cluster(&run); }
