/*
 * Speaks HTTP/1.1 to a single origin, in plain text or over TLS, directly or through a SOCKS5 or
 * HTTP proxy, as coroutines on Asio and Beast. A call checks its headers, builds the message, gets
 * a connection from the idle pool or opens one, sends, and then reads a whole response, a body
 * piece by piece, or an upgraded byte stream. The client and its running operations share one
 * state object, whose mutex guards the idle pool, the TLS context and the TLS settings. A
 * connection has one owner at a time and returns to the pool only after its response was read to
 * the end.
 */
#include "platform/http/client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <mutex>

#include "platform/co_try.hpp"
#include "platform/socks5_wire.hpp"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace wire = platform::socks5_wire;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation return its error_code as the first element of a tuple instead of
// throwing, hence the `auto [ec, n]` at the call sites.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// The body of a refused upgrade is read only to report it.
constexpr std::size_t kMaxRefusedUpgradeBody = std::size_t{1} << 20;

// Compares without regard to case, as header names need. The casts matter: std::tolower is
// undefined for a negative char.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The first match wins. A missing header and one with an empty value both give an empty view, and
// the view points into `h`, so it must not outlive it.
std::string_view find_header(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (ieq(k, name)) return v;
  return {};
}

// Builds a new context from the settings and touches nothing shared, so a caller that gets an
// error still has its old context unchanged.
Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsConfig& t) {
  auto bad = [](std::string what, const error_code& ec) {
    std::string cause = what + ": " + ec.message();
    return fail("http.tlsConfig", {{"cause", cause}}, "unusable TLS settings: " + cause);
  };
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Older protocol versions are broken; every supported server speaks 1.2.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  // A given authority replaces the system trust store instead of adding to it: the default paths
  // are loaded only when no authority is set.
  if (t.ca_pem) {
    ctx->add_certificate_authority(asio::buffer(*t.ca_pem), ec);
    if (ec) return bad("certificate authority", ec);
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return bad("system trust store", ec);
  }
  ctx->set_verify_mode(t.insecure_skip_verify ? ssl::verify_none : ssl::verify_peer);
  // Certificate and key only work as a pair, so a lone one is reported here, before either is
  // parsed.
  if (t.client_cert_pem || t.client_key_pem) {
    if (!t.client_cert_pem || !t.client_key_pem)
      return fail("http.tlsConfig", {{"cause", "client certificate without key or key without certificate"}},
                  "unusable TLS settings: a client certificate needs its key and a key its certificate");
    ctx->use_certificate_chain(asio::buffer(*t.client_cert_pem), ec);
    if (ec) return bad("client certificate", ec);
    ctx->use_private_key(asio::buffer(*t.client_key_pem), ssl::context::pem, ec);
    if (ec) return bad("client key", ec);
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
      std::string cause = "client key does not match the certificate";
      // OpenSSL keeps its errors in a queue per thread. The failed check left entries there, which
      // a later, unrelated TLS call on this thread could take for its own.
      ERR_clear_error();
      return fail("http.tlsConfig", {{"cause", cause}}, "unusable TLS settings: " + cause);
    }
  }
  return ctx;
}

// Option errors are ignored on purpose: a connection without one of these settings still works
// with the kernel's default. Turning on no_delay sends small writes at once instead of collecting
// them.
void tune_socket(tcp::socket& s) {
  error_code ec;
  s.set_option(tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::keep_alive(true), ec);
  int fd = s.native_handle();
  // With keep-alive on, a silent peer is first probed after the idle time and then once per
  // interval. With 30, 10 and 3, for example, it would be given up after about 30 + 3 * 10 = 60
  // seconds.
  int idle = kKeepAliveIdleSeconds, interval = kKeepAliveIntervalSeconds, probes = kKeepAliveProbes;
  // The kernel reads this number as milliseconds, so the constant has to be in that unit. It
  // bounds how long sent data may stay unacknowledged, and on Linux it also takes precedence over
  // the probe count in deciding when a keep-alive failure closes the connection.
  unsigned int user_timeout = static_cast<unsigned int>(kTcpUserTimeout.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Codes 1 to 8 are the failures SOCKS5 defines. Any other code keeps its number in the text, so 9
// reads "unknown SOCKS reply 9".
std::string socks_reply_text(unsigned code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return fmt::format("unknown SOCKS reply {}", code);
  }
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// ---- Connection -------------------------------------------------------------

struct Connection {
  std::shared_ptr<ssl::context> ctx;  // kept alive as long as the stream
  // establish() connects `plain` first and, for TLS, moves that stream into `tls` and empties
  // `plain`. Once a stream is set up, one of the two is engaged, and tcp() relies on that.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  // Holds bytes that were read from the stream but not yet parsed. It belongs to the connection,
  // not to one read, because a read may take in more than the parser wants at that moment.
  beast::flat_buffer buffer;
  std::chrono::steady_clock::time_point idle_since{};
  // Set by take_idle(). It allows a second attempt when the server closed the connection while it
  // was in the pool.
  bool reused = false;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
  // Ends the TCP connection at once, without a TLS closing message, and ignores errors since the
  // peer may be gone already. Operations still waiting on the socket complete with an error, so
  // the object must outlive them.
  void close() {
    error_code ec;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().close();
  }
};

// Held through a shared_ptr by the Client and by the coroutines it starts. What can change after
// creation, `ctx`, `idle` and `opts.tls`, is touched under `mu`; the rest is read without the
// lock.
struct Client::State {
  asio::any_io_executor ex;
  Url origin;
  ClientOptions opts;
  bool use_tls = false;
  std::string tls_name;  // name for SNI and certificate checks
  // Fixed at creation and read without the lock; opts.tls itself changes
  // under `mu` when the client certificate is replaced.
  bool insecure_skip_verify = false;

  mutable std::mutex mu;
  // Stays null for an http origin. Connections keep their own reference, so replacing it does not
  // disturb one that is in use.
  std::shared_ptr<ssl::context> ctx;
  std::vector<std::unique_ptr<Connection>> idle;
  std::uint64_t generation = 0;  // bumped when the TLS context changes

  std::string host_text() const { return origin.authority(true); }

  // Takes the most recently returned connection, whose age is the lowest. Entries are pushed in
  // order of time, so when the newest one is too old the older ones are as well, and the loop
  // closes them on its way to an empty pool. Null tells acquire() to open a new connection.
  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (now - c->idle_since < kIdleConnectionLifetime) {
        c->reused = true;
        return c;
      }
      c->close();
    }
    return nullptr;
  }

  // Takes ownership in every case: the connection is either pooled or closed, and null is ignored.
  // Callers must have read the response to its end first.
  void give_back(std::unique_ptr<Connection> c) {
    if (!c) return;
    if (c->buffer.size() != 0) {  // unexpected bytes: the connection is out of step
      c->close();
      return;
    }
    std::lock_guard lock(mu);
    // A connection opened before set_client_certificate() still carries the old context and must
    // not serve later requests. For plain http both pointers are null, so they match. When the
    // pool is full, the connection coming back is the one closed.
    if (c->ctx != ctx || idle.size() >= kMaxIdleConnections) {
      c->close();
      return;
    }
    c->idle_since = std::chrono::steady_clock::now();
    idle.push_back(std::move(c));
  }
};

