// SSH sessions against the fixture's real OpenSSH servers (tests/ssh): key exchange and the
// host-key check, public-key authentication from key files of every format libssh reads,
// direct-tcpip channels, and the faults of a peer that misbehaves.
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/co_try.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/session.hpp"
#include "support/ssh_fixture.hpp"
#include "ssh_helpers.hpp"

namespace {

using namespace orvu_test::ssh_helpers;
using orvu_test::run_command;
using orvu_test::SshFixture;
using platform::Result;

// Runs ssh::Session, ssh::Channel and ssh::read_key_file inside coroutines that the tests hand to
// run(), which blocks until they end or the limit passes. In these coroutines ORVU_CO_TRY and
// ORVU_CO_CHECK leave at once when a preparing step fails, while the outcomes under test become
// strings, flags or counts for the test body to compare. The peers are the fixture's servers or
// small listeners with a runtime of their own, which lets them answer while the test blocks.
// Helpers borrow sessions and channels by reference or pointer, so the caller's frame must outlive
// them.
TEST(SshSession, HostKeyHandedToTheCheckEqualsKeyscan) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  for (std::string type : {"ED25519", "ECDSA", "RSA"}) {
    std::string lower = type == "ED25519" ? "ed25519" : type == "ECDSA" ? "ecdsa" : "rsa";
    auto o = options_for(*fx, "HOSTKEY_" + type);
    auto scan = run_command("ssh-keyscan -T 20 -t " + lower + " -p " + std::to_string(o.port) + " 127.0.0.1 2>/dev/null");
    ASSERT_EQ(scan.status, 0) << scan.out;
    // "[127.0.0.1]:PORT TYPE BASE64"
    auto first = scan.out.find(' '), second = scan.out.find(' ', first + 1);
    // The type lies between the two spaces and the base64 runs from the second space to the end of
    // the line, which leaves out the newline.
    std::string want_type = scan.out.substr(first + 1, second - first - 1);
    std::string want_b64 = scan.out.substr(second + 1, scan.out.find('\n') - second - 1);
    auto fp = run_command("ssh-keygen -l -E sha256 -f " + fx->get("SSH_HOSTKEY_" + type + "_KNOWN_HOSTS"));
    std::optional<ssh::HostKey> seen;
    // Filling an optional also proves that the check was called: it stays empty if the connect
    // never asked about the key.
    auto check = [&seen](const ssh::HostKey& k) {
      seen = k;
      return true;
    };
    // Options and check come in as parameters because a coroutine keeps its parameters in its own
    // frame, whereas captures would stay behind in the lambda object.
    auto r = run([](ssh::Options o, ssh::HostKeyCheck c) -> rt::Task<Result<bool>> {
      ORVU_CO_TRY(auto s, co_await ssh::Session::connect(std::move(o), std::move(c)));
      co_return s.is_alive();
    }(o, check));
    ASSERT_TRUE(r) << type << ": " << r.error().describe();
    EXPECT_TRUE(*r);
    ASSERT_TRUE(seen) << type;
    EXPECT_EQ(seen->type, want_type) << type;
    EXPECT_EQ(seen->base64, want_b64) << type;
    // "SHA256:" takes 7 characters, and the 32 bytes of the digest take 43 in base64 without
    // padding (256 bits at 6 bits each, rounded up).
    EXPECT_EQ(seen->fingerprint.size(), 7u + 43u) << seen->fingerprint;
    EXPECT_NE(fp.out.find(seen->fingerprint), std::string::npos) << type << ": " << fp.out << " vs " << seen->fingerprint;
  }
}

TEST(SshSession, RefusedHostKeyFailsTheExchangeBeforeAuthentication) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  int calls = 0;
  // Counting the calls shows that the key is offered exactly once and that a refusal does not lead
  // to a second try.
  auto check = [&calls](const ssh::HostKey&) {
    ++calls;
    return false;
  };
  auto r = run([](ssh::Options o, ssh::HostKeyCheck c) -> rt::Task<Result<bool>> {
    ORVU_CO_TRY(auto s, co_await ssh::Session::connect(std::move(o), std::move(c)));
    co_return s.is_alive();
  }(options_for(*fx, "MAIN"), check));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, ssh::kErrHostKeyRejected) << r.error().describe();
  EXPECT_EQ(calls, 1);
}

