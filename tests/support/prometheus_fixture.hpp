#pragma once
// A real Prometheus (Debian's prometheus) for the tests of the Prometheus
// client: started on a free loopback port with a temporary storage folder,
// scraping every second an exporter the test runs in process. The exporter
// serves cAdvisor-style series (pods by namespace/pod/container, the node's
// own cgroup as id="/" with a node label, node_filesystem_* of "/"), its
// counters growing at the rates the test sets.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/http_test_server.hpp"
#include "support/config_env.hpp"
#include "support/microsocks.hpp"
#include "support/test_cluster.hpp"

namespace orvu_test {

// What the exporter presents. Rates are per second; a NaN gauge is written as NaN.
struct ExporterPod {
  std::string ns, pod;
  double cpu_cores = 0;  // container_cpu_usage_seconds_total grows by this per second
  double memory_bytes = 0;
  double rx_bytes_per_s = 0, tx_bytes_per_s = 0;
  double fs_used_bytes = 0;
  // Only container_fs_usage_bytes is served for this pod.
  bool fs_only = false;
};
struct ExporterNode {
  std::string node;
  double cpu_cores = 0;
  double memory_bytes = 0;
  double rx_bytes_per_s = 0, tx_bytes_per_s = 0;
  double fs_size_bytes = 0, fs_avail_bytes = 0;
};
struct ExporterSpec {
  std::vector<ExporterPod> pods;
  std::vector<ExporterNode> nodes;
};

// One series the exporter serves: a counter grows by `per_second`, a gauge stays at it.
struct ExporterSeries {
  std::string name;
  std::string labels;
  bool counter = false;
  double per_second = 0;
  double at(double t) const { return counter ? per_second * t : per_second; }
};

inline std::vector<ExporterSeries> exporter_series(const ExporterSpec& spec) {
  std::vector<ExporterSeries> out;
  for (const auto& p : spec.pods) {
    auto labels = fmt::format(R"(namespace="{}",pod="{}",container="app",id="/kubepods/{}")", p.ns, p.pod, p.pod);
    out.push_back({"container_fs_usage_bytes", labels, false, p.fs_used_bytes});
    if (p.fs_only) continue;
    out.push_back({"container_cpu_usage_seconds_total", labels, true, p.cpu_cores});
    out.push_back({"container_memory_working_set_bytes", labels, false, p.memory_bytes});
    // Network counters belong to the pod's sandbox (container="" in cAdvisor).
    auto pod = fmt::format(R"(namespace="{}",pod="{}",container="",id="/kubepods/{}/net")", p.ns, p.pod, p.pod);
    out.push_back({"container_network_receive_bytes_total", pod, true, p.rx_bytes_per_s});
    out.push_back({"container_network_transmit_bytes_total", pod, true, p.tx_bytes_per_s});
  }
  for (const auto& n : spec.nodes) {
    auto labels = fmt::format(R"(id="/",node="{}")", n.node);
    out.push_back({"container_cpu_usage_seconds_total", labels, true, n.cpu_cores});
    out.push_back({"container_memory_working_set_bytes", labels, false, n.memory_bytes});
    out.push_back({"container_network_receive_bytes_total", labels, true, n.rx_bytes_per_s});
    out.push_back({"container_network_transmit_bytes_total", labels, true, n.tx_bytes_per_s});
    auto fs = fmt::format(R"(mountpoint="/",node="{}")", n.node);
    out.push_back({"node_filesystem_size_bytes", fs, false, n.fs_size_bytes});
    out.push_back({"node_filesystem_avail_bytes", fs, false, n.fs_avail_bytes});
  }
  return out;
}

inline std::string sample_text(double v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{:.6f}", v); }

// The text format of one scrape at exporter time `t` (seconds).
inline std::string exposition(const std::vector<ExporterSeries>& series, double t) {
  std::string out;
  for (const auto& s : series) out += fmt::format("{}{{{}}} {}\n", s.name, s.labels, sample_text(s.at(t)));
  return out;
}

// OpenMetrics with one sample a second for the `seconds` before exporter time `t`, whose
// wall-clock time is `wall` (Unix seconds): the history Prometheus is given before it starts,
// so that rates over the default queries' two-minute windows are defined at once.
inline std::string history(const std::vector<ExporterSeries>& series, double t, double wall, int seconds) {
  std::map<std::string, std::vector<const ExporterSeries*>> families;
  for (const auto& s : series) families[s.name].push_back(&s);
  std::string out;
  for (const auto& [name, members] : families) {
    bool counter = members.front()->counter;
    out += fmt::format("# TYPE {} {}\n", counter ? name.substr(0, name.size() - 6) : name, counter ? "counter" : "gauge");
    for (const auto* s : members)
      for (int i = seconds; i >= 1; --i)
        out += fmt::format("{}{{{}}} {} {:.3f}\n", s->name, s->labels, sample_text(s->at(t - i)), wall - i);
  }
  out += "# EOF\n";
  return out;
}

// The exporter: answers every request with the exposition of its spec at this moment.
class Exporter {
 public:
  explicit Exporter(const ExporterSpec& spec)
      : series_(exporter_series(spec)),
        start_(std::chrono::steady_clock::now()),
        server_([this](test_http::ServerConn& c) { serve(c); }) {}
  unsigned short port() const { return server_.port(); }
  // The samples of the last `seconds`, as OpenMetrics for promtool.
  std::string history(int seconds) const {
    double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return orvu_test::history(series_, now(), wall, seconds);
  }

 private:
  void serve(test_http::ServerConn& c) {
    while (auto req = c.read()) {
      std::string body = exposition(series_, now());
      if (!c.write(test_http::response(200, body, "Content-Type: text/plain; version=0.0.4\r\n"))) return;
    }
  }
  // Exporter time: seconds since its start, plus an offset that keeps the
  // counters of its history positive.
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count() + 1000; }
  const std::vector<ExporterSeries> series_;
  std::chrono::steady_clock::time_point start_;
  test_http::Server server_;
};

class PrometheusFixture {
 public:
  // Prometheus not answering or without data after this: a failure of the test.
  static constexpr std::chrono::seconds kReadyTimeout{120};

