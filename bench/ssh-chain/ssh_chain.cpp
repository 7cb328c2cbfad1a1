// bench/ssh-chain: the time to an authenticated chain of three hops (jump1, jump2, bastion of
// the SSH fixture's "chain" topology), against OpenSSH's `ssh -J jump1,jump2 bastion true` on
// the same hops and keys in the same run. Both sides alternate, so load changes hit both alike.
//
//   tests/ssh/up DIR chain && build/release/bench/ssh_chain DIR [ROUNDS]
//
// Last line: "ssh-chain: X ms, ssh -J Y ms, ratio Z" (medians; bar: ratio <= 1.5).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "orvu_transport/ssh_chain.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_env.hpp"
#include "support/measure.hpp"

namespace {

namespace rt = platform::runtime;
using namespace orvu_transport;

orvu_transport::SshTarget hop(std::map<std::string, std::string>& env, const std::string& server) {
  SshTarget t;
  t.host = env.at("SSH_" + server + "_HOST");
  t.port = static_cast<std::uint16_t>(std::stoi(env.at("SSH_" + server + "_PORT")));
  t.user = env.at("SSH_USER");
  t.identity_file = env.at("SSH_KEY_ED25519");
  return t;
}

rt::Task<std::string> one_chain(SshTarget target, std::shared_ptr<KnownHosts> store) {
  platform::ssh::Options limits;
  auto chain = co_await connect_chain(std::move(target), store, limits);
  if (!chain) co_return to_text(chain.error(), Language::English);
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: ssh_chain SSH_FIXTURE_DIR [ROUNDS]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  auto env = orvu_test::read_env_file(dir / "ssh.env");
  if (env.count("SSH_BASTION_HOST") == 0) {
    std::cerr << "the fixture at " << dir << " has no chain topology\n";
    return 2;
  }
  auto store = KnownHosts::load(env.at("SSH_KNOWN_HOSTS"));
  if (!store) {
    std::cerr << store.error().describe() << "\n";
    return 1;
  }
  auto target = hop(env, "BASTION");
  target.jumps = {hop(env, "JUMP1"), hop(env, "JUMP2")};
  const std::string ssh = "ssh -F '" + env.at("SSH_CONFIG") + "' -i '" + env.at("SSH_KEY_ED25519") +
                          "' -o UserKnownHostsFile='" + env.at("SSH_KNOWN_HOSTS") + "' -J jump1,jump2 bastion true";
  rt::Runtime runtime(2);
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = orvu_bench::Clock::now();
    auto r = rt::block_on(runtime.executor(), one_chain(target, *store));
    ours.push_back(orvu_bench::ms_since(t0));
    if (!r || !r->empty()) {
      std::cerr << "chain failed: " << (r ? *r : r.error().describe()) << "\n";
      return 1;
    }
    t0 = orvu_bench::Clock::now();
    int status = std::system(ssh.c_str());
    theirs.push_back(orvu_bench::ms_since(t0));
    if (status != 0) {
      std::cerr << "ssh -J failed: " << ssh << "\n";
      return 1;
    }
  }
  const double a = orvu_bench::median(ours), b = orvu_bench::median(theirs);
  std::printf("rounds %d, load %s\n", rounds, orvu_bench::load_average().c_str());
  std::printf("ssh-chain: %.1f ms, ssh -J %.1f ms, ratio %.2f\n", a, b, a / b);
  return 0;
}