TEST(SshSession, PublicKeyAuthenticationWithEachKeyFile) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  struct Case {
    std::string key;
    bool passphrase;
    std::string server;
    std::string outcome;  // "accepted" or the error key
  };
  // The last two rows fail at different stages. The refused key is read and offered, and the
  // server turns it down; the encrypted key without its passphrase fails in read_key_file, which
  // login calls before it connects.
  const std::vector<Case> cases = {
      {"SSH_KEY_ED25519", false, "MAIN", "accepted"},
      {"SSH_KEY_ECDSA", false, "MAIN", "accepted"},
      {"SSH_KEY_RSA", false, "MAIN", "accepted"},
      {"SSH_KEY_ED25519_ENC", true, "MAIN", "accepted"},
      {"SSH_KEY_RSA_PKCS1", false, "MAIN", "accepted"},
      {"SSH_KEY_RSA_PKCS1_ENC", true, "MAIN", "accepted"},
      {"SSH_KEY_EC_SEC1", false, "MAIN", "accepted"},
      {"SSH_KEY_EC_PKCS8", false, "MAIN", "accepted"},
      {"SSH_KEY_RSA_PKCS8_ENC", true, "MAIN", "accepted"},
      // A server that takes RSA signatures with SHA-256 only.
      {"SSH_KEY_RSA", false, "RSA_SHA256", "accepted"},
      {"SSH_KEY_RSA_PKCS1", false, "RSA_SHA256", "accepted"},
      {"SSH_KEY_REFUSED", false, "MAIN", ssh::kErrAuthRefused},
      {"SSH_KEY_ED25519_ENC", false, "MAIN", ssh::kErrKeyEncrypted},
  };
  for (const auto& c : cases) {
    auto r = run(login_outcome(options_for(*fx, c.server), fx->get(c.key), c.passphrase ? fx->get("SSH_KEY_PASSPHRASE") : ""));
    // The comparison uses the bare error key, and the full description is added only to the
    // failure message.
    EXPECT_EQ(r ? *r : r.error().key, c.outcome) << c.key << " on " << c.server << ": " << (r ? *r : r.error().describe());
  }
}

TEST(SshKeyFile, EncryptedWrongPassphraseAndDamagedFiles) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  // With no passphrase given, each encrypted format must be recognised as encrypted, so that it is
  // not mistaken for a damaged file.
  for (std::string k : {"SSH_KEY_ED25519_ENC", "SSH_KEY_RSA_PKCS1_ENC", "SSH_KEY_RSA_PKCS8_ENC", "SSH_KEY_PPK3_ENC",
                        "SSH_KEY_PPK2_ENC"}) {
    auto r = ssh::read_key_file(fx->get(k));
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().key, ssh::kErrKeyEncrypted) << k << ": " << r.error().describe();
  }
  for (std::string k : {"SSH_KEY_ED25519_ENC", "SSH_KEY_RSA_PKCS1_ENC", "SSH_KEY_RSA_PKCS8_ENC"}) {
    auto r = ssh::read_key_file(fx->get(k), "not the passphrase");
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().key, ssh::kErrKeyUnreadable) << k << ": " << r.error().describe();
  }
  auto dir = fx->dir() / "logs";
  std::ifstream in(fx->get("SSH_KEY_ED25519"));
  std::string whole((std::istreambuf_iterator<char>(in)), {});
  // The truncated copy still begins like a real key, so it tests a failure later in parsing than
  // the garbage and the empty file do.
  const std::pair<std::string, std::string> damaged[] = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"garbage", "this is not a key\n\x01\x02\x03"},
      {"empty", ""},
  };
  for (const auto& [name, text] : damaged) {
    auto path = dir / ("damaged-" + name);
    std::ofstream(path, std::ios::binary) << text;
    auto r = ssh::read_key_file(path);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().key, ssh::kErrKeyUnreadable) << name;
  }
  // A file that does not exist gives the same key as a damaged one, so the key alone does not tell
  // the two apart.
  auto missing = ssh::read_key_file(dir / "no-such-key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, ssh::kErrKeyUnreadable);
}

// Sends one request over a fresh channel and collects the whole answer, status line and headers
// included. HTTP/1.0 without keep-alive has the server close after its reply, and that close ends
// the read loop. The session is held by reference and must live until the task is done.
rt::Task<Result<std::string>> http_through(ssh::Session& s, std::string host, std::uint16_t port) {
  ORVU_CO_TRY(auto ch, co_await s.open_direct_tcpip(host, port));
  std::string req = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  ORVU_CO_CHECK(co_await ch.write_all(req));
  std::string body;
  char buf[4096];
  for (;;) {
    ORVU_CO_TRY(auto n, co_await ch.read_some(buf));
    // Zero bytes mean the end of the input; a failed read has already left through the macro
    // above.
    if (n == 0) break;
    body.append(buf, n);
  }
  co_return body;
}

