// Logging hops in against the fixture's real sshd and ssh-agents (tests/ssh), with passphrases
// in a real Secret Service (the private gnome-keyring of tests/keyring) seeded by secret-tool.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "orvu_transport/ssh_auth.hpp"
#include "orvu_transport/ssh_hop.hpp"
#include "platform/crypto.hpp"
#include "platform/ssh/agent.hpp"
#include "support/keyring_fixture.hpp"
#include "support/ssh_fixture.hpp"

namespace orvu_transport {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_test::KeyringFixture;
using orvu_test::SshFixture;

constexpr auto kTestLimit = std::chrono::seconds(90);

SshTarget target(const SshFixture& fx, const std::string& server, std::optional<fs::path> key) {
  SshTarget t;
  t.host = "127.0.0.1";
  t.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  t.user = fx.get("SSH_USER");
  t.identity_file = std::move(key);
  return t;
}

// "accepted", or the error's message key followed by its English text.
std::string login(const SshFixture& fx, SshTarget hop) {
  auto store = KnownHosts::load(fx.get("SSH_KNOWN_HOSTS"));
  if (!store) return "known_hosts: " + store.error().describe();
  rt::Runtime r(2);
  auto done = rt::block_on(r.executor(), rt::timeout(kTestLimit, establish_ssh_session(std::move(hop), *store, nullptr, {}, {})));
  if (!done || !*done) return "test limit passed";
  auto& outcome = **done;
  if (outcome) return "accepted";
  const auto& e = outcome.error();
  std::string key = e.is<SshError::AuthFailed>()           ? "ssh.authFailed"
                    : e.is<SshError::NoAgent>()            ? "ssh.noAgent"
                    : e.is<SshError::KeyUnreadable>()      ? "ssh.keyUnreadable"
                    : e.is<SshError::PassphraseRequired>() ? "ssh.passphraseRequired"
                    : e.is<SshError::Connect>()            ? "ssh.connect"
                                                           : "other";
  return key + ": " + to_text(e, Language::English);
}

// SSH_AUTH_SOCK for one block of a test; restored after.
class AgentSocket {
 public:
  explicit AgentSocket(const std::optional<std::string>& path) {
    if (const char* v = std::getenv("SSH_AUTH_SOCK")) old_ = v;
    if (path) ::setenv("SSH_AUTH_SOCK", path->c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
  }
  ~AgentSocket() {
    if (old_) ::setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
  }

 private:
  std::optional<std::string> old_;
};

// A folder of this test's own key copies (so that entries of one test name paths no other uses,
// also when the test runs again in the same process: the keyring keeps what a run stored).
fs::path work_dir(const SshFixture& fx, const std::string& name) {
  static int runs = 0;
  auto dir = fx.dir() / "logs" / (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

fs::path copy_key(const SshFixture& fx, const std::string& var, const fs::path& dir, const std::string& name) {
  auto to = dir / name;
  fs::copy_file(fx.get(var), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  return to;
}

TEST(SshAuth, KeyFilesWithStoredPassphrasesAgainstTheRealServer) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto& keyring = KeyringFixture::shared();
  auto dir = work_dir(*fx, "key-files");
  auto passphrase = fx->get("SSH_KEY_PASSPHRASE");
  AgentSocket agent(fx->get("SSH_AGENT_MAIN"));  // there, but a hop with a key file must not use it

  struct Case {
    std::string name;
    std::string key_var;
    std::string server;
    std::optional<std::string> service;  // where the passphrase is seeded
    std::string seeded;                  // the passphrase seeded
    std::string outcome;                 // "accepted" or the start of the error
  };
  const std::vector<Case> cases = {
      {"openssh ed25519", "SSH_KEY_ED25519", "MAIN", {}, "", "accepted"},
      {"openssh ecdsa", "SSH_KEY_ECDSA", "MAIN", {}, "", "accepted"},
      {"openssh rsa", "SSH_KEY_RSA", "MAIN", {}, "", "accepted"},
      {"pem pkcs1 rsa", "SSH_KEY_RSA_PKCS1", "MAIN", {}, "", "accepted"},
      {"pem sec1 ec", "SSH_KEY_EC_SEC1", "MAIN", {}, "", "accepted"},
      {"pkcs8 ec", "SSH_KEY_EC_PKCS8", "MAIN", {}, "", "accepted"},
      {"putty v3", "SSH_KEY_PPK3", "MAIN", {}, "", "accepted"},
      {"putty v2", "SSH_KEY_PPK2", "MAIN", {}, "", "accepted"},
      {"encrypted, nothing stored", "SSH_KEY_ED25519_ENC", "MAIN", {}, "",
       "ssh.passphraseRequired: The key DIR/encrypted, nothing stored is encrypted and needs a passphrase."},
      {"encrypted, current service", "SSH_KEY_ED25519_ENC", "MAIN", "dev.zelto.orvu.k8s.ssh", passphrase, "accepted"},
      {"encrypted pkcs1, older service", "SSH_KEY_RSA_PKCS1_ENC", "MAIN", "dev.zelto.orvu.ssh", passphrase,
       "accepted"},
      {"encrypted pkcs8, oldest service", "SSH_KEY_RSA_PKCS8_ENC", "MAIN", "io.tarvelin.norvex.ssh", passphrase,
       "accepted"},
      {"encrypted putty v3, older service", "SSH_KEY_PPK3_ENC", "MAIN", "dev.zelto.orvu.ssh", passphrase, "accepted"},
      {"encrypted putty v2, current service", "SSH_KEY_PPK2_ENC", "MAIN", "dev.zelto.orvu.k8s.ssh", passphrase,
       "accepted"},
      {"encrypted, wrong passphrase", "SSH_KEY_ED25519_ENC", "MAIN", "dev.zelto.orvu.k8s.ssh", "not the passphrase",
       "ssh.keyUnreadable: Key DIR/encrypted, wrong passphrase cannot be read: "},
      {"not authorised", "SSH_KEY_REFUSED", "MAIN", {}, "",
       "ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: Schluessel DIR/not authorised)"},
      // RSA key files sign with rsa-sha2-256 only.
      {"rsa at sha256-only", "SSH_KEY_RSA", "RSA_SHA256", {}, "", "accepted"},
      {"rsa at sha512-only", "SSH_KEY_RSA", "RSA_SHA512", {}, "",
       "ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: Schluessel DIR/rsa at sha512-only)"},
  };
  auto with_dir = [&](std::string text) {
    for (auto at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + 1))
      text.replace(at, 3, dir.string());
    return text;
  };
  for (const auto& c : cases) {
    auto path = copy_key(*fx, c.key_var, dir, c.name);
    if (c.service) keyring.seed(*c.service, path.string(), c.seeded);
    auto got = login(*fx, target(*fx, c.server, path));
    auto want = with_dir(c.outcome);
    EXPECT_EQ(got.substr(0, want.size()), want) << c.name << ": " << got;
    // Reading never writes: an entry found under an older service stays where it is.
    if (c.service != "dev.zelto.orvu.k8s.ssh") {
      EXPECT_EQ(keyring.count("dev.zelto.orvu.k8s.ssh", path.string()), 0) << c.name;
    }
  }
  // A file that is not there.
  auto missing = dir / "no such key";
  auto got = login(*fx, target(*fx, "MAIN", missing));
  EXPECT_EQ(got.substr(0, 17), "ssh.keyUnreadable") << got;
  EXPECT_NE(got.find(missing.string()), std::string::npos) << got;
}

// A Unix socket that listens and is never answered: whether anything connected to it.
class SilentSocket {
 public:
  explicit SilentSocket(fs::path path) : path_(std::move(path)) {
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~SilentSocket() {
    ::close(fd_);
    fs::remove(path_);
  }
  const fs::path& path() const { return path_; }
  // Takes a waiting connection and hangs up on it (the caller sees the agent go away).
  bool was_contacted() const {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // Waits for a connection (up to `limit`) and hangs up on it.
  bool await_contact(std::chrono::seconds limit) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count() * 1000)) != 1) return false;
    return was_contacted();
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST(SshAuth, AHopWithAKeyFileNeverContactsTheAgent) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto dir = work_dir(*fx, "no-agent-contact");
  SilentSocket watch(dir / "agent.sock");
  AgentSocket agent(watch.path().string());
  for (std::string var : {"SSH_KEY_ED25519", "SSH_KEY_REFUSED"}) {
    auto got = login(*fx, target(*fx, "MAIN", fx->get(var)));
    EXPECT_EQ(got.substr(0, 8), var == "SSH_KEY_ED25519" ? "accepted" : "ssh.auth") << var << ": " << got;
    EXPECT_FALSE(watch.was_contacted()) << var;
  }
  // The socket does see a connection: a hop without a key file goes there, and finds the agent
  // gone when the socket hangs up.
  bool contacted = false;
  std::thread hang_up([&] { contacted = watch.await_contact(kTestLimit); });
  auto got = login(*fx, target(*fx, "MAIN", std::nullopt));
  hang_up.join();
  EXPECT_TRUE(contacted) << "the agent socket saw no connection";
  EXPECT_EQ(got.substr(0, 11), "ssh.noAgent") << got;
}

TEST(SshAuth, AgentLoginAgainstTheRealServer) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  struct Case {
    std::string name;
    std::optional<std::string> agent_var;  // none: SSH_AUTH_SOCK unset
    std::string server;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"no SSH_AUTH_SOCK", {}, "MAIN", "ssh.noAgent: no ssh-agent reachable (is SSH_AUTH_SOCK set?): "},
      {"empty agent", "SSH_AGENT_EMPTY", "MAIN",
       "ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: ssh-agent (keine Schluessel geladen))"},
      // The certificate is skipped; its plain key is not authorised.
      {"certificate and its key", "SSH_AGENT_CERT", "MAIN",
       "ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: ssh-agent)"},
      {"keys", "SSH_AGENT_MAIN", "MAIN", "accepted"},
      // The ed25519 key is refused there; the RSA key after it signs with the algorithm libssh
      // chooses for the server (rsa-sha2-512), which the sha256-only server refuses.
      {"rsa key at sha512-only", "SSH_AGENT_MAIN", "RSA_SHA512", "accepted"},
      {"rsa key at sha256-only", "SSH_AGENT_MAIN", "RSA_SHA256",
       "ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: ssh-agent)"},
  };
  for (const auto& c : cases) {
    AgentSocket agent(c.agent_var ? std::optional(fx->get(*c.agent_var)) : std::nullopt);
    auto got = login(*fx, target(*fx, c.server, std::nullopt));
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome) << c.name << ": " << got;
  }
  // A socket where nothing listens.
  AgentSocket gone((fx->dir() / "logs" / "no-agent-here.sock").string());
  auto got = login(*fx, target(*fx, "MAIN", std::nullopt));
  EXPECT_EQ(got.substr(0, 11), "ssh.noAgent") << got;
}

