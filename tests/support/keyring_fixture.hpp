#pragma once
// A real Secret Service for the tests of the credential store: gnome-keyring-
// daemon on a private D-Bus session bus, unlocked with a test password, its
// keyring in a temporary folder (tests/keyring/session). `secret-tool` seeds
// and reads entries the way a user would.
//
// `KeyringFixture::shared()` is the process's store: it points this process's
// DBUS_SESSION_BUS_ADDRESS at the private bus before the first call into the
// store (libsecret keeps its bus connection for the whole process, so one
// process talks to one bus). Tests that stop a keyring or need a second one
// start their own with `start()` and hand its address to a child process (the
// program in --serve mode) through `env()`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/cluster_env.hpp"
#include "support/config_env.hpp"
#include "support/test_cluster.hpp"

extern char** environ;

namespace orvu_test {

class KeyringFixture {
 public:
  // The test password that unlocks the private keyring.
  static constexpr const char* kPassword = "orvu-test-keyring";
  // A keyring that has not answered within this time is a failure of the test.
  static constexpr std::chrono::seconds kStartTimeout{90};

  // Starts a private keyring; null, with the reason in `error`, when it does not come up.
  static std::unique_ptr<KeyringFixture> start(std::string& error) {
    auto dir = std::filesystem::temp_directory_path() /
               ("orvu-keyring-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::unique_ptr<KeyringFixture> k(new KeyringFixture(dir));
    if (!k->launch(error)) return nullptr;
    return k;
  }

  // The process's own keyring, started on first use; this process's store calls go to it.
  static KeyringFixture& shared() {
    static std::unique_ptr<KeyringFixture> k = [] {
      std::string error;
      auto f = start(error);
      if (!f) {
        ADD_FAILURE() << "the keyring fixture did not start: " << error;
        std::abort();
      }
      ::setenv("DBUS_SESSION_BUS_ADDRESS", f->bus_address().c_str(), 1);
      f->process_wide_ = true;
      return f;
    }();
    return *k;
  }

  ~KeyringFixture() {
    // The process's own bus must outlive the process: GLib ends a process whose
    // session bus goes away. Its session ends when the process has closed the
    // pipe by exiting.
    if (process_wide_) {
      remove_folder();
      return;
    }
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the session ends with its input
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    remove_folder();
  }
  // Removes the fixture's folder (the keyring file among it) now, for a process that
  // uses this keyring itself and therefore must not end it before exiting.
  void remove_folder() const {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  KeyringFixture(const KeyringFixture&) = delete;
  KeyringFixture& operator=(const KeyringFixture&) = delete;

  const std::string& bus_address() const { return vars_.at("DBUS_SESSION_BUS_ADDRESS"); }
  // The variables a child process needs to use this keyring.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_address()}};
  }

  // `secret-tool ARGS` against this keyring; standard error joins the output.
  CommandOutput secret_tool(const std::string& args, const std::string& input = {}) const {
    auto in = dir_ / "secret-tool.in";
    spit(in, input);
    auto r = run_command("DBUS_SESSION_BUS_ADDRESS='" + bus_address() + "' secret-tool " + args + " <'" +
                         in.string() + "' 2>&1");
    std::filesystem::remove(in);
    return r;
  }
  // Stores an entry with only the attributes service and account, as a user would with secret-tool.
  void seed(const std::string& service, const std::string& account, const std::string& secret) const {
    auto r = secret_tool("store --label=seeded service " + quote(service) + " account " + quote(account), secret);
    ASSERT_EQ(r.status, 0) << "secret-tool store: " << r.out;
  }
  // The secret of an entry as secret-tool reads it; none when it has none.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const {
    auto r = secret_tool("lookup service " + quote(service) + " account " + quote(account));
    if (r.status != 0) return std::nullopt;
    return r.out;
  }
  // How many items carry these attributes.
  int count(const std::string& service, const std::string& account) const {
    auto r = secret_tool("search --all service " + quote(service) + " account " + quote(account));
    int n = 0;
    for (std::size_t at = 0; (at = r.out.find("attribute.service", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Ends the keyring daemon (the bus stays): every later call fails with the store's error.
  void stop_keyring() const {
    pid_t pid = std::stoi(vars_.at("KEYRING_PID"));
    ::kill(pid, SIGTERM);
    auto until = std::chrono::steady_clock::now() + kStartTimeout;
    while (secret_tool("search --all service orvu-probe").out.find("not provided") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the keyring daemon did not stop";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

 private:
  explicit KeyringFixture(std::filesystem::path dir) : dir_(std::move(dir)) {}
  static int& counter() {
    static int n = 0;
    return n;
  }

  bool launch(std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    auto script = (std::filesystem::path(ORVU_SOURCE_DIR) / "tests/keyring/session").string();
    auto log = (dir_ / "session.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string dir = dir_.string();
    char* argv[] = {const_cast<char*>("bash"), script.data(), dir.data(), nullptr};
    int rc = ::posix_spawnp(&pid_, "bash", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    stdin_fd_ = fds[1];
    if (rc != 0) {
      pid_ = -1;
      error = "cannot start tests/keyring/session";
      return false;
    }
    std::string line = std::string(kPassword) + "\n";
    if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      error = "cannot hand the password over";
      return false;
    }
    auto until = std::chrono::steady_clock::now() + kStartTimeout;
    auto env = dir_ / "keyring.env";
    while (!std::filesystem::exists(env)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error = slurp(log);
        return false;
      }
      if (std::chrono::steady_clock::now() > until) {
        error = "no keyring.env after " + std::to_string(kStartTimeout.count()) + " s: " + slurp(log);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    vars_ = read_env_file(env);
    return true;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool process_wide_ = false;
  std::map<std::string, std::string> vars_;
};

}  // namespace orvu_test
