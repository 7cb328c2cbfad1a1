#pragma once
// The benchmarks' side of the local test cluster (ORVU_TEST_CLUSTER=DIR,
// tests/cluster/up): its cluster.env, and the application state loaded from
// its kubeconfig in a private home, as a session connect needs it.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "k8s_core/session_connect.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_env.hpp"
#include "support/measure.hpp"

namespace orvu_bench {

class ClusterApp {
 public:
  // `name` tells the private home apart from other benchmarks'. HOME points
  // there, and no KUBECONFIG or proxy variable of the caller's reaches the state.
  ClusterApp(const std::filesystem::path& dir, const std::string& name)
      : vars(orvu_test::read_cluster_env(dir)),
        kubeconfig(dir / "kubeconfig"),
        home(std::filesystem::temp_directory_path() / fmt::format("orvu-bench-{}-{}", name, ::getpid())) {
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("KUBECONFIG");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    k8s_core::Document doc;
    doc.sources = {kubeconfig};
    state = std::make_shared<k8s_core::AppState>(k8s_core::make_context_store(home / "contexts.json", doc));
    std::lock_guard lock(state->store_mutex);
    k8s_core::load_kubeconfigs(state->store);
  }
  ~ClusterApp() {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  ClusterApp(const ClusterApp&) = delete;
  ClusterApp& operator=(const ClusterApp&) = delete;

  // The id of a context of the cluster's kubeconfig.
  std::string context(const std::string& name) const { return k8s_core::context_id(kubeconfig, name); }

  const std::map<std::string, std::string> vars;  // cluster.env
  const std::filesystem::path kubeconfig;
  const std::filesystem::path home;
  std::shared_ptr<k8s_core::AppState> state;
};

// A session of context `id`, connected now (or the registered one); nothing,
// with the reason on standard error, when the connect fails.
inline std::shared_ptr<k8s_core::ClusterSession> connect(ClusterApp& app, const std::string& id) {
  namespace rt = platform::runtime;
  auto s = rt::block_on(rt::executor(), k8s_core::session_for_context(app.state, id));
  if (!s || !*s) {
    std::fprintf(stderr, "connect failed: %s\n", s ? k8s_core::to_text(s->error()).c_str() : s.error().describe().c_str());
    return nullptr;
  }
  return **s;
}

// The first call of a fresh session: `runs` times a new session of context
// `id`, `call(session)` timed on it (false: it failed) and the session
// disconnected again, after one warm-up run (it also loads the process's TLS
// set-up). `last(session)` runs on the last session before its disconnect.
// The times in ms; nothing when a connect or a call fails.
template <class Call, class Last>
std::optional<std::vector<double>> time_first_calls(ClusterApp& app, const std::string& id, int runs, Call call,
                                                    Last last) {
  std::vector<double> times;
  for (int i = 0; i < runs + 1; ++i) {
    std::shared_ptr<const k8s_core::ClusterSession> session = connect(app, id);
    if (!session) return std::nullopt;
    auto t = Clock::now();
    const bool ok = call(session);
    double ms = ms_since(t);
    if (!ok) return std::nullopt;
    if (i > 0) times.push_back(ms);
    if (i == runs) last(session);
    k8s_core::disconnect_session(*app.state, id);
  }
  return times;
}

// The medians of ours and kubectl's times as two lines
// ("<what>: M ms median of N<note>"), then "ratio ours/kubectl: R", the
// benchmark's last line; returns the ratio.
inline double report_against_kubectl(const std::string& ours_what, const std::vector<double>& ours,
                                     const std::string& theirs_what, const std::vector<double>& theirs,
                                     const std::string& ours_note = "") {
  const double o = median(ours), k = median(theirs);
  std::printf("%s: %.1f ms median of %zu%s\n", ours_what.c_str(), o, ours.size(), ours_note.c_str());
  std::printf("%s: %.1f ms median of %zu\n", theirs_what.c_str(), k, theirs.size());
  std::printf("ratio ours/kubectl: %.3f\n", o / k);
  return o / k;
}

// `kubectl --context=admin <args>` against the cluster, each run with an
// empty cache directory: the times in ms of `runs` runs after one warm-up
// run (which also loads the binary into the file cache); nothing when a run
// fails.
inline std::optional<std::vector<double>> time_kubectl_cold(const ClusterApp& app, const std::string& args, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs + 1; ++i) {
    std::filesystem::path cache = app.home / fmt::format("kubectl-cache-{}", i);
    std::string cmd = fmt::format("{} --kubeconfig={} --context=admin {} --cache-dir={} >/dev/null 2>&1",
                                  app.vars.at("CLUSTER_KUBECTL"), app.kubeconfig.string(), args, cache.string());
    auto t = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "kubectl failed: %s\n", cmd.c_str());
      return std::nullopt;
    }
    if (i > 0) times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  return times;
}

// The main of a benchmark against the cluster ORVU_TEST_CLUSTER names.
inline int with_test_cluster(int (*run)(const std::filesystem::path&)) {
  const char* d = std::getenv("ORVU_TEST_CLUSTER");
  if (!d || !*d) {
    std::printf("ORVU_TEST_CLUSTER not set: nothing to measure\n");
    return 1;
  }
  return run(d);
}

}  // namespace orvu_bench
