#include "platform/shell/serve.hpp"

#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/assets.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/shell/program_file.hpp"
#include "platform/shell/window_logic.hpp"
#include "platform/utf8.hpp"

namespace platform::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "platform::shell::serve";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A browser keeps idle HTTP connections open; they close after this.
constexpr auto kHttpIdle = std::chrono::seconds(30);
// The bridge pings an idle page at half this interval and drops it when no
// answer comes, so a vanished page frees its resources.
constexpr auto kBridgeIdle = std::chrono::seconds(60);
constexpr std::string_view kBridgePath = "/bridge";
// After a failed accept (no descriptors left, say) the next try waits this
// long instead of spinning on the same failure.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct Target {
  std::string_view path;
  std::string_view query;
};

Target split_target(std::string_view t) {
  auto q = t.find('?');
  if (q == std::string_view::npos) return {t, {}};
  return {t.substr(0, q), t.substr(q + 1)};
}

std::optional<std::string_view> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool hex64(std::string_view s) {
  if (s.size() != kTokenHexLength) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string_view> single_header(const Request& req, http::field f) {
  if (req.count(f) != 1) return std::nullopt;
  auto v = req[f];
  return std::string_view(v.data(), v.size());
}

class Server final : public Backend, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::io_context& io, Shell& shell, std::string token, std::vector<std::string> argv)
      : io_(io), shell_(shell), acceptor_(io), token_(std::move(token)), argv_(std::move(argv)) {
    program_file();  // resolved now, before an update can replace the file
  }

  std::string_view kind() const noexcept override { return "serve"; }

  void exit(int code) override {
    exit_code_ = code;
    // Posted, so the answer of the exit call is on its way to the page first.
    asio::post(io_, [self = shared_from_this()] { self->shutdown(); });
  }

  // Closes every page (which ends their writers and frees what waits on their
  // queues) and stops the loop.
  void shutdown() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& w : pages_)
      if (auto p = w.lock()) shell_.close_page(p);
    pages_.clear();
    io_.stop();
  }

  Result<void> restart() override {
    std::vector<std::string> args;
    bool replaced = false;
    for (std::size_t i = 0; i < argv_.size(); ++i) {
      if (argv_[i] == "--port" && i + 1 < argv_.size()) {
        args.push_back("--port");
        args.push_back(std::to_string(port_));
        ++i;
        replaced = true;
      } else if (argv_[i].starts_with("--port=")) {
        args.push_back("--port=" + std::to_string(port_));
        replaced = true;
      } else {
        args.push_back(argv_[i]);
      }
    }
    if (!replaced) {
      args.push_back("--port");
      args.push_back(std::to_string(port_));
    }
    ::setenv(kTokenEnv, token_.c_str(), 1);
    std::fflush(stdout);
    std::fflush(stderr);
    // The listening socket and every connection must not survive into the
    // new program, or the port would stay taken by a socket nobody serves.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int err = exec_program(std::move(args));
    ::unsetenv(kTokenEnv);
    return fail("process.restart", {{"error", std::strerror(err)}}, "execv failed");
  }

  Result<std::uint16_t> listen(std::uint16_t port) {
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    acceptor_.open(ep.protocol(), ec);
    // Lets a restarted process bind the port while the old connections
    // linger in TIME_WAIT; on Linux it never lets two sockets listen at once.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("serve.listen", {{"port", std::to_string(port)}}, ec.message());
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    origin_ = "http://" + host_;
    csp_ = protocol::content_security_policy(port_);
    return port_;
  }

  // The token travels in the fragment, which a browser never sends: it
  // reaches no request line, log or Referer. The page keeps it in the tab's
  // session storage, so a reload finds it again.
  std::string url() const { return origin_ + "/#token=" + token_; }
  int exit_code() const { return exit_code_; }

  static asio::awaitable<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      auto accepted = co_await self->acceptor_.async_accept(kTuple);
      auto ec = std::get<0>(accepted);
      auto sock = std::move(std::get<1>(accepted));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        LOG_WARN(kTarget, "accept failed", {"error", ec.message()});
        asio::steady_timer pause(self->io_, kAcceptRetryDelay);
        auto [wec] = co_await pause.async_wait(kTuple);
        if (wec == asio::error::operation_aborted) co_return;
        continue;
      }
      boost::system::error_code ignored;
      if (self->http_sessions_ >= kMaxHttpSessions) {
        LOG_WARN(kTarget, "too many open connections; one refused", {"limit", kMaxHttpSessions});
        sock.close(ignored);
        continue;
      }
      // Answers are small and awaited one by one; never hold them back.
      sock.set_option(tcp::no_delay(true), ignored);
      ++self->http_sessions_;
      asio::co_spawn(self->io_, http_session(self, std::move(sock)), asio::detached);
    }
  }

 private:
  enum class Refusal { None, Host, Origin, Token, Path };

  static std::string_view refusal_name(Refusal r) {
    switch (r) {
      case Refusal::Host: return "host";
      case Refusal::Origin: return "origin";
      case Refusal::Token: return "token";
      case Refusal::Path: return "path";
      default: return "none";
    }
  }

  // A path as it may be logged: whoever knows the token could still put it
  // into a path, and the token must reach no log record.
  std::string loggable(std::string_view path) const {
    std::string out(path);
    for (auto at = out.find(token_); at != std::string::npos; at = out.find(token_, at))
      out.replace(at, token_.size(), "<token>");
    return out;
  }

  bool token_ok(std::string_view query) const {
    auto t = query_param(query, "token");
    return t && crypto::constant_time_equal(*t, token_);
  }

  void common_headers(Response& res) const {
    res.set("Content-Security-Policy", csp_);
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
  }

  Response plain(const Request& req, http::status status, std::string_view body) const {
    Response res{status, req.version()};
    common_headers(res);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(body);
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  Response refuse(const Request& req, Refusal why, std::string_view path) const {
    // Neither the query (the token) nor any header value reaches the log.
    LOG_WARN(kTarget, "request refused", {"reason", refusal_name(why)}, {"path", loggable(path)});
    return plain(req, http::status::forbidden, "Forbidden\n");
  }

  Refusal check_upgrade(const Request& req) const {
    auto host = single_header(req, http::field::host);
    if (!host || *host != host_) return Refusal::Host;
    auto origin = single_header(req, http::field::origin);
    if (!origin || *origin != origin_) return Refusal::Origin;
    auto [path, query] = split_target(std::string_view(req.target().data(), req.target().size()));
    if (path != kBridgePath) return Refusal::Path;
    if (!token_ok(query)) return Refusal::Token;
    return Refusal::None;
  }

  Response respond(const Request& req) {
    const std::string_view path = split_target(std::string_view(req.target().data(), req.target().size())).path;
    auto host = single_header(req, http::field::host);
    if (!host || *host != host_) return refuse(req, Refusal::Host, path);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = plain(req, http::status::method_not_allowed, "Method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    // The page and its files hold nothing secret and are served without the
    // token, so a reload (which has only what the address bar shows) works
    // for as long as the program runs. The exact Host above keeps other
    // names for the loopback address (DNS rebinding) out, the policy's
    // frame-ancestors 'none' keeps the page out of other sites' frames, and
    // the bridge, the one way to the back end, still needs the token. No
    // cookie is ever set: a browser sends a host's cookies to every port of
    // that host.
    const assets::EmbeddedFile* file = nullptr;
    bool immutable = false;
    if (path.starts_with("/assets/")) {
      file = assets::find(path);
      if (!file) return plain(req, http::status::not_found, "Not found\n");
      immutable = true;
    }
    if (!file) {
      // Every other path is looked up as the window's scheme does it, and
      // ends at the page. The lookup logs the paths it tries, so it gets the
      // loggable form; no embedded file's name holds the token anyway.
      file = resolve_app_path(loggable(path));
      if (!file) return plain(req, http::status::not_found, "The interface is not embedded in this build\n");
      shell_.page_load(origin_ + loggable(path), PageLoad::Phase::Started);
    }
    auto body = assets::decode_brotli(file->brotli, file->size);
    if (!body) {
      LOG_ERROR(kTarget, "embedded file does not decode", {"path", file->path});
      return plain(req, http::status::internal_server_error, "Internal error\n");
    }
    Response res{http::status::ok, req.version()};
    common_headers(res);
    res.set(http::field::content_type, assets::content_type(file->path));
    res.set(http::field::cache_control, immutable ? "public, max-age=31536000, immutable" : "no-store");
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::head) {
      res.content_length(body->size());
    } else {
      res.body() = std::move(*body);
      res.prepare_payload();
    }
    LOG_DEBUG(kTarget, "served", {"path", loggable(path)}, {"status", 200});
    return res;
  }

  // Holds one of the kMaxHttpSessions places (taken by the accept loop)
  // until the session ends or becomes the bridge.
  struct SessionPlace {
    std::atomic<std::size_t>& count;
    bool held = true;
    void release() {
      if (held) --count;
      held = false;
    }
    ~SessionPlace() { release(); }
  };

  static asio::awaitable<void> http_session(std::shared_ptr<Server> self, tcp::socket sock) {
    SessionPlace place{self->http_sessions_};
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxRequestHeadBytes);
      parser.body_limit(kMaxRequestBodyBytes);
      stream.expires_after(kHttpIdle);
      auto read = co_await http::async_read(stream, buffer, parser, kTuple);
      auto ec = std::get<0>(read);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::connection_reset)
          LOG_DEBUG(kTarget, "request not read", {"error", ec.message()});
        co_return;
      }
      Request req = parser.release();
      if (websocket::is_upgrade(req)) {
        auto why = self->check_upgrade(req);
        if (why == Refusal::None) {
          place.release();
          stream.expires_never();
          co_await bridge_session(self, std::move(stream), std::move(req));
          co_return;
        }
        auto [path, q] = split_target(std::string_view(req.target().data(), req.target().size()));
        (void)q;
        Response res = self->refuse(req, why, path);
        co_await http::async_write(stream, res, kTuple);
        co_return;
      }
      Response res = self->respond(req);
      bool keep = res.keep_alive();
      auto written = co_await http::async_write(stream, res, kTuple);
      auto wec = std::get<0>(written);
      if (wec || !keep) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  struct Bridge {
    explicit Bridge(beast::tcp_stream s) : ws(std::move(s)) {}
    websocket::stream<beast::tcp_stream> ws;
  };

  static asio::awaitable<void> bridge_writer(std::shared_ptr<Server> self, std::shared_ptr<Bridge> b,
                                             std::shared_ptr<PageLink> page) {
    for (;;) {
      std::optional<Frame> frame = co_await page->queue().async_pop(asio::use_awaitable);
      if (!frame) co_return;
      // A text frame must be valid UTF-8 or the browser fails the socket;
      // a stray byte (a path, a plugin's cut-off output) becomes U+FFFD.
      // The parts are whole JSON texts or their ASCII envelope, so no
      // character spans two of them.
      auto parts = frame->parts();
      if (!std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return utf8::valid(p); }))
        frame = Frame(utf8::repair(std::move(*frame).text()));
      parts = frame->parts();
      const std::array<asio::const_buffer, 3> buffers = {asio::buffer(parts[0]), asio::buffer(parts[1]),
                                                         asio::buffer(parts[2])};
      b->ws.text(true);
      auto written = co_await b->ws.async_write(buffers, kTuple);
      auto ec = std::get<0>(written);
      if (ec) {
        LOG_DEBUG(kTarget, "page stopped reading", {"page", page->id()}, {"error", ec.message()});
        self->shell_.close_page(page);
        co_return;
      }
    }
  }

  static asio::awaitable<void> bridge_session(std::shared_ptr<Server> self, beast::tcp_stream stream, Request req) {
    auto b = std::make_shared<Bridge>(std::move(stream));
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = kBridgeIdle;
    t.keep_alive_pings = true;
    b->ws.set_option(t);
    // Each frame goes out as one WebSocket message in one gathered write.
    // Fragmenting (Beast's default, at its 4 KiB write buffer) turned a 20 MB
    // answer into thousands of small writes and frames for the browser to
    // put together again.
    b->ws.auto_fragment(false);
    b->ws.read_message_max(protocol::kMaxIncomingBytes);
    auto accepted = co_await b->ws.async_accept(req, kTuple);
    auto ec = std::get<0>(accepted);
    if (ec) {
      LOG_DEBUG(kTarget, "bridge handshake failed", {"error", ec.message()});
      co_return;
    }
    auto page = self->shell_.open_page(self->origin_ + "/");
    std::erase_if(self->pages_, [](const std::weak_ptr<PageLink>& w) { return w.expired(); });
    self->pages_.push_back(page);
    LOG_DEBUG(kTarget, "page connected", {"page", page->id()});
    self->shell_.page_load(page->url(), PageLoad::Phase::Finished);
    asio::co_spawn(self->io_, bridge_writer(self, b, page), asio::detached);
    beast::flat_buffer buffer;
    for (;;) {
      auto read = co_await b->ws.async_read(buffer, kTuple);
      auto rec = std::get<0>(read);
      std::size_t n = std::get<1>(read);
      if (rec) {
        if (rec == websocket::error::message_too_big)
          LOG_WARN(kTarget, "bridge message over the limit dropped; the page's connection is closed",
                   {"page", page->id()}, {"limit", protocol::kMaxIncomingBytes});
        else if (rec != websocket::error::closed)
          LOG_DEBUG(kTarget, "page connection ended", {"page", page->id()}, {"error", rec.message()});
        break;
      }
      if (!b->ws.got_text()) {
        LOG_WARN(kTarget, "binary bridge message dropped", {"page", page->id()}, {"bytes", n});
      } else {
        auto data = buffer.cdata();
        self->shell_.handle_frame(page, std::string_view(static_cast<const char*>(data.data()), data.size()));
      }
      buffer.consume(buffer.size());
    }
    LOG_DEBUG(kTarget, "page disconnected", {"page", page->id()});
    self->shell_.close_page(page);
  }

  asio::io_context& io_;
  std::atomic<std::size_t> http_sessions_{0};
  Shell& shell_;
  tcp::acceptor acceptor_;
  std::string token_;
  std::vector<std::string> argv_;
  std::uint16_t port_ = 0;
  std::string host_, origin_, csp_;
  int exit_code_ = 0;
  std::vector<std::weak_ptr<PageLink>> pages_;
};

}  // namespace