// Collects four outcomes in a fixed order: a fetch, a channel to a closed port, a second fetch,
// and a channel on the server that denies forwarding. A failed login ends the whole run, while a
// failed channel is recorded as text, since that is what the test looks at.
rt::Task<Result<std::vector<std::string>>> forward_cases(ssh::Options main, ssh::Options noforward, std::string key,
                                                         std::uint16_t http, std::uint16_t closed) {
  ORVU_CO_TRY(auto s, co_await login(main, key, ""));
  std::vector<std::string> out;
  auto ok = co_await http_through(s, "127.0.0.1", http);
  out.push_back(ok ? *ok : ok.error().describe());
  auto refused = co_await s.open_direct_tcpip("127.0.0.1", closed);
  // Key and detail are joined with the key in front, so the test can match the key as a prefix and
  // still print the detail.
  out.push_back(refused ? "opened" : refused.error().key + " " + refused.error().detail);
  // The session is still usable after a refused channel.
  auto again = co_await http_through(s, "127.0.0.1", http);
  out.push_back(again ? *again : again.error().describe());
  // This needs a session of its own, because the refusal to forward belongs to the server and not
  // to the target port.
  ORVU_CO_TRY(auto nf, co_await login(noforward, key, ""));
  auto denied = co_await nf.open_direct_tcpip("127.0.0.1", http);
  out.push_back(denied ? "opened" : denied.error().key + " " + denied.error().detail);
  co_return out;
}

TEST(SshSession, DirectTcpipReachesTheServiceAndReportsRefusals) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto r = run(forward_cases(options_for(*fx, "MAIN"), options_for(*fx, "NOFORWARD"), fx->get("SSH_KEY_ED25519"),
                             static_cast<std::uint16_t>(fx->port("SSH_HTTP_PORT")),
                             static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"))));
  ASSERT_TRUE(r) << r.error().describe();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_NE((*r)[0].find("host-loopback"), std::string::npos) << (*r)[0];
  // rfind with position 0 matches only at the start of the string, so this asks whether the entry
  // begins with the error key.
  EXPECT_EQ((*r)[1].rfind(ssh::kErrChannelOpen, 0), 0u) << (*r)[1];
  EXPECT_NE((*r)[2].find("host-loopback"), std::string::npos) << (*r)[2];
  EXPECT_EQ((*r)[3].rfind(ssh::kErrChannelOpen, 0), 0u) << (*r)[3];
}

// Takes a pointer so that a spawned task visibly borrows the session; it is no coroutine itself
// and just returns the task of http_through.
rt::Task<Result<std::string>> one_fetch(ssh::Session* s, std::uint16_t http) { return http_through(*s, "127.0.0.1", http); }

rt::Task<Result<int>> many_channels(ssh::Options o, std::string key, std::uint16_t http) {
  ORVU_CO_TRY(auto s, co_await login(o, key, ""));
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<Result<std::string>>> handles;
  // All eight tasks are spawned before the first join, so their channels overlap on the one
  // session. Joining inside this loop would run them one after the other.
  for (int i = 0; i < 8; ++i) handles.push_back(rt::spawn(ex, one_fetch(&s, http), "fetch"));
  int good = 0;
  for (auto& h : handles) {
    auto r = co_await h.join();
    // There are two layers of failure: the outer result belongs to the join, the inner one to the
    // fetch itself.
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::unexpected(r->error());
    if (r->value().find("host-loopback") != std::string::npos) ++good;
  }
  co_return good;
}

TEST(SshSession, EightChannelsAtOnceOverOneSession) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto r = run(many_channels(options_for(*fx, "MAIN"), fx->get("SSH_KEY_ED25519"),
                             static_cast<std::uint16_t>(fx->port("SSH_HTTP_PORT"))));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, 8);
}

// Closes the session while a channel is open and then reads from that channel. A read that
// succeeds is reported as "read N", so a quiet end of input shows up as "read 0" and fails the
// test, which wants the closed error.
rt::Task<Result<std::string>> close_with_open_channel(ssh::Options o, std::string key, std::uint16_t http) {
  ORVU_CO_TRY(auto s, co_await login(o, key, ""));
  ORVU_CO_TRY(auto ch, co_await s.open_direct_tcpip("127.0.0.1", http));
  s.close();
  char buf[64];
  auto r = co_await ch.read_some(buf);
  co_return r ? std::string("read ") + std::to_string(*r) : r.error().key;
}