TEST(SshAuth, OnlyPlainAgentKeysAreOffered) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto log = fs::path(fx->get("SSH_MAIN_LOG"));
  auto before = fs::file_size(log);
  AgentSocket agent(fx->get("SSH_AGENT_CERT"));
  auto got = login(*fx, target(*fx, "MAIN", std::nullopt));
  EXPECT_EQ(got, "ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: ssh-agent)");
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(before));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("ED25519 SHA256:"), std::string::npos) << text;
  EXPECT_EQ(text.find("CERT"), std::string::npos) << text;
}

// Many agent logins, many at once on one runtime: each ends, and each is accepted. A login
// waits on the server's answers while libssh talks to the agent on a thread of its own; an
// answer that arrives meanwhile must still wake it.
rt::Task<std::vector<std::string>> many_agent_logins(std::shared_ptr<KnownHosts> store, SshTarget hop, int count) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<std::string> outcomes;
  // 16 in flight (the fixture's sshd takes up to 200 unauthenticated connections at once).
  constexpr int kAtOnce = 16;
  for (int done = 0; done < count; done += kAtOnce) {
    std::vector<rt::JoinHandle<std::expected<platform::ssh::Session, SshError>>> running;
    for (int i = done; i < std::min(count, done + kAtOnce); ++i) {
      platform::ssh::Options limits;
      running.push_back(rt::spawn(ex, establish_ssh_session(hop, store, nullptr, std::string(), limits), "login"));
    }
    for (auto& h : running) {
      auto r = co_await h.join();
      if (!r) outcomes.push_back("task: " + r.error().describe());
      else if (!*r) outcomes.push_back(to_text(r->error(), Language::English));
      else outcomes.push_back("accepted");
    }
  }
  co_return outcomes;
}

