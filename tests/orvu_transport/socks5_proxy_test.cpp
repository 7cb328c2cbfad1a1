// The local SOCKS5 proxy over a real SSH session to the fixture's sshd (tests/ssh): curl through
// it to the HTTP service only reached through the session, and a raw socket client for the exact
// bytes of refused and malformed handshakes.
#include "orvu_transport/socks5_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orvu_transport/language_guard.hpp"
#include "orvu_transport/socks5_proxy_run.hpp"
#include "support/config_env.hpp"
#include "platform/http/client.hpp"

namespace orvu_transport::socks5 {
namespace {

namespace rt = platform::runtime;
using Bytes = std::string;
using orvu_test::run_command;
using orvu_test::SshFixture;
using testing::LanguageGuard;

// Every blocking read of the raw client gives up after this; reaching it fails the case.
constexpr int kReadLimitSeconds = 30;

// A blocking TCP client on the proxy's port.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{kReadLimitSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void shut_send() { ::shutdown(fd_, SHUT_WR); }
  // Everything until the proxy closes; "<timeout>" appended when it did not close in time.
  Bytes read_to_close() {
    Bytes got;
    char buf[4096];
    while (true) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) got += "<timeout>";
      return got;
    }
  }
  // Exactly n bytes, or fewer when the proxy closed or the limit passed.
  Bytes read_exact(std::size_t n) {
    Bytes got(n, '\0');
    std::size_t at = 0;
    while (at < n) {
      auto r = ::recv(fd_, got.data() + at, n - at, 0);
      if (r <= 0) break;
      at += static_cast<std::size_t>(r);
    }
    got.resize(at);
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

Bytes login_bytes(const Credential& c) {
  Bytes b("\x05\x01\x02\x01", 4);
  b += static_cast<char>(c.username.size());
  b += c.username;
  b += static_cast<char>(c.password.size());
  b += c.password;
  return b;
}
Bytes connect_v4(std::uint16_t port) {
  Bytes b("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  b += static_cast<char>(port >> 8);
  b += static_cast<char>(port & 0xff);
  return b;
}
Bytes reply_bytes(std::uint8_t code) {
  auto r = reply(code);
  return Bytes(r.begin(), r.end());
}
const Bytes kLoggedIn("\x05\x02\x01\x00", 4);

TEST(Socks5Proxy, CurlFetchesThroughTheSessionByNameAndByAddressOnlyWithTheCredential) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  const auto http = fx->get("SSH_HTTP_PORT");
  const auto user = p.credential.username + ":" + p.credential.password;
  struct Case {
    const char* name;
    std::string args;
    bool fetched;
  };
  const std::vector<Case> cases = {
      // "localhost" resolved on the server's side
      {"by name", "--socks5-hostname " + p.proxy() + " --proxy-user " + user + " http://localhost:" + http + "/", true},
      {"by address", "--socks5 " + p.proxy() + " --proxy-user " + user + " http://127.0.0.1:" + http + "/", true},
      {"without credential", "--socks5-hostname " + p.proxy() + " http://localhost:" + http + "/", false},
      {"wrong password", "--socks5-hostname " + p.proxy() + " --proxy-user " + p.credential.username + ":x" +
                             " http://localhost:" + http + "/",
       false},
      {"nothing listens there", "--socks5-hostname " + p.proxy() + " --proxy-user " + user + " http://127.0.0.1:" +
                                    fx->get("SSH_CLOSED_PORT") + "/",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_command("curl -sS --max-time 60 " + c.args + " 2>&1");
    if (c.fetched) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find("host-loopback"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("host-loopback"), std::string::npos) << r.out;
    }
  }
}

// The body, or the error's cause.
rt::Task<std::string> fetch(std::string url, platform::http::ClientOptions opts) {
  auto client = platform::http::Client::create(co_await boost::asio::this_coro::executor, url, std::move(opts));
  if (!client) co_return client.error().describe();
  // Named: the compiler mishandles temporaries inside a co_await expression.
  platform::http::Request req;
  auto r = co_await client->request(std::move(req));
  if (!r) co_return r.error().param("cause").empty() ? r.error().describe() : r.error().param("cause");
  co_return r->body;
}

// The platform's HTTP client, which the Kubernetes and Prometheus clients connect through.
TEST(Socks5Proxy, PlatformClientPassesWithTheCredentialAndNamesTheCauseWithoutIt) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  struct Case {
    const char* name;
    std::optional<platform::http::ProxyCredential> credential;
    std::string expect;  // the body, or the error's cause
  };
  const std::vector<Case> cases = {
      {"right credential", platform::http::ProxyCredential{p.credential.username, p.credential.password},
       "host-loopback\n"},
      {"wrong password", platform::http::ProxyCredential{p.credential.username, "nope"},
       "the proxy refused the credentials"},
      {"none", std::nullopt, "the proxy requires authentication, which is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = platform::http::parse_proxy("socks5://" + p.proxy());
    ASSERT_TRUE(proxy);
    proxy->credential = c.credential;
    platform::http::ClientOptions opts;
    opts.proxy = *proxy;
    auto got = rt::block_on(p.runtime.executor(), fetch("http://localhost:" + fx->get("SSH_HTTP_PORT"), std::move(opts)));
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, c.expect);
  }
}