  // `history`: OpenMetrics samples written into the storage (promtool) before the start.
  // `netns`: a network namespace (the SSH fixture's bastion) whose loopback alone serves
  // Prometheus; the exporter, in this process, is scraped through a relay into it (socat on
  // both sides of a socket file), so nothing on the host's loopback answers at url().
  explicit PrometheusFixture(unsigned short exporter_port, const std::string& history = {},
                             const std::string& netns = {})
      : dir_(std::filesystem::temp_directory_path() /
             fmt::format("orvu-prometheus-{}-{}", ::getpid(), counter()++)),
        port_(free_port()),
        netns_(netns) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    unsigned short scraped = exporter_port;
    if (!netns_.empty()) {
      const std::string sock = (dir_ / "exporter.sock").string();
      scraped = static_cast<unsigned short>(free_port());
      relays_.push_back(spawn({"socat", "UNIX-LISTEN:" + sock + ",fork,unlink-early",
                               "TCP:127.0.0.1:" + std::to_string(exporter_port)},
                              "relay-host.log"));
      wait_until([&] { return std::filesystem::exists(sock); }, "the exporter relay's socket " + sock);
      relays_.push_back(spawn({"ip", "netns", "exec", netns_, "socat",
                               "TCP-LISTEN:" + std::to_string(scraped) + ",bind=127.0.0.1,reuseaddr,fork",
                               "UNIX-CONNECT:" + sock},
                              "relay-netns.log"));
    }
    if (!history.empty()) {
      spit(dir_ / "history.om", history);
      auto r = run_command("promtool tsdb create-blocks-from openmetrics --quiet '" + (dir_ / "history.om").string() +
                           "' '" + (dir_ / "data").string() + "' 2>&1");
      EXPECT_EQ(r.status, 0) << "promtool: " << r.out;
    }
    spit(dir_ / "prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: exporter
    honor_labels: true
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                              scraped));
    std::vector<std::string> argv;
    // `ip netns exec` replaces itself with Prometheus: the pid is Prometheus's own.
    if (!netns_.empty()) argv = {"ip", "netns", "exec", netns_};
    argv.insert(argv.end(), {"prometheus", "--config.file=" + (dir_ / "prometheus.yml").string(),
                             "--storage.tsdb.path=" + (dir_ / "data").string(),
                             "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
    pid_ = spawn(argv, "prometheus.log");
    wait_until([this] { return get("/-/ready").first == 200; }, "Prometheus answers /-/ready");
  }
  ~PrometheusFixture() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    for (pid_t relay : relays_) {
      ::kill(relay, SIGTERM);
      ::waitpid(relay, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrometheusFixture(const PrometheusFixture&) = delete;
  PrometheusFixture& operator=(const PrometheusFixture&) = delete;

  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Status and body of a GET to Prometheus (curl, no proxy; inside the namespace when it has one).
  std::pair<int, std::string> get(const std::string& target) const {
    auto r = run_command(in_netns() + "curl -s --noproxy '*' -m 10 -w '\\n%{http_code}' '" + url() + target +
                         "' 2>/dev/null");
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {0, {}};
    int code = std::atoi(r.out.c_str() + nl + 1);
    return {code, r.out.substr(0, nl)};
  }
  // Waits until an instant query (URL-encoded by curl) answers a body for which `ok` holds.
  void wait_for_query(const std::string& query, const std::function<bool(const std::string&)>& ok,
                      const std::string& what) const {
    wait_until(
        [&] {
          auto r = run_command(in_netns() + "curl -s --noproxy '*' -m 10 -G --data-urlencode " +
                               shell_quote("query=" + query) + " '" + url() + "/api/v1/query' 2>/dev/null");
          return ok(r.out);
        },
        what);
  }
  std::string log() const { return slurp(dir_ / "prometheus.log"); }

 private:
  std::string in_netns() const { return netns_.empty() ? std::string() : "ip netns exec " + shell_quote(netns_) + " "; }
  // Starts `argv` with its output in `log` (in the fixture's folder); its pid.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log) const {
    const std::string path = (dir_ / log).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  static std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }
  void wait_until(const std::function<bool()>& ok, const std::string& what) const {
    auto until = std::chrono::steady_clock::now() + kReadyTimeout;
    while (!ok()) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "gave up waiting: " << what << "\n" << log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::filesystem::path dir_;
  int port_;
  std::string netns_;
  std::vector<pid_t> relays_;
  pid_t pid_ = -1;
};

}  // namespace orvu_test
