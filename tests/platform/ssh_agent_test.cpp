// The agent client against the fixture's real ssh-agents (tests/ssh): the listing compared with
// `ssh-add -L`, logins with one chosen identity against the real sshd, and agents that break off.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/co_try.hpp"
#include "platform/ssh/agent.hpp"
#include "platform/ssh/session.hpp"
#include "ssh_helpers.hpp"
#include "support/ssh_fixture.hpp"

namespace {

using namespace orvu_test::ssh_helpers;
using orvu_test::run_command;
using orvu_test::SshFixture;
using platform::Result;

// The socket path is taken by value because the coroutine may be suspended while it is still in
// use. The list is awaited here instead of handing the task on, as agent is a local and must live
// until its answer is read.
rt::Task<Result<std::vector<ssh::AgentIdentity>>> list_agent(std::string socket) {
  ORVU_CO_TRY(auto agent, co_await ssh::AgentConnection::connect(socket));
  co_return co_await agent.identities();
}

TEST(SshAgent, ListingEqualsSshAddInOrderWithCertificatesMarked) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  for (std::string name : {"SSH_AGENT_MAIN", "SSH_AGENT_CERT", "SSH_AGENT_EMPTY"}) {
    auto socket = fx->get(name);
    auto r = run(list_agent(socket));
    ASSERT_TRUE(r) << name << ": " << r.error().describe();
    auto oracle = run_command("SSH_AUTH_SOCK=" + socket + " ssh-add -L");
    std::vector<std::string> want;
    std::istringstream lines(oracle.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find(' ') != std::string::npos) want.push_back(line);  // "The agent has no identities." has spaces too
    // Handled before the status check below, because ssh-add -L exits with an error when the agent
    // holds no keys; the text it prints then is no key list to compare with.
    if (name == "SSH_AGENT_EMPTY") {
      EXPECT_NE(oracle.status, 0) << oracle.out;
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_EQ(oracle.status, 0) << oracle.out;
    std::vector<std::string> got;
    int certificates = 0;
    for (const auto& id : *r) {
      got.push_back(id.type + " " + id.base64() + (id.comment.empty() ? "" : " " + id.comment));
      EXPECT_EQ(id.certificate, id.type.find("-cert-v01@openssh.com") != std::string::npos) << id.type;
      certificates += id.certificate;
    }
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(certificates, name == "SSH_AGENT_CERT" ? 1 : 0) << name;
  }
}

// The login loop a caller runs over the agent: certificates skipped, each plain identity in the
// agent's order offered on its own. Answers "no identities", "accepted TYPE" or "refused".
rt::Task<Result<std::string>> agent_login(ssh::Options o, std::string socket) {
  ORVU_CO_TRY(auto agent, co_await ssh::AgentConnection::connect(socket));
  ORVU_CO_TRY(auto ids, co_await agent.identities());
  if (ids.empty()) co_return std::string("no identities");
  ORVU_CO_TRY(auto session, co_await ssh::Session::connect(std::move(o), accept_any()));
  // The offers all go over the same session. Only a plain refusal moves on to the next identity;
  // another error, such as an agent that hangs up, ends the loop and is passed to the caller.
  for (const auto& id : ids) {
    if (id.certificate) continue;
    auto r = co_await session.authenticate_with_agent(agent, id);
    if (r) co_return "accepted " + id.type;
    if (r.error().key != ssh::kErrAuthRefused) co_return std::unexpected(r.error());
  }
  co_return std::string("refused");
}

TEST(SshAgent, OneChosenIdentityLogsInAgainstTheRealServer) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  struct Case {
    std::string agent;
    std::string server;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"SSH_AGENT_MAIN", "MAIN", "accepted ssh-ed25519"},
      {"SSH_AGENT_EMPTY", "MAIN", "no identities"},
      // The certificate is skipped and its plain key is not authorised.
      {"SSH_AGENT_CERT", "MAIN", "refused"},
  };
  for (const auto& c : cases) {
    auto r = run(agent_login(options_for(*fx, c.server), fx->get(c.agent)));
    EXPECT_EQ(r ? *r : r.error().describe(), c.outcome) << c.agent << " on " << c.server;
  }
}

