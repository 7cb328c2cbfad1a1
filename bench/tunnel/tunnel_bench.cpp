// bench/tunnel: a shared tunnel to the SSH fixture's bastion behind two jump hosts (tests/ssh
// "chain", started with ORVU_TEST_CLUSTER set so the API server is reachable from the bastion),
// against OpenSSH's `ssh -D` over the same chain, in the same run:
//   - 500 small GETs (the namespace kube-system) of our Kubernetes client through each (p50);
//   - after the bastion's sshd session is killed, the time until a GET through the same
//     proxy_url succeeds again.
//
//   tests/ssh/up DIR chain && build/release/bench/shared_tunnel DIR [GETs]
//
// Last line: "tunnel GET p50: X ms, ssh -D Y ms, ratio Z".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "orvu_transport/tunnel_manager.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "support/cluster_env.hpp"
#include "support/measure.hpp"
#include "support/ssh_socks.hpp"

namespace {

namespace rt = platform::runtime;
using namespace orvu_transport;
using orvu_bench::Clock;

// The standard output of a shell command.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

SshTarget hop(std::map<std::string, std::string>& env, const std::string& server) {
  SshTarget t;
  t.host = env.at("SSH_" + server + "_HOST");
  t.port = static_cast<std::uint16_t>(std::stoi(env.at("SSH_" + server + "_PORT")));
  t.user = env.at("SSH_USER");
  t.identity_file = env.at("SSH_KEY_ED25519");
  return t;
}

rt::Task<bool> get_once(platform::kube::Client client) {
  platform::kube::ResourceRef ref{"", "v1", "namespaces", ""};
  auto r = co_await client.get(std::move(ref), "kube-system");
  co_return bool(r);
}

// Milliseconds of each GET, one after the other; empty when one failed.
rt::Task<std::vector<double>> gets(platform::kube::Client client, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    const auto t = Clock::now();
    if (!co_await get_once(client)) co_return std::vector<double>{};
    out.push_back(orvu_bench::ms_since(t));
  }
  co_return out;
}

std::optional<platform::kube::Client> client_via(rt::Runtime& runtime, const std::string& kubeconfig_path,
                                                 const std::string& proxy_url,
                                                 std::optional<platform::http::ProxyCredential> credential) {
  auto kubeconfig = platform::kube::read_kubeconfig(kubeconfig_path);
  if (!kubeconfig) return std::nullopt;
  auto config = platform::kube::client_config(*kubeconfig, "admin", platform::kube::process_env);
  if (!config) return std::nullopt;
  config->proxy_url = proxy_url;
  config->proxy_credential = std::move(credential);
  auto client = platform::kube::Client::create(runtime.executor(), std::move(*config));
  if (!client) return std::nullopt;
  return *client;
}

// The bastion's sshd processes serving a connection: children of its listener.
std::vector<std::string> session_pids(const std::string& netns) {
  const std::string listed = run("ip netns pids " + netns + " | xargs -r ps -o pid=,ppid=,comm= -p");
  std::map<std::string, std::string> parent;
  std::set<std::string> sshd;
  std::istringstream in(listed);
  for (std::string pid, ppid, comm; in >> pid >> ppid >> comm;) {
    parent[pid] = ppid;
    if (comm == "sshd") sshd.insert(pid);
  }
  std::vector<std::string> out;
  for (const auto& pid : sshd)
    if (sshd.contains(parent[pid]) && !sshd.contains(parent[parent[pid]])) out.push_back(pid);
  return out;
}

