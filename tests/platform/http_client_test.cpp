/*
 * Drives the HTTP client against servers on loopback and checks what comes back as plain strings,
 * counts and error keys. Most tests script a Server handler, which runs on a thread of its own for
 * each connection, then run a client coroutine to its end with run(). The coroutine folds what it
 * saw, such as bodies, error keys and the idle count, into one value that is compared afterwards,
 * while counters on the server side show whether a connection was reused or opened anew. A Server
 * joins its connection threads when destroyed, so a handler must return once its client is gone,
 * and whatever it captures by reference must be declared before the Server.
 */
#include "platform/http/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/http_test_server.hpp"

namespace http = platform::http;
namespace asio = boost::asio;
using test_http::Server;
using test_http::ServerConn;
using test_http::run;
using namespace std::chrono_literals;

namespace {

// Makes a client for a single request, so no connection is shared between two calls. The
// parameters are taken by value because they then live in the coroutine frame. A failure to create
// the client comes back in the same Result as a failed request, so callers check one value for
// both.
asio::awaitable<platform::Result<http::Response>> get(std::string url, http::Request req = {},
                                                       http::ClientOptions opts = {}) {
  auto client = http::Client::create(co_await asio::this_coro::executor, url, std::move(opts));
  if (!client) co_return std::unexpected(client.error());
  co_return co_await client->request(std::move(req));
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// An IPv6 host loses its brackets in host, and authority() puts them back; the query stays part of
// target.
TEST(HttpUrl, ParsesAndRefuses) {
  auto u = http::parse_url("https://[::1]:6443/api?x=1");
  ASSERT_TRUE(u) << u.error().describe();
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 6443);
  EXPECT_EQ(u->target, "/api?x=1");
  EXPECT_EQ(u->authority(), "[::1]:6443");
  // Nothing but a scheme and a host: both are matched without regard to case, the host comes out
  // in lower case, the port follows from the scheme, an absent path becomes "/", and authority()
  // leaves out the default port.
  auto d = http::parse_url("HTTPS://Example.test");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 443);
  EXPECT_EQ(d->target, "/");
  EXPECT_EQ(d->authority(), "example.test");
  // In order: no scheme, no host, user info, a port above 65535, a colon with no port, an unknown
  // scheme, and an IPv6 address without brackets, where the port cannot be told from the address.
  for (auto bad : {"example.test", "https://", "https://user:pw@h", "https://h:99999", "https://h:", "foo://h",
                   "https://::1:80/"}) {
    auto r = http::parse_url(bad);
    EXPECT_FALSE(r) << bad;
    // Guarded because error() may only be called on a Result that holds no value.
    if (!r) { EXPECT_EQ(r.error().key, "http.badUrl"); }
  }
  auto p = http::parse_proxy("socks5://127.0.0.1:1080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, http::ProxyKind::Socks5);
  EXPECT_EQ(http::parse_proxy("http://proxy:3128")->kind, http::ProxyKind::HttpConnect);
  // A scheme the proxy parser does not take has a key of its own, not http.badUrl.
  auto h = http::parse_proxy("socks5h://127.0.0.1:1080");
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().key, "http.proxyScheme");
}

TEST(HttpClient, KeepAliveReusesOneConnection) {
  // Echoes the target, so the bodies also show that each answer belongs to its request. read()
  // returns nothing once the client closes, which ends the loop and the thread.
  Server srv([](ServerConn& c) {
    while (auto req = c.read()) c.write(test_http::response(200, std::string(req->target())));
  });
  // The URL is a parameter, not a capture: a coroutine lambda keeps captures in the closure
  // object, but copies parameters into its own frame.
  auto r = run([](std::string url) -> asio::awaitable<std::vector<std::string>> {
    auto client = *http::Client::create(co_await asio::this_coro::executor, url, http::ClientOptions());
    std::vector<std::string> out;
    for (auto t : {"/a", "/b", "/c"}) {
      http::Request req;
      req.target = t;
      auto resp = co_await client.request(std::move(req));
      out.push_back(resp ? resp->body : resp.error().describe());
    }
    // Three requests in a row leave one idle connection, the same one each time.
    out.push_back(std::to_string(client.idle_connections()));
    client.close_idle();
    co_return out;
  }(srv.url()));
  EXPECT_EQ(r, (std::vector<std::string>{"/a", "/b", "/c", "1"}));
  EXPECT_EQ(srv.connections(), 1);
}