namespace {

using StatePtr = std::shared_ptr<Client::State>;

// Looks at the coroutine's cancellation state and not at an error code, so the answer does not
// depend on which code the failed operation happened to give.
asio::awaitable<bool> was_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

std::unexpected<Error> cancelled_error() {
  return fail("http.cancelled", {}, "the request was cancelled");
}

// Turns a stream error into an error key. The order counts: the specific codes are tested before
// the general category test, and what is left over becomes `http.transport`.
std::unexpected<Error> io_error(const Client::State& s, std::string_view phase, const error_code& ec) {
  auto host = s.host_text();
  if (ec == beast::error::timeout)
    return fail("http.timeout", {{"host", host}, {"phase", std::string(phase)}},
                fmt::format("{} to {} timed out", phase == "write" ? "sending the request" : "connecting", host));
  if (ec == asio::error::operation_aborted) return cancelled_error();
  if (ec == bhttp::error::body_limit)
    return fail("http.tooLarge", {{"host", host}, {"limit", std::to_string(kMaxResponseBody)}},
                fmt::format("the response from {} is larger than the limit", host));
  if (ec == bhttp::error::header_limit)
    return fail("http.malformed", {{"host", host}, {"cause", "header too large"}},
                fmt::format("the response header from {} is larger than {} bytes", host, kMaxHeaderBytes));
  // Beast's HTTP errors share one category, so comparing with the category of any one of them
  // catches every parse fault. Two members of it, end_of_stream and partial_message, mean that the
  // peer closed, and are left to the code below.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
    return fail("http.malformed", {{"host", host}, {"cause", ec.message()}},
                fmt::format("invalid HTTP response from {}: {}", host, ec.message()));
  std::string cause = ec.message();
  // A close by the peer shows up in three ways: as eof from the socket, as end_of_stream before a
  // message began, or as partial_message in the middle of one.
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == bhttp::error::partial_message)
    cause = "the server closed the connection";
  return fail("http.transport", {{"host", host}, {"cause", cause}},
              fmt::format("connection to {} failed while {}: {}", host, phase, cause));
}

// Reads exactly n bytes into `out` through the tcp stream (proxy hand-shakes).
asio::awaitable<error_code> read_exact(beast::tcp_stream& s, std::uint8_t* out, std::size_t n) {
  // async_read completes only when the buffer is full or an error occurred, so a short read is
  // always reported through `ec` and the count adds nothing.
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out, n), nothrow);
  (void)got;
  co_return ec;
}

