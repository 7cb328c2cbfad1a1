#pragma once
// HTTP/1.1 client for every outgoing HTTP connection of the back end: the
// Kubernetes API, the update check, Prometheus and the model providers.
//
// One `Client` talks to one origin (scheme, host, port) with one TLS set-up
// and one optional proxy, and keeps a pool of idle keep-alive connections to
// it. Copies share the pool. Everything is asynchronous on the executor the
// client was made with; errors are values, nothing throws.
//
// Cancellation: every operation honours the terminal cancellation of the
// awaiting coroutine (co_spawn with a bound cancellation slot, awaitable
// operators). A cancelled operation closes its connection at once; it never
// returns to the pool.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::http {

using namespace std::chrono_literals;

// ---- Limits and time-outs -------------------------------------------------

// A whole response held in memory (lists of many thousands of objects, large
// OpenAPI documents). Beyond this the answer is refused instead of exhausting
// memory; bigger data must be paged or streamed.
inline constexpr std::size_t kMaxResponseBody = std::size_t{256} << 20;
// Status line plus all header fields. Real servers send a few KiB; the bound
// protects against a peer that never ends its header.
inline constexpr std::size_t kMaxHeaderBytes = std::size_t{64} << 10;
// One read of a streamed body: the unit in which log streams and watch
// streams are handed on, so memory per stream stays small.
inline constexpr std::size_t kStreamChunk = std::size_t{64} << 10;
// Establishing a connection: name resolution, TCP, proxy hand-shake and TLS.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// Writing one request. Slightly below the API server's own five-minute
// request limit, so that our side gives up first with a clear error.
inline constexpr std::chrono::seconds kWriteTimeout{295};
// Reading has no time-out: watches and followed logs are quiet for as long
// as nothing happens. Dead peers are found by TCP keepalive instead:
// probes start after kKeepAliveIdle, repeat every kKeepAliveInterval and give
// up after kKeepAliveProbes unanswered ones.
inline constexpr int kKeepAliveIdleSeconds = 30;
inline constexpr int kKeepAliveIntervalSeconds = 10;
inline constexpr int kKeepAliveProbes = 3;
// Sent data that stays unacknowledged this long means the peer is gone
// (TCP_USER_TIMEOUT); it matches the keepalive budget above.
inline constexpr std::chrono::milliseconds kTcpUserTimeout{60'000};
// Idle keep-alive connections kept per client: enough for the parallel list
// and get requests of one session; watches hold their own connections.
inline constexpr std::size_t kMaxIdleConnections = 8;
// An idle connection older than this is not reused: servers close idle
// keep-alive connections after about 90 s and a reused half-closed connection
// costs a failed request.
inline constexpr std::chrono::seconds kIdleConnectionLifetime{60};

// ---- Addresses ------------------------------------------------------------

struct Url {
  std::string scheme;  // lower case: "http", "https", "socks5", ...
  std::string host;    // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" when empty

  // "host:port" with brackets for IPv6; the port left out when it is the
  // scheme's default (for the Host header).
  std::string authority(bool always_port = false) const;
  std::string origin() const;  // scheme://authority
};

// Parses an absolute URL. Schemes with a known default port (http 80,
// https 443, socks5 1080) may omit the port. User information is refused.
// Error key "http.badUrl" with the parameter url.
Result<Url> parse_url(std::string_view text);
// The address with any user information (a proxy password) shown as "***@":
// the form in which an address may appear in a message or a log.
std::string redact_userinfo(std::string_view url);

enum class ProxyKind : std::uint8_t { Socks5, HttpConnect };
// A SOCKS5 proxy's username and password (RFC 1929). Kept apart from the
// address so that no message or log, which may show the address, carries it.
struct ProxyCredential {
  std::string username;
  std::string password;
};
struct Proxy {
  ProxyKind kind = ProxyKind::Socks5;
  std::string host;
  std::uint16_t port = 0;
  std::string url;  // as given, for messages
  // SOCKS5 only: offered as username/password instead of no authentication.
  std::optional<ProxyCredential> credential;
};
// "socks5://host:port" (RFC 1928, no authentication unless a credential is
// set, the target sent by name) or "http://host:port" (HTTP CONNECT). Any other scheme fails with
// "http.proxyScheme" {url, scheme}.
Result<Proxy> parse_proxy(std::string_view url);

// ---- TLS --------------------------------------------------------------------

struct TlsConfig {
  // PEM certificates. When present they are the only trust roots; otherwise
  // the system's trust store is used.
  std::optional<std::string> ca_pem;
  // Skips verification of the server's certificate (and its name).
  bool insecure_skip_verify = false;
  // Name sent as SNI and checked against the certificate instead of the host.
  std::string server_name;
  // PEM client certificate (chain) and key for mutual TLS.
  std::optional<std::string> client_cert_pem;
  std::optional<std::string> client_key_pem;
};

struct ClientOptions {
  TlsConfig tls;
  std::optional<Proxy> proxy;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  // The User-Agent of every request; none sends no such header (servers
  // that are told nothing about the client, such as Prometheus).
  std::optional<std::string> user_agent = std::string("orvu-k8s/" ORVU_VERSION);
};

// ---- Messages ---------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string target = "/";  // path and query
  Headers headers;
  std::string body;
  // Bound of the response body held in memory (request() only).
  std::size_t max_body = kMaxResponseBody;
  // How long request() waits for the whole answer once the request is sent;
  // none: no limit (reading has no time-out by default). Ends in
  // "http.timeout" with the phase "response".
  std::optional<std::chrono::milliseconds> response_timeout;
};