TEST(Socks5Proxy, RefusedAndMalformedHandshakesGetTheExactBytesAndTheProxyRunsOn) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  const auto closed = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
  Credential wrong = p.credential;
  wrong.password.back() = wrong.password.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    Bytes send;
    Bytes answer;  // everything before the proxy closes
  };
  const std::vector<Case> cases = {
      {"version 4", Bytes("\x04\x01\x00\x00\x50\x7f\x00\x00\x01\x00", 10), ""},
      {"only no-authentication", Bytes("\x05\x01\x00", 3), Bytes("\x05\xff", 2)},
      {"wrong credential", login_bytes(wrong), Bytes("\x05\x02\x01\x01", 4)},
      {"BIND", login_bytes(p.credential) + Bytes("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       kLoggedIn + reply_bytes(0x07)},
      {"UDP ASSOCIATE", login_bytes(p.credential) + Bytes("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
       kLoggedIn + reply_bytes(0x07)},
      {"address type 5", login_bytes(p.credential) + Bytes("\x05\x01\x00\x05", 4), kLoggedIn + reply_bytes(0x08)},
      {"name not UTF-8", login_bytes(p.credential) + Bytes("\x05\x01\x00\x03\x04k\xf6ln\x00\x50", 11), kLoggedIn},
      {"request cut short", login_bytes(p.credential) + Bytes("\x05\x01", 2), kLoggedIn},
      // the bastion's own loopback, where nothing listens on that port
      {"refused channel", login_bytes(p.credential) + connect_v4(closed), kLoggedIn + reply_bytes(0x04)},
  };
  std::string log;
  {
    LanguageGuard english(Language::English);
    orvu_test::LogCapture capture;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      RawClient client(p.address.port());
      ASSERT_TRUE(client.connected());
      client.send(c.send);
      if (std::string(c.name) == "request cut short") client.shut_send();
      EXPECT_EQ(client.read_to_close(), c.answer);
    }
    // The refused channel's record is written before its reply; the others' closing records
    // may still be on their way, which does not matter for what is checked here.
    log = capture.take();
  }
  // The refused CONNECT went to the server's own loopback, and the warning says so.
  EXPECT_NE(log.find("channel could not be opened host=127.0.0.1 port=" + std::to_string(closed)), std::string::npos)
      << log;
  EXPECT_NE(log.find("127.0.0.1 there means 127.0.0.1 itself"), std::string::npos) << log;
  EXPECT_NE(log.find("SOCKS5 connection closed error=kein SOCKS5"), std::string::npos) << log;
  // Neither the proxy's credential nor a wrong one offered by a client is in any record.
  EXPECT_EQ(log.find(p.credential.password), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong.password), std::string::npos) << log;
  // Still serving after all of them.
  auto r = run_command("curl -sS --max-time 60 --socks5-hostname " + p.proxy() + " --proxy-user " +
                       p.credential.username + ":" + p.credential.password + " http://localhost:" +
                       fx->get("SSH_HTTP_PORT") + "/ 2>&1");
  EXPECT_NE(r.out.find("host-loopback"), std::string::npos) << r.out;
}

TEST(Socks5Proxy, ClientClosingItsSendingSideEndsTheWholeConnection) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  // A peer that never answers and never closes: the backlog accepts, nobody reads.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);

  RawClient client(p.address.port());
  ASSERT_TRUE(client.connected());
  client.send(login_bytes(p.credential) + connect_v4(ntohs(a.sin_port)));
  ASSERT_EQ(client.read_exact(kLoggedIn.size() + 10), kLoggedIn + reply_bytes(0x00));
  client.send("hello");
  client.shut_send();
  EXPECT_EQ(client.read_to_close(), "") << "the proxy did not close the direction from the server";
  ::close(silent);
}

TEST(Socks5Proxy, StartingTwiceAnswersTheSameAddressAndAReservedListenerIsReleased) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun p;
  ASSERT_EQ(p.start(*fx), "");
  auto reserved = std::make_shared<boost::asio::ip::tcp::acceptor>(
      p.runtime.executor(), Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto reserved_port = reserved->local_endpoint().port();
  auto again = rt::block_on(p.runtime.executor(), p.state->start(nullptr, p.credential, reserved));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, p.address);
  EXPECT_NE(reserved_port, p.address.port());
}

TEST(Socks5Proxy, AReservedListenerServesTheNextSessionsProxyOnTheSamePort) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  ProxyRun first;
  auto listener = std::make_shared<boost::asio::ip::tcp::acceptor>(
      first.runtime.executor(), Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  const auto port = listener->local_endpoint().port();
  const auto http = fx->get("SSH_HTTP_PORT");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto session = rt::block_on(first.runtime.executor(),
                                orvu_test::ssh_helpers::login(orvu_test::ssh_helpers::options_for(*fx, "MAIN"),
                                                              fx->get("SSH_KEY_ED25519"), ""));
    ASSERT_TRUE(session && *session);
    auto state = std::make_unique<ProxyState>();
    std::shared_ptr<ForwardConnector> connector =
        std::make_shared<SessionConnector>(std::make_shared<SshSession>(std::move(**session), "127.0.0.1"));
    auto started = rt::block_on(first.runtime.executor(), state->start(connector, first.credential, listener));
    ASSERT_TRUE(started && *started);
    EXPECT_EQ((**started).port(), port);
    auto r = run_command("curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(port) +
                         " --proxy-user " + first.credential.username + ":" + first.credential.password +
                         " http://localhost:" + http + "/ 2>&1");
    EXPECT_NE(r.out.find("host-loopback"), std::string::npos) << r.out;
    stop_and_drain(state, connector);
  }
}

}  // namespace
}  // namespace orvu_transport::socks5