// Runs the hand-shake in strict turns: greeting, optional login, CONNECT, reply. It reads only as
// many bytes as each answer has, so that on success the stream stands at the first byte of the
// tunnel. It sets no deadline itself; the one establish() put on the stream applies.
asio::awaitable<Result<void>> socks5_connect(beast::tcp_stream& s, const Proxy& p, const Url& target) {
  auto broken = [&](std::string cause) {
    return fail("http.proxy", {{"proxy", p.url}, {"cause", cause}},
                fmt::format("SOCKS5 proxy {} could not connect to {}: {}", p.url, target.authority(true), cause));
  };
  auto io = [&](const error_code& ec) -> std::unexpected<Error> {
    if (ec == beast::error::timeout)
      return fail("http.timeout", {{"host", target.authority(true)}, {"phase", "connect"}},
                  fmt::format("connecting to {} through SOCKS5 proxy {} timed out", target.authority(true), p.url));
    if (ec == asio::error::operation_aborted) return cancelled_error();
    return broken(ec == asio::error::eof ? "the proxy closed the connection" : ec.message());
  };
  // Greeting: version 5 and one method: username/password when there is a
  // credential, else "no authentication required".
  const std::uint8_t method = p.credential ? wire::kMethodUserPass : wire::kMethodNone;
  std::array<std::uint8_t, 3> hello{wire::kVersion, 1, method};
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), nothrow); ec) co_return io(ec);
  std::array<std::uint8_t, 2> choice{};
  if (auto ec = co_await read_exact(s, choice.data(), 2); ec) co_return io(ec);
  if (choice[0] != wire::kVersion) co_return broken("the proxy does not speak SOCKS5");
  // Only one method was offered, so any other choice, including the protocol's "none acceptable",
  // ends the hand-shake.
  if (choice[1] != method) {
    co_return broken(p.credential ? "the proxy does not accept username/password authentication"
                                  : "the proxy requires authentication, which is not supported");
  }
  if (p.credential) {
    const auto& c = *p.credential;
    // Each length travels in a single byte. Without this check a name of 256 characters would be
    // announced with length 0.
    if (c.username.size() > 255 || c.password.size() > 255) co_return broken("proxy username or password too long");
    // The layout is version, name length, name, password length, password. The name "ab" with the
    // password "xyz" makes 1 + 1 + 2 + 1 + 3 = 8 bytes.
    std::vector<std::uint8_t> auth{wire::kAuthVersion, static_cast<std::uint8_t>(c.username.size())};
    auth.insert(auth.end(), c.username.begin(), c.username.end());
    auth.push_back(static_cast<std::uint8_t>(c.password.size()));
    auth.insert(auth.end(), c.password.begin(), c.password.end());
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(auth), nothrow); ec) co_return io(ec);
    std::array<std::uint8_t, 2> status{};
    if (auto ec = co_await read_exact(s, status.data(), 2); ec) co_return io(ec);
    if (status[1] != wire::kAuthOk) co_return broken("the proxy refused the credentials");
  }
  // CONNECT, by name unless the target is an address literal (so the proxy
  // resolves names on its side of the tunnel).
  std::vector<std::uint8_t> req{wire::kVersion, wire::kCmdConnect, 0};
  error_code aec;
  // Parsing the host decides the address form: four bytes for IPv4, sixteen for IPv6, and the name
  // itself when parsing fails.
  auto addr = asio::ip::make_address(target.host, aec);
  if (!aec && addr.is_v4()) {
    req.push_back(wire::kAtypIpv4);
    auto b = addr.to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (!aec && addr.is_v6()) {
    req.push_back(wire::kAtypIpv6);
    auto b = addr.to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    // The name's length is also a single byte, so 255 is the longest host that can be sent.
    if (target.host.size() > 255) co_return broken("host name too long for SOCKS5");
    req.push_back(wire::kAtypDomain);
    req.push_back(static_cast<std::uint8_t>(target.host.size()));
    req.insert(req.end(), target.host.begin(), target.host.end());
  }
  // The port goes high byte first: 6443 is sent as 25 and 43, since 25 * 256 + 43 = 6443.
  req.push_back(static_cast<std::uint8_t>(target.port >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port & 0xff));
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(req), nothrow); ec) co_return io(ec);
  // The fixed part of the reply is version, result code, a reserved byte and the address type. The
  // result is checked before the rest is read, since a refusal ends the connection anyway.
  std::array<std::uint8_t, 4> head{};
  if (auto ec = co_await read_exact(s, head.data(), 4); ec) co_return io(ec);
  if (head[0] != 5) co_return broken("invalid SOCKS5 reply");
  if (head[1] != 0) co_return broken(socks_reply_text(head[1]));
  // The address the proxy reports is not used, but it has to be read off the stream, or its bytes
  // would be taken for the start of the tunnel. The 2 added in each case is the port.
  std::size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    std::uint8_t len = 0;
    if (auto ec = co_await read_exact(s, &len, 1); ec) co_return io(ec);
    rest = std::size_t{len} + 2;
  } else {
    co_return broken("invalid address type in the SOCKS5 reply");
  }
  // Large enough for the longest case, a name of 255 bytes plus the port, which is 257.
  std::array<std::uint8_t, 258> skip{};
  if (auto ec = co_await read_exact(s, skip.data(), rest); ec) co_return io(ec);
  co_return Result<void>{};
}

// Asks the proxy for a tunnel and reads no further than the header of its answer. As with SOCKS5,
// the deadline is the one already set on the stream.
asio::awaitable<Result<void>> http_connect(beast::tcp_stream& s, const Proxy& p, const Url& target) {
  auto authority = target.authority(true);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, authority, 11};
  req.set(bhttp::field::host, authority);
  if (auto [ec, n] = co_await bhttp::async_write(s, req, nothrow); ec) {
    if (ec == beast::error::timeout)
      co_return fail("http.timeout", {{"host", authority}, {"phase", "connect"}},
                     fmt::format("connecting to {} through proxy {} timed out", authority, p.url));
    if (ec == asio::error::operation_aborted) co_return cancelled_error();
    co_return fail("http.proxy", {{"proxy", p.url}, {"cause", ec.message()}},
                   fmt::format("HTTP proxy {} failed: {}", p.url, ec.message()));
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  parser.header_limit(kMaxHeaderBytes);
  if (auto [ec, n] = co_await bhttp::async_read_header(s, buf, parser, nothrow); ec) {
    if (ec == beast::error::timeout)
      co_return fail("http.timeout", {{"host", authority}, {"phase", "connect"}},
                     fmt::format("connecting to {} through proxy {} timed out", authority, p.url));
    if (ec == asio::error::operation_aborted) co_return cancelled_error();
    co_return fail("http.proxy", {{"proxy", p.url}, {"cause", ec.message()}},
                   fmt::format("HTTP proxy {} failed: {}", p.url, ec.message()));
  }
  auto status = parser.get().result_int();
  // Any status from 200 to 299 opens the tunnel, as the integer division shows: 204 / 100 is 2,
  // while 407 / 100 is 4.
  if (status / 100 != 2)
    co_return fail("http.proxy", {{"proxy", p.url}, {"cause", fmt::format("status {}", status)}},
                   fmt::format("HTTP proxy {} refused the tunnel to {} with status {} {}", p.url, authority, status,
                               std::string(parser.get().reason())));
  // `buf` is local and ends with this function, so tunnel bytes read along with the header would
  // be lost and the stream would be out of step. The connection is refused instead.
  if (buf.size() != 0)
    co_return fail("http.proxy", {{"proxy", p.url}, {"cause", "unexpected data"}},
                   fmt::format("HTTP proxy {} sent data before the tunnel was used", p.url));
  co_return Result<void>{};
}

