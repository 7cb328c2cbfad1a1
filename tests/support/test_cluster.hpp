#pragma once
// The local test cluster as the integration tests see it: ORVU_TEST_CLUSTER
// names the directory tests/cluster/up wrote (cluster.env, the kubeconfig with
// its admin, limited and exec-plugin contexts, the pki). Without it the tests
// are skipped, except in CI (CI=true), where they fail (REQUIRE_CLUSTER).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "platform/kube/client_config.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "support/cluster_env.hpp"
#include "support/config_env.hpp"

namespace orvu_test {

// What a shell command wrote to its standard output, and its exit status.
struct CommandOutput {
  std::string out;
  int status = -1;
};

// Runs `cmd` with /bin/sh; redirections are the caller's.
inline CommandOutput run_command(const std::string& cmd) {
  CommandOutput r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    r.out = "popen failed";
    return r;
  }
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

// What `cmd` wrote; a failure of the test when it fails.
inline std::string shell(const std::string& cmd) {
  auto r = run_command(cmd);
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

struct TestCluster {
  std::filesystem::path dir;
  std::map<std::string, std::string> vars;  // cluster.env
  platform::kube::Kubeconfig kubeconfig;     // dir/kubeconfig

  // The client settings of a context of the cluster's kubeconfig; a failure
  // of the test (and empty settings) when it has none.
  platform::kube::ClientConfig config(const std::string& context) const {
    auto c = platform::kube::client_config(kubeconfig, context,
                                           [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_TRUE(c) << c.error().describe();
    return c ? *c : platform::kube::ClientConfig{};
  }

  // The bearer token of a kubeconfig user; empty when it has none.
  std::string user_token(const std::string& user) const {
    const auto* u = kubeconfig.user(user);
    return u && u->token ? *u->token : std::string();
  }

  int api_port() const { return std::stoi(vars.at("CLUSTER_API_PORT")); }

  // kubectl as admin, standard error included; the exit status is the caller's to judge.
  CommandOutput try_kubectl(const std::string& args) const {
    return run_command(vars.at("CLUSTER_KUBECTL") + " --kubeconfig=" + (dir / "kubeconfig").string() +
                       " --context=admin --request-timeout=20s " + args + " 2>&1");
  }

  // kubectl as admin; its output, and a failure of the test when it fails.
  std::string kubectl(const std::string& args) const {
    auto r = try_kubectl(args);
    EXPECT_EQ(r.status, 0) << "kubectl " << args << ":\n" << r.out;
    return r.out;
  }

  // A fresh token (TokenRequest, one hour) of a service account, made if
  // missing; a failure of the test when none could be had.
  std::string token(const std::string& ns, const std::string& sa) const {
    auto r = run_command((std::filesystem::path(ORVU_SOURCE_DIR) / "tests/cluster/token").string() + " " +
                         dir.string() + " " + ns + " " + sa + " 1h 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // The token is the last line; anything before it is the tools' talk.
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r' || r.out.back() == ' ')) r.out.pop_back();
    return r.out.substr(r.out.rfind('\n') + 1);
  }
};

// The cluster ORVU_TEST_CLUSTER names; null without one, or when its
// cluster.env lacks what the tests use or its kubeconfig cannot be read.
inline const TestCluster* cluster() {
  static const std::optional<TestCluster> env = []() -> std::optional<TestCluster> {
    const char* d = std::getenv("ORVU_TEST_CLUSTER");
    if (!d || !*d) return std::nullopt;
    TestCluster c;
    c.dir = d;
    c.vars = read_cluster_env(c.dir);
    for (const char* key : {"CLUSTER_KUBECTL", "CLUSTER_SERVER", "CLUSTER_CA", "CLUSTER_API_PORT"})
      if (!c.vars.contains(key)) return std::nullopt;
    auto k = platform::kube::read_kubeconfig(c.dir / "kubeconfig");
    if (!k) return std::nullopt;
    c.kubeconfig = std::move(*k);
    return c;
  }();
  return env ? &*env : nullptr;
}

// A name of this process's own for an object made on the shared cluster.
inline std::string unique_name(const std::string& prefix) {
  static int n = 0;
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The first of the cluster's nodes, where the tests' pods run.
inline std::string first_node(const TestCluster& c) {
  const std::string& nodes = c.vars.at("CLUSTER_NODES");
  return nodes.substr(0, nodes.find(' '));
}

// `kubectl apply` of the manifest text `yaml`; a failure of the test when it fails.
inline void apply_manifest(const TestCluster& c, const std::string& yaml) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / (unique_name("orvu-apply") + ".yaml");
  std::ofstream(file) << yaml;
  c.kubectl("apply -f " + file.string());
  std::filesystem::remove(file);
}

// A script of tests/cluster (up, down, metrics-values, logsrc, ...).
inline std::filesystem::path cluster_script(const std::string& name) {
  return std::filesystem::path(ORVU_SOURCE_DIR) / "tests/cluster" / name;
}

// A cluster of the test's own, started without the metrics API, and taken
// down again at the end; the test fails when it does not start.
struct ClusterWithoutMetrics {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / unique_name("orvu-cluster-nometrics");
  bool started = false;

  ClusterWithoutMetrics() {
    std::filesystem::create_directories(dir);
    auto r = run_command("ORVU_CLUSTER_METRICS=off " + cluster_script("up").string() + " " + dir.string() + " 2>&1");
    EXPECT_EQ(r.status, 0) << "the cluster without metrics API did not start:\n" << r.out;
    started = r.status == 0;
  }
  ~ClusterWithoutMetrics() {
    run_command(cluster_script("down").string() + " " + dir.string() + " 2>&1");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ClusterWithoutMetrics(const ClusterWithoutMetrics&) = delete;
  ClusterWithoutMetrics& operator=(const ClusterWithoutMetrics&) = delete;
};

// `s` as one word of a /bin/sh command line.
inline std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Changes the usage values the cluster's metrics.k8s.io stand-in serves
// (tests/cluster/metrics-values): `op` "merge" or "remove" of `change`.
inline void metrics_values(const TestCluster& c, const std::string& op, const boost::json::object& change) {
  shell(cluster_script("metrics-values").string() + " " + c.dir.string() + " " + op + " " +
        shell_quoted(boost::json::serialize(change)) + " 2>&1");
}

// Scripts the log of NS/POD/CONTAINER with the node agent's tool
// (tests/cluster/logsrc): `text` appended as the container's output, then
// `options` (--end, --restart, a generator, ...).
inline void script_log(const TestCluster& c, const std::string& ns, const std::string& pod,
                       const std::string& container, const std::string& text, const std::string& options = "") {
  const std::filesystem::path in = std::filesystem::temp_directory_path() / unique_name("orvu-logsrc");
  std::ofstream(in, std::ios::binary) << text;
  shell(cluster_script("logsrc").string() + " " + c.dir.string() + " " + ns + " " + pod + " " + container + " " + options + " < " + in.string() +
        " 2>&1");
  std::filesystem::remove(in);
}

// Audit IDs of the stream requests (a pods subresource: "exec",
// "portforward", "log") into `pod` of `ns` that started (ResponseStarted)
// and of those that completed (ResponseComplete), from the cluster's audit
// log; a stream in `open()` is still running at the API server.
struct StreamAudit {
  std::set<std::string> started, completed;
  std::set<std::string> open() const {
    std::set<std::string> o;
    for (const auto& id : started)
      if (!completed.contains(id)) o.insert(id);
    return o;
  }
};
inline StreamAudit stream_audit(const TestCluster& c, const std::string& ns, const std::string& pod,
                                const std::string& subresource) {
  StreamAudit a;
  std::ifstream file(c.vars.at("CLUSTER_AUDIT_LOG"), std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    boost::json::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const auto* ref = v.as_object().if_contains("objectRef");
    if (!ref || !ref->is_object()) continue;
    const auto& r = ref->as_object();
    auto is = [&](const char* k, const std::string& want) {
      const auto* x = r.if_contains(k);
      return x && x->is_string() && x->as_string() == want;
    };
    if (!is("namespace", ns) || !is("name", pod) || !is("subresource", subresource)) continue;
    std::string id(v.at("auditID").as_string());
    if (v.at("stage") == "ResponseStarted") a.started.insert(id);
    if (v.at("stage") == "ResponseComplete") a.completed.insert(id);
  }
  return a;
}

}  // namespace orvu_test
