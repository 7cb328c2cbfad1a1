// The first hop's handshake against the fixture's real sshd (tests/ssh), the server's key
// checked against known_hosts files written here, by ssh-keyscan and hashed by ssh-keygen -H,
// with fingerprints from ssh-keygen -lf.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "orvu_transport/ssh_hop.hpp"
#include "support/ssh_fixture.hpp"

namespace orvu_transport {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_test::run_command;
using orvu_test::SshFixture;

constexpr auto kTestLimit = std::chrono::seconds(60);

// "accepted", or the error's message key followed by its shown text.
std::string attempt(SshTarget hop, std::shared_ptr<KnownHosts> store, platform::ssh::Options limits = {}) {
  rt::Runtime r(2);
  auto done = rt::block_on(r.executor(), rt::timeout(kTestLimit, connect_first_hop(std::move(hop), store, limits)));
  if (!done || !*done) return "test limit passed";
  auto& outcome = **done;
  if (outcome) return "accepted";
  const auto& e = outcome.error();
  std::string key = e.is<SshError::HostKeyMismatch>()  ? "ssh.hostKeyMismatch"
                    : e.is<SshError::HostKeyUnknown>() ? "ssh.hostKeyUnknown"
                    : e.is<SshError::Connect>()        ? "ssh.connect"
                                                       : "other";
  return key + ": " + to_text(e, Language::English);
}

// A case's name as a file name: OpenSSH takes UserKnownHostsFile as a list split at blanks.
std::string file_name(std::string name) {
  for (auto& ch : name)
    if (ch == ' ' || ch == ',') ch = '-';
  return name;
}

struct Files {
  fs::path dir;
  explicit Files(const SshFixture& fx) : dir(fx.dir() / "logs" / ("first-hop-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  std::shared_ptr<KnownHosts> store(const std::string& name, const std::string& text) {
    auto path = dir / file_name(name);
    std::ofstream(path, std::ios::binary) << text;
    auto s = KnownHosts::load(path);
    EXPECT_TRUE(s) << s.error().describe();
    return s ? *s : nullptr;
  }
};

SshTarget target(const SshFixture& fx, const std::string& server) {
  SshTarget t;
  t.host = "127.0.0.1";
  t.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  t.user = fx.get("SSH_USER");
  return t;
}

// OpenSSH's client on the same known_hosts file, checking strictly: "accepted", "changed, line
// N" (the offending line it names), "revoked" or "unknown".
std::string openssh_verdict(const SshFixture& fx, const std::string& alias, const fs::path& file) {
  auto r = fx.ssh("-o UserKnownHostsFile=" + file.string() + " -o StrictHostKeyChecking=yes -i " +
                  fx.get("SSH_KEY_ED25519") + " " + alias + " true");
  if (r.status == 0) return "accepted";
  if (r.out.find("REVOKED HOST KEY") != std::string::npos) return "revoked";
  auto offending = r.out.find("Offending ");
  if (r.out.find("HOST IDENTIFICATION HAS CHANGED") != std::string::npos && offending != std::string::npos) {
    auto colon = r.out.find(':', r.out.find(file.string(), offending) + file.string().size());
    return "changed, line " + std::to_string(std::atoi(r.out.c_str() + colon + 1));
  }
  if (r.out.find("Host key verification failed") != std::string::npos) return "unknown";
  return "unexpected: " + r.out;
}

TEST(FirstHop, HostKeyCheckAgainstTheRealServer) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  Files files(*fx);
  auto main = target(*fx, "MAIN");
  std::string name = "[127.0.0.1]:" + std::to_string(main.port);
  auto own = fx->get("SSH_MAIN_HOSTKEY_ED25519");       // "ssh-ed25519 BASE64"
  auto other = fx->get("SSH_OTHER_HOSTKEY_ED25519");    // a key no server has
  auto other2 = fx->get("SSH_JUMP_HOSTKEY_ED25519");    // another server's key
  auto rsa_only = target(*fx, "HOSTKEY_RSA");
  std::string rsa_name = "[127.0.0.1]:" + std::to_string(rsa_only.port);
  // The fingerprint OpenSSH's own tool prints for the RSA-only server's key.
  auto lf = run_command("ssh-keygen -l -E sha256 -f " + fx->get("SSH_HOSTKEY_RSA_KNOWN_HOSTS") + " | grep RSA");
  ASSERT_EQ(lf.status, 0) << lf.out;
  auto fp_at = lf.out.find("SHA256:");
  ASSERT_NE(fp_at, std::string::npos) << lf.out;
  auto rsa_fp = lf.out.substr(fp_at, lf.out.find(' ', fp_at) - fp_at);