std::optional<std::string> take_inherited_token() {
  const char* v = std::getenv(kTokenEnv);
  std::optional<std::string> out;
  if (v && hex64(v)) out = std::string(v);
  ::unsetenv(kTokenEnv);
  return out;
}

int run_serve(asio::io_context& io, Shell& shell, ServeOptions options) {
  std::string token = options.token.empty() ? crypto::random_hex(kTokenHexLength / 2) : options.token;
  auto server = std::make_shared<Server>(io, shell, std::move(token), std::move(options.argv));
  auto port = server->listen(options.port);
  if (!port) {
    std::fprintf(stderr,
                 "orvu-k8s: cannot listen on 127.0.0.1:%u (%s); choose another port with --port N "
                 "(--port 0 takes a free one)\n",
                 static_cast<unsigned>(options.port), port.error().detail.c_str());
    return 1;
  }
  shell.set_backend(server.get());
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server->exit(0);
  });
  LOG_INFO(kTarget, "serving the interface", {"port", *port});
  // The one place the token is shown: the address to open, on its own line.
  std::string url = server->url();
  std::fwrite(url.data(), 1, url.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  asio::co_spawn(io, Server::accept_loop(server), asio::detached);
  io.run();
  shell.set_backend(nullptr);
  return server->exit_code();
}

}  // namespace platform::shell
