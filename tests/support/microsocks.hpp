#pragma once
// A real SOCKS5 server (Debian microsocks) on a free loopback port for the
// tests that reach the cluster through a proxy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/config_env.hpp"
#include "support/loopback.hpp"

namespace orvu_test {

// Its log names every connection it made. A given port lets a test stop the
// proxy and later start it again where a kubeconfig expects it.
class Microsocks {
 public:
  explicit Microsocks(std::filesystem::path log, int port = free_port()) : log_(std::move(log)), port_(port) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::string port = std::to_string(port_);
      ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", port.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready when it accepts connections.
    for (int i = 0; i < 200; ++i) {
      if (accepts(static_cast<std::uint16_t>(port_))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "microsocks did not start";
  }
  ~Microsocks() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return slurp(log_); }

 private:
  std::filesystem::path log_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace orvu_test
