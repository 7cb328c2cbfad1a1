// What an SSH connect reads of the machine: with HOME at a temporary folder, the connects of a
// child run under strace open neither OpenSSH's configuration in /etc/ssh nor anything in the
// .ssh folders of the password database's home or of $HOME, failed attempts included.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ssh/agent.hpp"
#include "platform/ssh/session.hpp"
#include "ssh_helpers.hpp"
#include "support/ssh_fixture.hpp"

namespace {

using namespace orvu_test::ssh_helpers;
using orvu_test::run_command;
using orvu_test::SshFixture;
using platform::Result;

constexpr const char* kChildVariable = "ORVU_SSH_TRACE_CHILD";

// The attempts the trace covers: a login with a key and a channel, a refused key, a refused host
// key, an agent login, a closed port.
rt::Task<Result<std::vector<std::string>>> attempts(const SshFixture* fx) {
  std::vector<std::string> out;
  auto main = options_for(*fx, "MAIN");
  {
    auto s = co_await login(main, fx->get("SSH_KEY_ED25519"), "");
    if (s) {
      auto ch = co_await s->open_direct_tcpip("127.0.0.1", static_cast<std::uint16_t>(fx->port("SSH_HTTP_PORT")));
      out.push_back(ch ? "channel" : ch.error().key);
    } else {
      out.push_back(s.error().key);
    }
  }
  auto refused = co_await login(main, fx->get("SSH_KEY_REFUSED"), "");
  out.push_back(refused ? "accepted" : refused.error().key);
  auto rejected = co_await ssh::Session::connect(main, [](const ssh::HostKey&) { return false; });
  out.push_back(rejected ? "connected" : rejected.error().key);
  auto agent = co_await ssh::AgentConnection::connect(fx->get("SSH_AGENT_MAIN"));
  if (agent) {
    auto ids = co_await agent->identities();
    auto s = co_await ssh::Session::connect(main, accept_any());
    if (ids && !ids->empty() && s) {
      auto r = co_await s->authenticate_with_agent(*agent, ids->front());
      out.push_back(r ? "agent" : r.error().key);
    } else {
      out.push_back("agent setup failed");
    }
  } else {
    out.push_back(agent.error().key);
  }
  auto closed = main;
  closed.port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  auto c = co_await ssh::Session::connect(closed, accept_any());
  out.push_back(c ? "connected" : c.error().key);
  co_return out;
}

// Runs only as the traced child of the test below.
TEST(SshFiles, AttemptsUnderTrace) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs under strace, started by SshFiles.ConnectsReadNoFileOfTheMachine";
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto r = run(attempts(fx));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (std::vector<std::string>{"channel", ssh::kErrAuthRefused, ssh::kErrHostKeyRejected, "agent",
                                          ssh::kErrConnect}));
}

TEST(SshFiles, ConnectsReadNoFileOfTheMachine) {
  if (std::getenv(kChildVariable)) GTEST_SKIP() << "this is the traced child";
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto home = fx->dir() / "logs" / "trace-home";
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / ".ssh");
  auto trace = fx->dir() / "logs" / "connect.trace";
  std::filesystem::remove(trace);
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  // LeakSanitizer stops the world with ptrace, which a traced process cannot.
  auto child = run_command("HOME=" + home.string() + " " + kChildVariable + "=1 ORVU_TEST_SSH=" + fx->dir().string() +
                           " ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o " + trace.string() +
                           " -e trace=open,openat,openat2,stat,lstat,newfstatat,statx,access,faccessat,faccessat2 " +
                           self.string() + " --gtest_filter=SshFiles.AttemptsUnderTrace 2>&1");
  ASSERT_EQ(child.status, 0) << child.out;
  ASSERT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  std::ifstream in(trace);
  ASSERT_TRUE(in) << trace;
  const auto* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::vector<std::string> forbidden = {"/etc/ssh/", std::string(pw->pw_dir) + "/.ssh", (home / ".ssh").string()};
  std::vector<std::string> touched;
  int lines = 0;
  for (std::string line; std::getline(in, line);) {
    ++lines;
    for (const auto& f : forbidden)
      if (line.find("\"" + f) != std::string::npos) touched.push_back(line);
  }
  EXPECT_GT(lines, 100) << "the trace holds hardly anything: was the child traced?";
  EXPECT_TRUE(touched.empty()) << "files of the machine's own SSH set-up touched:\n"
                               << [&] {
                                    std::string s;
                                    for (const auto& t : touched) s += t + "\n";
                                    return s;
                                  }();
}

}  // namespace
