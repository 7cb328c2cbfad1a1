// The context list's snapshot of 1,000 contexts, each with metadata (display
// name, colour, a tunnel, a Prometheus connection): the sort,
// source discovery over the default kubeconfig, KUBECONFIG and two added
// files, and the JSON form. Target: at most 5 ms.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/json/serialize.hpp>

#include "k8s_core/contexts_snapshot.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kContexts = 1000;
constexpr int kRuns = 51;
constexpr double kTargetMs = 5.0;

// The parent folder is created first because .kube does not exist yet in the new home. The
// temporary stream closes at the end of its statement, so the file is complete on return.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "apiVersion: v1\nkind: Config\n";
}

// Takes a copy, so the caller's order is kept. The vector must not be empty; 51 runs give index
// 25, the true middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / fmt::format("orvu-bench-snapshot-{}", ::getpid());
  auto home = dir / "home";
  touch(home / ".kube" / "config");
  touch(dir / "env.yaml");
  touch(dir / "added-1.yaml");
  touch(dir / "added-2.yaml");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KUBECONFIG", (dir / "env.yaml").c_str(), 1);

  k8s_core::Document doc;
  // With the HOME and KUBECONFIG files set above, these two make the four sources that the loop
  // below checks for.
  doc.sources = {dir / "added-1.yaml", dir / "added-2.yaml"};
  auto store = k8s_core::make_context_store(dir / "contexts.json", doc);
  const fs::path files[] = {home / ".kube" / "config", dir / "env.yaml", dir / "added-1.yaml", dir / "added-2.yaml"};
  for (int i = 0; i < kContexts; ++i) {
    k8s_core::KubeContext c;
    c.source_file = files[i % 4];
    // 7919 and 1000 share no factor, so every i gets its own number, in scattered order: 0, 919,
    // 838. The sort therefore does not start from an ordered list.
    c.context_name = fmt::format("Context-{:04}-Ärger", (i * 7919) % kContexts);
    // The id is derived from the two fields above, so they must be set first. It also keys the
    // metadata and the status below, which ties the three together.
    c.id = k8s_core::context_id(c.source_file, c.context_name);
    c.cluster_name = fmt::format("cluster-{}", i);
    c.user_name = fmt::format("user-{}", i);
    // Splitting at 250 keeps both octets valid: i = 999 gives 10.0.3.249.
    c.cluster_url = fmt::format("https://10.0.{}.{}:6443", i / 250, i % 250);
    c.default_namespace = "default";
    store.contexts.push_back(c);

    k8s_core::ContextMeta m;
    if (i % 3 == 0) m.display_name = fmt::format("Anzeige {}", i);
    m.color = k8s_core::ContextColor{static_cast<std::uint8_t>(i), 0x20, 0x30};
    m.pinned = i % 10 == 0;
    // Only five values, so 200 contexts share each one and order alone cannot rank them.
    m.order = static_cast<std::uint32_t>(i % 5);
    m.tunnel = k8s_core::TunnelConfig{};
    m.tunnel->host = "bastion.example";
    m.tunnel->user = "ops";
    m.prometheus = k8s_core::PrometheusConfig{};
    m.prometheus->url = "http://prometheus:9090";
    store.document.contexts[c.id] = std::move(m);
    store.statuses[c.id] = k8s_core::ConnectionStatus::Connected;
  }

  std::vector<double> times;
  std::size_t bytes = 0;
  for (int r = 0; r < kRuns; ++r) {
    auto t0 = Clock::now();
    auto snap = k8s_core::build_contexts_snapshot(store);
    auto json = k8s_core::contexts_snapshot_to_json(snap);
    // The clock stops once the JSON value is built. Turning it into text happens further down,
    // only to report its size, and is not measured.
    auto t1 = Clock::now();
    if (!json || snap.contexts.size() != kContexts || snap.sources.size() != 4) {
      fmt::print(stderr, "snapshot failed\n");
      // Exit code 2 tells a wrong snapshot from a missed target, which is 1.
      return 2;
    }
    bytes = boost::json::serialize(*json).size();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double ms = median(times);
  fmt::print("contexts snapshot, {} contexts with metadata ({} bytes of JSON): median {:.2f} ms over {} runs "
             "(target <= {:.0f} ms: {})\n",
             kContexts, bytes, ms, kRuns, kTargetMs, ms <= kTargetMs ? "met" : "MISSED");
  fs::remove_all(dir);
  return ms <= kTargetMs ? 0 : 1;
}