TEST(SshSession, ClosingTheSessionEndsItsChannelsWithAnError) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto r = run(close_with_open_channel(options_for(*fx, "MAIN"), fx->get("SSH_KEY_ED25519"),
                                       static_cast<std::uint16_t>(fx->port("SSH_HTTP_PORT"))));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, ssh::kErrClosed);
}

// A local listener that misbehaves: `greeting` is sent after accepting, then it either closes
// or stays silent.
struct BadPeer {
  // The runtime is declared first because the acceptor is built on its executor. Members are
  // destroyed in reverse order, so the sockets and the acceptor go before the runtime they depend
  // on.
  rt::Runtime rt{1};
  // Port 0 lets the system choose a free port, which port() reads back.
  boost::asio::ip::tcp::acceptor acceptor{rt.executor(), {boost::asio::ip::address_v4::loopback(), 0}};
  // Keeps accepted sockets open. Without it the last reference would go when the greeting has been
  // written, the socket would close, and the silent peer would look like one that hung up.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Arms a single accept, so each call serves one connection. It returns at once and the rest
  // happens on the peer's runtime.
  void serve(std::string greeting, bool close_after) {
    acceptor.async_accept([this, greeting, close_after](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
      held.push_back(sock);
      // async_write does not copy the bytes it is given, so the text is shared with the completion
      // handler and lives until the write has finished.
      auto text = std::make_shared<std::string>(greeting);
      boost::asio::async_write(*sock, boost::asio::buffer(*text),
                               [sock, text, close_after](boost::system::error_code, std::size_t) {
                                 if (close_after) sock->close();
                               });
    });
  }
};

// Stops after the key exchange without authenticating, so no key file is needed and the errors
// come from connecting alone.
rt::Task<Result<bool>> connect_only(ssh::Options o) {
  ORVU_CO_TRY(auto s, co_await ssh::Session::connect(std::move(o), accept_any()));
  co_return s.is_alive();
}

TEST(SshSession, SilentServerEndsTheAttemptAtTheHandshakeLimit) {
  BadPeer peer;
  peer.serve("", false);
  ssh::Options o;
  o.host = "127.0.0.1";
  o.port = peer.port();
  o.user = "nobody";
  // A short limit keeps the test quick and ends the attempt long before run()'s own 60 seconds,
  // whose error would have a different key.
  o.handshake_timeout = std::chrono::milliseconds(500);
  auto r = run(connect_only(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, ssh::kErrTimeout) << r.error().describe();
  // The parameter names the limit that ran out, which the timeout key alone does not say.
  EXPECT_EQ(r.error().param("limit"), "handshake");
}

TEST(SshSession, PeerClosingMidHandshakeIsAnError) {
  BadPeer peer;
  // A valid identification line followed by a close gets the client past the TCP connect and into
  // the handshake, so the error must not be the one for a failed connect.
  peer.serve("SSH-2.0-OpenSSH_9.2\r\n", true);
  ssh::Options o;
  o.host = "127.0.0.1";
  o.port = peer.port();
  o.user = "nobody";
  auto r = run(connect_only(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, ssh::kErrHandshake) << r.error().describe();
}

TEST(SshSession, ConnectFailuresAreClassified) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ssh::Options o;
  o.host = "127.0.0.1";
  o.port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  auto r = run(connect_only(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, ssh::kErrConnect) << r.error().describe();
  // The top-level domain "invalid" is reserved and never resolves, so the failure comes from name
  // resolution, before any port is tried.
  o.host = "no-such-host.invalid";
  r = run(connect_only(o));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, ssh::kErrResolve) << r.error().describe();
}

// The sshd process serving this process's connection to `port` (found by the connection's
// ports, so that other tests' sessions on the same server are left alone); 0 when not found.
int sshd_serving_us(int port) {
  // With a state filter ss leaves out the state column, so the third field is the local address,
  // and sed keeps the port after its last colon. The comma after the pid stops 123 from matching
  // 1234.
  auto ours = run_command("ss -Htnp state established '( dport = :" + std::to_string(port) + " )' | grep 'pid=" +
                          std::to_string(::getpid()) + ",' | awk '{print $3}' | sed 's/.*://'");
  if (ours.status != 0 || ours.out.empty()) return 0;
  // If this process has several connections to the port, the first one listed is taken.
  auto local = ours.out.substr(0, ours.out.find('\n'));
  // Seen from the server's end the ports swap places: its source port is the one we connected to,
  // and its destination is our local port.
  auto server = run_command("ss -Htnp state established '( sport = :" + std::to_string(port) + " and dport = :" + local +
                            " )' | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2");
  return server.out.empty() ? 0 : std::atoi(server.out.c_str());
}

// The pid goes out through a pointer and not in the result, so the test can wake the server even
// when this coroutine fails or runs into the time limit.
rt::Task<Result<bool>> stopped_server(ssh::Options o, std::string key, int port, int* stopped) {
  ORVU_CO_TRY(auto s, co_await login(o, key, ""));
  *stopped = sshd_serving_us(port);
  // This check must come before the signal: kill with pid 0 addresses the caller's own process
  // group and would stop the test itself.
  if (*stopped == 0) co_return platform::fail("test.noServer", {}, "no sshd found for our connection");
  ::kill(*stopped, SIGSTOP);
  // Waits (bounded by the test's limit) for the session to notice; the keepalive count ends it.
  auto start = rt::Clock::now();
  while (s.is_alive()) co_await rt::sleep(std::chrono::milliseconds(50));
  // With the interval of 1 second set by the test, the session must have lasted at least 3 seconds
  // after the stop.
  auto took = rt::Clock::now() - start;
  // Not before the third keepalive went unanswered.
  co_return took >= 3 * o.keepalive_interval;
}

TEST(SshSession, StoppedServerEndsTheSessionAfterThreeUnansweredKeepalives) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto o = options_for(*fx, "MAIN");
  o.keepalive_interval = std::chrono::seconds(1);
  int stopped = 0;
  auto r = run(stopped_server(o, fx->get("SSH_KEY_ED25519"), o.port, &stopped));
  // The server is woken before the first assertion, because a failing ASSERT returns from the test
  // and would leave a stopped sshd behind for the others. The condition keeps pid 0 away from
  // kill.
  if (stopped) ::kill(stopped, SIGCONT);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(*r) << "the session ended before three keepalive intervals";
}

