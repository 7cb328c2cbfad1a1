// bench/socks5: the local SOCKS5 proxy over an SSH session of the SSH fixture's `main` server,
// against OpenSSH's `ssh -D` to the same server, with the same key and target, in the same run,
// through the same client (a plain SOCKS5 client of this file on blocking sockets):
//   - 1 GiB on one stream, and 8 parallel streams of 256 MiB each (aggregate MB/s);
//   - 200 fresh connections: SOCKS handshake, channel open and the first byte (p50).
// The target is a loopback server of this process that sends its bytes and closes.
//
//   tests/ssh/up DIR basic && build/release/bench/socks5_proxy DIR [MiB-single] [MiB-each-of-8]
//
// Last line: "socks5: X MB/s, ssh -D Y MB/s, ratio Z" (the single stream).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "orvu_transport/socks5_proxy.hpp"
#include "orvu_transport/ssh_hop.hpp"
#include "platform/runtime.hpp"
#include "support/cluster_env.hpp"
#include "support/measure.hpp"
#include "support/ssh_socks.hpp"

namespace {

namespace rt = platform::runtime;
using namespace orvu_transport;
using socks5::Credential;

// A loopback server: each connection reads an 8-byte count, sends that many bytes and closes.
class Source {
 public:
  Source() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 256);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Source() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([c] {
        std::uint64_t want = 0;
        if (::recv(c, &want, sizeof want, MSG_WAITALL) == sizeof want) {
          std::vector<char> buf(256 * 1024, 'x');
          while (want > 0) {
            auto n = ::send(c, buf.data(), std::min<std::uint64_t>(want, buf.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            want -= static_cast<std::uint64_t>(n);
          }
        }
        ::close(c);
      }).detach();
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

bool send_all(int fd, const std::string& b) { return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
bool recv_exact(int fd, std::size_t n) {
  std::vector<char> buf(n);
  return ::recv(fd, buf.data(), n, MSG_WAITALL) == static_cast<ssize_t>(n);
}

// Connects through the SOCKS5 proxy at `proxy` to 127.0.0.1:`port` (username/password when
// given); the socket, or -1.
int socks_connect(std::uint16_t proxy, std::uint16_t port, const Credential* credential) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(proxy);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  std::string hello = credential ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (!send_all(fd, hello) || !recv_exact(fd, 2)) return ::close(fd), -1;
  if (credential) {
    std::string auth("\x01", 1);
    auth += static_cast<char>(credential->username.size());
    auth += credential->username;
    auth += static_cast<char>(credential->password.size());
    auth += credential->password;
    if (!send_all(fd, auth) || !recv_exact(fd, 2)) return ::close(fd), -1;
  }
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  char reply[10];
  if (!send_all(fd, req) || ::recv(fd, reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) return ::close(fd), -1;
  return fd;
}

// Bytes of `streams` streams of `each` bytes at once through the proxy; MB/s aggregate, or -1.
double throughput(std::uint16_t proxy, std::uint16_t source, const Credential* credential, int streams,
                  std::uint64_t each) {
  std::atomic<bool> failed{false};
  auto t0 = orvu_bench::Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i)
    threads.emplace_back([&] {
      int fd = socks_connect(proxy, source, credential);
      if (fd < 0) return void(failed = true);
      std::uint64_t want = each;
      send_all(fd, std::string(reinterpret_cast<const char*>(&want), sizeof want));
      std::vector<char> buf(256 * 1024);
      std::uint64_t got = 0;
      for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
      ::close(fd);
      if (got != each) failed = true;
    });
  for (auto& t : threads) t.join();
  double seconds = orvu_bench::ms_since(t0) / 1000.0;
  if (failed) return -1;
  return static_cast<double>(each) * streams / 1e6 / seconds;
}

// p50 of `n` fresh connections: handshake, channel open and the first byte, in ms; -1 on failure.
double first_byte_p50(std::uint16_t proxy, std::uint16_t source, const Credential* credential, int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto t0 = orvu_bench::Clock::now();
    int fd = socks_connect(proxy, source, credential);
    if (fd < 0) return -1;
    std::uint64_t want = 1;
    send_all(fd, std::string(reinterpret_cast<const char*>(&want), sizeof want));
    bool ok = recv_exact(fd, 1);
    v.push_back(orvu_bench::ms_since(t0));
    ::close(fd);
    if (!ok) return -1;
  }
  return orvu_bench::median(v);
}

struct SessionConnectorRun {
  rt::Runtime runtime{4};
  Credential credential = Credential::generate();
  std::unique_ptr<socks5::ProxyState> state = std::make_unique<socks5::ProxyState>();
};

rt::Task<std::string> start(SessionConnectorRun* run, SshTarget hop, std::shared_ptr<KnownHosts> store,
                            std::uint16_t* port) {
  platform::ssh::Options limits;
  std::string none;
  auto session = co_await establish_ssh_session(hop, store, nullptr, none, limits);
  if (!session) co_return to_text(session.error(), Language::English);
  auto ssh = std::make_shared<SshSession>(std::move(*session), hop.host);
  std::shared_ptr<socks5::ForwardConnector> connector = std::make_shared<socks5::SessionConnector>(ssh);
  std::optional<socks5::Listener> fresh;
  auto started = co_await run->state->start(std::move(connector), run->credential, std::move(fresh));
  if (!started) co_return to_text(started.error(), Language::English);
  *port = started->port();
  co_return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: socks5_proxy SSH_FIXTURE_DIR [MiB-single] [MiB-each-of-8]\n";
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path dir = argv[1];
  const std::uint64_t single = (argc > 2 ? std::stoull(argv[2]) : 1024) << 20;
  const std::uint64_t each = (argc > 3 ? std::stoull(argv[3]) : 256) << 20;
  auto env = orvu_test::read_env_file(dir / "ssh.env");
  auto store = KnownHosts::load(env.at("SSH_KNOWN_HOSTS"));
  if (!store) {
    std::cerr << store.error().describe() << "\n";
    return 1;
  }
  Source source;
  SshTarget hop;
  hop.host = "127.0.0.1";
  hop.port = static_cast<std::uint16_t>(std::stoi(env.at("SSH_MAIN_PORT")));
  hop.user = env.at("SSH_USER");
  hop.identity_file = env.at("SSH_KEY_ED25519");

  SessionConnectorRun ours;
  std::uint16_t our_port = 0;
  auto started = rt::block_on(ours.runtime.executor(), start(&ours, hop, *store, &our_port));
  if (!started || !started->empty()) {
    std::cerr << "proxy: " << (started ? *started : started.error().describe()) << "\n";
    return 1;
  }
  orvu_bench::SshSocks ssh({"-F", env.at("SSH_CONFIG"), "-i", env.at("SSH_KEY_ED25519"), "-o",
                           "UserKnownHostsFile=" + env.at("SSH_KNOWN_HOSTS")},
                          {"main"}, 300);
  if (!ssh.listening()) {
    std::cerr << "ssh -D did not start listening\n";
    return 1;
  }
  const std::uint16_t their_port = ssh.port;
  const Credential* credential = &ours.credential;
  // Alternating, so that a change of the machine's load hits both sides alike.
  const double ours_single = throughput(our_port, source.port(), credential, 1, single);
  const double theirs_single = throughput(their_port, source.port(), nullptr, 1, single);
  const double ours_eight = throughput(our_port, source.port(), credential, 8, each);
  const double theirs_eight = throughput(their_port, source.port(), nullptr, 8, each);
  const double ours_first = first_byte_p50(our_port, source.port(), credential, 200);
  const double theirs_first = first_byte_p50(their_port, source.port(), nullptr, 200);
  ssh.stop();
  ours.state.reset();
  if (ours_single < 0 || theirs_single < 0 || ours_eight < 0 || theirs_eight < 0 || ours_first < 0 || theirs_first < 0) {
    std::cerr << "a transfer failed\n";
    return 1;
  }
  std::printf("load %s\n", orvu_bench::load_average().c_str());
  std::printf("8 streams: socks5 %.1f MB/s, ssh -D %.1f MB/s, ratio %.2f (goal >= 0.9, floor 0.7)\n", ours_eight,
              theirs_eight, ours_eight / theirs_eight);
  std::printf("first byte p50: socks5 %.2f ms, ssh -D %.2f ms, ratio %.2f (bar <= 1.5)\n", ours_first, theirs_first,
              ours_first / theirs_first);
  std::printf("socks5: %.1f MB/s, ssh -D %.1f MB/s, ratio %.2f\n", ours_single, theirs_single,
              ours_single / theirs_single);
  return 0;
}