  struct Case {
    std::string name;
    SshTarget hop;
    std::string file;
    std::string outcome;
    std::string alias;    // the server in the fixture's ssh_config, for OpenSSH's own verdict
    std::string openssh;  // what OpenSSH's ssh makes of the same file
  };
  auto path_of = [&](const std::string& f) { return (files.dir / file_name(f)).string(); };
  const std::vector<Case> cases = {
      {"same key", main, name + " " + own + "\n", "accepted", "main", "accepted"},
      {"same type, two other keys", main, name + " " + other + "\n#\n" + name + " " + other2 + "\n",
       "ssh.hostKeyMismatch: The host key of 127.0.0.1 differs from " + path_of("same type, two other keys") +
           " (line 3).",
       "main", "changed, line 3"},
      {"only another type known", rsa_only, rsa_name + " " + other + "\n",
       "ssh.hostKeyUnknown: Unknown host key for 127.0.0.1: " + rsa_fp, "hostkey-rsa",
       // OpenSSH calls a key of a type the file does not hold for the host "changed"; the
       // transport asks the user to trust it instead, as its rules say.
       "changed, line 1"},
      {"revoked after an accepting line", main, name + " " + own + "\n@revoked " + name + " " + own + "\n",
       "ssh.hostKeyMismatch: The host key of 127.0.0.1 differs from " + path_of("revoked after an accepting line") +
           " (line 2).",
       "main", "revoked"},
      // OpenSSH looks a host on another port up without the port too when the bracketed name is
      // not found; the bare address is negated as well so that its fallback does not apply.
      {"negated, same key", main, "*,!127.0.0.1,!" + name + " " + own + "\n",
       "ssh.hostKeyUnknown: Unknown host key for 127.0.0.1: " + fx->get("SSH_MAIN_FP_ED25519"), "main", "unknown"},
      {"negated, other key", main, "*,!127.0.0.1,!" + name + " " + other + "\n",
       "ssh.hostKeyUnknown: Unknown host key for 127.0.0.1: " + fx->get("SSH_MAIN_FP_ED25519"), "main", "unknown"},
  };
  for (const auto& c : cases) {
    auto got = attempt(c.hop, files.store(c.name, c.file));
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << got;
    EXPECT_EQ(openssh_verdict(*fx, c.alias, files.dir / file_name(c.name)), c.openssh) << c.name;
  }
}

TEST(FirstHop, KeyscanFileHashedBySshKeygenAccepts) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  Files files(*fx);
  auto main = target(*fx, "MAIN");
  auto file = files.dir / "hashed";
  auto scan = run_command("ssh-keyscan -T 20 -p " + std::to_string(main.port) + " 127.0.0.1 2>/dev/null > " +
                          file.string() + " && ssh-keygen -H -f " + file.string() + " 2>&1");
  ASSERT_EQ(scan.status, 0) << scan.out;
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(text.find("127.0.0.1"), std::string::npos) << "not hashed:\n" << text;
  auto store = KnownHosts::load(file);
  ASSERT_TRUE(store);
  EXPECT_EQ(attempt(main, *store), "accepted");
  // The store's own lookup for the host on port 22 finds none of these entries.
  auto key = fx->get("SSH_MAIN_HOSTKEY_ED25519");
  auto p = (*store)->verify("127.0.0.1", 22, {"ssh-ed25519", key.substr(key.find(' ') + 1), "SHA256:x"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->is<SshError::HostKeyUnknown>());
}

TEST(FirstHop, TrustedKeyAcceptsWithoutReload) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  Files files(*fx);
  auto main = target(*fx, "MAIN");
  auto store = files.store("trust", "");
  rt::Runtime r(2);
  auto done = rt::block_on(r.executor(), rt::timeout(kTestLimit, connect_first_hop(main, store)));
  ASSERT_TRUE(done && *done) << "the test's limit passed";
  auto& first = **done;
  ASSERT_FALSE(first);
  auto* unknown = first.error().get<SshError::HostKeyUnknown>();
  ASSERT_NE(unknown, nullptr) << to_text(first.error(), Language::English);
  ASSERT_TRUE(store->append(unknown->host, unknown->port, unknown->key_type, unknown->key));
  EXPECT_EQ(attempt(main, store), "accepted");
}

TEST(FirstHop, TransportFailuresAreConnect) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  Files files(*fx);
  auto store = files.store("empty", "");
  auto closed = target(*fx, "MAIN");
  closed.port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  EXPECT_EQ(attempt(closed, store), "ssh.connect: Connection to the bastion failed: Connection refused");
  // A listener that accepts and stays silent: the shortened limit, named.
  rt::Runtime listener_rt(1);
  boost::asio::ip::tcp::acceptor silent(listener_rt.executor(), {boost::asio::ip::address_v4::loopback(), 0});
  SshTarget quiet = closed;
  quiet.port = silent.local_endpoint().port();
  platform::ssh::Options limits;
  limits.handshake_timeout = std::chrono::milliseconds(700);
  auto got = attempt(quiet, store, limits);
  EXPECT_EQ(got.rfind("ssh.connect: ", 0), 0u) << got;
  EXPECT_NE(got.find("time limit"), std::string::npos) << got;
}

}  // namespace
}  // namespace orvu_transport
