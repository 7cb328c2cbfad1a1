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
#include "k8s_core/session_connect.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_app.hpp"
#include "support/measure.hpp"

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_bench::Clock;
using orvu_bench::median;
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

  std::vector<double> ours;
  std::size_t fields = 0;
  double cached_ms = -1.0;
  for (int i = 0; i < kFirstRuns + 1; ++i) {
    auto s = rt::block_on(rt::executor(), session_for_context(app.state, id));
    if (!s || !*s) {
      std::fprintf(stderr, "connect failed: %s\n", s ? to_text(s->error()).c_str() : s.error().describe().c_str());
      return 1;
    }
    std::shared_ptr<const ClusterSession> session = **s;
    auto t = Clock::now();
    std::vector<std::string> spec{"spec"};
    auto r = rt::block_on(rt::executor(), one_call(session, std::move(spec)));
    double ms = ms_since(t);
    if (!r || *r == 0) {
      std::fprintf(stderr, "no fields of Deployment spec\n");
      return 1;
    }
    fields = *r;
    if (i > 0) ours.push_back(ms);  // the first run also loads the process's TLS set-up
    if (i == kFirstRuns) {
      auto c = rt::block_on(rt::executor(), cached_calls(session));
      if (c) cached_ms = *c;
    }
    disconnect_session(*app.state, id);
  }

  auto theirs = orvu_bench::time_kubectl_cold(app, "explain deployments.spec --api-version=apps/v1", kFirstRuns);
  if (!theirs) return 1;

  double o = median(ours), k = median(*theirs);
  std::printf("cached call (containers of a Deployment): %.4f ms (target <= %.1f ms)%s\n", cached_ms, kCachedTargetMs,
              cached_ms < 0 ? " FAILED" : "");
  std::printf("first call, Deployment spec (%zu fields): %.1f ms median of %d\n", fields, o, kFirstRuns);
  std::printf("kubectl explain deployments.spec, empty cache: %.1f ms median of %d\n", k, kFirstRuns);
  std::printf("ratio ours/kubectl: %.3f\n", o / k);
  return cached_ms >= 0 && cached_ms <= kCachedTargetMs && o / k <= kRatioTarget ? 0 : 1;
}

}  // namespace

int main() { return orvu_bench::with_test_cluster(&run); }