// Only the identity handed over is offered. The certificate agent logs OpenSSH in (with the
// certificate); handed its plain key, which is not authorised, the login is refused.
rt::Task<Result<std::string>> chosen_identity(ssh::Options o, std::string socket, std::string type) {
  ORVU_CO_TRY(auto agent, co_await ssh::AgentConnection::connect(socket));
  ORVU_CO_TRY(auto ids, co_await agent.identities());
  // The whole type must be equal, so ssh-ed25519 does not pick the certificate, whose type only
  // begins that way.
  auto it = std::find_if(ids.begin(), ids.end(), [&](const ssh::AgentIdentity& id) { return id.type == type; });
  if (it == ids.end()) co_return platform::fail("test.agent", {}, "the agent holds no " + type + " key");
  ORVU_CO_TRY(auto session, co_await ssh::Session::connect(std::move(o), accept_any()));
  auto r = co_await session.authenticate_with_agent(agent, *it);
  // The error's key is returned as a normal value, so the test can expect a refusal; failures
  // before the login still come back as errors.
  co_return r ? std::string("accepted") : r.error().key;
}

TEST(SshAgent, OnlyTheChosenIdentityIsOffered) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  // Shows first that OpenSSH gets in with this agent. The refusal below then comes from offering
  // the plain key alone, not from the server or the fixture.
  auto oracle = fx->ssh("-o IdentityAgent=" + fx->get("SSH_AGENT_CERT") + " main true");
  ASSERT_EQ(oracle.status, 0) << oracle.out;
  auto plain = run(chosen_identity(options_for(*fx, "MAIN"), fx->get("SSH_AGENT_CERT"), "ssh-ed25519"));
  EXPECT_EQ(plain ? *plain : plain.error().describe(), ssh::kErrAuthRefused);
  // The RSA key, second in the main agent, signs through the agent too.
  auto rsa = run(chosen_identity(options_for(*fx, "MAIN"), fx->get("SSH_AGENT_MAIN"), "ssh-rsa"));
  EXPECT_EQ(rsa ? *rsa : rsa.error().describe(), "accepted");
}

TEST(SshAgent, MissingAgentsAreNoAgent) {
  std::string saved = std::getenv("SSH_AUTH_SOCK") ? std::getenv("SSH_AUTH_SOCK") : "";
  ::unsetenv("SSH_AUTH_SOCK");
  auto unset = run([]() -> rt::Task<Result<bool>> {
    ORVU_CO_TRY(auto agent, co_await ssh::AgentConnection::connect());
    co_return bool(agent);
  }());
  // Put back before the first ASSERT, which would leave the test at once and keep the variable
  // unset for the tests after it.
  if (!saved.empty()) ::setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().key, ssh::kErrNoAgent);
  EXPECT_EQ(unset.error().detail, "SSH_AUTH_SOCK is not set");
  auto missing = run(list_agent((std::filesystem::temp_directory_path() / "orvu-no-such-agent.sock").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, ssh::kErrNoAgent);
  EXPECT_EQ(missing.error().detail, "No such file or directory");
}

// An agent on a Unix socket that answers the key list from the real agent and then misbehaves:
// "cut" sends half of its list answer and closes; "no-sign" closes when asked to sign.
struct BrokenAgent {
  std::filesystem::path path;
  int listener = -1;
  std::thread thread;

