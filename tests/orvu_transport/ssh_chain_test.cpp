// Jump chains and direct-tcpip channels against the fixture's namespace topology (tests/ssh,
// "chain"): host -> jump1 -> jump2 -> bastion, each sshd reachable only from the hop before it,
// and services that only the bastion's namespace has.
#include "orvu_transport/ssh_chain.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include "orvu_transport/composite_messages.hpp"
#include "orvu_transport/language_guard.hpp"
#include "support/config_env.hpp"
#include "support/ssh_fixture.hpp"

namespace orvu_transport {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using orvu_test::SshFixture;
using testing::LanguageGuard;

// The limit holds for one call of run, so a test that calls run several times may take several
// times as long. The 60-second polling limits further down are shorter, so they end a wait before
// this one does.
constexpr auto kTestLimit = std::chrono::seconds(120);

// Reads the address from fixture keys built from the server's name: "JUMP1" gives SSH_JUMP1_HOST
// and SSH_JUMP1_PORT. User and key are the same for every server, and jumps is left empty, so the
// result is a direct target until a caller adds hops.
SshTarget hop(const SshFixture& fx, const std::string& server) {
  SshTarget t;
  t.host = fx.get("SSH_" + server + "_HOST");
  t.port = static_cast<std::uint16_t>(fx.port("SSH_" + server + "_PORT"));
  t.user = fx.get("SSH_USER");
  t.identity_file = fx.get("SSH_KEY_ED25519");
  return t;
}

// The bastion behind jump1 and jump2.
SshTarget bastion_target(const SshFixture& fx) {
  auto t = hop(fx, "BASTION");
  // The order is the order of connecting: index 0 is reached straight from the host, index 1
  // through it. The failure test below changes single hops by these indexes.
  t.jumps = {hop(fx, "JUMP1"), hop(fx, "JUMP2")};
  return t;
}

// A store that does not load is recorded as a non-fatal failure and comes back as null, so callers
// assert on the pointer before they use it. The message after EXPECT_TRUE is evaluated only on
// failure, when there is an error to read.
std::shared_ptr<KnownHosts> store_of(const fs::path& file) {
  auto store = KnownHosts::load(file);
  EXPECT_TRUE(store) << store.error().describe();
  return store ? *store : nullptr;
}

// Runs one task to its end on a runtime of its own and unwraps the result. T must be
// default-constructible, because after a failure the caller still gets an empty T and goes on to
// its own checks.
template <class T>
T run(rt::Task<T> task) {
  rt::Runtime r(2);
  auto done = rt::block_on(r.executor(), rt::timeout(kTestLimit, std::move(task)));
  // There are two layers to unwrap: the outer one fails when the runtime could not finish the
  // task, the inner one is empty when the timeout came first. Only with both present is there a
  // value to move out.
  if (!done) ADD_FAILURE() << "runtime: " << done.error().describe();
  else if (!*done) ADD_FAILURE() << "the test's limit passed";
  else return std::move(**done);
  return T{};
}

// The key of an SshError followed by its English text.
std::string outcome_text(const SshError& e) {
  // An error is of one kind, so the order of the tests does not matter. A kind not listed here
  // becomes "other" and still carries its text.
  std::string key = e.is<SshError::Jump>()               ? "ssh.jump"
                    : e.is<SshError::Connect>()          ? "ssh.connect"
                    : e.is<SshError::HostKeyUnknown>()   ? "ssh.hostKeyUnknown"
                    : e.is<SshError::HostKeyMismatch>()  ? "ssh.hostKeyMismatch"
                    : e.is<SshError::AuthFailed>()       ? "ssh.authFailed"
                                                         : "other";
  // The language is fixed here, so these texts do not depend on a LanguageGuard, unlike the
  // channel errors, which come ready-made in detail.
  return key + ": " + to_text(e, Language::English);
}

// What an HTTP GET through a channel of the chain's bastion answers (its body's last line), or
// the open's error text.
rt::Task<std::string> http_get(SshSession& session, std::string host, std::uint16_t port) {
  // Each failure is returned as a text with the step in front ("error: ", "write: ", "read: ")
  // instead of being raised, so the caller's comparison with the expected body fails and prints
  // the cause.
  auto ch = co_await open_forward_channel(session, host, port);
  if (!ch) co_return "error: " + ch.error().detail;
  // HTTP/1.0 without keep-alive makes the server close the connection after its reply. The read
  // loop relies on that, since it looks at no Content-Length and stops at end of stream.
  std::string request = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
  if (auto w = co_await ch->write_all(request); !w) co_return "write: " + w.error().describe();
  std::string reply;
  char buf[4096];
  for (;;) {
    auto n = co_await ch->read_some(buf);
    if (!n) co_return "read: " + n.error().describe();
    if (*n == 0) break;
    reply.append(buf, *n);
  }
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  // For a reply ending in "\r\n\r\nbastion-service\n" the final newline is gone by now, and the
  // text after the last remaining one is "bastion-service". Without any newline rfind gives npos,
  // and npos + 1 wraps to 0, so the whole reply is returned.
  co_return reply.substr(reply.rfind('\n') + 1);
}

// A log that does not exist yet counts as size 0, so a later read_from with this offset takes in
// everything written since. The error_code overload keeps file_size from throwing.
std::size_t size_of(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Returns what lies between offset and the present end of the file; a file that cannot be opened
// gives an empty string.
std::string read_from(const fs::path& p, std::size_t offset) {
  std::ifstream in(p);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits until one of `needles` appears in `log` after `offset`; false when the limit passed first.
bool log_shows(const fs::path& log, std::size_t offset, const std::vector<std::string>& needles) {
  // The server writes its log on its own time, so a single look could come too early. The steady
  // clock keeps the limit unaffected by changes of the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // The text is read again from the same offset on each round, so a line that was only half
    // written last time is found whole the next time.
    auto text = read_from(log, offset);
    for (const auto& needle : needles)
      if (text.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// When the chain fails, sessions stays 0 and service holds the error text instead of a reply,
// which is why the test prints service next to the session count.
struct ThreeHops {
  std::size_t sessions = 0;
  std::string loopback, service;
};

rt::Task<ThreeHops> three_hops(SshTarget target, std::shared_ptr<KnownHosts> store, std::string service_addr,
                               std::uint16_t service_port, std::uint16_t loopback_port) {
  platform::ssh::Options limits;
  auto chain = co_await connect_chain(std::move(target), store, limits);
  ThreeHops out;
  if (!chain) {
    out.service = outcome_text(chain.error());
    co_return out;
  }
  out.sessions = chain->sessions.size();
  // The chain lives in this coroutine until it returns, and with it the session that bastion()
  // points to, so both requests run over the same connection.
  out.service = co_await http_get(*chain->bastion(), service_addr, service_port);
  out.loopback = co_await http_get(*chain->bastion(), "127.0.0.1", loopback_port);
  co_return out;
}

TEST(SshChain, ThreeHopsOpenInOrderAndTheirEndReachesTheBastionsServices) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  auto store = store_of(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store);
  std::map<std::string, std::size_t> offsets;
  // The sizes are taken before connecting, so that an "Accepted publickey" left by an earlier
  // login cannot satisfy the check at the end.
  for (auto s : {"JUMP1", "JUMP2", "BASTION"}) offsets[s] = size_of(fx->get(std::string("SSH_") + s + "_LOG"));
  // The capture has to begin before the run, because the lines about established sessions are
  // logged while the chain is being built.
  orvu_test::LogCapture capture;
  auto got = run(three_hops(bastion_target(*fx), store, fx->get("SSH_BASTION_SERVICE_ADDR"),
                            static_cast<std::uint16_t>(fx->port("SSH_BASTION_SERVICE_PORT")),
                            static_cast<std::uint16_t>(fx->port("SSH_BASTION_HTTP_PORT"))));
  auto log = capture.take();
  EXPECT_EQ(got.sessions, 3u) << got.service;
  EXPECT_EQ(got.service, "bastion-service");
  EXPECT_EQ(got.loopback, "bastion-loopback");
  // Each hop logged in, through the one before it.
  const auto user = fx->get("SSH_USER");
  // Gives the position of a hop's login line in the captured log, or npos when it is missing. The
  // first hop has nothing before it and is logged with "-" as its via.
  auto at = [&](const std::string& host, const std::string& via) {
    return log.find("SSH session established host=" + host + " user=" + user + " via=" + via);
  };
  auto j1 = at(fx->get("SSH_JUMP1_HOST"), "-");
  auto j2 = at(fx->get("SSH_JUMP2_HOST"), fx->get("SSH_JUMP1_HOST"));
  auto b = at(fx->get("SSH_BASTION_HOST"), fx->get("SSH_JUMP2_HOST"));
  // These must come before the order checks: npos is the largest size_t, so a missing later line
  // would pass EXPECT_LT as if it had come last.
  ASSERT_NE(j1, std::string::npos) << log;
  ASSERT_NE(j2, std::string::npos) << log;
  ASSERT_NE(b, std::string::npos) << log;
  EXPECT_LT(j1, j2);
  EXPECT_LT(j2, b);
  // Each server saw the login.
  for (auto s : {"JUMP1", "JUMP2", "BASTION"})
    EXPECT_NE(read_from(fx->get(std::string("SSH_") + s + "_LOG"), offsets[s]).find("Accepted publickey"),
              std::string::npos)
        << s;
}

// Success is turned into text as well, such as "connected, 3 sessions", so a chain that opens
// against expectation shows up in the comparison.
rt::Task<std::string> chain_outcome(SshTarget target, std::shared_ptr<KnownHosts> store) {
  platform::ssh::Options limits;
  auto chain = co_await connect_chain(std::move(target), store, limits);
  if (chain) co_return "connected, " + std::to_string(chain->sessions.size()) + " sessions";
  co_return outcome_text(chain.error());
}

TEST(SshChain, AFailingHopEndsTheChainWithItsOwnError) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  auto store = store_of(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store);
  const auto jump1 = fx->get("SSH_JUMP1_HOST"), jump2 = fx->get("SSH_JUMP2_HOST");

  // jump2 on a port where nothing listens: jump1 cannot reach it.
  {
    auto target = bastion_target(*fx);
    target.jumps[1].port = 2222;
    auto log = fs::path(fx->get("SSH_JUMP1_LOG"));
    // Taken before the run, so that only a disconnect belonging to this attempt counts below.
    auto offset = size_of(log);
    auto got = run(chain_outcome(target, store));
    // Only the part up to "failed: " is compared, as the reason after it comes from the layers
    // below.
    EXPECT_EQ(got.substr(0, std::string("ssh.jump: Jump to " + jump2 + " via " + jump1 + " failed: ").size()),
              "ssh.jump: Jump to " + jump2 + " via " + jump1 + " failed: ")
        << got;
    // jump1's session was dropped with the chain: its server sees the client go.
    EXPECT_TRUE(log_shows(log, offset, {"Disconnected from", "Connection closed by"})) << read_from(log, offset);
  }
  // An unknown key on jump1 stops the chain there, as a host-key problem of jump1.
  {
    // The process id in the folder name keeps test processes that run at the same time out of each
    // other's files.
    auto dir = fx->dir() / "logs" / ("chain-unknown-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream is closed at the end of the statement, so its content is on file before
    // the next line appends to it and store_of reads it. The result knows jump2 and the bastion
    // but not jump1.
    std::ofstream(dir / "known_hosts") << std::ifstream(fx->get("SSH_JUMP2_KNOWN_HOSTS")).rdbuf();
    std::ofstream(dir / "known_hosts", std::ios::app) << std::ifstream(fx->get("SSH_BASTION_KNOWN_HOSTS")).rdbuf();
    auto partial = store_of(dir / "known_hosts");
    ASSERT_TRUE(partial);
    auto got = run(chain_outcome(bastion_target(*fx), partial));
    // 20 is the length of "ssh.hostKeyUnknown: ". The fingerprint checked next shows which hop the
    // error is about.
    EXPECT_EQ(got.substr(0, 20), "ssh.hostKeyUnknown: ") << got;
    EXPECT_NE(got.find(fx->get("SSH_JUMP1_FP_ED25519")), std::string::npos) << got;
  }
  // An unknown key on jump2, a hop behind another, is its host-key problem too, not a jump failure.
  {
    auto dir = fx->dir() / "logs" / ("chain-unknown2-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "known_hosts") << std::ifstream(fx->get("SSH_JUMP1_KNOWN_HOSTS")).rdbuf()
                                       << std::ifstream(fx->get("SSH_BASTION_KNOWN_HOSTS")).rdbuf();
    auto partial = store_of(dir / "known_hosts");
    ASSERT_TRUE(partial);
    auto got = run(chain_outcome(bastion_target(*fx), partial));
    EXPECT_EQ(got.substr(0, 20), "ssh.hostKeyUnknown: ") << got;
    EXPECT_NE(got.find(fx->get("SSH_JUMP2_FP_ED25519")), std::string::npos) << got;
  }
  // A first hop on a closed loopback port.
  {
    auto target = bastion_target(*fx);
    // No hop lies before jump1, so its failure is reported as ssh.connect and not as ssh.jump.
    target.jumps[0].port = static_cast<std::uint16_t>(fx->port("SSH_CLOSED_PORT"));
    auto got = run(chain_outcome(target, store));
    EXPECT_EQ(got, "ssh.connect: Connection to the bastion failed: Connection refused") << got;
  }
}

TEST(SshChain, LoopbackHostsAreTheTextsThatSayLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The host is judged by its spelling, without resolving it. The prefix "127." is enough even
  // with nothing after it, while other case, a trailing dot or the long form of ::1 does not
  // count.
  for (auto [host, loopback] : std::vector<Case>{{"localhost", true},
                                                 {"LOCALHOST", false},
                                                 {"127.0.0.1", true},
                                                 {"127.5.5.5", true},
                                                 {"127.", true},
                                                 {"127", false},
                                                 {"::1", true},
                                                 {"0:0:0:0:0:0:0:1", false},
                                                 {"localhost.", false},
                                                 {"10.0.0.1", false}})
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// The two vectors run in parallel, one entry per open. If the chain itself fails, errors gets a
// single "chain: " entry and last stays empty, so check the size of errors and its text before
// indexing last.
struct Refusals {
  std::vector<std::string> errors;  // the open's error text per case
  std::vector<std::optional<std::string>> last;  // the session's last forwarding error after it
};

rt::Task<Refusals> refusals(SshTarget target, std::shared_ptr<KnownHosts> store,
                            std::vector<std::pair<std::string, std::uint16_t>> opens) {
  platform::ssh::Options limits;
  Refusals out;
  auto chain = co_await connect_chain(std::move(target), store, limits);
  if (!chain) {
    out.errors.push_back("chain: " + outcome_text(chain.error()));
    co_return out;
  }
  auto& bastion = *chain->bastion();
  // The opens run one after another on the same session, and the last error is read right after
  // each one, before the next open can replace or clear it.
  for (auto& [host, port] : opens) {
    auto ch = co_await open_forward_channel(bastion, host, port);
    out.errors.push_back(ch ? std::string("opened") : ch.error().detail);
    out.last.push_back(chain->last_forward_error());
  }
  co_return out;
}

TEST(SshChain, RefusedChannelsAreExplainedAndASuccessClearsTheLastError) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  LanguageGuard english(Language::English);
  auto store = store_of(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store);
  const auto bastion = fx->get("SSH_BASTION_HOST");
  const auto closed = static_cast<std::uint16_t>(fx->port("SSH_BASTION_CLOSED_PORT"));
  const auto unreachable = fx->get("SSH_UNREACHABLE_ADDR");
  const auto http = static_cast<std::uint16_t>(fx->port("SSH_BASTION_HTTP_PORT"));
  // The order matters: the one open that succeeds comes last, after four refusals, so an empty
  // last error there shows that it was cleared and not merely never set.
  auto got = run(refusals(bastion_target(*fx), store,
                          {{"127.0.0.1", closed}, {unreachable, 80}, {"127.5.5.5", closed}, {"LOCALHOST", closed},
                           {"127.0.0.1", http}}));
  ASSERT_EQ(got.errors.size(), 5u) << (got.errors.empty() ? "" : got.errors[0]);
  // The first text names the bastion and the target with libssh's reason in brackets; the hint
  // follows directly.
  auto expect = [&](std::size_t i, const std::string& host, std::uint16_t port, ForwardTarget kind) {
    const auto& text = got.errors[i];
    auto head = bastion + " could not reach " + host + ":" + std::to_string(port) + " (";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // The reason's wording is not known beforehand, so it is cut out between the opening bracket
    // and ").\n\n" and put back into forward_failure_text, which allows the whole text to be
    // compared.
    auto close = text.find(").\n\n");
    // Inside the lambda a failed assertion leaves only the lambda; the test itself continues with
    // the next case.
    ASSERT_NE(close, std::string::npos) << text;
    auto reason = text.substr(head.size(), close - head.size());
    EXPECT_FALSE(reason.empty()) << text;
    EXPECT_EQ(text, forward_failure_text(Language::English, bastion, host, port, reason, kind));
    EXPECT_EQ(got.last[i], text) << "the session keeps the explanation of its last refusal";
  };
  expect(0, "127.0.0.1", closed, ForwardTarget::Loopback);
  EXPECT_NE(got.errors[0].find("127.0.0.1 there means " + bastion + " itself"), std::string::npos) << got.errors[0];
  EXPECT_NE(got.errors[0].find("on port " + std::to_string(closed) + " there"), std::string::npos) << got.errors[0];
  expect(1, unreachable, 80, ForwardTarget::Other);
  EXPECT_NE(got.errors[1].find("Either " + unreachable + " cannot be reached from " + bastion), std::string::npos)
      << got.errors[1];
  expect(2, "127.5.5.5", closed, ForwardTarget::Loopback);
  // LOCALHOST is expected as an ordinary host, in line with the case-sensitive is_loopback_host,
  // so its text lacks the loopback explanation.
  expect(3, "LOCALHOST", closed, ForwardTarget::Other);
  EXPECT_EQ(got.errors[4], "opened");
  EXPECT_EQ(got.last[4], std::nullopt) << "a successful open clears the last forwarding error";
}

TEST(SshChain, ServersThatRefuseForwardingAreExplainedInTheCurrentLanguage) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  auto store = store_of(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store);
  const auto http = static_cast<std::uint16_t>(fx->port("SSH_HTTP_PORT"));
  // The target has no jumps, so the server itself is the chain's bastion, and the explanations
  // name it as 127.0.0.1.
  auto one_hop = [&](const std::string& server) {
    auto t = hop(*fx, server);
    t.host = "127.0.0.1";
    return t;
  };
  struct Case {
    const char* server;
    Language language;
    std::string host;
    std::uint16_t port;
    std::string expect_in;  // "" when the channel opens
  };
  const std::vector<Case> cases = {
      {"NOFORWARD", Language::German, "127.0.0.1", http, "(AllowTcpForwarding)"},
      {"NOFORWARD", Language::English, "127.0.0.1", http, "127.0.0.1 there means 127.0.0.1 itself"},
      {"PERMITOPEN", Language::English, "127.0.0.1", http, ""},
      {"PERMITOPEN", Language::German, "localhost", http, "127.0.0.1 meint dabei 127.0.0.1 selbst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + testing::name(c.language) + " " + c.host);
    // The guard must be in place before the run, because the explanation arrives as finished text
    // in the language current at the refusal. It ends with each round, so the next case sets its
    // own.
    LanguageGuard language(c.language);
    auto got = run(refusals(one_hop(c.server), store, {{c.host, c.port}}));
    ASSERT_EQ(got.errors.size(), 1u);
    if (c.expect_in.empty()) {
      EXPECT_EQ(got.errors[0], "opened");
      continue;
    }
    EXPECT_NE(got.errors[0].find(c.expect_in), std::string::npos) << got.errors[0];
    auto head = std::string("127.0.0.1 ") + (c.language == Language::German ? "konnte " : "could not reach ") +
                c.host + ":" + std::to_string(c.port);
    EXPECT_EQ(got.errors[0].substr(0, head.size()), head) << got.errors[0];
  }
}

// A loopback port whose connections hang: its listener's queue is full and never taken, so
// the kernel drops further connection attempts and the connecting side waits.
class HangingPort {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port. getsockname then writes the
  // real one back into the same structure, which the filling connections below use as their
  // destination.
  HangingPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Even a backlog of 0 leaves room for a connection on Linux, so the queue still has to be
    // filled by the loop below.
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because an attempt that finds the queue full would otherwise hang the
      // constructor itself. The result of connect is ignored for the same reason: an attempt still
      // in progress is expected here.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~HangingPort() {
    for (int c : fillers_) ::close(c);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Only the expected path, where the open fails after the close, fills last. On the other paths
// error says what went wrong instead, and last stays empty.
struct EndedOpen {
  std::string error;
  std::optional<std::string> last;
};

// Opens a channel to `port` (where the server's connection hangs), closes the session once the
// server took the request, and answers how the open ended.
rt::Task<EndedOpen> open_then_close(SshTarget target, std::shared_ptr<KnownHosts> store, std::uint16_t port,
                                    fs::path server_log) {
  platform::ssh::Options limits;
  auto offset = size_of(server_log);
  auto chain = co_await connect_chain(std::move(target), store, limits);
  if (!chain) co_return EndedOpen{"chain: " + outcome_text(chain.error()), std::nullopt};
  auto& session = *chain->bastion();
  auto ex = co_await boost::asio::this_coro::executor;
  // The open runs as a task of its own, since awaiting it here would leave nobody to close the
  // session. It uses session by reference, so the chain has to stay alive until the task is
  // joined.
  auto opening = rt::spawn(ex, open_forward_channel(session, "127.0.0.1", port), "open");
  const auto request = "target 127.0.0.1 port " + std::to_string(port);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waiting for the server's log line ensures the close hits an open that is under way. When 60
  // seconds pass without it, the session is closed all the same. rt::sleep suspends only this
  // coroutine, so the open can proceed meanwhile.
  while (read_from(server_log, offset).find(request) == std::string::npos && std::chrono::steady_clock::now() < until)
    co_await rt::sleep(std::chrono::milliseconds(20));
  // An open that is already over did not hang, and closing the session now would test nothing.
  if (opening.is_finished()) co_return EndedOpen{"the open ended before the session closed", std::nullopt};
  session.session().close();
  // join adds a layer of its own: the outer result tells whether the task ran to its end, the
  // inner one whether the channel opened.
  auto ended = co_await opening.join();
  if (!ended) co_return EndedOpen{"task: " + ended.error().describe(), std::nullopt};
  if (*ended) co_return EndedOpen{"opened", std::nullopt};
  co_return EndedOpen{ended->error().detail, session.last_forward_error()};
}

TEST(SshChain, ASessionEndingWhileAnOpenWaitsFailsItWithTheExplanation) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  LanguageGuard english(Language::English);
  auto store = store_of(fx->get("SSH_KNOWN_HOSTS"));
  ASSERT_TRUE(store);
  HangingPort hanging;
  auto target = hop(*fx, "MAIN");
  target.host = "127.0.0.1";
  auto got = run(open_then_close(target, store, hanging.port(), fx->get("SSH_MAIN_LOG")));
  auto head = "127.0.0.1 could not reach 127.0.0.1:" + std::to_string(hanging.port()) + " (";
  EXPECT_EQ(got.error.substr(0, head.size()), head) << got.error;
  EXPECT_NE(got.error.find("127.0.0.1 there means 127.0.0.1 itself"), std::string::npos) << got.error;
  // An empty last never equals a string, so this also fails if the session kept no error at all.
  EXPECT_EQ(got.last, got.error);
}

rt::Task<std::string> through_connector(std::shared_ptr<SshConnector> connector, SshTarget target,
                                        std::string service_addr, std::uint16_t service_port) {
  auto chain = co_await connector->connect_chain_boxed(std::move(target));
  if (!chain) co_return outcome_text(chain.error());
  if (!chain->is_alive()) co_return "the chain is not alive";
  co_return co_await http_get(*chain->bastion(), service_addr, service_port);
}

TEST(SshChain, TheConnectorConnectsWithItsStoreAndAppendsTrustedKeys) {
  REQUIRE_SSH_FIXTURE(fx, "chain");
  // A store without jump1's key: unknown, until the key the user trusted is appended.
  auto dir = fx->dir() / "logs" / ("chain-connector-" + std::to_string(::getpid()));
  // Process ids recur. A folder left by an earlier run could hold a known_hosts with jump1's key
  // already appended, and the first attempt would then succeed.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "known_hosts") << std::ifstream(fx->get("SSH_JUMP2_KNOWN_HOSTS")).rdbuf()
                                     << std::ifstream(fx->get("SSH_BASTION_KNOWN_HOSTS")).rdbuf();
  auto store = store_of(dir / "known_hosts");
  ASSERT_TRUE(store);
  // One connector serves both attempts, so the second shows that an appended key takes effect
  // without loading the store again.
  auto connector = std::make_shared<SshConnector>(store);
  const auto addr = fx->get("SSH_BASTION_SERVICE_ADDR");
  const auto port = static_cast<std::uint16_t>(fx->port("SSH_BASTION_SERVICE_PORT"));
  auto first = run(through_connector(connector, bastion_target(*fx), addr, port));
  EXPECT_EQ(first.substr(0, 20), "ssh.hostKeyUnknown: ") << first;
  // The fixture gives type and key data in one string. The split below is at the first space:
  // "ssh-ed25519 AAAA" becomes "ssh-ed25519" and "AAAA".
  auto key = fx->get("SSH_JUMP1_HOSTKEY_ED25519");
  auto appended = connector->append_known_host(fx->get("SSH_JUMP1_HOST"),
                                               static_cast<std::uint16_t>(fx->port("SSH_JUMP1_PORT")),
                                               key.substr(0, key.find(' ')), key.substr(key.find(' ') + 1));
  ASSERT_TRUE(appended) << appended.error().describe();
  EXPECT_EQ(run(through_connector(connector, bastion_target(*fx), addr, port)), "bastion-service");
}

}  // namespace
}  // namespace orvu_transport