TEST(SshAuth, ManyAgentLoginsAtOnceAreAllAccepted) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  AgentSocket agent(fx->get("SSH_AGENT_MAIN"));
  auto store = KnownHosts::load(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store) << store.error().describe();
  constexpr int kLogins = 64;
  rt::Runtime r(4);
  auto done = rt::block_on(r.executor(),
                           rt::timeout(std::chrono::seconds(300), many_agent_logins(*store, target(*fx, "MAIN", std::nullopt), kLogins)));
  ASSERT_TRUE(done && *done) << "the logins did not all end within 300 s";
  auto& outcomes = **done;
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kLogins));
  for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(outcomes[i], "accepted") << "login " << i;
}

// An agent of our own on a Unix socket: it lists `blob` as its one key and then either answers
// nothing at all (`silent_from` 0), or stops answering at the signature (1).
class StalledAgent {
 public:
  StalledAgent(fs::path path, std::string blob, int silent_from) : path_(std::move(path)) {
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    EXPECT_EQ(::listen(fd_, 8), 0);
    thread_ = std::thread([this, blob = std::move(blob), silent_from] { serve(blob, silent_from); });
  }
  ~StalledAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : accepted_) ::close(c);
    fs::remove(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  void serve(const std::string& blob, int silent_from) {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_.push_back(c);  // kept open: the client sees silence, not an end
      for (int answered = 0; answered < silent_from; ++answered) {
        char head[4];
        if (::recv(c, head, 4, MSG_WAITALL) != 4) break;
        std::uint32_t len = (std::uint32_t(std::uint8_t(head[0])) << 24) | (std::uint32_t(std::uint8_t(head[1])) << 16) |
                            (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
        std::string body(len, '\0');
        if (::recv(c, body.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) break;
        std::string answer(1, static_cast<char>(platform::ssh::kAgentIdentitiesAnswer));
        platform::ssh::put_u32(answer, 1);
        platform::ssh::put_string(answer, blob);
        platform::ssh::put_string(answer, "stalled");
        std::string framed;
        platform::ssh::put_string(framed, answer);
        (void)::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
  }
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  std::vector<int> accepted_;
};

// The agent's part of a login ends by the login's time limit: an agent that never answers the
// key list, and one that lists a key and then never signs.
TEST(SshAuth, AStalledAgentEndsTheLoginByItsTimeLimit) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto store = KnownHosts::load(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store) << store.error().describe();
  std::ifstream pub(fx->get("SSH_KEY_ED25519") + ".pub");
  std::string type, text;
  pub >> type >> text;
  auto blob = platform::crypto::base64_decode(text);
  ASSERT_TRUE(blob);
  auto dir = work_dir(*fx, "stalled-agent");
  struct Case {
    const char* name;
    int silent_from;
    std::vector<std::string> outcomes;  // any of them
  };
  const std::vector<Case> cases = {
      {"silent on the key list", 0,
       {"ssh.noAgent: no ssh-agent reachable (is SSH_AUTH_SOCK set?): the agent did not answer within the login's time limit"}},
      // The signature that never comes ends the key's attempt (and with it the login's time), or
      // the time limit ends the login first.
      {"silent on the signature", 1,
       {"ssh.authFailed: Authentication at 127.0.0.1 rejected (tried: ssh-agent)",
        "ssh.connect: Connection to the bastion failed: no authentication within the handshake time limit of 3 s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledAgent stalled(dir / "agent.sock", *blob, c.silent_from);
    AgentSocket agent(stalled.path().string());
    platform::ssh::Options limits;
    limits.handshake_timeout = std::chrono::seconds(3);
    rt::Runtime r(2);
    auto done = rt::block_on(r.executor(), rt::timeout(kTestLimit, establish_ssh_session(target(*fx, "MAIN", std::nullopt),
                                                                                       *store, nullptr, {}, limits)));
    ASSERT_TRUE(done && *done) << "the login did not end within the test's limit";
    ASSERT_FALSE(**done) << "a login with a stalled agent was accepted";
    const auto& e = (**done).error();
    std::string key = e.is<SshError::NoAgent>()      ? "ssh.noAgent: "
                      : e.is<SshError::AuthFailed>() ? "ssh.authFailed: "
                      : e.is<SshError::Connect>()    ? "ssh.connect: "
                                                     : "other: ";
    auto outcome = key + to_text(e, Language::English);
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), outcome), c.outcomes.end()) << outcome;
  }
}

TEST(SshAuth, PassphraseCommandsAndTheNextLogin) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto& keyring = KeyringFixture::shared();
  auto dir = work_dir(*fx, "commands");
  // Whether a key needs a passphrase, as the settings dialog asks.
  for (std::string var : {"SSH_KEY_ED25519_ENC", "SSH_KEY_RSA_PKCS1_ENC", "SSH_KEY_RSA_PKCS8_ENC", "SSH_KEY_PPK3_ENC",
                          "SSH_KEY_PPK2_ENC"})
    EXPECT_TRUE(ssh_key_needs_passphrase(fx->get(var))) << var;
  for (std::string var : {"SSH_KEY_ED25519", "SSH_KEY_RSA_PKCS1", "SSH_KEY_PPK3"})
    EXPECT_FALSE(ssh_key_needs_passphrase(fx->get(var))) << var;
  EXPECT_FALSE(ssh_key_needs_passphrase(dir / "missing"));

  auto path = copy_key(*fx, "SSH_KEY_ED25519_ENC", dir, "stored");
  EXPECT_EQ(login(*fx, target(*fx, "MAIN", path)).substr(0, 22), "ssh.passphraseRequired");
  auto stored = store_ssh_passphrase(path, fx->get("SSH_KEY_PASSPHRASE"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(keyring.lookup("dev.zelto.orvu.k8s.ssh", path.string()), fx->get("SSH_KEY_PASSPHRASE"));
  EXPECT_EQ(login(*fx, target(*fx, "MAIN", path)), "accepted");
  // A path the store cannot name an entry for (an account must not be empty).
  auto bad = store_ssh_passphrase(fs::path(), "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("Schluesselbund nicht verfuegbar"), std::string::npos) << bad.error();
}

// The established session's record, and a passphrase that reaches no record at any level.
TEST(SshAuth, EstablishedSessionIsLoggedWithoutThePassphrase) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto& keyring = KeyringFixture::shared();
  auto dir = work_dir(*fx, "logged");
  auto path = copy_key(*fx, "SSH_KEY_ED25519_ENC", dir, "id");
  auto passphrase = fx->get("SSH_KEY_PASSPHRASE");
  keyring.seed("dev.zelto.orvu.k8s.ssh", path.string(), passphrase);
  auto user = fx->get("SSH_USER");
  std::string out;
  {
    orvu_test::LogCapture capture;
    EXPECT_EQ(login(*fx, target(*fx, "MAIN", path)), "accepted");
    out = capture.take();
  }
  EXPECT_NE(out.find("orvu_transport::ssh: SSH session established host=127.0.0.1 user=" + user + " via=-"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(passphrase), std::string::npos) << out;
}


// A hop behind another: reached through the first hop's session, logged in, and logged with the
// first hop as "via"; a hop the first cannot reach is a jump failure naming both.
rt::Task<std::string> two_hops(std::shared_ptr<KnownHosts> store, SshTarget first, SshTarget second) {
  // Every argument is a named value: GCC 12 destroys a temporary argument of a coroutine call
  // inside a co_await twice.
  platform::ssh::Options limits;
  std::string none;
  auto one = co_await establish_ssh_session(std::move(first), store, nullptr, none, limits);
  if (!one) co_return "first hop: " + to_text(one.error(), Language::English);
  std::string via = "jump-host";
  auto two = co_await establish_ssh_session(std::move(second), store, &*one, via, limits);
  if (two) co_return std::string("accepted");
  std::string key = two.error().is<SshError::Jump>() ? "ssh.jump: " : "other: ";
  co_return key + to_text(two.error(), Language::English);
}

std::string login_behind(const SshFixture& fx, SshTarget first, SshTarget second, std::string* log) {
  auto store = KnownHosts::load(fx.get("SSH_KNOWN_HOSTS"));
  if (!store) return "known_hosts: " + store.error().describe();
  rt::Runtime r(2);
  orvu_test::LogCapture capture;
  auto done = rt::block_on(r.executor(), rt::timeout(kTestLimit, two_hops(*store, std::move(first), std::move(second))));
  *log = capture.take();
  if (!done || !*done) return "test limit passed";
  return **done;
}

TEST(SshAuth, AHopBehindAnother) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto first = target(*fx, "JUMP", fx->get("SSH_KEY_ED25519"));
  std::string log;
  EXPECT_EQ(login_behind(*fx, first, target(*fx, "MAIN", fx->get("SSH_KEY_ED25519")), &log), "accepted");
  EXPECT_NE(log.find("SSH session established host=127.0.0.1 user=" + fx->get("SSH_USER") + " via=jump-host"),
            std::string::npos)
      << log;
  auto closed = target(*fx, "MAIN", fx->get("SSH_KEY_ED25519"));
  closed.port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  auto got = login_behind(*fx, first, closed, &log);
  EXPECT_EQ(got.substr(0, 43), "ssh.jump: Jump to 127.0.0.1 via jump-host f") << got;
}

}  // namespace
}  // namespace orvu_transport