  // Reads exactly n bytes, since one read on a stream socket may return fewer. False means an
  // error or a client that closed, also in the middle of a message.
  static bool read_all(int fd, char* p, std::size_t n) {
    while (n) {
      auto r = ::read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  static std::string frame(const std::string& body) {
    std::string out;
    ssh::put_string(out, body);
    return out;
  }

  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns. A file left by an earlier run is removed first, because bind fails on
  // a path that exists. When listening fails, no thread is started and the test is marked as
  // failed. The thread uses listener through this, so the object has to stay in place while it
  // runs.
  BrokenAgent(const std::filesystem::path& dir, std::string mode, std::string real_list_answer) {
    path = dir / ("broken-agent-" + mode + ".sock");
    std::filesystem::remove(path);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
      return;
    }
    thread = std::thread([this, mode, list = std::move(real_list_answer)] {
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        for (;;) {
          char head[4];
          if (!read_all(fd, head, 4)) break;
          std::string body(ssh::get_u32(head), '\0');
          if (!read_all(fd, body.data(), body.size())) break;
          auto answer = frame(list);
          if (mode == "cut") {
            (void)!::write(fd, answer.data(), answer.size() / 2);
            break;
          }
          if (static_cast<unsigned char>(body[0]) == ssh::kAgentSignRequest) break;
          (void)!::write(fd, answer.data(), answer.size());
        }
        ::close(fd);
      }
    });
  }
  // The shutdown wakes the thread from accept, which then fails and ends the loop; only after that
  // can join return. A client still connected would hold the thread in its inner loop, so
  // connections have to be closed before this runs.
  ~BrokenAgent() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    if (thread.joinable()) thread.join();
    std::filesystem::remove(path);
  }
};

// Returns the answer's body without its length, starting with the type byte, which is the form
// BrokenAgent frames again.
rt::Task<Result<std::string>> raw_list(std::string socket) {
  ORVU_CO_TRY(auto agent, co_await ssh::AgentConnection::connect(socket));
  co_return co_await agent.request(std::string(1, static_cast<char>(ssh::kAgentRequestIdentities)));
}

TEST(SshAgent, AnAgentBreakingOffIsAClearErrorNotAHang) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto list = run(raw_list(fx->get("SSH_AGENT_MAIN")));
  ASSERT_TRUE(list) << list.error().describe();
  {
    // Half of the framed answer covers the length and part of the list, so the client knows that
    // more is due when the connection closes. The scope ends the agent, thread and socket file
    // included, before the next one starts.
    BrokenAgent cut(fx->dir() / "logs", "cut", *list);
    auto r = run(list_agent(cut.path.string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, ssh::kErrNoAgent) << r.error().describe();
    EXPECT_EQ(r.error().detail, "the agent closed the connection in the middle of its answer");
  }
  {
    BrokenAgent no_sign(fx->dir() / "logs", "no-sign", *list);
    auto r = run(agent_login(options_for(*fx, "MAIN"), no_sign.path.string()));
    ASSERT_FALSE(r) << *r;
    // kErrAuthFailed and not kErrAuthRefused, so agent_login stops here instead of offering the
    // next key to an agent that is gone.
    EXPECT_EQ(r.error().key, ssh::kErrAuthFailed) << r.error().describe();
    EXPECT_EQ(r.error().detail, "the agent closed the connection") << r.error().describe();
  }
}

TEST(SshAgent, MalformedListsAreRejected) {
  // Builds a valid answer of 71 bytes: type 1, count 4, then the key blob (51) and the comment
  // (7), each after a length of 4.
  std::string one_key;
  one_key.push_back(char(ssh::kAgentIdentitiesAnswer));
  ssh::put_u32(one_key, 1);
  std::string blob;
  ssh::put_string(blob, "ssh-ed25519");
  ssh::put_string(blob, std::string(32, 'k'));
  ssh::put_string(one_key, blob);
  ssh::put_string(one_key, "comment");
  ASSERT_TRUE(ssh::parse_agent_identities(one_key));
  // Cutting 3 bytes leaves 4 of the comment's announced 7; keeping 3 ends inside the count.
  const std::pair<std::string, std::string> cases[] = {
      {"", "the agent sent an empty answer"},
      {std::string(1, char(ssh::kAgentFailure)), "the agent refused to list its keys"},
      {std::string(1, char(14)), "unexpected answer 14 to the key list request"},
      {one_key.substr(0, one_key.size() - 3), "the key list is cut short"},
      {one_key.substr(0, 3), "the key list is cut short"},
  };
  for (const auto& [answer, text] : cases) {
    auto r = ssh::parse_agent_identities(answer);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().key, ssh::kErrNoAgent);
    EXPECT_EQ(r.error().detail, text);
  }
  // A count larger than the entries is cut short too, not a read past the end.
  auto big = one_key;
  // The count fills bytes 1 to 4, high byte first, so this turns 1 into 9.
  big[4] = 9;
  EXPECT_FALSE(ssh::parse_agent_identities(big));
}

}  // namespace