TEST(HttpClient, StaleConnectionIsReplacedTransparently) {
  // The server answers one request per connection and closes it without
  // saying so; the second request finds the pooled connection dead.
  Server srv([](ServerConn& c) {
    // One read, not a loop: returning destroys the ServerConn and so closes the socket.
    if (auto req = c.read()) c.write(test_http::response(200, "ok"));
  });
  auto r = run([](std::string url) -> asio::awaitable<std::string> {
    auto client = *http::Client::create(co_await asio::this_coro::executor, url, http::ClientOptions());
    auto a = co_await client.request(http::Request());
    // Gives the server's close time to arrive before the second request. Without the wait the
    // request could go out first and be lost on the way, which is the case the next test covers.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    auto b = co_await client.request(http::Request());
    co_return (a ? a->body : a.error().describe()) + "," + (b ? b->body : b.error().describe());
  }(srv.url()));
  EXPECT_EQ(r, "ok,ok");
  // The first connection and its replacement.
  EXPECT_EQ(srv.connections(), 2);
}

// A pooled connection that takes a request and dies without answering: the
// server may have acted on it, so only a method that is safe to repeat is
// sent again.
TEST(HttpClient, OnlyIdempotentRequestsAreRetriedAfterALostAnswer) {
  struct Case {
    const char* method;
    const char* result;
    // Requests the server read, over all connections of the case.
    int seen;
  };
  // Traced for GET: the first request is answered (seen 1), the second is read on the same
  // connection and dropped (seen 2), then it is sent again on a new connection and answered (seen
  // 3). A POST stops after the second step, so the count stays at 2 and the caller gets
  // http.transport.
  const Case cases[] = {{"GET", "ok,ok", 3}, {"HEAD", "ok,ok", 3}, {"POST", "ok,http.transport", 2},
                        {"PATCH", "ok,http.transport", 2}};
  for (const auto& tc : cases) {
    // Atomic because each connection's handler counts on its own thread.
    std::atomic<int> seen{0};
    Server srv([&seen](ServerConn& c) {
      // n starts again at 0 for each connection, so a request sent again on a new connection is
      // answered.
      for (int n = 0; auto req = c.read(); ++n) {
        ++seen;
        if (n == 1) return;  // the second request on a connection is lost
        // An answer to HEAD has no body; the bytes of "ok" would be left on the connection and
        // taken for the start of the next answer.
        c.write(test_http::response(200, req->method() == boost::beast::http::verb::head ? "" : "ok"));
      }
    });
    auto r = run([](std::string url, std::string method) -> asio::awaitable<std::string> {
      auto client = *http::Client::create(co_await asio::this_coro::executor, url, http::ClientOptions());
      std::string out;
      for (int i = 0; i < 2; ++i) {
        http::Request req;
        req.method = method;
        if (method != "GET" && method != "HEAD") req.body = "{}";
        auto resp = co_await client.request(std::move(req));
        out += std::string(i ? "," : "") + (resp ? "ok" : resp.error().key);
      }
      co_return out;
    }(srv.url(), tc.method));
    EXPECT_EQ(r, tc.result) << tc.method;
    // The handler counts a request before it drops the connection, so the number is final by the
    // time the client has its result.
    EXPECT_EQ(seen.load(), tc.seen) << tc.method;
  }
}

