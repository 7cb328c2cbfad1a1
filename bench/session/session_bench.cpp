// Cluster sessions.
//  1. find_session among 50 registered sessions, uncontended. Target: at
//     most 200 ns per lookup (commands take their session on every call).
//  2. With ORVU_TEST_CLUSTER=DIR (tests/cluster/up): a cold connect
//     (session_for_context after a disconnect: file read, client, TLS, the
//     permission review) against `kubectl auth can-i --list` on the same
//     server and user. Target: at most 150 ms; the last line is the ratio
//     ours / kubectl, target at most 1.0.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_app.hpp"
#include "support/measure.hpp"
#include "support/session_parts.hpp"

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;
using namespace k8s_core;

namespace {

constexpr int kSessions = 50;
constexpr int kLookups = 2'000'000;
constexpr double kLookupTargetNs = 200.0;
constexpr int kConnects = 15;
constexpr double kConnectTargetMs = 150.0;

int lookups() {
  SessionRegistry reg;
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    platform::kube::ClientConfig c;
    c.server = "https://127.0.0.1:9";
    auto client = platform::kube::Client::create(rt::executor(), c);
    if (!client) return 1;
    ids.push_back(context_id(fmt::format("/home/u/.kube/config-{}", i), fmt::format("ctx-{}", i)));
    reg.insert(ids.back(), std::make_shared<ClusterSession>(orvu_bench::session_parts(ids.back(), *client, "default")));
  }
  std::vector<double> per_lookup;
  std::size_t found = 0;
  for (int round = 0; round < 5; ++round) {
    auto t = Clock::now();
    for (int i = 0; i < kLookups; ++i) found += find_session(reg, ids[static_cast<std::size_t>(i) % ids.size()]) != nullptr;
    per_lookup.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / kLookups);
  }
  double ns = median(per_lookup);
  std::printf("find_session, %d sessions: %.1f ns per lookup (target <= %.0f ns) %s\n", kSessions, ns, kLookupTargetNs,
              found == 5u * kLookups ? "" : "MISSED");
  return ns <= kLookupTargetNs ? 0 : 1;
}

int connects(const fs::path& dir) {
  orvu_bench::ClusterApp app(dir, "session");
  std::string id = app.context("limited");

  std::vector<double> ours;
  for (int i = 0; i < kConnects + 1; ++i) {
    auto t = Clock::now();
    auto session = orvu_bench::connect(app, id);
    double ms = ms_since(t);
    if (!session) return 1;
    disconnect_session(*app.state, id);
    if (i > 0) ours.push_back(ms);  // the first run also loads the process's TLS set-up
  }
  std::string cmd = fmt::format("{} --kubeconfig={} --context=limited auth can-i --list -n team-a >/dev/null 2>&1",
                                app.vars.at("CLUSTER_KUBECTL"), app.kubeconfig.string());
  std::vector<double> theirs;
  for (int i = 0; i < kConnects + 1; ++i) {
    auto t = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "kubectl failed: %s\n", cmd.c_str());
      return 1;
    }
    if (i > 0) theirs.push_back(ms_since(t));
  }
  const double ratio = orvu_bench::report_against_kubectl(
      "cold connect (limited, review of team-a)", ours, "kubectl auth can-i --list", theirs,
      fmt::format(" (target <= {:.0f} ms)", kConnectTargetMs));
  return median(ours) <= kConnectTargetMs && ratio <= 1.0 ? 0 : 1;
}

}  // namespace

int main() {
  int rc = lookups();
  if (const char* d = std::getenv("ORVU_TEST_CLUSTER"); d && *d) rc |= connects(d);
  else std::printf("ORVU_TEST_CLUSTER not set: no connect measurement\n");
  return rc;
}
