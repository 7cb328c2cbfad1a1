#include "orvu_transport/socks5_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

#include "platform/log.hpp"
#include "platform/socks5_wire.hpp"

namespace orvu_transport::socks5 {

namespace asio = boost::asio;
namespace rt = platform::runtime;
namespace wire = platform::socks5_wire;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(rt::use_task);
// Free to choose; one SSH packet's worth each way.
constexpr std::size_t kCopyBuffer = 32 * 1024;

// How a connection ended: nothing to log (an end of input after the reply), or an error's text.
using Ended = std::optional<std::string>;

std::string io_text(const error_code& ec) {
  if (ec == asio::error::eof) return "unexpected end of input";
  return ec.message();
}

rt::Task<Ended> write_bytes(tcp::socket& s, std::string_view bytes) {
  if (bytes.empty()) co_return std::nullopt;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  if (ec) co_return io_text(ec);
  co_return std::nullopt;
}

// The two copy directions of one connection. They run on the connection's strand, so either
// may close what the other waits on. Whichever ends first decides how the connection ended and
// ends the other by closing its source; cancelling a channel operation instead would race with
// its completion on the session's strand.
struct Pump {
  tcp::socket& client;
  platform::ssh::Channel& channel;
  bool over = false;
  Ended first;

  void end(Ended how) {
    if (over) return;
    over = true;
    first = std::move(how);
  }
};

// Client to channel. At the client's end of input the channel's sending side is shut first.
rt::Task<void> upstream(Pump& p) {
  std::vector<char> buf(kCopyBuffer);
  while (!p.over) {
    auto [ec, n] = co_await p.client.async_read_some(asio::buffer(buf), kTuple);
    if (p.over) break;
    if (ec == asio::error::eof) {
      (void)co_await p.channel.shutdown_send();
      p.end(std::nullopt);
      break;
    }
    if (ec) {
      p.end(ec.message());
      break;
    }
    if (auto w = co_await p.channel.write_all(std::span<const char>(buf.data(), n)); !w) {
      p.end(w.error().describe());
      break;
    }
  }
  p.channel.close();
}

// Channel to client. At the channel's end the client's sending side is shut first.
rt::Task<void> downstream(Pump& p) {
  std::vector<char> buf(kCopyBuffer);
  while (!p.over) {
    auto n = co_await p.channel.read_some(std::span<char>(buf));
    if (p.over) break;
    if (!n) {
      p.end(n.error().describe());
      break;
    }
    if (*n == 0) {
      error_code ignored;
      p.client.shutdown(tcp::socket::shutdown_send, ignored);
      p.end(std::nullopt);
      break;
    }
    if (auto e = co_await write_bytes(p.client, std::string_view(buf.data(), *n))) {
      p.end(std::move(e));
      break;
    }
  }
  error_code ignored;
  p.client.close(ignored);
}

rt::Task<Ended> serve(tcp::socket& client, ForwardConnector& bastion, Credential credential) {
  Handshake h(std::move(credential));
  std::array<std::uint8_t, 255> in{};
  while (h.state() == Handshake::State::Reading) {
    auto [ec, n] = co_await asio::async_read(client, asio::buffer(in.data(), h.want()), kTuple);
    if (ec) co_return io_text(ec);
    auto answer = h.feed(std::span<const std::uint8_t>(in.data(), n));
    if (auto e = co_await write_bytes(client, answer)) co_return e;
  }
  if (h.state() == Handshake::State::Failed) co_return std::string(h.error());

  auto channel = co_await bastion.open_forward_channel(h.host(), h.port());
  if (!channel) {
    // The explanation of the refusal (which machine tried to reach what), or the error itself.
    auto error = channel.error().detail.empty() ? channel.error().describe() : channel.error().detail;
    LOG_WARN(kLogTarget, "channel could not be opened", {"host", h.host()}, {"port", h.port()}, {"error", error});
    auto r = reply(wire::kReplyHostUnreachable);
    (void)co_await write_bytes(client, std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
    co_return error;
  }
  auto r = reply(wire::kReplySucceeded);
  if (auto e = co_await write_bytes(client, std::string_view(reinterpret_cast<const char*>(r.data()), r.size())))
    co_return e;
  Pump pump{client, *channel};
  co_await (upstream(pump) && downstream(pump));
  co_return std::move(pump.first);
}

rt::Task<void> socks5_connection(tcp::socket client, std::shared_ptr<ForwardConnector> bastion, Credential credential) {
  // Small requests and answers go out at once: the client's next request waits for them.
  error_code no_delay;
  client.set_option(tcp::no_delay(true), no_delay);
  auto ended = co_await serve(client, *bastion, std::move(credential));
  error_code ignored;
  client.close(ignored);
  if (ended) LOG_DEBUG(kLogTarget, "SOCKS5 connection closed", {"error", *ended});
}

std::string address_text(const tcp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

rt::Task<tcp::socket> accept_one(tcp::acceptor& listener, error_code& ec) {
  co_return co_await listener.async_accept(asio::redirect_error(rt::use_task, ec));
}

rt::Task<void> socks5_accept_loop(Listener listener, std::shared_ptr<ForwardConnector> bastion, Credential credential,
                                  rt::CancellationToken stop) {
  while (true) {
    error_code ec;
    auto got = co_await (stop.cancelled() || accept_one(*listener, ec));
    if (got.index() == 0) break;
    if (ec) {
      LOG_WARN(kLogTarget, "SOCKS5 accept failed", {"error", ec.message()});
      break;
    }
    // Each connection on a strand of its own: its two directions close each other's ends.
    rt::spawn_detached(asio::make_strand(listener->get_executor()), socks5_connection(std::move(std::get<1>(got)), bastion, credential),
                       "socks5 connection");
  }
}

}  // namespace

std::expected<RunningProxy, std::string> socks5_proxy_task(Listener listener, std::shared_ptr<ForwardConnector> bastion,
                                                           Credential credential) {
  error_code ec;
  auto address = listener->local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  RunningProxy running{address, rt::CancellationToken()};
  auto ex = listener->get_executor();
  rt::spawn_detached(ex, socks5_accept_loop(std::move(listener), std::move(bastion), std::move(credential), running.stop),
                     "socks5 accept loop");
  return running;
}

ProxyState::~ProxyState() {
  if (running_) running_->stop.cancel();
}

rt::Task<std::expected<Endpoint, TransportError>> ProxyState::start(std::shared_ptr<ForwardConnector> bastion,
                                                                    Credential credential,
                                                                    std::optional<Listener> reserved) {
  auto guard = co_await lock_.lock();
  if (running_) co_return running_->address;
  Listener listener;
  if (reserved) {
    listener = std::move(*reserved);
  } else {
    listener = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
    error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener->open(at.protocol(), ec);
    if (!ec) listener->bind(at, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(TransportError::socks5_start_failed(ec.message()));
  }
  auto running = socks5_proxy_task(std::move(listener), std::move(bastion), std::move(credential));
  if (!running) co_return std::unexpected(TransportError::socks5_start_failed(running.error()));
  LOG_INFO(kLogTarget, "SOCKS5 proxy started", {"addr", address_text(running->address)});
  running_ = std::move(*running);
  co_return running_->address;
}

}  // namespace orvu_transport::socks5
