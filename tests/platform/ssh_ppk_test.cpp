// PuTTY key files (v2 and v3, plain and encrypted, for ed25519, ECDSA and RSA) written by
// PuTTY's own puttygen from the fixture's authorised keys, read and used to log in at the
// fixture's real sshd; damaged files and wrong passphrases answer "unreadable".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ssh/key.hpp"
#include "platform/ssh/ppk.hpp"
#include "ssh_helpers.hpp"
#include "support/ssh_fixture.hpp"

namespace {

using namespace orvu_test::ssh_helpers;
using orvu_test::run_command;
using orvu_test::SshFixture;
using platform::Result;

// Makes PuTTY key files with puttygen, or damages copies of the fixture's own, and passes them to
// ssh::read_key_file; intact files go on to a real login through login_outcome. That call yields
// "accepted" or an error, so one string comparison covers reading, connecting and authenticating.
// The files it writes go under the fixture's logs folder. Bytes are loaded and written back in
// binary mode, so a damaged copy differs from its source only where the test changed it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(SshPuttyKey, EveryTypeAndVersionReadsAndLogsIn) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto dir = fx->dir() / "logs" / "ppk-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto passphrase = fx->get("SSH_KEY_PASSPHRASE");
  // puttygen takes the new passphrase from a file, not from its command line, so the file has to
  // exist before the first encrypted case runs.
  std::ofstream(dir / "passphrase") << passphrase << "\n";
  struct Case {
    std::string source;  // an authorised OpenSSH key of the fixture
    int version;
    bool encrypted;
  };
  std::vector<Case> cases;
  // Three sources, two versions and two encryption states give 12 cases.
  for (std::string k : {"SSH_KEY_ED25519", "SSH_KEY_ECDSA", "SSH_KEY_RSA"})
    for (int v : {2, 3})
      for (bool e : {false, true}) cases.push_back({k, v, e});
  for (const auto& c : cases) {
    std::string name = c.source + "-v" + std::to_string(c.version) + (c.encrypted ? "-enc" : "");
    auto out = dir / (name + ".ppk");
    auto made = run_command("puttygen " + fx->get(c.source) + " -O private -o " + out.string() + " --ppk-param version=" +
                            std::to_string(c.version) +
                            (c.encrypted ? " --new-passphrase " + (dir / "passphrase").string() : std::string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << name << ": " << made.out;
    // Reading with no passphrase comes first, because an encrypted file must answer "encrypted"
    // here and "unreadable" only once a wrong passphrase is given.
    auto bare = ssh::read_key_file(out);
    if (c.encrypted) {
      ASSERT_FALSE(bare) << name;
      EXPECT_EQ(bare.error().key, ssh::kErrKeyEncrypted) << name;
      auto wrong = ssh::read_key_file(out, "not the passphrase");
      ASSERT_FALSE(wrong) << name;
      EXPECT_EQ(wrong.error().key, ssh::kErrKeyUnreadable) << name;
      // The detail has to mention the MAC, which shows that the wrong passphrase was caught by the
      // integrity check.
      EXPECT_NE(wrong.error().detail.find("MAC"), std::string::npos) << name << ": " << wrong.error().detail;
    } else {
      EXPECT_TRUE(bare) << name << ": " << bare.error().describe();
    }
    auto r = run(login_outcome(options_for(*fx, "MAIN"), out.string(), c.encrypted ? passphrase : ""));
    EXPECT_EQ(r ? *r : r.error().describe(), "accepted") << name;
  }
}

TEST(SshPuttyKey, TheFixturesPuttyKeysLogIn) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  for (std::string k : {"SSH_KEY_PPK3", "SSH_KEY_PPK2", "SSH_KEY_PPK3_ENC", "SSH_KEY_PPK2_ENC"}) {
    bool enc = k.ends_with("_ENC");
    auto r = run(login_outcome(options_for(*fx, "MAIN"), fx->get(k), enc ? fx->get("SSH_KEY_PASSPHRASE") : ""));
    EXPECT_EQ(r ? *r : r.error().describe(), "accepted") << k;
  }
}

// A file changed after PuTTY wrote it fails its MAC or its structure, never reads as another key.
TEST(SshPuttyKey, DamagedFilesAreUnreadable) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto dir = fx->dir() / "logs";
  for (std::string k : {"SSH_KEY_PPK3", "SSH_KEY_PPK2", "SSH_KEY_PPK3_ENC"}) {
    auto text = read_file(fx->get(k));
    auto mac = text.find("Private-MAC: ");
    ASSERT_NE(mac, std::string::npos) << k;
    auto flip_mac = text;
    // "Private-MAC: " is 13 characters long, so this is the first hex digit of the MAC. Swapping
    // it for '0', or for '1' when it was '0', always changes the value and keeps the line well
    // formed.
    auto& digit = flip_mac[mac + 13];
    digit = digit == '0' ? '1' : '0';
    auto comment = text.find("Comment: ");
    ASSERT_NE(comment, std::string::npos);
    auto other_comment = text;
    other_comment.insert(comment + 9, "x");  // the MAC covers the comment
    // Everything from the private section on is dropped, the MAC line included.
    auto cut = text.substr(0, text.find("Private-Lines:"));
    const std::pair<std::string, std::string> damaged[] = {
        {"mac", flip_mac}, {"comment", other_comment}, {"cut", cut}, {"version", "PuTTY-User-Key-File-9: ssh-ed25519\n"}};
    for (const auto& [name, body] : damaged) {
      auto path = dir / ("damaged-" + name + ".ppk");
      std::ofstream(path, std::ios::binary) << body;
      // The encrypted file gets its right passphrase, so the failure can only come from the
      // damage.
      auto r = ssh::read_key_file(path, k.ends_with("_ENC") ? fx->get("SSH_KEY_PASSPHRASE") : "");
      ASSERT_FALSE(r) << k << " " << name;
      EXPECT_EQ(r.error().key, ssh::kErrKeyUnreadable) << k << " " << name;
      // The other two bodies break the structure of the file, so their detail is left open and
      // only the error key is checked.
      if (name == "mac" || name == "comment") {
        EXPECT_NE(r.error().detail.find("MAC"), std::string::npos) << k << " " << name << ": " << r.error().detail;
      }
    }
  }
}

}  // namespace