TEST(HttpClient, FaultsBecomeErrorValues) {
  struct Case {
    const char* name;
    std::function<void(ServerConn&)> handler;
    // Passed on as the request's own body limit.
    std::size_t max_body;
    const char* key;
  };
  // The first body has 5000 bytes against a limit of 4096. The one closed midway promises 100
  // bytes and sends 5; returning from the handler closes the socket. A connection lost before or
  // during the answer is a transport error, while bytes that break the protocol are malformed.
  std::vector<Case> cases = {
      {"oversized body", [](ServerConn& c) { if (c.read()) c.write(test_http::response(200, std::string(5000, 'x'))); },
       4096, "http.tooLarge"},
      {"not HTTP", [](ServerConn& c) { if (c.read()) c.write("SSH-2.0-OpenSSH\r\n\r\n"); }, http::kMaxResponseBody,
       "http.malformed"},
      {"closed mid-body",
       [](ServerConn& c) { if (c.read()) c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"); },
       http::kMaxResponseBody, "http.transport"},
      {"closed without answer", [](ServerConn& c) { c.read(); }, http::kMaxResponseBody, "http.transport"},
      {"endless header",
       [](ServerConn& c) {
         if (!c.read()) return;
         c.write("HTTP/1.1 200 OK\r\n");
         std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
         // Each line is 1009 bytes, so up to about 100 KB of header go out with no blank line to
         // end it. The loop stops sooner if a write fails because the client has given up.
         for (int i = 0; i < 100 && c.write(line); ++i) {
         }
       },
       http::kMaxResponseBody, "http.malformed"},
  };
  for (auto& tc : cases) {
    Server srv(tc.handler);
    http::Request req;
    req.max_body = tc.max_body;
    auto r = run(get(srv.url(), req));
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().key, tc.key) << tc.name << ": " << r.error().describe();
    // The key names the kind of fault; the detail must say something as well.
    EXPECT_FALSE(r.error().detail.empty()) << tc.name;
  }
}

TEST(HttpClient, UnreachableServerIsAConnectError) {
  // A port that was just free: bind, note it, close.
  unsigned short port;
  {
    asio::io_context ioc;
    // Port 0 lets the system choose a free port. Leaving the block closes the acceptor, so nothing
    // listens there when the client connects.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto r = run(get("http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "http.connect");
  // The system's own reason has to reach the caller through the detail.
  EXPECT_NE(r.error().detail.find("refused"), std::string::npos) << r.error().detail;
}

TEST(HttpClient, StreamsChunkedBodyInPieces) {
  Server srv([](ServerConn& c) {
    if (!c.read()) return;
    // The header goes out alone, so stream() can return before any of the body exists.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      std::string piece = "line" + std::to_string(i) + "\n";
      char len[16];
      // Chunk sizes are hexadecimal: "line0\n" has 6 bytes and is sent as "6\r\n", the piece, then
      // "\r\n".
      snprintf(len, sizeof len, "%zx\r\n", piece.size());
      c.write(std::string(len) + piece + "\r\n");
      std::this_thread::sleep_for(20ms);
    }
    // The empty chunk ends the body. After it the connection is an ordinary one again, and the
    // loop below serves the next request on it.
    c.write("0\r\n\r\n");
    while (c.read()) c.write(test_http::response(200, "again"));
  });
  auto r = run([](std::string url) -> asio::awaitable<std::string> {
    auto client = *http::Client::create(co_await asio::this_coro::executor, url, http::ClientOptions());
    auto s = co_await client.stream(http::Request());
    if (!s) co_return s.error().describe();
    std::string all;
    int pieces = 0;
    while (true) {
      // next() has three outcomes: an error, an empty optional at the end of the body, or a piece.
      auto p = co_await s->next();
      if (!p) co_return p.error().describe();
      if (!*p) break;
      all += **p;
      ++pieces;
    }
    // Read to its end, the connection went back to the pool.
    all += "|" + std::to_string(client.idle_connections());
    auto again = co_await client.request(http::Request());
    all += "|" + (again ? again->body : again.error().describe());
    // Only "at least one" is checked, since how the chunks are grouped into pieces depends on
    // timing.
    co_return all + "|" + std::to_string(pieces >= 1);
  }(srv.url()));
  EXPECT_EQ(r, "line0\nline1\nline2\n|1|again|1");
  // The request after the stream used the same connection.
  EXPECT_EQ(srv.connections(), 1);
}

