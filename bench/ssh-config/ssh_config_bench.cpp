// Reading a 5,000-line SSH client configuration spread over a top file and
// four included files, as both configuration commands do on every call:
// load and list the aliases, and load and resolve the last host with its
// three-hop jump chain. Target: at most 10 ms each (they run on the thread
// that serves the interface). The peer is `ssh -G` on the same files (a
// process start, a full read and the resolution of the same host); the last
// line is the ratio ours / ssh -G.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvu_transport/ssh_config.hpp"
#include "support/measure.hpp"

namespace fs = std::filesystem;
using orvu_bench::Clock;
using orvu_bench::median;
using orvu_bench::ms_since;

namespace {

constexpr int kFiles = 5;           // the top file and four included ones
constexpr int kHostsPerFile = 200;  // five lines each: 1,000 lines per file
constexpr int kRuns = 25;
constexpr double kTargetMs = 10.0;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Host blocks h<first>..; every tenth host jumps through the three before it.
std::string hosts(int first) {
  std::string s;
  for (int i = first; i < first + kHostsPerFile; ++i) {
    s += fmt::format("Host h{0} alias{0}\n  HostName 10.{1}.{2}.{3}\n  User user{0}\n", i, i / 65536, i / 256 % 256,
                     i % 256);
    if (i % 10 == 9)
      s += fmt::format("  ProxyJump h{},h{},h{}\n", i - 3, i - 2, i - 1);
    else
      s += fmt::format("  Port {}\n", 1024 + i);
    s += fmt::format("  IdentityFile /keys/id_{}\n", i);
  }
  return s;
}

}  // namespace

int main() {
  const fs::path home = fs::temp_directory_path() / fmt::format("orvu-bench-ssh-config-{}", ::getpid());
  const fs::path config = home / ".ssh" / "config";
  write(config, "Include " + (home / ".ssh" / "conf.d" / "*.conf").string() + "\n" + hosts(0));
  for (int f = 1; f < kFiles; ++f) write(home / ".ssh" / "conf.d" / fmt::format("{:02}.conf", f), hosts(f * kHostsPerFile));
  const std::string last = fmt::format("h{}", kFiles * kHostsPerFile - 1);

  std::vector<double> aliases_ms, resolve_ms;
  std::size_t alias_count = 0, jump_count = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    alias_count = orvu_transport::ssh_config_aliases(orvu_transport::load_ssh_config_in(home)).size();
    aliases_ms.push_back(ms_since(t0));
    auto t1 = Clock::now();
    auto entry = orvu_transport::ssh_config_entry(orvu_transport::load_ssh_config_in(home), last, home, "bench");
    resolve_ms.push_back(ms_since(t1));
    jump_count = entry ? entry->jumps.size() : 0;
  }
  if (alias_count != 2u * kFiles * kHostsPerFile || jump_count != 3) {
    fmt::print(stderr, "wrong answer: {} aliases, {} jumps\n", alias_count, jump_count);
    fs::remove_all(home);
    return 2;
  }
  const double a = median(aliases_ms), r = median(resolve_ms);
  const bool met = a <= kTargetMs && r <= kTargetMs;
  fmt::print("ssh configuration of {} lines in {} files: ssh_config_aliases median {:.2f} ms, ssh_config_resolve "
             "median {:.2f} ms over {} runs (target <= {:.0f} ms: {})\n",
             kFiles * kHostsPerFile * 5 + 1, kFiles, a, r, kRuns, kTargetMs, met ? "met" : "MISSED");

  std::vector<double> peer;
  const auto cmd = fmt::format("ssh -F '{}' -G '{}' > /dev/null 2>&1", config.string(), last);
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
      fmt::print("ssh -G failed (status {}); no ratio\n", rc);
      fs::remove_all(home);
      return met ? 0 : 1;
    }
    peer.push_back(ms_since(t0));
  }
  const double p = median(peer);
  fmt::print("ssh -G, same files and host: median {:.2f} ms over {} runs\n", p, kRuns);
  fmt::print("ratio orvu resolve / ssh -G: {:.3f}\n", r / p);
  fs::remove_all(home);
  return met ? 0 : 1;
}