// Resolves within the connect deadline: the resolver is cancelled when the
// deadline passes, since it has no time-out of its own.
asio::awaitable<Result<tcp::resolver::results_type>> resolve(const Client::State& s, const std::string& host,
                                                             std::uint16_t port,
                                                             std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // The timer's handler may still run after this coroutine has finished, so the resolver and the
  // flag are shared with it instead of living in the coroutine frame.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  auto timed_out = std::make_shared<bool>(false);
  timer->async_wait([resolver, timed_out](const error_code& ec) {
    // No error means the deadline was really reached. The timer->cancel() below ends the wait with
    // an error, and the flag then stays false.
    if (!ec) {
      *timed_out = true;
      resolver->cancel();
    }
  });
  auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), nothrow);
  timer->cancel();
  // Must come before the test for operation_aborted: a resolver stopped by the deadline reports
  // that same code and would otherwise pass for a cancelled request.
  if (*timed_out)
    co_return fail("http.timeout", {{"host", s.host_text()}, {"phase", "connect"}},
                   fmt::format("resolving {} timed out", host));
  if (ec == asio::error::operation_aborted) co_return cancelled_error();
  if (ec)
    co_return fail("http.connect", {{"host", s.host_text()}, {"cause", ec.message()}},
                   fmt::format("cannot resolve {}: {}", host, ec.message()));
  co_return results;
}

// Opens a connection ready for a request: name lookup, TCP connect, proxy hand-shake and TLS
// hand-shake, all under a single deadline, so a slow step leaves less time for the next. On
// failure the half-built connection is dropped with `c`.
asio::awaitable<Result<std::unique_ptr<Connection>>> establish(StatePtr s) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + s->opts.connect_timeout;
  const auto& proxy = s->opts.proxy;
  // With a proxy the proxy's name is resolved and dialled here, and the origin is only named to it
  // later in the tunnel request.
  const std::string& dial_host = proxy ? proxy->host : s->origin.host;
  std::uint16_t dial_port = proxy ? proxy->port : s->origin.port;

  ORVU_CO_TRY(auto endpoints, co_await resolve(*s, dial_host, dial_port, deadline));

  auto c = std::make_unique<Connection>();
  {
    // set_client_certificate() may swap the context at any time. The copy taken here serves the
    // whole hand-shake, and give_back() later compares it with the current one.
    std::lock_guard lock(s->mu);
    c->ctx = s->ctx;
  }
  c->plain.emplace(ex);
  // The stream keeps this deadline for the operations that follow, so it covers the connect over
  // all resolved addresses and the proxy exchange too.
  c->plain->expires_at(deadline);
  auto [cec, ep] = co_await c->plain->async_connect(endpoints, nothrow);
  (void)ep;
  if (cec) {
    if (cec == beast::error::timeout)
      co_return fail("http.timeout", {{"host", s->host_text()}, {"phase", "connect"}},
                     fmt::format("connecting to {} timed out", proxy ? proxy->url : s->host_text()));
    if (cec == asio::error::operation_aborted) co_return cancelled_error();
    if (proxy)
      co_return fail("http.proxy", {{"proxy", proxy->url}, {"cause", cec.message()}},
                     fmt::format("cannot reach proxy {}: {}", proxy->url, cec.message()));
    co_return fail("http.connect", {{"host", s->host_text()}, {"cause", cec.message()}},
                   fmt::format("cannot connect to {}: {}", s->host_text(), cec.message()));
  }
  tune_socket(c->plain->socket());

  if (proxy) {
    if (proxy->kind == ProxyKind::Socks5) {
      ORVU_CO_CHECK(co_await socks5_connect(*c->plain, *proxy, s->origin));
    } else {
      ORVU_CO_CHECK(co_await http_connect(*c->plain, *proxy, s->origin));
    }
  }

  if (s->use_tls) {
    // The TLS stream takes over the connected socket, with the proxy tunnel if there is one.
    // `plain` is emptied so that only one stream owns the connection.
    beast::tcp_stream tcp = std::move(*c->plain);
    c->plain.reset();
    c->tls.emplace(std::move(tcp), *c->ctx);
    SSL* ssl = c->tls->native_handle();
    // Server name indication is defined for host names only, so nothing is sent for an address
    // literal.
    if (!is_ip_literal(s->tls_name)) SSL_set_tlsext_host_name(ssl, s->tls_name.c_str());
    // Checks that the certificate is issued for `tls_name`, which can differ from the host that
    // was dialled when a server name was configured. The peer verification set in the context
    // checks the chain but not the name.
    if (!s->insecure_skip_verify) c->tls->set_verify_callback(ssl::host_name_verification(s->tls_name));
    beast::get_lowest_layer(*c->tls).expires_at(deadline);
    auto [hec] = co_await c->tls->async_handshake(ssl::stream_base::client, nothrow);
    if (hec) {
      if (hec == beast::error::timeout)
        co_return fail("http.timeout", {{"host", s->host_text()}, {"phase", "connect"}},
                       fmt::format("TLS hand-shake with {} timed out", s->host_text()));
      if (hec == asio::error::operation_aborted) co_return cancelled_error();
      std::string cause = hec.message();
      // The hand-shake error usually says only that verification failed. The verify result names
      // the reason, such as an expired certificate, and is added to the text.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) cause += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      ERR_clear_error();
      co_return fail("http.tls", {{"host", s->host_text()}, {"cause", cause}},
                     fmt::format("TLS hand-shake with {} failed: {}", s->host_text(), cause));
    }
  }
  // The connect deadline must not stay on the stream: it would cut off a later read or write. Each
  // later operation sets its own limit or none.
  c->tcp().expires_never();
  co_return c;
}

// A control character in a header value (a CR or LF from a token file or a
// plugin) would split the request or be refused by the server; the value is
// never quoted, it may be a credential.
Result<void> check_headers(const Request& r) {
  // Tab is allowed, as HTTP permits it inside a value. Bytes above 0x7f pass as well; without the
  // cast they could be negative and would be taken for control characters.
  for (const auto& [k, v] : r.headers)
    for (char ch : v)
      if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == '\x7f')
        return fail("http.badHeader", {{"header", k}},
                    fmt::format("the value of the request header `{}` contains a control character", k));
  return {};
}