// Many small chunks that have all arrived come out of one read as one
// piece (a followed log writes line by line), not one piece per chunk.
TEST(HttpClient, StreamTakesEveryChunkThatArrivedInOnePiece) {
  std::promise<void> sent;
  auto all_sent = sent.get_future();
  std::string want;
  // 1690 bytes in all: 10 lines of 7 bytes, 90 of 8 and 100 of 9.
  for (int i = 0; i < 200; ++i) want += "line " + std::to_string(i) + "\n";
  Server srv([&](ServerConn& c) {
    if (!c.read()) return;
    std::string chunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < want.size();) {
      const std::size_t end = want.find('\n', at) + 1;
      char len[16];
      snprintf(len, sizeof len, "%zx\r\n", end - at);
      chunks += std::string(len) + want.substr(at, end - at) + "\r\n";
      at = end;
    }
    c.write(chunks);
    // Set only after write() has returned, when all the chunks have been handed to the system. The
    // closing chunk follows later and may or may not be there at the first read; the expected
    // piece is the same.
    sent.set_value();
    c.write("0\r\n\r\n");
    while (c.read()) c.write(test_http::response(200, "again"));
  });
  // The future is passed by pointer because it cannot be copied. Waiting on it blocks the only
  // thread that runs the io_context, which is intended here: the client reads nothing while the
  // chunks pile up.
  auto r = run([](std::string url, std::future<void>* all_sent) -> asio::awaitable<std::string> {
    auto client = *http::Client::create(co_await asio::this_coro::executor, url, http::ClientOptions());
    auto s = co_await client.stream(http::Request());
    if (!s) co_return s.error().describe();
    // Every chunk is on this side (read with the header, or waiting in the
    // socket) before the first read.
    if (all_sent->wait_for(30s) != std::future_status::ready) co_return "the server did not send the chunks";
    auto first = co_await s->next();
    if (!first) co_return first.error().describe();
    // An end of body in place of a piece shows up as its own text in the comparison.
    co_return first->value_or("(the end)");
  }(srv.url(), &all_sent));
  EXPECT_EQ(r, want);
}

namespace {
// Answers a stream request with one piece, "hello", then stalls until the
// client closes the connection, and tells `closed` so.
auto stalling_after_hello(std::promise<void>& closed) {
  // Holds the promise by reference, so the promise must outlive the Server. It can be set only
  // once, so a test using this handler must open just one connection.
  return [&closed](ServerConn& c) {
    if (!c.read()) return;
    // One chunk of 5 bytes and no empty chunk after it, so the body stays open.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    c.wait_closed();  // stalls: no more data, ever
    closed.set_value();
  };
}
}  // namespace

TEST(HttpClient, CancellingAStalledStreamClosesTheConnectionAtOnce) {
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  Server srv(stalling_after_hello(closed));
  using namespace asio::experimental::awaitable_operators;
  auto r = run([](std::string url) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto client = *http::Client::create(ex, url, http::ClientOptions());
    auto s = co_await client.stream(http::Request());
    if (!s) co_return s.error().describe();
    auto first = co_await s->next();
    if (!first || !*first) co_return "no first piece";
    asio::steady_timer t(ex, 300ms);
    // The operator takes whichever finishes first and cancels the other; index 1 is the timer. Any
    // return of next(), an error value included, would give index 0.
    auto v = co_await (s->next() || t.async_wait(asio::use_awaitable));
    // The idle count is read while the stream object still exists. A connection with an unfinished
    // body cannot carry another request, so it must not be in the pool.
    co_return **first + (v.index() == 1 ? std::string("|timer") : std::string("|data")) + "|" +
        std::to_string(client.idle_connections());
  }(srv.url()));
  EXPECT_EQ(r, "hello|timer|0");
  // The handler sets the promise only after its socket read has failed, so this shows that the
  // server saw the connection end.
  EXPECT_EQ(closed_f.wait_for(5s), std::future_status::ready);
}