// Established connections of this process to `port` (our side of each connection to a server).
int our_connections_to(int port) {
  // grep -c prints 0 when nothing matches but exits with a failure, so the status is not looked
  // at; empty output also becomes 0.
  auto r = run_command("ss -Htnp state established '( dport = :" + std::to_string(port) + " )' | grep -c 'pid=" +
                       std::to_string(::getpid()) + ",'");
  return std::atoi(r.out.c_str());
}

// Fetches twice through a session that runs inside a channel of another, dropping the outer handle
// in between, then waits for the jump's connection to go away. Any failed login or connect ends it
// early with that error.
rt::Task<Result<std::vector<std::string>>> through_jump(ssh::Options jump, ssh::Options target, std::string key,
                                                        std::uint16_t http, int jump_port) {
  std::vector<std::string> out;
  ORVU_CO_TRY(auto first, co_await login(jump, key, ""));
  // login reads the key for the jump itself, and authenticate takes its key by move, so the inner
  // session needs a key object of its own.
  ORVU_CO_TRY(auto target_key, ssh::read_key_file(key));
  ORVU_CO_TRY(auto second, co_await ssh::Session::connect_through(first, target, accept_any()));
  ORVU_CO_CHECK(co_await second.authenticate(std::move(target_key)));
  auto fetched = co_await http_through(second, "127.0.0.1", http);
  out.push_back(fetched ? *fetched : fetched.error().describe());
  // The jump stays open for the session behind it when its own handle goes.
  { auto dropped = std::move(first); }
  auto again = co_await http_through(second, "127.0.0.1", http);
  out.push_back(again ? *again : again.error().describe());
  // Closing the session behind it closes the jump, which nothing else uses now.
  second.close();
  while (our_connections_to(jump_port) > 0) co_await rt::sleep(std::chrono::milliseconds(50));
  // Reached only once ss shows no connection of this process to the jump. If one stayed open, the
  // wait would run into the limit and the test would fail with a timeout.
  out.push_back("jump closed");
  co_return out;
}

TEST(SshSession, SessionThroughAJumpHostChannel) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto jump = options_for(*fx, "JUMP");
  auto r = run(through_jump(jump, options_for(*fx, "MAIN"), fx->get("SSH_KEY_ED25519"),
                            static_cast<std::uint16_t>(fx->port("SSH_HTTP_PORT")), jump.port));
  ASSERT_TRUE(r) << r.error().describe();
  // The third entry needs no check of its own, since it is there only if the jump really closed.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_NE((*r)[0].find("host-loopback"), std::string::npos) << (*r)[0];
  EXPECT_NE((*r)[1].find("host-loopback"), std::string::npos) << (*r)[1];
}