// Moves the body out of `r`, so it can be called only once per request. The send loops therefore
// build the message before the loop and send the same one again on a second attempt.
bhttp::request<bhttp::string_body> build_request(const Client::State& s, Request& r) {
  bhttp::request<bhttp::string_body> req;
  // A method Beast does not know is sent with its text unchanged. Its verb stays `unknown`, so
  // idempotent() is false for it.
  auto verb = bhttp::string_to_verb(r.method);
  if (verb == bhttp::verb::unknown)
    req.method_string(r.method);
  else
    req.method(verb);
  req.target(r.target.empty() ? "/" : r.target);
  req.version(11);
  req.set(bhttp::field::host, s.origin.authority());
  if (s.opts.user_agent) req.set(bhttp::field::user_agent, *s.opts.user_agent);
  // set() replaces a field of the same name: the caller's headers win over the Host and User-Agent
  // above, and of two entries with the same name the last one stays.
  for (auto& [k, v] : r.headers) req.set(k, v);
  // prepare_payload() writes Content-Length from the body's size and runs after the caller's
  // headers, so the real size wins. An empty POST or PUT still announces a length of 0, which
  // servers may insist on.
  if (!r.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch) {
    req.body() = std::move(r.body);
    req.prepare_payload();
  }
  return req;
}

// Makes owned copies, since the field views point into the message. A repeated field, such as
// Set-Cookie, stays as separate entries.
Headers copy_headers(const bhttp::fields& f) {
  Headers h;
  for (const auto& field : f) h.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return h;
}

// Methods that may be sent again when a reused connection died after taking
// the request: the server may have acted on it before it went away.
bool idempotent(bhttp::verb v) {
  return v == bhttp::verb::get || v == bhttp::verb::head || v == bhttp::verb::options;
}

// True for failures of a reused connection that the server closed while it
// sat in the pool; the request is then sent again on a new connection.
bool stale_connection(const error_code& ec) {
  // Which code appears depends on timing and on the layer: a reset or broken pipe when writing to
  // a closed socket, an end of file when reading, and stream_truncated when a TLS peer closed
  // without its closing message.
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == bhttp::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// Calls `f` with whichever stream is in use, so `f` must return the same type for both. The
// lambdas passed in are coroutines whose captures live in the lambda object, so the result has to
// be awaited in the same expression, before that temporary is destroyed.
template <class F>
auto with_stream(Connection& c, F&& f) -> decltype(f(*c.plain)) {
  if (c.tls) return f(*c.tls);
  return f(*c.plain);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> acquire(StatePtr s) {
  if (auto c = s->take_idle()) co_return c;
  co_return co_await establish(s);
}

// Writes the request; on success the connection is ready for the answer.
asio::awaitable<error_code> send(StatePtr s, Connection& c, const bhttp::request<bhttp::string_body>& req) {
  // The limit is for the whole request, not for each partial write. It sits on the TCP layer and
  // so holds for TLS as well, and it is lifted afterwards so that it does not run into the wait
  // for the answer.
  c.tcp().expires_after(s->opts.write_timeout);
  auto ec = co_await with_stream(c, [&](auto& stream) -> asio::awaitable<error_code> {
    auto [e, n] = co_await bhttp::async_write(stream, req, nothrow);
    (void)n;
    co_return e;
  });
  c.tcp().expires_never();
  co_return ec;
}

}  // namespace

// ---- Client -------------------------------------------------------------------

Result<Client> Client::create(asio::any_io_executor ex, std::string_view base_url, ClientOptions options) {
  // Checks the URL and loads the certificates but opens no connection; the first request does
  // that.
  ORVU_TRY(Url u, parse_url(base_url));
  if (u.scheme != "http" && u.scheme != "https")
    return fail("http.badUrl", {{"url", std::string(base_url)}},
                fmt::format("invalid URL \"{}\": the scheme must be http or https", base_url));
  auto s = std::make_shared<State>();
  s->ex = std::move(ex);
  s->use_tls = u.scheme == "https";
  // Has to be read before `u` is moved into the state below. The TLS name falls back to the URL's
  // host when no server name is set.
  s->tls_name = options.tls.server_name.empty() ? u.host : options.tls.server_name;
  s->origin = std::move(u);
  // Only the origin is kept: a path in the base URL is dropped, and each request brings its own
  // target.
  s->origin.target = "/";
  if (s->use_tls) {
    ORVU_TRY(s->ctx, make_tls_context(options.tls));
  }
  // Copied out before the options are moved, as establish() reads this flag without the lock.
  s->insecure_skip_verify = options.tls.insecure_skip_verify;
  s->opts = std::move(options);
  return Client(std::move(s));
}

const Url& Client::origin() const { return s_->origin; }
asio::any_io_executor Client::executor() const { return s_->ex; }

// Also counts connections that have outlived their idle time, since those are removed only when
// take_idle() comes across them.
std::size_t Client::idle_connections() const {
  std::lock_guard lock(s_->mu);
  return s_->idle.size();
}

// Empties the pool under the lock and closes the sockets after releasing it, so other requests are
// not held up. Connections in use are not affected.
void Client::close_idle() const {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(s_->mu);
    drop.swap(s_->idle);
  }
  for (auto& c : drop) c->close();
}

// Applies to connections opened from now on; for an http origin it succeeds and does nothing. The
// new context is built from a copy of the settings without holding the lock, and when that fails
// the old certificate stays in force.
Result<void> Client::set_client_certificate(std::string cert_pem, std::string key_pem) const {
  if (!s_->use_tls) return {};
  TlsConfig t;
  {
    std::lock_guard lock(s_->mu);
    t = s_->opts.tls;
  }
  t.client_cert_pem = std::move(cert_pem);
  t.client_key_pem = std::move(key_pem);
  ORVU_TRY(auto ctx, make_tls_context(t));
  {
    // Settings and context change together under one lock, so the next replacement starts from the
    // settings that match the context.
    std::lock_guard lock(s_->mu);
    s_->opts.tls = std::move(t);
    s_->ctx = std::move(ctx);
  }
  // Pooled connections were authenticated with the old certificate. Those in use finish their
  // work, and give_back() then closes them because their context differs.
  close_idle();
  return {};
}

