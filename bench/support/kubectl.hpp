#pragma once
// The benchmarks' side of kubectl and the cluster's tools: running a command
// to its end, a kubectl child with its standard input and output on pipes,
// and a namespace with one pod on the cluster's first node.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/cluster_env.hpp"

namespace orvu_bench {

[[noreturn]] inline void die(const std::string& why) {
  std::cerr << program_invocation_short_name << ": " << why << "\n";
  std::exit(1);
}

// Runs `cmd` through the shell; its output, or the benchmark stops with it.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) die("popen failed");
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) die(cmd + ":\n" + out);
  return out;
}

// The value at fraction `p` of the sorted values.
inline double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A child process (kubectl) with its standard input and output on pipes;
// ended with SIGTERM when dropped.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Child(const std::vector<std::string>& args) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) die("pipe failed");
    pid = ::fork();
    if (pid == 0) {
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::close(to[1]);
      ::close(from[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
  }
  ~Child() {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

// The cluster's kubectl as the admin context: the argument list's head and
// the same as a shell command's prefix.
struct Kubectl {
  std::vector<std::string> argv;
  std::string command;
  Kubectl(std::map<std::string, std::string>& env, const std::filesystem::path& kubeconfig)
      : argv{env["CLUSTER_KUBECTL"], "--kubeconfig=" + kubeconfig.string(), "--context=admin"},
        command(argv[0] + " " + argv[1] + " " + argv[2] + " ") {}
  std::vector<std::string> with(std::vector<std::string> args) const {
    std::vector<std::string> all = argv;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

// Namespace `ns` with the pod "bench" of the given containers (and
// annotations, such as the node agent's port services) on the cluster's
// first node, once it is ready.
inline void make_bench_pod(std::map<std::string, std::string>& env, const Kubectl& kubectl, const std::string& ns,
                           const std::vector<std::string>& containers,
                           const std::map<std::string, std::string>& annotations = {}) {
  std::string node = env["CLUSTER_NODES"];
  node = node.substr(0, node.find(' '));
  const std::filesystem::path yaml = std::filesystem::temp_directory_path() / (ns + ".yaml");
  {
    std::ofstream f(yaml);
    f << "apiVersion: v1\nkind: Namespace\nmetadata: {name: " << ns << "}\n---\n"
      << "apiVersion: v1\nkind: Pod\nmetadata:\n  name: bench\n  namespace: " << ns << "\n  annotations: {";
    const char* sep = "";
    for (const auto& [k, v] : annotations) {
      f << sep << "\"" << k << "\": \"" << v << "\"";
      sep = ", ";
    }
    f << "}\n"
      << "spec:\n  nodeName: " << node << "\n  containers:\n";
    for (const auto& c : containers) f << "  - {name: " << c << ", image: registry.example/app:1}\n";
  }
  run(kubectl.command + "apply -f " + yaml.string());
  run(kubectl.command + "wait -n " + ns + " --for=condition=Ready pod/bench --timeout=60s");
  std::filesystem::remove(yaml);
}

// What a benchmark on the pod "bench" has of the cluster of its CLUSTER_DIR
// argument: its cluster.env, kubeconfig and kubectl, and the namespace
// "orvu-<name>-bench-<pid>" with the pod (make_bench_pod), once it is ready.
struct BenchPod {
  std::map<std::string, std::string> env;
  const std::string kubeconfig;
  const Kubectl kubectl;
  const std::string ns;
  BenchPod(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& containers,
           const std::map<std::string, std::string>& annotations = {})
      : env(orvu_test::read_cluster_env(dir)),
        kubeconfig((dir / "kubeconfig").string()),
        kubectl(env, kubeconfig),
        ns("orvu-" + name + "-bench-" + std::to_string(::getpid())) {
    make_bench_pod(env, kubectl, ns, containers, annotations);
  }
};

}  // namespace orvu_bench