struct Response {
  unsigned status = 0;
  std::string reason;
  Headers headers;
  std::string body;
  // The first value of a header field (case-insensitive name), or empty.
  std::string_view header(std::string_view name) const;
};

// ---- Errors -----------------------------------------------------------------
// Keys of the errors of this module; `detail` is always a whole English
// sentence that can be shown as the error's text.
//   http.badUrl       {url}
//   http.proxyScheme  {url, scheme}
//   http.tlsConfig    {cause}            unusable certificate, key or CA data
//   http.connect      {host, cause}      resolve or TCP connect failed
//   http.proxy        {proxy, cause}     proxy refused or broke the hand-shake
//   http.tls          {host, cause}      TLS hand-shake failed (e.g. bad CA)
//   http.timeout      {host, phase}      phase "connect", "write" or "response"
//   http.transport    {host, cause}      connection broke while in use
//   http.tooLarge     {host, limit}      response above the bound
//   http.malformed    {host, cause}      not a valid HTTP response
//   http.cancelled    {}                 the caller cancelled
inline bool is_cancelled(const Error& e) { return e.key == "http.cancelled"; }

// ---- Streams ----------------------------------------------------------------

struct Connection;  // defined in the implementation

// A response whose body is read piece by piece (watches, followed logs,
// downloads). Destroying it before the end closes its connection; reading it
// to the end returns a keep-alive connection to the pool.
class BodyStream {
 public:
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  unsigned status() const;
  const Headers& headers() const;
  std::string_view header(std::string_view name) const;
  // The next piece of the body, at most kStreamChunk bytes; an empty
  // optional at the end of the body. No time-out: a quiet server is ended
  // by the caller's cancellation.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();
  // Closes the connection now.
  void close();

  struct Impl;
  explicit BodyStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The connection after a "101 Switching Protocols" answer, with the same TLS
// session and proxy route, for protocols spoken over it (WebSocket, SPDY).
class UpgradedStream {
 public:
  UpgradedStream(UpgradedStream&&) noexcept;
  UpgradedStream& operator=(UpgradedStream&&) noexcept;
  ~UpgradedStream();

  const Response& response() const;  // the 101 answer, without body
  // Reads at least one byte (first those that arrived with the 101 answer),
  // and with them whatever else has already arrived, up to the size of
  // `into`; 0 at the end of the stream. Reads and writes must be started
  // from one strand.
  boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> into);
  // Writes all bytes, bounded by the write time-out.
  boost::asio::awaitable<Result<void>> write(std::string_view bytes);
  void close();

  struct Impl;
  explicit UpgradedStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Client -----------------------------------------------------------------

class Client {
 public:
  // Builds the client for the origin of `base_url` (its path is ignored).
  // Fails on a bad URL, a scheme other than http/https and unusable TLS data.
  static Result<Client> create(boost::asio::any_io_executor ex, std::string_view base_url, ClientOptions options);

  // Sends the request and reads the whole answer (bounded by max_body). Any
  // HTTP status is a success here; the caller interprets it.
  boost::asio::awaitable<Result<Response>> request(Request req) const;
  // Sends the request and returns once the header has arrived.
  boost::asio::awaitable<Result<BodyStream>> stream(Request req) const;
  // Sends an upgrade request (the caller sets Connection/Upgrade headers).
  // On 101 the connection is handed over; any other status reads the body and
  // returns it as the Response of the error "http.upgradeRefused" {status}
  // with the body in detail.
  boost::asio::awaitable<Result<UpgradedStream>> upgrade(Request req) const;

  // Replaces the client certificate for new connections (credentials renewed
  // by a plugin) and drops the idle ones.
  Result<void> set_client_certificate(std::string cert_pem, std::string key_pem) const;
  // Drops every idle pooled connection.
  void close_idle() const;
  std::size_t idle_connections() const;

  const Url& origin() const;
  boost::asio::any_io_executor executor() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace platform::http
