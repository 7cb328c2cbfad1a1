#pragma once
// The SSH fixture (tests/ssh) as the C++ tests and benchmarks see it: real OpenSSH servers and
// agents, keys of every format and, in the chain topology, jump hosts in network namespaces.
// A fixture given by ORVU_TEST_SSH (a DIR of tests/ssh/up, as scripts/test starts one) is
// shared; otherwise the process starts its own and takes it down at exit, and a killed process
// takes it down too (the fixture watches its owner). Keys of DIR/ssh.env: tests/ssh/README.md.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/cluster_env.hpp"
#include "support/test_cluster.hpp"

namespace orvu_test {

class SshFixture {
 public:
  // Starts a fixture of `topology` ("basic" or "chain") in a new temporary folder; null, with
  // the script's output in `error`, when it does not come up.
  static std::unique_ptr<SshFixture> start(const std::string& topology, std::string& error) {
    auto tmp = std::filesystem::temp_directory_path() / ("orvu-ssh-fixture-" + std::to_string(::getpid()) + "-" + topology);
    std::filesystem::remove_all(tmp);
    auto r = run_command("ORVU_SSH_OWNER=" + std::to_string(::getpid()) + " " + script("up") + " " + tmp.string() + " " +
                         topology + " 2>&1");
    if (r.status != 0) {
      error = r.out;
      std::filesystem::remove_all(tmp);
      return nullptr;
    }
    return std::unique_ptr<SshFixture>(new SshFixture(tmp, true));
  }

  // The fixture of an existing DIR (not taken down by this object).
  static std::unique_ptr<SshFixture> attach(const std::filesystem::path& dir) {
    return std::unique_ptr<SshFixture>(new SshFixture(dir, false));
  }

  ~SshFixture() {
    if (!owned_) return;
    run_command(script("down") + " " + dir_.string() + " >/dev/null 2>&1");
    std::filesystem::remove_all(dir_);
  }
  SshFixture(const SshFixture&) = delete;
  SshFixture& operator=(const SshFixture&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  bool has(const std::string& key) const { return vars_.contains(key); }
  // A value of ssh.env; a failure of the test (and an empty text) when it is missing.
  std::string get(const std::string& key) const {
    auto it = vars_.find(key);
    EXPECT_NE(it, vars_.end()) << key << " is not in " << (dir_ / "ssh.env");
    return it == vars_.end() ? std::string() : it->second;
  }
  int port(const std::string& key) const {
    auto v = get(key);
    return v.empty() ? 0 : std::stoi(v);
  }
  std::string topology() const { return vars_.contains("SSH_TOPOLOGY") ? vars_.at("SSH_TOPOLOGY") : std::string(); }

  // OpenSSH's client with the fixture's configuration (no file of the machine's own is read),
  // followed by `args`; standard input is closed, standard error joins the output.
  CommandOutput ssh(const std::string& args) const {
    return run_command("ssh -F " + get("SSH_CONFIG") + " " + args + " </dev/null 2>&1");
  }

 private:
  SshFixture(std::filesystem::path dir, bool owned)
      : dir_(std::move(dir)), owned_(owned), vars_(read_env_file(dir_ / "ssh.env")) {}
  static std::string script(const std::string& name) {
    return (std::filesystem::path(ORVU_SOURCE_DIR) / "tests/ssh" / name).string();
  }

  std::filesystem::path dir_;
  bool owned_;
  std::map<std::string, std::string> vars_;
};

// The process's fixture of `topology`: ORVU_TEST_SSH's when it has that topology (a chain
// fixture serves "basic" too), else one started for this process and taken down at its exit.
// Null when none came up; `error` says why.
inline const SshFixture* ssh_fixture(const std::string& topology, std::string* error = nullptr) {
  static std::map<std::string, std::unique_ptr<SshFixture>> fixtures;
  static std::map<std::string, std::string> errors;
  if (!fixtures.contains(topology) && !errors.contains(topology)) {
    const char* d = std::getenv("ORVU_TEST_SSH");
    if (d && *d) {
      auto f = SshFixture::attach(d);
      if (f->topology() == topology || (topology == "basic" && f->topology() == "chain")) fixtures[topology] = std::move(f);
    }
    if (!fixtures.contains(topology)) {
      std::string why;
      if (auto f = SshFixture::start(topology, why)) fixtures[topology] = std::move(f);
      else errors[topology] = why;
    }
  }
  if (error && errors.contains(topology)) *error = errors[topology];
  auto it = fixtures.find(topology);
  return it == fixtures.end() ? nullptr : it->second.get();
}

}  // namespace orvu_test

// The fixture of TOPOLOGY into `fx`, or the test ends: it fails when the fixture does not come up,
// except for the chain topology outside CI without root, which it needs (network namespaces):
// then the test is skipped with the reason, as the cluster tests are without a cluster.
#define REQUIRE_SSH_FIXTURE(fx, TOPOLOGY)                                                                   \
  if (std::string(TOPOLOGY) == "chain" && ::geteuid() != 0) {                                               \
    const char* ci_ = std::getenv("CI");                                                                    \
    if (ci_ && std::string(ci_) == "true") FAIL() << "the SSH chain fixture needs root (network namespaces)"; \
    GTEST_SKIP() << "the SSH chain fixture needs root (network namespaces)";                                \
  }                                                                                                         \
  std::string fx##_error;                                                                                   \
  const orvu_test::SshFixture* fx = orvu_test::ssh_fixture(TOPOLOGY, &fx##_error);                           \
  if (!fx) FAIL() << "the SSH fixture (" << TOPOLOGY << ") did not come up:\n" << fx##_error
