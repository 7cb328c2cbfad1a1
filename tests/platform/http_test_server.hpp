#pragma once
// A small HTTP server on loopback for the connection layer's tests: each
// accepted connection runs a scripted handler on its own thread, so tests
// can answer well, badly, slowly or not at all.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct ServerConn {
  tcp::socket sock;
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  beast::flat_buffer buf;

  explicit ServerConn(tcp::socket s) : sock(std::move(s)) {}

  std::optional<bhttp::request<bhttp::string_body>> read() {
    bhttp::request<bhttp::string_body> req;
    boost::system::error_code ec;
    if (tls)
      bhttp::read(*tls, buf, req, ec);
    else
      bhttp::read(sock, buf, req, ec);
    if (ec) return std::nullopt;
    return req;
  }
  bool write(std::string_view raw) {
    boost::system::error_code ec;
    if (tls)
      asio::write(*tls, asio::buffer(raw.data(), raw.size()), ec);
    else
      asio::write(sock, asio::buffer(raw.data(), raw.size()), ec);
    return !ec;
  }
  // Raw bytes as they arrive; empty at the end of the connection.
  std::string read_some() {
    if (buf.size()) {
      std::string s(static_cast<const char*>(buf.data().data()), buf.size());
      buf.consume(buf.size());
      return s;
    }
    char tmp[4096];
    boost::system::error_code ec;
    std::size_t n = tls ? tls->read_some(asio::buffer(tmp), ec) : sock.read_some(asio::buffer(tmp), ec);
    return std::string(tmp, ec ? 0 : n);
  }
  // Blocks until the client closes the connection.
  bool wait_closed() {
    char tmp[512];
    boost::system::error_code ec;
    while (true) {
      sock.read_some(asio::buffer(tmp), ec);
      if (ec) return true;
    }
  }
};

inline std::string response(unsigned status, std::string_view body, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

class Server {
 public:
  using Handler = std::function<void(ServerConn&)>;

  explicit Server(Handler h, asio::ssl::context* tls = nullptr)
      : handler_(std::move(h)), tls_(tls), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept call with a connection of our own.
    tcp::socket s(ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  unsigned short port() const { return port_; }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  int connections() const { return accepted_.load(); }

 private:
  void loop() {
    while (true) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stop_ || ec) return;
      ++accepted_;
      conns_.emplace_back([this, s = std::move(s)]() mutable {
        ServerConn c(std::move(s));
        if (tls_) {
          c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.sock, *tls_);
          boost::system::error_code hec;
          c.tls->handshake(asio::ssl::stream_base::server, hec);
          if (hec) return;
        }
        handler_(c);
      });
    }
  }

  Handler handler_;
  asio::ssl::context* tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
};

// A real SOCKS5 server (Debian microsocks) on a free loopback port.
class Microsocks {
 public:
  // log: where microsocks writes its connection log (empty: inherited).
  // With a user it asks every client for that username and password.
  explicit Microsocks(std::string log = {}, std::string user = {}, std::string password = {}) {
    {
      asio::io_context ioc;
      asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = a.local_endpoint().port();
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      auto p = std::to_string(port_);
      if (!log.empty()) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (!user.empty())
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-u", user.c_str(), "-P",
                 password.c_str(), nullptr);
      else
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 100; ++i) {
      asio::io_context ioc;
      asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Microsocks() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

// Runs one coroutine to its end on a fresh io_context.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ioc;
  auto fut = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace test_http
