// kubectl of the test cluster through the local SOCKS5 proxy over a real sshd (tests/ssh): its
// kubeconfig's proxy-url names the proxy with the credential, and the API server is reached as
// the SSH server sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "orvu_transport/socks5_proxy_run.hpp"
#include "platform/kube/client.hpp"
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

// Several kubectl processes at once, each making many requests through the proxy: every
// request is answered. Each connection is one channel of the same SSH session, and answers of
// many SSH packets (the API's resource list) arrive at once beside the small ones, so a channel
// whose answer is already in the session's input but not yet taken by libssh would wait for
// more input that never comes; kubectl's own request limit then fails the command. The session
// sends no keepalives here: their answers would be new input that hides such a wait.
TEST(Socks5ProxyCluster, EveryKubectlRequestThroughTheProxyIsAnswered) {
  REQUIRE_CLUSTER();
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx, std::chrono::seconds(0)), "");
  const auto* c = cluster();
  auto config = proxied_kubeconfig(
      *c, "socks5://" + p.credential.username + ":" + p.credential.password + "@" + p.proxy(), "socks5-many");
  // kubectl's limit bounds each request; `timeout` bounds the whole command beyond it.
  const std::string kubectl = "timeout 120 " + c->vars.at("CLUSTER_KUBECTL") + " --kubeconfig=" + config.string() +
                              " --context=admin --request-timeout=30s ";
  constexpr int kClients = 4;
  constexpr int kRounds = 12;
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      for (int round = 0; round < kRounds && failures[i].empty(); ++round) {
        auto big = run_command(kubectl + "get --raw /api/v1 2>&1");
        if (big.status != 0 || big.out.find("\"resources\"") == std::string::npos) {
          failures[i] = "round " + std::to_string(round) + ", /api/v1: " + big.out.substr(0, 2000);
          break;
        }
        auto small = run_command(kubectl + "get namespaces -o name 2>&1");
        if (small.status != 0 || small.out.find("namespace/kube-system") == std::string::npos)
          failures[i] = "round " + std::to_string(round) + ", namespaces: " + small.out.substr(0, 2000);
      }
    });
  }
  for (auto& t : clients) t.join();
  std::filesystem::remove(config);
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
}

// "listed" when kube-system is among the namespaces, else the error's cause.
platform::runtime::Task<std::string> list_namespaces(platform::kube::ClientConfig cfg) {
  auto client = platform::kube::Client::create(co_await boost::asio::this_coro::executor, std::move(cfg));
  if (!client) co_return client.error().describe();
  platform::kube::ResourceRef namespaces{"", "v1", "namespaces", ""};
  // Named: the compiler mishandles temporaries inside a co_await expression.
  platform::kube::ListOptions options;
  auto r = co_await client->list(namespaces, std::move(options));
  if (!r) co_return r.error().param("cause").empty() ? r.error().describe() : r.error().param("cause");
  for (const auto& item : r->at("items").as_array())
    if (item.at("metadata").at("name").as_string() == "kube-system") co_return "listed";
  co_return "kube-system is missing";
}

// Our own Kubernetes client, handed the credential beside the proxy URL.
TEST(Socks5ProxyCluster, KubernetesClientListsNamespacesThroughTheProxyWithTheCredential) {
  REQUIRE_CLUSTER();
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  struct Case {
    const char* name;
    std::string password;
    std::string expect;  // "listed", or the error's cause
  };
  const std::vector<Case> cases = {
      {"with the credential", p.credential.password, "listed"},
      {"with a wrong password", p.credential.password + "x", "the proxy refused the credentials"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto cfg = cluster()->config("admin");
    cfg.proxy_url = "socks5://" + p.proxy();
    cfg.proxy_credential = platform::http::ProxyCredential{p.credential.username, k.password};
    auto listed = platform::runtime::block_on(p.runtime.executor(), list_namespaces(std::move(cfg)));
    ASSERT_TRUE(listed) << listed.error().describe();
    EXPECT_EQ(*listed, k.expect);
    EXPECT_EQ(listed->find(p.credential.password), std::string::npos) << "the password is in the error";
  }
}

}  // namespace
}  // namespace orvu_transport::socks5