// The public entry points are plain functions that move their arguments into
// the coroutines: g++ 12 mishandles braced temporaries passed by value
// directly from one coroutine into another.
namespace {
asio::awaitable<Result<Response>> do_request(StatePtr s, Request r);
asio::awaitable<Result<BodyStream>> do_stream(StatePtr s, Request r);
asio::awaitable<Result<UpgradedStream>> do_upgrade(StatePtr s, Request r);
}  // namespace

// The coroutine receives its own copy of `s_`, so the shared state lives on while a request runs,
// even if the Client is destroyed. Nothing is sent before the returned awaitable is awaited.
asio::awaitable<Result<Response>> Client::request(Request r) const { return do_request(s_, std::move(r)); }
asio::awaitable<Result<BodyStream>> Client::stream(Request r) const { return do_stream(s_, std::move(r)); }
asio::awaitable<Result<UpgradedStream>> Client::upgrade(Request r) const { return do_upgrade(s_, std::move(r)); }

namespace {
// Sends the request and collects the whole response. The loop runs at most twice: a second round
// happens only when the first used a pooled connection that turned out to be dead. That round may
// again get a pooled one, and a failure is then final.
asio::awaitable<Result<Response>> do_request(StatePtr s, Request r) {
  ORVU_CO_CHECK(check_headers(r));
  auto req = build_request(*s, r);
  for (int attempt = 0;; ++attempt) {
    auto acquired = co_await acquire(s);
    if (!acquired) co_return std::unexpected(acquired.error());
    auto c = std::move(*acquired);
    bool reused = c->reused;
    if (auto ec = co_await send(s, *c, req); ec) {
      c->close();
      // Here any method may be repeated, as writing the request itself failed. After a complete
      // write the test further down is stricter and asks for an idempotent method.
      if (reused && attempt == 0 && stale_connection(ec)) continue;
      if (co_await was_cancelled()) co_return cancelled_error();
      co_return io_error(*s, "write", ec);
    }
    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(r.max_body);
    // The answer to HEAD may carry a Content-Length but has no body. Without this the parser would
    // wait for bytes that never come.
    if (req.method() == bhttp::verb::head) parser.skip(true);
    // One limit for the whole answer, header and body together. Without a response_timeout the
    // read has no deadline, since send() has lifted its own.
    if (r.response_timeout) c->tcp().expires_after(*r.response_timeout);
    auto ec = co_await with_stream(*c, [&](auto& stream) -> asio::awaitable<error_code> {
      auto [e, n] = co_await bhttp::async_read(stream, c->buffer, parser, nothrow);
      (void)n;
      co_return e;
    });
    c->tcp().expires_never();
    if (ec) {
      c->close();
      // Repeating is allowed only if not a byte of an answer was parsed. Once the server has begun
      // to answer, the connection was alive and the failure is a real one.
      if (reused && attempt == 0 && !parser.got_some() && idempotent(req.method()) && stale_connection(ec)) continue;
      if (co_await was_cancelled()) co_return cancelled_error();
      // A timeout can occur here only when response_timeout set a deadline, so the optional is
      // known to hold a value.
      if (ec == beast::error::timeout)
        co_return fail("http.timeout", {{"host", s->host_text()}, {"phase", "response"}},
                       fmt::format("no answer from {} within {} ms", s->host_text(), r.response_timeout->count()));
      if (ec == bhttp::error::body_limit)
        co_return fail("http.tooLarge", {{"host", s->host_text()}, {"limit", std::to_string(r.max_body)}},
                       fmt::format("the response from {} is larger than {} bytes", s->host_text(), r.max_body));
      co_return io_error(*s, "reading the response", ec);
    }
    auto msg = parser.release();
    Response out;
    out.status = msg.result_int();
    out.reason = std::string(msg.reason());
    out.headers = copy_headers(msg.base());
    out.body = std::move(msg.body());
    // A server that announced it will close makes the connection useless for another request.
    // Otherwise give_back() still decides whether it is pooled.
    if (msg.keep_alive())
      s->give_back(std::move(c));
    else
      c->close();
    co_return out;
  }
}
}  // namespace

// ---- BodyStream ---------------------------------------------------------------

struct BodyStream::Impl {
  StatePtr s;
  std::unique_ptr<Connection> conn;
  // A buffer_body parser stores nothing itself: it writes into memory that next() points it to
  // before each read, so a body of any length needs only one piece at a time.
  bhttp::response_parser<bhttp::buffer_body> parser;
  unsigned status = 0;
  Headers headers;
  bool done = false;
  // close() was called: the connection is never handed back for reuse.
  bool closed = false;

  // Ends the stream and gives up the connection. Only a message read to its end may pass `true`;
  // after an error the position in the byte stream is unknown. With `conn` empty, further calls of
  // next() report the end.
  void finish(bool reusable) {
    done = true;
    if (!conn) return;
    if (reusable && !closed && parser.get().keep_alive())
      s->give_back(std::move(conn));
    else
      conn->close();
    conn.reset();
  }
};

BodyStream::BodyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
// A connection still held here means the body was not read to its end. It cannot be pooled, as the
// next request would read the rest of this body as its answer. A moved-from stream has no `impl_`.
BodyStream::~BodyStream() {
  if (impl_ && impl_->conn) impl_->conn->close();
}
unsigned BodyStream::status() const { return impl_->status; }
const Headers& BodyStream::headers() const { return impl_->headers; }
std::string_view BodyStream::header(std::string_view name) const { return find_header(impl_->headers, name); }
// The connection object stays until the stream goes: a read still waiting
// on it in another task completes on the closed socket (with an error)
// instead of on freed memory.
void BodyStream::close() {
  if (impl_->conn) impl_->conn->close();
  impl_->closed = true;
  impl_->done = true;
}

