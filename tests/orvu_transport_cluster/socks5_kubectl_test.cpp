// kubectl of the test cluster through the local SOCKS5 proxy over a real sshd (tests/ssh): its
// kubeconfig's proxy-url names the proxy with the credential, and the API server is reached as
// the SSH server sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "orvu_transport/socks5_proxy_run.hpp"
#include "support/cluster_env.hpp"
#include "support/test_cluster.hpp"

namespace orvu_transport::socks5 {
namespace {

using orvu_test::cluster;
using orvu_test::run_command;

// The cluster's kubeconfig with every cluster going through `proxy_url`.
std::filesystem::path proxied_kubeconfig(const orvu_test::TestCluster& c, const std::string& proxy_url,
                                         const std::string& name) {
  std::ifstream in(c.dir / "kubeconfig");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  text = std::regex_replace(text, std::regex("(\n( *)server: [^\n]*)"), "$1\n$2proxy-url: " + proxy_url);
  auto path = std::filesystem::temp_directory_path() / (orvu_test::unique_name(name) + ".kubeconfig");
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

TEST(Socks5ProxyCluster, KubectlListsNamespacesThroughTheProxyOnlyWithTheCredential) {
  REQUIRE_CLUSTER();
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  const auto* c = cluster();
  struct Case {
    const char* name;
    std::string userinfo;
    bool lists;
  };
  const std::vector<Case> cases = {
      {"with the credential", p.credential.username + ":" + p.credential.password + "@", true},
      {"with a wrong password", p.credential.username + ":wrong@", false},
      {"without a credential", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto config = proxied_kubeconfig(*c, "socks5://" + k.userinfo + p.proxy(), "socks5-kubectl");
    auto r = run_command(c->vars.at("CLUSTER_KUBECTL") + " --kubeconfig=" + config.string() +
                         " --context=admin --request-timeout=30s get namespaces -o name 2>&1");
    std::filesystem::remove(config);
    if (k.lists) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("namespace/kube-system"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("namespace/kube-system"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace orvu_transport::socks5
