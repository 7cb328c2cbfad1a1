// The SSH fixture as the transport's tests use it from C++: started for the process (or
// shared through ORVU_TEST_SSH), read from ssh.env, and reached with OpenSSH's own client.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/ssh_fixture.hpp"

namespace {

using orvu_test::run_command;

TEST(SshFixture, KeysAndAgentsLogInWithOpenSsh) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  struct Case {
    std::string how;
    bool works;
  };
  const Case cases[] = {
      {"-i " + fx->get("SSH_KEY_ED25519"), true},
      {"-i " + fx->get("SSH_KEY_EC_SEC1"), true},
      {"-i " + fx->get("SSH_KEY_REFUSED"), false},
      {"-o IdentityAgent=" + fx->get("SSH_AGENT_MAIN"), true},
      {"-o IdentityAgent=" + fx->get("SSH_AGENT_CERT"), true},
      {"-o IdentityAgent=" + fx->get("SSH_AGENT_EMPTY"), false},
  };
  for (const auto& c : cases) {
    auto r = fx->ssh(c.how + " " + fx->get("SSH_MAIN_ALIAS") + " echo logged-in");
    if (c.works) {
      EXPECT_EQ(r.status, 0) << c.how << ": " << r.out;
      EXPECT_EQ(r.out, "logged-in\n") << c.how;
    } else {
      EXPECT_NE(r.status, 0) << c.how << ": " << r.out;
      EXPECT_NE(r.out.find("Permission denied (publickey)"), std::string::npos) << c.how << ": " << r.out;
    }
  }
}

TEST(SshFixture, HostKeysAndFingerprintsMatchWhatTheServerShows) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto scan = run_command("ssh-keyscan -T 20 -t ed25519 -p " + fx->get("SSH_MAIN_PORT") + " 127.0.0.1 2>/dev/null");
  ASSERT_EQ(scan.status, 0) << scan.out;
  EXPECT_EQ(scan.out, "[127.0.0.1]:" + fx->get("SSH_MAIN_PORT") + " " + fx->get("SSH_MAIN_HOSTKEY_ED25519") + "\n");
  auto fp = run_command("ssh-keygen -l -E sha256 -f " + fx->get("SSH_MAIN_KNOWN_HOSTS") + " | grep ED25519");
  EXPECT_NE(fp.out.find(fx->get("SSH_MAIN_FP_ED25519")), std::string::npos) << fp.out;

  // A known_hosts naming another key for the server: OpenSSH refuses it as changed.
  auto kh = fx->dir() / "logs" / "mismatch_known_hosts";
  std::ofstream(kh) << "[127.0.0.1]:" << fx->get("SSH_MAIN_PORT") << " " << fx->get("SSH_OTHER_HOSTKEY_ED25519") << "\n";
  auto r = fx->ssh("-i " + fx->get("SSH_KEY_ED25519") + " -o UserKnownHostsFile=" + kh.string() +
                   " -o HostKeyAlgorithms=ssh-ed25519 main true");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("REMOTE HOST IDENTIFICATION HAS CHANGED"), std::string::npos) << r.out;
}

TEST(SshFixture, ChainReachesTheBastionOnlyThroughItsHops) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  auto r = fx->ssh("-J jump1,jump2 bastion echo on-bastion");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "on-bastion\n");
  // jump1 cannot reach the bastion itself: the chain is the only road.
  auto direct = fx->ssh("-J jump1 bastion true");
  EXPECT_NE(direct.status, 0) << direct.out;
}

}  // namespace
