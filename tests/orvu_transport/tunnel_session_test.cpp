// A connected tunnel over the fixture's namespace topology (tests/ssh, "chain"): the SOCKS5
// proxy on the bastion's session behind two jump hosts, used by curl with the tunnel's
// credential to reach services only the bastion's namespace has.
#include "orvu_transport/tunnel_session.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvu_transport/language_guard.hpp"
#include "support/loopback.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace orvu_transport {
namespace {

namespace rt = platform::runtime;
using orvu_test::accepts;
using orvu_test::run_command;
using orvu_test::SshFixture;
using testing::LanguageGuard;

SshTarget hop(const SshFixture& fx, const std::string& server) {
  SshTarget t;
  t.host = fx.get("SSH_" + server + "_HOST");
  t.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  t.user = fx.get("SSH_USER");
  t.identity_file = fx.get("SSH_KEY_ED25519");
  return t;
}

rt::Task<std::expected<SessionChain, SshError>> connect(std::shared_ptr<SshConnector> connector, SshTarget target) {
  co_return co_await connector->connect_chain_boxed(std::move(target));
}

TEST(TunnelSession, TheProxyOnTheBastionReachesItsServicesAndStopsWithTheSession) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  LanguageGuard english(Language::English);
  auto store = KnownHosts::load(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store) << store.error().describe();
  auto target = hop(*fx, "BASTION");
  target.jumps = {hop(*fx, "JUMP1"), hop(*fx, "JUMP2")};
  rt::Runtime runtime(2);
  auto connector = std::make_shared<SshConnector>(*store);
  auto chain = rt::block_on(runtime.executor(), connect(connector, target));
  ASSERT_TRUE(chain) << chain.error().describe();
  ASSERT_TRUE(*chain) << to_text(chain->error(), Language::English);
  auto tunnel = std::make_unique<TunnelSession>(std::move(**chain));
  EXPECT_TRUE(tunnel->is_alive());

  auto credential = socks5::Credential::generate();
  auto first = rt::block_on(runtime.executor(), tunnel->start_proxy(credential));
  ASSERT_TRUE(first && *first);
  const auto port = (**first).socks5.port();
  EXPECT_EQ((**first).socks5.address().to_string(), "127.0.0.1");
  // Once per session: a second start, also one offering a listener, answers the same address,
  // and the offered listener is let go.
  auto offered = std::make_shared<boost::asio::ip::tcp::acceptor>(
      runtime.executor(), socks5::Endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  auto again = rt::block_on(runtime.executor(), tunnel->start_proxy_on(offered, credential));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((**again).socks5.port(), port);
  EXPECT_EQ(offered.use_count(), 1) << "the proxy kept the listener it did not need";

  const auto proxy = "127.0.0.1:" + std::to_string(port);
  const auto user = credential.username + ":" + credential.password;
  const auto service = "http://" + fx->get("SSH_BASTION_SERVICE_ADDR") + ":" + fx->get("SSH_BASTION_SERVICE_PORT") + "/";
  struct Case {
    const char* name;
    std::string args;
    std::string body;  // "" when the fetch must fail
  };
  const std::vector<Case> cases = {
      {"service by address", "--socks5 " + proxy + " --proxy-user " + user + " " + service, "bastion-service"},
      // "localhost" is resolved on the bastion: its own loopback service.
      {"bastion loopback by name",
       "--socks5-hostname " + proxy + " --proxy-user " + user + " http://localhost:" + fx->get("SSH_BASTION_HTTP_PORT") + "/",
       "bastion-loopback"},
      {"without the credential", "--socks5 " + proxy + " " + service, ""},
      {"with a wrong password", "--socks5 " + proxy + " --proxy-user " + credential.username + ":x " + service, ""},
      {"closed port on the bastion",
       "--socks5 " + proxy + " --proxy-user " + user + " http://127.0.0.1:" + fx->get("SSH_BASTION_CLOSED_PORT") + "/",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_command("curl -sS --max-time 60 " + c.args + " 2>&1");
    if (!c.body.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(c.body), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("bastion-"), std::string::npos) << r.out;
    }
  }
  // The refused channel left its explanation with the tunnel: the bastion's own loopback.
  auto last = tunnel->last_forward_error();
  ASSERT_TRUE(last);
  EXPECT_NE(last->find(fx->get("SSH_BASTION_HOST") + " could not reach 127.0.0.1:" + fx->get("SSH_BASTION_CLOSED_PORT")),
            std::string::npos)
      << *last;
  EXPECT_NE(last->find("127.0.0.1 there means " + fx->get("SSH_BASTION_HOST") + " itself"), std::string::npos) << *last;

  // Dropping the tunnel's session ends its accept loop.
  tunnel.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (accepts(port) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(accepts(port)) << "the proxy still accepts 60 s after its session was dropped";
}

// A listener on loopback that accepts and never sends: a channel to it has nothing to read.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

rt::Task<platform::Result<std::size_t>> read_forever(std::shared_ptr<SshSession> session, std::uint16_t port) {
  auto channel = co_await session->session().open_direct_tcpip("127.0.0.1", port);
  if (!channel) co_return std::unexpected(channel.error());
  std::vector<char> buf(4096);
  co_return co_await channel->read_some(std::span<char>(buf));
}

// A tunnel that goes down while a connection's channel read waits and the connection's task is
// aborted at the same moment (the end of the process, or a teardown racing a shutdown): the
// abort's cancellation crosses the read's completion by the session's close. Each round must end
// the task without touching freed memory (the sanitizer build reports any such touch).
TEST(TunnelSession, AChannelReadAbortedWhileItsSessionClosesEndsCleanly) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto store = KnownHosts::load(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store) << store.error().describe();
  rt::Runtime runtime(4);
  auto connector = std::make_shared<SshConnector>(*store);
  SilentListener silent;
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto chain = rt::block_on(runtime.executor(), connect(connector, hop(*fx, "MAIN")));
    ASSERT_TRUE(chain && *chain);
    SessionChain sessions = std::move(**chain);
    auto reader = rt::spawn(runtime.executor(), read_forever(sessions.bastion(), silent.port), "read");
    // Both at once from two threads, so that the cancellation and the completion cross.
    std::atomic<bool> go{false};
    std::thread closer([&] {
      while (!go) {
      }
      sessions.disconnect();
    });
    go = true;
    reader.abort();
    closer.join();
    auto ended = reader.wait();
    // Aborted, cancelled or closed: any of them, as long as the task ended.
    if (ended) EXPECT_FALSE(*ended) << "a read on a closed session answered data";
  }
}

}  // namespace
}  // namespace orvu_transport
