// A shared tunnel to the fixture's bastion behind two jump hosts (tests/ssh "chain"), used as its
// users use it: curl and our Kubernetes client through its proxy_url with its credential reach
// the test cluster's API server and a service only the bastion's namespace has; when the
// bastion's sshd session is killed, the supervisor notices and the same proxy_url works again.
#include <gtest/gtest.h>

#include <sstream>

#include "orvu_transport/language_guard.hpp"
#include "orvu_transport/tunnel_manager.hpp"
#include "orvu_transport/tunnel_wait.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "support/config_env.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace orvu_transport {
namespace {

namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_test::cluster;
using orvu_test::run_command;
using orvu_test::SshFixture;
using testing::state_name;
using testing::wait_status;

SshTarget hop(const SshFixture& fx, const std::string& server) {
  SshTarget t;
  t.host = fx.get("SSH_" + server + "_HOST");
  t.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  t.user = fx.get("SSH_USER");
  t.identity_file = fx.get("SSH_KEY_ED25519");
  return t;
}

rt::Task<platform::Result<boost::json::value>> get_namespace(platform::kube::Client client) {
  platform::kube::ResourceRef ref{"", "v1", "namespaces", ""};
  co_return co_await client.get(std::move(ref), "kube-system");
}

// The pids of the bastion's sshd processes serving a connection: children of its listener.
std::vector<std::string> session_pids(const SshFixture& fx) {
  auto r = run_command("ip netns pids " + fx.get("SSH_NETNS_BASTION") + " | xargs -r ps -o pid=,ppid=,comm= -p");
  std::map<std::string, std::string> parent;
  std::set<std::string> sshd;
  std::istringstream in(r.out);
  for (std::string pid, ppid, comm; in >> pid >> ppid >> comm;) {
    parent[pid] = ppid;
    if (comm == "sshd") sshd.insert(pid);
  }
  std::vector<std::string> out;
  for (const auto& pid : sshd)
    if (sshd.contains(parent[pid]) && !sshd.contains(parent[parent[pid]])) out.push_back(pid);
  return out;
}

TEST(TunnelCluster, ClientsReachTheApiServerThroughTheSharedTunnelAndItComesBackAfterADrop) {
  REQUIRE_CLUSTER();
  REQUIRE_SSH_FIXTURE(fx, "chain");
  // A shared fixture that came up before the test cluster has no relay to the API server
  // (the test script starts it while the cluster is still starting): start one with it.
  std::unique_ptr<orvu_test::SshFixture> own;
  if (!fx->has("SSH_RELAY_API_PORT")) {
    std::string why;
    own = orvu_test::SshFixture::start("chain", why);
    ASSERT_TRUE(own) << "the SSH chain fixture with the test cluster did not come up:\n" << why;
    fx = own.get();
  }
  ASSERT_TRUE(fx->has("SSH_RELAY_API_PORT")) << "the chain fixture has no relay to the test cluster's API server";
  auto store = KnownHosts::load(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store) << store.error().describe();
  rt::Runtime runtime(2);
  auto manager = tunnel_manager_new(std::make_shared<SshConnector>(*store), runtime.executor());
  SshTarget target = hop(*fx, "BASTION");
  target.jumps = {hop(*fx, "JUMP1"), hop(*fx, "JUMP2")};
  orvu_test::LogCapture capture;

  auto lease = manager->acquire_tunnel(target);
  auto is_settled = [](const TunnelStatus& s) { return !s.is<TunnelStatus::Connecting>(); };
  auto up = rt::block_on(runtime.executor(), wait_status(&lease.status, is_settled, 120s));
  ASSERT_TRUE(up && *up) << "the tunnel did not leave connecting within 120 s";
  ASSERT_TRUE((**up).is<TunnelStatus::Up>()) << state_name(**up);
  const std::string proxy_url = (**up).get<TunnelStatus::Up>()->proxy_url;
  ASSERT_EQ(proxy_url.rfind("socks5://127.0.0.1:", 0), 0u) << proxy_url;
  const std::string proxy = proxy_url.substr(std::string("socks5://").size());
  const std::string user = lease.credential.username + ":" + lease.credential.password;

  auto fetch_all = [&](const char* when) {
    SCOPED_TRACE(when);
    auto service = run_command("curl -sS --max-time 60 --socks5 " + proxy + " --proxy-user " + user + " http://" +
                               fx->get("SSH_BASTION_SERVICE_ADDR") + ":" + fx->get("SSH_BASTION_SERVICE_PORT") + "/ 2>&1");
    EXPECT_NE(service.out.find("bastion-service"), std::string::npos) << service.out;
    auto api = run_command("curl -sSk --max-time 60 --socks5 " + proxy + " --proxy-user " + user + " https://127.0.0.1:" +
                           fx->get("SSH_RELAY_API_PORT") + "/version 2>&1");
    EXPECT_NE(api.out.find("gitVersion"), std::string::npos) << api.out;
    auto kubeconfig = platform::kube::read_kubeconfig(fx->get("SSH_KUBECONFIG"));
    ASSERT_TRUE(kubeconfig) << kubeconfig.error().describe();
    auto config = platform::kube::client_config(*kubeconfig, "admin", platform::kube::process_env);
    ASSERT_TRUE(config) << config.error().describe();
    config->proxy_url = proxy_url;
    config->proxy_credential = platform::http::ProxyCredential{lease.credential.username, lease.credential.password};
    auto client = platform::kube::Client::create(runtime.executor(), std::move(*config));
    ASSERT_TRUE(client) << client.error().describe();
    auto got = rt::block_on(runtime.executor(), get_namespace(*client));
    ASSERT_TRUE(got) << got.error().describe();
    ASSERT_TRUE(*got) << got->error().describe();
    EXPECT_EQ((**got).at("metadata").at("name").as_string(), "kube-system");
  };
  fetch_all("first session");

  // A second user of the bastion shares it: same proxy, same credential.
  auto second = manager->acquire_tunnel(target);
  EXPECT_EQ(second.status.borrow(), **up);
  EXPECT_EQ(second.credential.password, lease.credential.password);
  manager->release_tunnel(second.id);

  // The bastion's sshd ends the session: the tunnel comes back on the same proxy_url.
  auto pids = session_pids(*fx);
  ASSERT_FALSE(pids.empty()) << "no sshd session process on the bastion";
  for (const auto& pid : pids) run_command("kill -9 " + pid);
  auto is_new_up = [](const TunnelStatus& s) { return s.is<TunnelStatus::Up>() || s.is<TunnelStatus::Failed>(); };
  auto back = rt::block_on(runtime.executor(), wait_status(&lease.status, is_new_up, 120s, true));
  ASSERT_TRUE(back && *back) << "the tunnel did not publish up again within 120 s of the kill";
  ASSERT_TRUE((**back).is<TunnelStatus::Up>()) << state_name(**back);
  EXPECT_EQ((**back).get<TunnelStatus::Up>()->proxy_url, proxy_url) << "the reserved port was not kept";
  fetch_all("after the reconnect");

  manager->release_tunnel(lease.id);
  auto log = capture.take();
  EXPECT_NE(log.find("tunnel dropped host=" + target.host), std::string::npos) << log;
}

}  // namespace
}  // namespace orvu_transport