// Records three faults in the order the test expects: nothing listening behind the jump, the jump
// closed under a live session, and a jump host that denies forwarding.
rt::Task<Result<std::vector<std::string>>> jump_faults(ssh::Options jump, ssh::Options noforward, ssh::Options target,
                                                       std::uint16_t closed, std::string key) {
  std::vector<std::string> out;
  ORVU_CO_TRY(auto first, co_await login(jump, key, ""));
  // Nothing listens behind the jump: the channel's refusal.
  auto to_closed = target;
  // Only the port changes, so the jump is asked for a host it can reach and the refusal comes from
  // the closed port.
  to_closed.port = closed;
  auto refused = co_await ssh::Session::connect_through(first, to_closed, accept_any());
  out.push_back(refused ? "connected" : refused.error().key);
  // The jump itself ends: the session behind it ends too.
  ORVU_CO_TRY(auto second, co_await ssh::Session::connect_through(first, target, accept_any()));
  first.close();
  while (second.is_alive()) co_await rt::sleep(std::chrono::milliseconds(20));
  // The port does not matter here: the session is already dead, so the error must be the closed
  // one and not a refused channel.
  auto after = co_await second.open_direct_tcpip("127.0.0.1", closed);
  out.push_back(after ? "opened" : after.error().key);
  // A jump host that forwards nothing.
  ORVU_CO_TRY(auto nf, co_await login(noforward, key, ""));
  auto denied = co_await ssh::Session::connect_through(nf, target, accept_any());
  out.push_back(denied ? "connected" : denied.error().key);
  co_return out;
}

// Builds three sessions, each carried by the one before. They are all locals of this coroutine, so
// the two jumps stay open until the final fetch has returned.
rt::Task<Result<std::string>> through_chain(const SshFixture* fx) {
  auto key = fx->get("SSH_KEY_ED25519");
  auto hop = [fx](const std::string& name) {
    ssh::Options o;
    o.host = fx->get("SSH_" + name + "_HOST");
    o.port = static_cast<std::uint16_t>(fx->port("SSH_" + name + "_PORT"));
    o.user = fx->get("SSH_USER");
    return o;
  };
  ORVU_CO_TRY(auto jump1, co_await login(hop("JUMP1"), key, ""));
  // Every hop authenticates with the same key file, read again each time because authenticate
  // consumes the key object.
  ORVU_CO_TRY(auto key2, ssh::read_key_file(key));
  ORVU_CO_TRY(auto jump2, co_await ssh::Session::connect_through(jump1, hop("JUMP2"), accept_any()));
  ORVU_CO_CHECK(co_await jump2.authenticate(std::move(key2)));
  ORVU_CO_TRY(auto key3, ssh::read_key_file(key));
  ORVU_CO_TRY(auto bastion, co_await ssh::Session::connect_through(jump2, hop("BASTION"), accept_any()));
  ORVU_CO_CHECK(co_await bastion.authenticate(std::move(key3)));
  co_return co_await http_through(bastion, "127.0.0.1", static_cast<std::uint16_t>(fx->port("SSH_BASTION_HTTP_PORT")));
}

// jump1 -> jump2 -> bastion in network namespaces, each reaching only its neighbours: the
// bastion's loopback service answers through the third session.
TEST(SshSession, TwoJumpsReachTheBastion) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  auto r = run(through_chain(fx));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_NE(r->find("bastion-loopback"), std::string::npos) << *r;
}

