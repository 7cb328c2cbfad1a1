#pragma once
// Reading the test fixtures' env files (KEY=VALUE lines): the local test cluster's
// DIR/cluster.env (tests/cluster/up) and the SSH fixture's DIR/ssh.env (tests/ssh/up).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace orvu_test {

// The variables of an env file; comments and malformed lines skipped, surrounding
// double quotes removed. Empty when the file cannot be read.
inline std::map<std::string, std::string> read_env_file(const std::filesystem::path& file) {
  std::map<std::string, std::string> vars;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    vars[line.substr(0, eq)] = v;
  }
  return vars;
}

// The variables of DIR/cluster.env.
inline std::map<std::string, std::string> read_cluster_env(const std::filesystem::path& dir) {
  return read_env_file(dir / "cluster.env");
}

}  // namespace orvu_test

// Skips a cluster test when no cluster was given, and fails it under CI,
// where a missing cluster means a broken run. Needs a `cluster()` in scope
// that answers null when the cluster cannot be used.
#define REQUIRE_CLUSTER()                                                                                  \
  do {                                                                                                     \
    if (!cluster()) {                                                                                      \
      const char* ci = std::getenv("CI");                                                                  \
      if (ci && std::string(ci) == "true") FAIL() << "ORVU_TEST_CLUSTER is not set (or unreadable) in CI"; \
      GTEST_SKIP() << "ORVU_TEST_CLUSTER is not set";                                                      \
    }                                                                                                      \
  } while (0)