rt::Task<std::optional<std::string>> wait_up(rt::watch::Receiver<TunnelStatus>* status) {
  const auto until = Clock::now() + std::chrono::seconds(120);
  TunnelStatus now = status->borrow_and_update();
  while (!now.is<TunnelStatus::Up>()) {
    if (now.is<TunnelStatus::Failed>() || Clock::now() >= until) co_return std::nullopt;
    auto next = co_await rt::timeout(until - Clock::now(), status->changed());
    if (!next || !*next) co_return std::nullopt;
    now = std::move(**next);
  }
  co_return now.get<TunnelStatus::Up>()->proxy_url;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: shared_tunnel SSH_FIXTURE_DIR [GETs]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path dir = argv[1];
  const int count = argc > 2 ? std::stoi(argv[2]) : 500;
  auto env = orvu_test::read_env_file(dir / "ssh.env");
  if (!env.contains("SSH_KUBECONFIG") || !env.contains("SSH_BASTION_HOST")) {
    std::cerr << "the fixture needs the chain topology started with ORVU_TEST_CLUSTER set\n";
    return 1;
  }
  auto store = KnownHosts::load(env.at("SSH_KNOWN_HOSTS"));
  if (!store) {
    std::cerr << store.error().describe() << "\n";
    return 1;
  }
  rt::Runtime runtime(4);
  auto manager = tunnel_manager_new(std::make_shared<SshConnector>(*store), runtime.executor());
  SshTarget target = hop(env, "BASTION");
  target.jumps = {hop(env, "JUMP1"), hop(env, "JUMP2")};
  auto lease = manager->acquire_tunnel(target);
  auto url = rt::block_on(runtime.executor(), wait_up(&lease.status));
  if (!url || !*url) {
    std::cerr << "the tunnel did not come up: " << boost::json::serialize(tunnel_status_to_json(lease.status.borrow()))
              << "\n";
    return 1;
  }
  const std::string proxy_url = **url;
  platform::http::ProxyCredential credential{lease.credential.username, lease.credential.password};

  orvu_bench::SshSocks ssh({"-F", env.at("SSH_CONFIG"), "-i", env.at("SSH_KEY_ED25519")}, {"-J", "jump1,jump2", "bastion"},
                          600);
  if (!ssh.listening()) {
    std::cerr << "ssh -D did not start listening\n";
    return 1;
  }
  auto ours = client_via(runtime, env.at("SSH_KUBECONFIG"), proxy_url, credential);
  auto theirs = client_via(runtime, env.at("SSH_KUBECONFIG"), ssh.url(), {});
  if (!ours || !theirs) {
    std::cerr << "no Kubernetes client\n";
    return 1;
  }
  // Warm both (connection and TLS), then alternate halves so a change of load hits both alike.
  rt::block_on(runtime.executor(), gets(*ours, 5));
  rt::block_on(runtime.executor(), gets(*theirs, 5));
  std::vector<double> our_ms, their_ms;
  for (int half = 0; half < 2; ++half) {
    auto a = rt::block_on(runtime.executor(), gets(*ours, count / 2));
    auto b = rt::block_on(runtime.executor(), gets(*theirs, count / 2));
    if (!a || !b || a->empty() || b->empty()) {
      std::cerr << "a GET failed\n";
      return 1;
    }
    our_ms.insert(our_ms.end(), a->begin(), a->end());
    their_ms.insert(their_ms.end(), b->begin(), b->end());
  }
  ssh.stop();

  // The bastion ends our session; a GET through the same proxy_url works again after ...
  auto pids = session_pids(env.at("SSH_NETNS_BASTION"));
  const auto killed = Clock::now();
  for (const auto& pid : pids) run("kill -9 " + pid);
  double back_ms = -1;
  auto again = client_via(runtime, env.at("SSH_KUBECONFIG"), proxy_url, credential);
  while (again && orvu_bench::ms_since(killed) < 60000) {
    auto ok = rt::block_on(runtime.executor(), get_once(*again));
    if (ok && *ok) {
      back_ms = orvu_bench::ms_since(killed);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  manager->release_tunnel(lease.id);

  const double ours_p50 = orvu_bench::median(our_ms);
  const double theirs_p50 = orvu_bench::median(their_ms);
  std::printf("load %s\n", orvu_bench::load_average().c_str());
  if (back_ms < 0)
    std::printf("reconnect: no GET succeeded within 60 s of the kill (bar <= 7 s)\n");
  else
    std::printf("reconnect: a GET through the same proxy_url after %.0f ms (bar <= 7000 ms)\n", back_ms);
  std::printf("tunnel GET p50: %.2f ms, ssh -D %.2f ms, ratio %.2f (bar <= 1.2)\n", ours_p50, theirs_p50,
              ours_p50 / theirs_p50);
  // The figures are out before the teardown of the runtime and the SSH sessions begins.
  std::fflush(stdout);
  return back_ms < 0 ? 1 : 0;
}
