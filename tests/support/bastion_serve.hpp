#pragma once
// The real program in --serve mode behind the SSH fixture's bastions: the chain fixture with the
// relay to the test cluster's API server, the tunnel values of its servers as the commands take
// them, and the program over a private home whose kubeconfig names the test cluster and whose
// known_hosts the test chooses. Shared by the cluster tests of tunnels and of Prometheus routes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/cluster_env.hpp"
#include "support/cluster_serve.hpp"
#include "support/config_env.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace orvu_test {

// The chain fixture with the relay to the test cluster's API server: the shared one when it has
// it, else one of this process's own (started with ORVU_TEST_CLUSTER set, so it builds the relay).
inline const SshFixture* chain_with_api(std::string& error) {
  static std::unique_ptr<SshFixture> own;
  static std::string own_error;
  const SshFixture* shared = ssh_fixture("chain", &error);
  if (shared && shared->has("SSH_RELAY_API_PORT")) return shared;
  if (!own && own_error.empty()) own = SshFixture::start("chain", own_error);
  error = own_error;
  return own.get();
}

// The test cluster and the chain fixture with its API relay, as `fx`; skipped without root
// (network namespaces) except in CI, which runs as root.
#define REQUIRE_CHAIN_WITH_API(fx)                                                      \
  REQUIRE_CLUSTER();                                                                    \
  if (::geteuid() != 0) {                                                               \
    const char* ci_ = std::getenv("CI");                                                \
    if (ci_ && std::string(ci_) == "true") FAIL() << "the SSH chain fixture needs root"; \
    GTEST_SKIP() << "the SSH chain fixture needs root (network namespaces)";            \
  }                                                                                     \
  std::string fx##_error;                                                               \
  const SshFixture* fx = ::orvu_test::chain_with_api(fx##_error);                       \
  if (!fx) FAIL() << "the SSH chain fixture with the API relay did not come up:\n" << fx##_error

// One hop to the fixture's server `server` (its ssh.env name, e.g. "JUMP1"): logged in with the
// fixture's ed25519 key file, or else through the agent.
inline boost::json::object ssh_hop(const SshFixture& fx, const std::string& server, bool key_file) {
  return boost::json::object{
      {"host", fx.get("SSH_" + server + "_HOST")},
      {"port", fx.port("SSH_" + server + "_PORT")},
      {"user", fx.get("SSH_USER")},
      {"identityFile", key_file ? boost::json::value(fx.get("SSH_KEY_ED25519")) : boost::json::value(nullptr)}};
}

// A bastion logged in with a key file, without jumps.
inline boost::json::object tunnel_to(const SshFixture& fx, const std::string& server) {
  auto t = ssh_hop(fx, server, true);
  t["keepaliveSeconds"] = 15;
  t["jumps"] = boost::json::array{};
  return t;
}

// The chain's bastion (key file) behind jump1 and jump2 (agent logins).
inline boost::json::object chain_tunnel(const SshFixture& fx) {
  auto t = tunnel_to(fx, "BASTION");
  t["jumps"] = boost::json::array{ssh_hop(fx, "JUMP1", false), ssh_hop(fx, "JUMP2", false)};
  return t;
}

struct KubeContextSpec {
  std::string name;
  std::string server;
  std::string proxy_url;  // empty: none
};

// One cluster entry per context, all with the test cluster's CA and the admin's certificate.
inline std::string kubeconfig_text(const std::vector<KubeContextSpec>& contexts) {
  const auto& c = *cluster();
  const std::filesystem::path pki = c.dir / "pki";
  std::string clusters, ctxs;
  for (const auto& k : contexts) {
    clusters += "- name: c-" + k.name + "\n  cluster:\n    server: " + k.server +
                "\n    certificate-authority: " + c.vars.at("CLUSTER_CA") + "\n";
    if (!k.proxy_url.empty()) clusters += "    proxy-url: " + k.proxy_url + "\n";
    ctxs += "- name: " + k.name + "\n  context: {cluster: c-" + k.name + ", user: admin}\n";
  }
  return "apiVersion: v1\nkind: Config\nclusters:\n" + clusters + "users:\n- name: admin\n  user:\n    client-certificate: " +
         (pki / "admin.crt").string() + "\n    client-key: " + (pki / "admin.key").string() + "\ncontexts:\n" + ctxs;
}

// The program over a private home whose kubeconfig holds `contexts` and whose known_hosts holds
// `known_hosts`; the jump hosts log in through the fixture's agent. `env` adds variables.
struct BastionServeApp {
  TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path kubeconfig = dir.path() / "clusters.yaml";
  std::unique_ptr<BridgeClient> client;
  std::map<std::string, std::string> ids;

  BastionServeApp(const SshFixture& fx, const std::vector<KubeContextSpec>& contexts, const std::string& known_hosts,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    std::filesystem::create_directories(home / ".ssh");
    spit(home / ".ssh/known_hosts", known_hosts);
    spit(kubeconfig, kubeconfig_text(contexts));
    ServeProcess opts;
    opts.home = home;
    opts.env = {{"KUBECONFIG", kubeconfig.string()},
                {"HTTPS_PROXY", ""},
                {"https_proxy", ""},
                {"SSH_AUTH_SOCK", fx.get("SSH_AGENT_MAIN")}};
    for (auto& e : env) opts.env.push_back(std::move(e));
    auto started = BridgeClient::start(std::move(opts));
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    client = std::move(*started);
    ids = context_ids(*client);
  }

  boost::json::value id(const std::string& name) const { return boost::json::object{{"id", ids.at(name)}}; }

  // Every line the program printed so far.
  std::string output() const {
    std::string all;
    for (const auto& l : client->stdout_lines()) all += l + "\n";
    return all;
  }
};

// Waits, `bound` at most, until `done` holds; whether it did.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace orvu_test