// A log stream's task closes the stream while its reader task still waits
// in next(): the read ends (with an error or the end) on the closed socket,
// and the connection is not handed back.
TEST(HttpClient, ClosingAStreamWhileAReadWaitsEndsTheRead) {
  std::promise<void> closed;
  auto closed_f = closed.get_future();
  Server srv(stalling_after_hello(closed));
  using namespace asio::experimental::awaitable_operators;
  auto r = run([](std::string url) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto client = *http::Client::create(ex, url, http::ClientOptions());
    auto s = co_await client.stream(http::Request());
    if (!s) co_return s.error().describe();
    auto first = co_await s->next();
    if (!first || !*first) co_return "no first piece";
    // Shared, because the reader and the closer each hold the stream while they run side by side.
    auto body = std::make_shared<http::BodyStream>(std::move(*s));
    auto reader = [](std::shared_ptr<http::BodyStream> b) -> asio::awaitable<std::string> {
      auto p = co_await b->next();
      co_return !p ? std::string("error") : *p ? std::string("data") : std::string("end");
    };
    auto closer = [](std::shared_ptr<http::BodyStream> b) -> asio::awaitable<void> {
      // Lets the reader get into next() first, so that close() meets a waiting read.
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(asio::use_awaitable);
      b->close();
    };
    // Waits for both. The closer returns nothing, so the result is the reader's string alone.
    auto read = co_await (reader(body) && closer(body));
    // A read begun after close() reports the end of the body, not an error.
    auto after = co_await body->next();
    co_return read + "|" + (after && !*after ? "end" : "?") + "|" + std::to_string(client.idle_connections());
  }(srv.url()));
  // Either outcome is accepted for the read that was waiting; "data" is not.
  EXPECT_TRUE(r == "error|end|0" || r == "end|end|0") << r;
  EXPECT_EQ(closed_f.wait_for(5s), std::future_status::ready);
}

TEST(HttpClient, UpgradeHandsOverTheConnection) {
  Server srv([](ServerConn& c) {
    auto req = c.read();
    if (!req) return;
    // Without the expected Upgrade header the answer is a plain 400, and returning closes the
    // connection.
    if ((*req)[boost::beast::http::field::upgrade] != "echo") {
      c.write(test_http::response(400, "need upgrade"));
      return;
    }
    // "early" is in the same write as the header, so the client may receive both in one read. It
    // must keep the extra bytes and give them out first.
    c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nearly");
    while (true) {
      auto s = c.read_some();
      if (s.empty()) return;
      c.write(s);
    }
  });
  auto r = run([](std::string url) -> asio::awaitable<std::string> {
    auto client = *http::Client::create(co_await asio::this_coro::executor, url, http::ClientOptions());
    // An answer other than 101 is an error value that carries the status as a parameter and the
    // body as its detail.
    auto refused = co_await client.upgrade(http::Request());
    std::string out = refused ? "?" : refused.error().param("status") + ":" + refused.error().detail;
    http::Request up;
    up.headers.emplace_back(std::string("Connection"), std::string("Upgrade"));
    up.headers.emplace_back(std::string("Upgrade"), std::string("echo"));
    // The server closed the refused connection, so this request needs a new one.
    auto u = co_await client.upgrade(std::move(up));
    if (!u) co_return u.error().describe();
    out += "|" + std::to_string(u->response().status);
    std::vector<char> buf(64);
    // "early" arrives alone, since the server sends nothing more until it has something to echo.
    auto n = co_await u->read_some(buf);
    out += "|" + std::string(buf.data(), n ? *n : 0);
    co_await u->write("ping");
    std::string echoed;
    // The four echoed bytes may come in several reads, so they are collected; an error or a read
    // of 0 bytes ends the loop.
    while (echoed.size() < 4) {
      auto m = co_await u->read_some(buf);
      if (!m || *m == 0) break;
      echoed.append(buf.data(), *m);
    }
    // Ends the server's echo loop, whose read_some() then returns an empty string.
    u->close();
    co_return out + "|" + echoed;
  }(srv.url()));
  EXPECT_EQ(r, "400:need upgrade|101|early|ping");
}