// Returns the next piece of the body, never an empty one, and nullopt at the end. An error is
// reported once; calls after it return nullopt, because finish() has given up the connection.
asio::awaitable<Result<std::optional<std::string>>> BodyStream::next() {
  auto& m = *impl_;
  if (m.done || !m.conn) co_return std::optional<std::string>{};
  // The parser writes the body's bytes straight into the piece: no need to
  // clear it first (a fast stream makes many pieces a second).
  std::string chunk;
  // The string has its full size from here on, though only the first `got` bytes hold data. It is
  // cut to that length before it is returned.
  chunk.resize_and_overwrite(kStreamChunk, [](char*, std::size_t n) { return n; });
  std::size_t got = 0;
  while (true) {
    // Each round points the parser at the unfilled rest: with 100 bytes in place, the next ones go
    // to offset 100.
    m.parser.get().body().data = chunk.data() + got;
    m.parser.get().body().size = chunk.size() - got;
    // A followed log or a watch may be silent for any length of time, so waiting for the next
    // piece has no deadline.
    m.conn->tcp().expires_never();
    auto ec = co_await with_stream(*m.conn, [&](auto& stream) -> asio::awaitable<error_code> {
      auto [e, n] = co_await bhttp::async_read_some(stream, m.conn->buffer, m.parser, nothrow);
      (void)n;
      co_return e;
    });
    // need_buffer is how the parser says that it filled or has no more output space. That is
    // normal here and not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    // A read parses one piece of the message (a chunk's header, or its
    // data); what else has arrived is parsed now, without waiting, so that
    // a body of many small chunks (a followed log writing line by line)
    // costs one read per arrival instead of two reads per chunk. A piece
    // not complete yet waits for the next read.
    while (!ec && !m.parser.is_done() && m.conn->buffer.size() != 0 && m.parser.get().body().size != 0) {
      const auto used = m.parser.put(m.conn->buffer.data(), ec);
      m.conn->buffer.consume(used);
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) {
        ec = {};
        break;
      }
    }
    // The parser lowers the size by what it wrote, so the difference is the number of bytes filled
    // so far: a 1000 byte piece with 300 left holds 700.
    got = chunk.size() - m.parser.get().body().size;
    // Body bytes already gathered in this piece are dropped with the error; pieces returned
    // earlier are not affected.
    if (ec) {
      m.finish(false);
      if (co_await was_cancelled()) co_return cancelled_error();
      co_return io_error(*m.s, "reading the response", ec);
    }
    if (m.parser.is_done()) m.finish(true);
    // Must come before the socket is used again: finish() has emptied `conn`, and close() may have
    // been called from another task during the wait. Bytes already gathered are still delivered,
    // and the next call reports the end.
    if (m.done) {
      if (got != 0) break;
      co_return std::optional<std::string>{};
    }
    // More has reached the socket meanwhile: it goes into this piece too.
    if (got < chunk.size() && m.conn->buffer.size() == 0) {
      error_code ignored;
      if (m.conn->tcp().socket().available(ignored) > 0) continue;
    }
    // With nothing gathered, for example when only a chunk's header has arrived, the loop waits
    // again instead of returning an empty piece.
    if (got != 0) break;
  }
  chunk.resize(got);
  co_return std::optional<std::string>{std::move(chunk)};
}

namespace {
// Works like do_request() up to the sending, then reads only the header and leaves the body to
// next(). Connection and parser are built anew for each attempt inside the Impl, so a retry starts
// with a clean parser.
asio::awaitable<Result<BodyStream>> do_stream(StatePtr s, Request r) {
  ORVU_CO_CHECK(check_headers(r));
  auto req = build_request(*s, r);
  for (int attempt = 0;; ++attempt) {
    auto acquired = co_await acquire(s);
    if (!acquired) co_return std::unexpected(acquired.error());
    auto impl = std::make_unique<BodyStream::Impl>();
    impl->s = s;
    impl->conn = std::move(*acquired);
    bool reused = impl->conn->reused;
    if (auto ec = co_await send(s, *impl->conn, req); ec) {
      impl->conn->close();
      if (reused && attempt == 0 && stale_connection(ec)) continue;
      if (co_await was_cancelled()) co_return cancelled_error();
      co_return io_error(*s, "write", ec);
    }
    impl->parser.header_limit(kMaxHeaderBytes);
    // The stream's consumer bounds what it keeps (one watch event, one log
    // line); the body as a whole may go on for as long as the server sends.
    impl->parser.body_limit(boost::none);
    auto& m = *impl;
    auto ec = co_await with_stream(*m.conn, [&](auto& stream) -> asio::awaitable<error_code> {
      auto [e, n] = co_await bhttp::async_read_header(stream, m.conn->buffer, m.parser, nothrow);
      (void)n;
      co_return e;
    });
    if (ec) {
      m.conn->close();
      if (reused && attempt == 0 && !m.parser.got_some() && idempotent(req.method()) && stale_connection(ec))
        continue;
      if (co_await was_cancelled()) co_return cancelled_error();
      co_return io_error(*s, "reading the response", ec);
    }
    m.status = m.parser.get().result_int();
    m.headers = copy_headers(m.parser.get().base());
    // From here on each read takes what has arrived, up to a piece's size:
    // the buffer would otherwise stay at the few hundred bytes the header
    // needed, and a fast body would cost a read per few hundred bytes.
    m.conn->buffer.reserve(kStreamChunk);
    // An answer without a body, such as a 204, is complete with its header. Its connection goes
    // back to the pool now, and the first next() returns nullopt.
    if (m.parser.is_done()) m.finish(true);
    co_return BodyStream(std::move(impl));
  }
}
}  // namespace

// ---- UpgradedStream -----------------------------------------------------------

struct UpgradedStream::Impl {
  StatePtr s;
  std::unique_ptr<Connection> conn;
  Response response;
  bool writing = false;  // a write is under way (reads and writes share one strand)
};