TEST(SshSession, JumpFaultsAreErrors) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto r = run(jump_faults(options_for(*fx, "JUMP"), options_for(*fx, "NOFORWARD"), options_for(*fx, "MAIN"),
                           static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT")), fx->get("SSH_KEY_ED25519")));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, (std::vector<std::string>{ssh::kErrChannelOpen, ssh::kErrClosed, ssh::kErrChannelOpen}));
}


// A loopback echo server: every connection gets back what it sends.
struct EchoServer {
  rt::Runtime rt{1};
  boost::asio::ip::tcp::acceptor acceptor{rt.executor(), {boost::asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Owns its socket by value, so the connection lives as long as this coroutine and needs nothing
  // from the server object.
  static rt::Task<void> echo(boost::asio::ip::tcp::socket s) {
    std::array<char, 16384> buf;
    for (;;) {
      // as_tuple hands the error back as a value, so the end of the input is handled as an
      // ordinary case and not as an exception.
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(buf), boost::asio::as_tuple(rt::use_task));
      if (ec) {
        boost::system::error_code ignored;
        // Closing only the sending side passes the end of input on after the bytes already echoed,
        // which is what lets the client's read loop finish.
        s.shutdown(boost::asio::socket_base::shutdown_send, ignored);
        co_return;
      }
      // Writes the whole piece before reading again, so a client that does not read its echo
      // eventually stops the server from taking more.
      auto [wec, wn] = co_await boost::asio::async_write(s, boost::asio::buffer(buf.data(), n),
                                                         boost::asio::as_tuple(rt::use_task));
      if (wec) co_return;
    }
  }
  static rt::Task<void> serve(boost::asio::ip::tcp::acceptor* a) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(boost::asio::as_tuple(rt::use_task));
      if (ec) co_return;
      boost::asio::co_spawn(a->get_executor(), echo(std::move(s)), boost::asio::detached);
    }
  }
  // The accept loop starts once the members exist and keeps a pointer to the acceptor, so a server
  // must stay where it was built.
  EchoServer() { boost::asio::co_spawn(rt.executor(), serve(&acceptor), boost::asio::detached); }
};

// 1,048,576 bytes per channel, so the eight channels together carry 8 MiB each way.
constexpr std::size_t kEchoBytes = 1 << 20;

std::string pattern(int channel) {
  std::string s(kEchoBytes, '\0');
  // A xorshift generator: the same channel number always gives the same bytes, so both ends can
  // compute them. Its state must never be zero, as it would stay there. Seeding by channel gives
  // each its own data, so bytes delivered to the wrong channel show up as a difference.
  std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(channel);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Borrows the channel and the data, both of which must outlive the task.
rt::Task<Result<void>> send_all(ssh::Channel* ch, const std::string* data) {
  // Uneven pieces, so that writes straddle window and packet limits.
  std::size_t at = 0, piece = 1000;
  while (at < data->size()) {
    auto n = std::min(piece, data->size() - at);
    ORVU_CO_CHECK(co_await ch->write_all(std::span<const char>(data->data() + at, n)));
    at += n;
    // Starting at 1000 the sizes go on to 7001, 49008 and 15452. The remainder plus one lies
    // between 1 and 65521, so a piece is never empty and the loop always advances.
    piece = piece * 7 % 65521 + 1;
  }
  // Ends our direction so that the echo server sees the end of the input and ends its own; without
  // this the reader would wait for more after the last byte.
  co_return co_await ch->shutdown_send();
}

rt::Task<Result<bool>> echo_one(ssh::Session* s, std::uint16_t port, int index) {
  ORVU_CO_TRY(auto ch, co_await s->open_direct_tcpip("127.0.0.1", port));
  auto data = pattern(index);
  auto ex = co_await boost::asio::this_coro::executor;
  // Writing runs beside reading because the echo comes back while data is still going out. Sending
  // everything first could stall for good once the buffers and windows in both directions are
  // full.
  auto writer = rt::spawn(ex, send_all(&ch, &data), "echo-writer");
  std::string back;
  char buf[20000];
  for (;;) {
    ORVU_CO_TRY(auto n, co_await ch.read_some(buf));
    if (n == 0) break;
    back.append(buf, n);
  }
  // Joined after the reader saw the end of the input, so that an error in sending is reported as
  // such and not just as data that differs.
  auto w = co_await writer.join();
  if (!w) co_return std::unexpected(w.error());
  ORVU_CO_CHECK(std::move(*w));
  // Compares length and content at once, so lost, repeated and reordered bytes all count as
  // damage.
  co_return back == data;
}

rt::Task<Result<int>> bulk_echo(ssh::Options o, std::string key, std::uint16_t port) {
  ORVU_CO_TRY(auto s, co_await login(o, key, ""));
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::JoinHandle<Result<bool>>> handles;
  for (int i = 0; i < 8; ++i) handles.push_back(rt::spawn(ex, echo_one(&s, port, i), "echo"));
  int intact = 0;
  for (auto& h : handles) {
    auto r = co_await h.join();
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return std::unexpected(r->error());
    // Adds 1 for an intact echo and 0 for a damaged one, so the total says how many channels
    // failed; transport errors end the count early instead.
    intact += r->value();
  }
  co_return intact;
}

TEST(SshSession, EightChannelsCopyingAtOnceDeliverEveryByte) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  // Declared before the run, so it is still listening until the coroutine is done.
  EchoServer echo;
  auto r = run(bulk_echo(options_for(*fx, "MAIN"), fx->get("SSH_KEY_ED25519"), echo.port()));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, 8) << "channels whose echo came back unchanged";
}