// ---- TLS ------------------------------------------------------------------

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("orvu-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string d = dir_.string();
    // "set -e" stops at the first step that fails, and the exit status checked below is the only
    // sign of it, as the messages of openssl are discarded.
    std::string script =
        "set -e; cd '" + d + "'; "
        "for ca in ca other; do openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout $ca.key -out $ca.crt -subj /CN=$ca -days 2 2>/dev/null; done; "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=server 2>/dev/null; "
        "printf 'subjectAltName=IP:127.0.0.1,DNS:api.test\\n' > ext; "
        "openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out srv.crt -days 2 "
        "-extfile ext 2>/dev/null";
    // The stream is a temporary, so the script is flushed and closed before bash opens it.
    std::ofstream(dir_ / "gen.sh") << script << "\n";
    ASSERT_EQ(std::system(("bash '" + (dir_ / "gen.sh").string() + "'").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  // The caller must keep the returned context alive as long as the Server, which stores only a
  // pointer to it.
  static asio::ssl::context server_ctx() {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file((dir_ / "srv.crt").string());
    ctx.use_private_key_file((dir_ / "srv.key").string(), asio::ssl::context::pem);
    return ctx;
  }
  static inline std::filesystem::path dir_;
};

TEST_F(HttpTls, TrustRulesTable) {
  auto ctx = server_ctx();
  Server srv([](ServerConn& c) {
    while (c.read()) c.write(test_http::response(200, "secure"));
  }, &ctx);
  std::string ca = read_file(dir_ / "ca.crt");
  std::string other = read_file(dir_ / "other.crt");
  struct Case {
    const char* name;
    http::TlsConfig tls;
    const char* expect;  // body or error key
  };
  std::vector<Case> cases = {
      {"own CA", {.ca_pem = ca}, "secure"},
      {"another CA", {.ca_pem = other}, "http.tls"},
      {"system store only", {}, "http.tls"},
      {"name override matching", {.ca_pem = ca, .server_name = "api.test"}, "secure"},
      {"name override not in certificate", {.ca_pem = ca, .server_name = "other.test"}, "http.tls"},
      {"insecure", {.ca_pem = std::nullopt, .insecure_skip_verify = true}, "secure"},
      {"garbage CA", {.ca_pem = std::string("not a certificate")}, "http.tlsConfig"},
  };
  for (auto& tc : cases) {
    auto r = run(get(srv.url("https"), {}, {.tls = tc.tls}));
    std::string got = r ? r->body : r.error().key;
    EXPECT_EQ(got, tc.expect) << tc.name << ": " << (r ? "" : r.error().describe());
    // The detail must show that the certificate was refused, since other TLS faults could share
    // the key.
    if (!r && got == "http.tls") {
      EXPECT_NE(r.error().detail.find("certificate verify failed"), std::string::npos) << r.error().detail;
    }
  }
}

// ---- Proxies ----------------------------------------------------------------

using test_http::Microsocks;

TEST(HttpProxy, Socks5ByHostNameThroughMicrosocks) {
  Microsocks socks;
  // Answers with the Host header it received, which must name the origin and not the proxy.
  Server srv([](ServerConn& c) {
    while (auto req = c.read()) c.write(test_http::response(200, std::string((*req)[boost::beast::http::field::host])));
  });
  auto proxy = http::parse_proxy(socks.url());
  ASSERT_TRUE(proxy);
  // By name: the proxy resolves "localhost" on its side.
  auto r = run(get("http://localhost:" + std::to_string(srv.port()), {}, {.proxy = *proxy}));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->body, "localhost:" + std::to_string(srv.port()));
  EXPECT_EQ(srv.connections(), 1);

  // A target the proxy cannot reach is the proxy's error, with its reason.
  unsigned short dead;
  {
    // The port is free again after the block, so the proxy's own connect to it fails.
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    dead = a.local_endpoint().port();
  }
  auto d = run(get("http://127.0.0.1:" + std::to_string(dead), {}, {.proxy = *proxy}));
  ASSERT_FALSE(d);
  // The client did reach the proxy, so the key is http.proxy and not http.connect.
  EXPECT_EQ(d.error().key, "http.proxy") << d.error().describe();
}

TEST(HttpProxy, Socks5WithUsernameAndPasswordThroughMicrosocks) {
  const std::string password = "s3cret-proxy-pass";
  Microsocks socks({}, "orvu", password);
  Server srv([](ServerConn& c) {
    while (c.read()) c.write(test_http::response(200, "behind the proxy"));
  });
  struct Case {
    const char* name;
    std::optional<http::ProxyCredential> credential;
    std::string expect;  // the body, or the error's cause
  };
  // The wrong password differs from the right one only in the case of its last letter. Having no
  // credential gives another cause than having a refused one.
  const std::vector<Case> cases = {
      {"right credential", http::ProxyCredential{"orvu", password}, "behind the proxy"},
      {"wrong password", http::ProxyCredential{"orvu", "s3cret-proxy-pasS"}, "the proxy refused the credentials"},
      {"wrong username", http::ProxyCredential{"other", password}, "the proxy refused the credentials"},
      {"no credential", std::nullopt, "the proxy requires authentication, which is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = http::parse_proxy(socks.url());
    ASSERT_TRUE(proxy);
    // The credential is set on the parsed proxy; the proxy's URL does not contain it.
    proxy->credential = c.credential;
    auto r = run(get(srv.url(), {}, {.proxy = *proxy}));
    if (r) {
      EXPECT_EQ(r->body, c.expect);
      continue;
    }
    EXPECT_EQ(r.error().key, "http.proxy");
    EXPECT_EQ(r.error().param("cause"), c.expect) << r.error().describe();
    // Searches for the beginning that both passwords share, so neither may appear in the text.
    EXPECT_EQ(r.error().describe().find("s3cret"), std::string::npos) << "the password is in the error";
  }
}

TEST(HttpProxy, HttpConnectTunnel) {
  // The origin, and a CONNECT proxy that splices to it: the proxy side is a
  // stand-in speaking the real CONNECT exchange.
  Server origin([](ServerConn& c) {
    while (c.read()) c.write(test_http::response(200, "via tunnel"));
  });
  std::atomic<int> connects{0};
  // Reads the CONNECT request, opens a connection to the target it names, confirms, and from then
  // on passes raw bytes.
  Server proxy([&](ServerConn& c) {
    auto req = c.read();
    if (!req || req->method() != boost::beast::http::verb::connect) return;
    ++connects;
    std::string target(req->target());
    asio::io_context ioc;
    asio::ip::tcp::socket up(ioc);
    // The target has the form host:port. The host must be a numeric address, as make_address()
    // does not resolve names.
    auto colon = target.rfind(':');
    up.connect({asio::ip::make_address(target.substr(0, colon)),
                static_cast<unsigned short>(std::stoi(target.substr(colon + 1)))});
    c.write("HTTP/1.1 200 Connection established\r\n\r\n");
    // Half-duplex relay is enough for request/response.
    while (true) {
      // read_some() first hands out bytes that read() had buffered beyond the CONNECT request, so
      // nothing sent early is lost.
      auto in = c.read_some();
      if (in.empty()) return;
      asio::write(up, asio::buffer(in));
      char buf[4096];
      boost::system::error_code ec;
      // One read for each message passed on, so this relay counts on the origin's short answer
      // arriving in one piece of at most 4096 bytes.
      auto n = up.read_some(asio::buffer(buf), ec);
      if (ec) return;
      c.write(std::string_view(buf, n));
    }
  });
  auto p = http::parse_proxy(proxy.url());
  ASSERT_TRUE(p);
  auto r = run(get(origin.url(), {}, {.proxy = *p}));
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->body, "via tunnel");
  // The tunnel is used even though the origin is plain http.
  EXPECT_EQ(connects.load(), 1);
}

TEST(HttpClient, ConnectAndWriteTimeOuts) {
  // A server that accepts but never speaks TLS: the hand-shake is part of
  // connecting and ends at the connect time-out.
  std::promise<void> done;
  auto done_f = done.get_future().share();
  // Both connections of this test wait on the same shared future. The limit of 10 seconds lets the
  // threads end, and the Server be destroyed, even if a failed assertion leaves the test before
  // the promise is set.
  Server silent([done_f](ServerConn& c) {
    done_f.wait_for(10s);
    (void)c;
  });
  http::ClientOptions tls_opts;
  tls_opts.connect_timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = run(get(silent.url("https"), {}, tls_opts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "http.timeout");
  EXPECT_EQ(r.error().param("phase"), "connect");
  // Well below the 10 seconds after which the server would close, so the client must have stopped
  // by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  // A server that never reads: the request body fills the socket buffers
  // and the write ends at the write time-out.
  http::ClientOptions write_opts;
  write_opts.write_timeout = 300ms;
  http::Request big;
  big.method = "POST";
  // 64 MiB, or 67108864 bytes.
  big.body = std::string(std::size_t{64} << 20, 'x');
  auto w = run(get(silent.url(), big, write_opts));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().key, "http.timeout") << w.error().describe();
  EXPECT_EQ(w.error().param("phase"), "write");
  // Releases the handlers, so the Server's destructor need not wait out their limit.
  done.set_value();
}
