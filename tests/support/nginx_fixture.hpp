#pragma once
// A real nginx in front of a loopback HTTP server (the Prometheus fixture):
// TLS with a test CA made for the run, 401 for every request without the
// right bearer token, and under /moved/ a 302 to an address the test gives.
// Its access log records every request that reached it. With a network
// namespace (the SSH fixture's bastion) it runs there, on that loopback, in
// front of a Prometheus of the same namespace: only a session that ends on
// the bastion reaches it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/config_env.hpp"
#include "support/microsocks.hpp"
#include "support/test_cluster.hpp"

namespace orvu_test {

class NginxFixture {
 public:
  static constexpr std::chrono::seconds kReadyTimeout{60};

  NginxFixture(unsigned short upstream_port, const std::string& token, const std::string& redirect_to,
               const std::string& netns = {})
      : dir_(std::filesystem::temp_directory_path() / fmt::format("orvu-nginx-{}-{}", ::getpid(), counter()++)),
        port_(free_port()),
        netns_(netns) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "tmp");
    // A CA and a server certificate for 127.0.0.1, valid for the run.
    auto d = dir_.string();
    auto r = run_command(fmt::format(
        "cd '{0}' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
        "-subj '/CN=orvu test CA' >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile san.ext >/dev/null 2>&1 && echo made",
        d));
    EXPECT_NE(r.out.find("made"), std::string::npos) << "test certificates: " << r.out;
    spit(dir_ / "nginx.conf", fmt::format(R"(pid {0}/nginx.pid;
error_log stderr;
events {{ worker_connections 64; }}
http {{
  access_log {0}/access.log;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/server.crt;
    ssl_certificate_key {0}/server.key;
    location /moved/ {{ return 302 {4}; }}
    location / {{
      if ($http_authorization != "Bearer {3}") {{ return 401; }}
      proxy_pass http://127.0.0.1:{2};
    }}
  }}
}}
)",
                                          d, port_, upstream_port, token, redirect_to));
    pid_ = ::fork();
    if (pid_ == 0) {
      auto log = (dir_ / "nginx.log").string();
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      auto conf = (dir_ / "nginx.conf").string();
      // `ip netns exec` replaces itself with nginx: the pid is nginx's own.
      if (!netns_.empty())
        ::execlp("ip", "ip", "netns", "exec", netns_.c_str(), "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e",
                 "stderr", "-g", "daemon off;", static_cast<char*>(nullptr));
      else
        ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e", "stderr", "-g", "daemon off;",
                 static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + kReadyTimeout;
    while (run_command(fmt::format("{}curl -s -o /dev/null --noproxy '*' --cacert '{}/ca.crt' https://127.0.0.1:{}/",
                                   in_netns(), d, port_))
               .status != 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "nginx did not answer: " << slurp(dir_ / "nginx.log");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~NginxFixture() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
  std::string access_log() const { return slurp(dir_ / "access.log"); }
  // The Prometheus query requests (GET /api/v1/query) nginx logged with `status`.
  std::size_t queries_with_status(int status) const {
    const std::string log = access_log();
    const std::string answered = "\" " + std::to_string(status) + " ";
    std::size_t n = 0;
    for (std::size_t at = 0; at < log.size();) {
      auto end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find("GET /api/v1/query?query=") != std::string::npos && line.find(answered) != std::string::npos) ++n;
      at = end + 1;
    }
    return n;
  }

 private:
  std::string in_netns() const { return netns_.empty() ? std::string() : "ip netns exec '" + netns_ + "' "; }
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  int port_;
  std::string netns_;
  pid_t pid_ = -1;
};

}  // namespace orvu_test
