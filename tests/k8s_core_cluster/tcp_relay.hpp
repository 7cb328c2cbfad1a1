/*
 * Accepts clients on one loopback port and copies bytes both ways to a server on another, with two
 * pump threads per connection. The accept thread records both sockets of a pair under the mutex,
 * so a cut from the test's thread can shut them down and wake the blocked pumps. Sockets stay open
 * until destruction.
 */
#pragma once
// A loopback TCP relay in front of a server that a test can cut: pause()
// breaks every open connection and refuses new ones until resume().
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_relay {

class Relay {
 public:
  explicit Relay(int upstream_port) : upstream_(upstream_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free port; getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    // Set before the shutdown wakes accept, so the loop sees it and returns. Once the acceptor is
    // joined, no pair can be added behind the final cut.
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    cut();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    // Closed only after the pumps have ended, so no pump can use a reused descriptor number.
    for (int fd : fds_) ::close(fd);
    ::close(listen_);
  }
  int port() const { return port_; }

  void pause() {
    // Set before cutting, so clients that reconnect at once are turned away.
    paused_ = true;
    cut();
  }
  void resume() { paused_ = false; }

 private:
  void cut() {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  void accept_loop() {
    while (!stop_) {
      int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      if (paused_) {
        ::close(c);
        continue;
      }
      int u = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(upstream_));
      if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      std::lock_guard lock(mutex_);
      fds_.push_back(c);
      fds_.push_back(u);
      pumps_.emplace_back([c, u] { pump(c, u); });
      pumps_.emplace_back([c, u] { pump(u, c); });
    }
  }
  static void pump(int from, int to) {
    char buf[16384];
    while (true) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      // send may take only part: of 16384 bytes, if 10000 go out, the next round sends 6384.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          n = -1;
          break;
        }
        off += w;
      }
      if (n < 0) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace test_relay
