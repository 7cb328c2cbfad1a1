#pragma once
// The peer the tunnel benchmarks measure against: OpenSSH's own SOCKS proxy,
// `ssh -N -D 127.0.0.1:PORT`, on a free loopback port of its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace orvu_bench {

class SshSocks {
 public:
  // Runs `ssh <options> -N -D 127.0.0.1:PORT <destination>` and waits until
  // it accepts connections, at most `attempts` times 50 ms (the connect to
  // the server, and through any jump hosts, comes first).
  SshSocks(const std::vector<std::string>& options, const std::vector<std::string>& destination, int attempts) {
    std::vector<std::string> args{"ssh"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"-N", "-D", "127.0.0.1:" + std::to_string(port)});
    args.insert(args.end(), destination.begin(), destination.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("ssh", argv.data());
      ::_exit(127);
    }
    for (int i = 0; i < attempts && !orvu_test::accepts(port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SshSocks() { stop(); }
  SshSocks(const SshSocks&) = delete;
  SshSocks& operator=(const SshSocks&) = delete;

  bool listening() const { return orvu_test::accepts(port); }
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port); }

  // Ends ssh (at the latest when dropped).
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::uint16_t port = orvu_test::free_port();

 private:
  pid_t pid_ = -1;
};

}  // namespace orvu_bench
