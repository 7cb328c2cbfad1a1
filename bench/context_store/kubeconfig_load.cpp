// Loading one kubeconfig of 1,000 contexts (read, decode, YAML, ids) against
// `kubectl config get-contexts` on the same file. Target: at most 100 ms.
// The last line is the ratio ours / kubectl.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "k8s_core/context_store.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kContexts = 1000;
constexpr int kRuns = 15;
constexpr double kTargetMs = 100.0;

// Clusters, users and contexts share the same index, so each context names a cluster and a user
// that exist in the file.
std::string big_kubeconfig() {
  std::string s = "apiVersion: v1\nkind: Config\ncurrent-context: ctx-0\nclusters:\n";
  for (int i = 0; i < kContexts; ++i)
    s += fmt::format("- name: cluster-{0}\n  cluster:\n    server: https://10.0.{1}.{2}:6443\n"
                     "    certificate-authority-data: TFMwdExTMUNSVWRKVGlCRFJWSlVTVVpKUTBGVVJTMHRMUzB0Q2c9PQ==\n",
                     i, i / 250, i % 250);
  s += "users:\n";
  for (int i = 0; i < kContexts; ++i)
    s += fmt::format("- name: user-{0}\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n"
                     "      command: ./bin/credential-helper\n      args: [\"token\", \"--cluster\", \"cluster-{0}\"]\n",
                     i);
  s += "contexts:\n";
  for (int i = 0; i < kContexts; ++i)
    s += fmt::format("- name: ctx-{0}\n  context:\n    cluster: cluster-{0}\n    user: user-{0}\n    namespace: ns-{0}\n", i);
  return s;
}

// An even count would yield the upper of the two middle values; the 15 runs here give index 7, the
// exact middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto dir = fs::temp_directory_path() / fmt::format("orvu-bench-kubeconfig-{}", ::getpid());
  fs::create_directories(dir);
  auto file = dir / "config";
  {
    // The stream lives in its own block so that it is flushed and closed before the first load
    // reads the file.
    std::ofstream out(file, std::ios::binary);
    out << big_kubeconfig();
  }

  std::vector<double> ours;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto loaded = k8s_core::load_kubeconfig_file(file);
    // Taken before the count check, and the loaded list is freed only at the end of the iteration,
    // so neither is timed.
    auto t1 = Clock::now();
    if (!loaded || loaded->size() != kContexts) {
      fmt::print(stderr, "load failed: {}\n", loaded ? "wrong count" : loaded.error());
      return 2;
    }
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double ours_ms = median(ours);
  fmt::print("orvu load_kubeconfig_file, {} contexts: median {:.2f} ms over {} runs (target <= {:.0f} ms: {})\n",
             kContexts, ours_ms, kRuns, kTargetMs, ours_ms <= kTargetMs ? "met" : "MISSED");

  std::vector<double> peer;
  // The single quotes keep a path with spaces as one argument. Output is discarded, so printing to
  // a terminal does not slow kubectl's figure.
  auto cmd = fmt::format("kubectl config get-contexts --kubeconfig '{}' > /dev/null 2>&1", file.string());
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    // This time includes starting a shell and the kubectl process, while our own figure is a plain
    // function call in a running program. Keep that in mind when reading the ratio.
    int rc = std::system(cmd.c_str());
    auto t1 = Clock::now();
    // Also taken when kubectl is not installed, as the shell then returns a nonzero status. The
    // comparison is dropped, but the exit code still reports our own target.
    if (rc != 0) {
      fmt::print("kubectl config get-contexts failed (exit {}); no ratio\n", rc);
      fs::remove_all(dir);
      return ours_ms <= kTargetMs ? 0 : 1;
    }
    peer.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  double peer_ms = median(peer);
  fmt::print("kubectl config get-contexts, same file: median {:.2f} ms over {} runs\n", peer_ms, kRuns);
  // Below 1 means our loader was faster: 20 ms against 50 ms prints 0.400. The ratio is only
  // reported; the exit code depends on ours_ms alone.
  fmt::print("ratio orvu/kubectl: {:.3f}\n", ours_ms / peer_ms);
  fs::remove_all(dir);
  return ours_ms <= kTargetMs ? 0 : 1;
}