// A loopback server that answers each line "N\n" with N bytes written at once, and keeps the
// connection open: a reply ends only by its length, never by an end of input.
struct BurstServer {
  rt::Runtime rt{1};
  boost::asio::ip::tcp::acceptor acceptor{rt.executor(), {boost::asio::ip::address_v4::loopback(), 0}};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  static rt::Task<void> answer(boost::asio::ip::tcp::socket s) {
    std::string line;
    char c;
    for (;;) {
      // Takes one byte at a time, so a request is answered as soon as its newline arrives and
      // nothing after it is swallowed.
      auto [ec, n] = co_await s.async_read_some(boost::asio::buffer(&c, 1), boost::asio::as_tuple(rt::use_task));
      if (ec) co_return;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      // The pattern is chosen by the number of digits in the request: "5000" gives pattern(4) cut
      // to 5000 bytes. The pattern is 1 MiB long, which caps the size of a reply; the largest one
      // asked for is 300003.
      std::string reply = pattern(static_cast<int>(line.size())).substr(0, std::stoul(line));
      line.clear();
      auto [wec, wn] = co_await boost::asio::async_write(s, boost::asio::buffer(reply), boost::asio::as_tuple(rt::use_task));
      if (wec) co_return;
    }
  }
  static rt::Task<void> serve(boost::asio::ip::tcp::acceptor* a) {
    for (;;) {
      auto [ec, s] = co_await a->async_accept(boost::asio::as_tuple(rt::use_task));
      if (ec) co_return;
      boost::asio::co_spawn(a->get_executor(), answer(std::move(s)), boost::asio::detached);
    }
  }
  BurstServer() { boost::asio::co_spawn(rt.executor(), serve(&acceptor), boost::asio::detached); }
};

// Asks for replies of the given sizes one after the other on one channel; "" when each came
// whole, else which did not.
rt::Task<Result<std::string>> bursts(ssh::Options o, std::string key, std::uint16_t port, std::vector<std::size_t> sizes) {
  ORVU_CO_TRY(auto s, co_await login(o, key, ""));
  ORVU_CO_TRY(auto ch, co_await s.open_direct_tcpip("127.0.0.1", port));
  for (auto size : sizes) {
    auto ask = std::to_string(size) + "\n";
    ORVU_CO_CHECK(co_await ch.write_all(ask));
    std::string got;
    std::vector<char> buf(65536);
    while (got.size() < size) {
      // Never asks for more than is still missing. The server keeps the connection open after a
      // reply, so a read begun after the last byte would wait until the test's limit.
      ORVU_CO_TRY(auto n, co_await ch.read_some(std::span<char>(buf.data(), std::min(buf.size(), size - got.size()))));
      if (n == 0) co_return "the channel ended after " + std::to_string(got.size()) + " of " + std::to_string(size);
      got.append(buf.data(), n);
    }
    // Has to follow the server's choice of pattern, which counts the digits of the request without
    // its newline: 300003 gives 6.
    auto digits = static_cast<int>(std::to_string(size).size());
    if (got != pattern(digits).substr(0, size)) co_return "the reply of " + std::to_string(size) + " bytes differs";
  }
  co_return std::string();
}

// A reply larger than one look of libssh at its socket (4 KiB) that arrives in one piece, with
// nothing after it: its tail is already in the session when the reader has taken the first
// part, and the read must still finish. Replies of one, several and many SSH packets.
TEST(SshSession, AReplyThatArrivesAtOnceIsReadToItsEnd) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  BurstServer server;
  std::vector<std::size_t> sizes;
  // Six sizes in four rounds make 24 requests on one channel. Adding the round number moves each
  // size by 0 to 3 bytes, so that the replies do not always end at the same offset.
  for (int round = 0; round < 4; ++round)
    for (std::size_t size : {100u, 5000u, 20000u, 33000u, 70000u, 300000u}) sizes.push_back(size + round);
  auto r = run(bursts(options_for(*fx, "MAIN"), fx->get("SSH_KEY_ED25519"), server.port(), sizes));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, "");
}

}  // namespace
