#pragma once
// A plain-HTTP front for the real API server that records every request:
// the program under test talks HTTP to 127.0.0.1:<port>, the proxy forwards
// each request over TLS with the admin's client certificate and passes the
// answer back unchanged. Tests read the requests in arrival order, the most
// that were ever in flight at once, and may hold requests for one path until
// they let them go (a hanging API group).
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_proxy {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct Upstream {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};

class CountingProxy {
 public:
  struct Seen {
    std::string method;
    std::string target;
    unsigned status = 0;  // 0 while in flight or when the upstream failed
    std::string body;     // the answer's body
  };

  explicit CountingProxy(Upstream upstream)
      : upstream_(std::move(upstream)),
        tls_(ssl::context::tls_client),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tls_.load_verify_file(upstream_.ca_file);
    tls_.use_certificate_chain_file(upstream_.cert_file);
    tls_.use_private_key_file(upstream_.key_file, ssl::context::pem);
    tls_.set_verify_mode(ssl::verify_peer);
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~CountingProxy() {
    stopping_ = true;
    release();
    boost::system::error_code ec;
    acceptor_.close(ec);
    {
      // Wake the accept call with a connection of our own.
      asio::io_context wake;
      tcp::socket s(wake);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    }
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t seen_count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The GET targets from entry `from` on.
  std::vector<std::string> targets(std::size_t from = 0) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = from; i < seen_.size(); ++i)
      if (seen_[i].method == "GET") out.push_back(seen_[i].target);
    return out;
  }
  int max_in_flight() const { return max_in_flight_.load(); }
  void reset_max_in_flight() { max_in_flight_ = in_flight_.load(); }

  // Requests for exactly `target` wait until release().
  void hold(std::string target) {
    std::lock_guard lock(mutex_);
    hold_target_ = std::move(target);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_target_.reset();
    }
    cv_.notify_all();
  }
  // True once a request is waiting on the hold.
  bool wait_until_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      tcp::socket s(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(s, ec);
      if (stopping_ || ec) return;
      std::lock_guard lock(mutex_);
      open_fds_.insert(s.native_handle());
      conn_threads_.emplace_back([this, sock = std::make_shared<tcp::socket>(std::move(s))] { serve(*sock); });
    }
  }

  void serve(tcp::socket& client) {
    asio::io_context ioc;
    std::optional<ssl::stream<tcp::socket>> up;
    beast::flat_buffer client_buf, up_buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      boost::system::error_code ec;
      bhttp::read(client, client_buf, req, ec);
      if (ec) break;
      std::size_t index;
      {
        std::unique_lock lock(mutex_);
        index = seen_.size();
        seen_.push_back({std::string(req.method_string()), std::string(req.target()), 0, {}});
        int now = ++in_flight_;
        int prev = max_in_flight_.load();
        while (now > prev && !max_in_flight_.compare_exchange_weak(prev, now)) {
        }
        if (hold_target_ && *hold_target_ == req.target()) {
          ++held_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !hold_target_ || *hold_target_ != req.target() || stopping_.load(); });
          --held_;
        }
      }
      if (!up) {
        up.emplace(ioc, tls_);
        tcp::resolver resolver(ioc);
        auto endpoints = resolver.resolve(upstream_.host, std::to_string(upstream_.port), ec);
        if (!ec) asio::connect(up->next_layer(), endpoints, ec);
        if (!ec) up->handshake(ssl::stream_base::client, ec);
        if (ec) {
          --in_flight_;
          break;
        }
      }
      req.set(bhttp::field::host, upstream_.host + ":" + std::to_string(upstream_.port));
      bhttp::write(*up, req, ec);
      bhttp::response_parser<bhttp::string_body> parser;
      parser.body_limit(std::uint64_t{256} << 20);
      if (!ec) bhttp::read(*up, up_buf, parser, ec);
      if (ec) {
        --in_flight_;
        break;
      }
      auto res = parser.release();
      {
        std::lock_guard lock(mutex_);
        seen_[index].status = res.result_int();
        seen_[index].body = res.body();
      }
      // The body is whole now: send it with its length.
      res.chunked(false);
      res.prepare_payload();
      --in_flight_;
      bhttp::write(client, res, ec);
      if (ec || !res.keep_alive()) break;
    }
    std::lock_guard lock(mutex_);
    open_fds_.erase(client.native_handle());
    boost::system::error_code ignored;
    client.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Upstream upstream_;
  ssl::context tls_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // everything below
  std::condition_variable cv_;
  std::vector<std::thread> conn_threads_;
  std::set<int> open_fds_;
  std::vector<Seen> seen_;
  std::optional<std::string> hold_target_;
  int held_ = 0;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace test_proxy