UpgradedStream::UpgradedStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpgradedStream::UpgradedStream(UpgradedStream&&) noexcept = default;
UpgradedStream& UpgradedStream::operator=(UpgradedStream&&) noexcept = default;
UpgradedStream::~UpgradedStream() {
  if (impl_ && impl_->conn) impl_->conn->close();
}
const Response& UpgradedStream::response() const { return impl_->response; }
// Keeps the Connection object, so a read or write still waiting in another task ends with an error
// on a live object.
void UpgradedStream::close() {
  if (impl_->conn) impl_->conn->close();
}

// Returns as soon as some bytes are there, and 0 when the peer has closed. An empty `into` also
// gives 0, which then does not mean the end.
asio::awaitable<Result<std::size_t>> UpgradedStream::read_some(std::span<char> into) {
  auto& c = *impl_->conn;
  if (into.empty()) co_return std::size_t{0};
  // The read of the 101 header may have taken in the first bytes of the new protocol. They come
  // before anything still on the socket and must be handed out first.
  if (c.buffer.size() != 0) {
    auto n = asio::buffer_copy(asio::buffer(into.data(), into.size()), c.buffer.data());
    c.buffer.consume(n);
    co_return n;
  }
  c.tcp().expires_never();
  auto [ec, n] = co_await with_stream(c, [&](auto& stream) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    co_return co_await stream.async_read_some(asio::buffer(into.data(), into.size()), nothrow);
  });
  // A TLS peer that closes without its closing message counts as a normal end here, like a plain
  // close.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) {
    if (co_await was_cancelled()) co_return cancelled_error();
    co_return io_error(*impl_->s, "reading", ec);
  }
  // TLS hands out one record (16 KiB) per read, and every asynchronous read
  // costs a hand-over between threads. What has already arrived is taken
  // now, without waiting, to fill the caller's buffer in one go. Only while
  // no write is under way: a TLS read may have to send (an alert, a key
  // update), and that must not cut into the bytes of a write in flight.
  if (n < into.size() && !impl_->writing) {
    error_code ignored;
    auto& sock = c.tcp().socket();
    // The reads below are synchronous and would stop the whole thread on an empty socket. In
    // non-blocking mode they return would_block instead.
    if (!sock.non_blocking()) sock.non_blocking(true, ignored);
    while (n < into.size()) {
      error_code more;  // would_block ends it; any other fault the next read meets again
      std::size_t k = with_stream(
          c, [&](auto& stream) { return stream.read_some(asio::buffer(into.data() + n, into.size() - n), more); });
      n += k;
      if (more || k == 0) break;
    }
  }
  co_return n;
}

// Returns when all bytes are written or with an error, after which an unknown part may have been
// sent. Calls must not overlap: the single `writing` flag and Asio's composed write both assume
// one write at a time. The memory behind `bytes` must stay valid until the call completes.
asio::awaitable<Result<void>> UpgradedStream::write(std::string_view bytes) {
  auto& c = *impl_->conn;
  c.tcp().expires_after(impl_->s->opts.write_timeout);
  impl_->writing = true;
  auto [ec, n] = co_await with_stream(c, [&](auto& stream) -> asio::awaitable<std::tuple<error_code, std::size_t>> {
    co_return co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), nothrow);
  });
  // Cleared before the error check, so a failed write does not leave read_some() without its fast
  // path.
  impl_->writing = false;
  (void)n;
  if (ec) {
    if (co_await was_cancelled()) co_return cancelled_error();
    co_return io_error(*impl_->s, "write", ec);
  }
  co_return Result<void>{};
}

namespace {
// Sends the upgrade request and passes the connection on only when the server answers 101. Any
// other status becomes an error that carries the status and the server's text.
asio::awaitable<Result<UpgradedStream>> do_upgrade(StatePtr s, Request r) {
  ORVU_CO_CHECK(check_headers(r));
  auto req = build_request(*s, r);
  // A fresh connection: a pooled one may have been half-closed, and an
  // upgrade request must not be sent twice.
  auto established = co_await establish(s);
  if (!established) co_return std::unexpected(established.error());
  auto c = std::move(*established);
  if (auto ec = co_await send(s, *c, req); ec) {
    c->close();
    if (co_await was_cancelled()) co_return cancelled_error();
    co_return io_error(*s, "write", ec);
  }
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxRefusedUpgradeBody);
  auto ec = co_await with_stream(*c, [&](auto& stream) -> asio::awaitable<error_code> {
    // Only the header is read, so bytes that follow a 101 stay in the connection's buffer, where
    // read_some() finds them.
    auto [e, n] = co_await bhttp::async_read_header(stream, c->buffer, parser, nothrow);
    (void)n;
    co_return e;
  });
  if (ec) {
    c->close();
    if (co_await was_cancelled()) co_return cancelled_error();
    co_return io_error(*s, "reading the response", ec);
  }
  Response resp;
  resp.status = parser.get().result_int();
  resp.reason = std::string(parser.get().reason());
  resp.headers = copy_headers(parser.get().base());
  if (resp.status == 101) {
    auto impl = std::make_unique<UpgradedStream::Impl>();
    impl->s = s;
    impl->conn = std::move(c);
    impl->response = std::move(resp);
    co_return UpgradedStream(std::move(impl));
  }
  // The server refused and its body usually says why, so it is read for the error. An answer
  // without a body is complete already.
  if (!parser.is_done()) {
    auto ec2 = co_await with_stream(*c, [&](auto& stream) -> asio::awaitable<error_code> {
      auto [e, n] = co_await bhttp::async_read(stream, c->buffer, parser, nothrow);
      (void)n;
      co_return e;
    });
    (void)ec2;  // the status is the error; a broken body only shortens its text
  }
  // This connection is not offered to the pool, even if the refusal was read to its end.
  c->close();
  // Whatever part of the body has arrived becomes the error's detail text, which can be empty.
  std::string body = parser.get().body();
  co_return fail("http.upgradeRefused", {{"host", s->host_text()}, {"status", std::to_string(resp.status)}},
                 std::move(body));
}
}  // namespace

}  // namespace platform::http
