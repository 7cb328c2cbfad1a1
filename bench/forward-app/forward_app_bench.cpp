// Port-forwards as the application opens them (start_port_forward through
// the real program's command bridge) against kubectl port-forward to the
// same pod ports in the same run, on the local test cluster.
// usage: forward-app-bench CLUSTER_DIR
//
// one: 1 GiB read over one connection from the node agent's source service
// (a byte pattern, checked); ratio of the rates (target: at least 1.0).
// parallel: 8 connections of 256 MiB at once; ratio of the aggregate rates
// (target: at least 1.0).
// cpu: the forwarding process's CPU seconds per GiB over both, ours against
// kubectl's (target: at most 1.2).
// first byte: 200 fresh connections to the echo service, each timed from
// the connect to its first byte echoed; p50 and p99, ratio of the p50s
// (target: p50 at most 20 ms; above kubectl is expected, as every
// connection opens its own upgrade at the API server).
// ORVU_BENCH_ONLY=first-byte runs only the last case.
#include <poll.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/cluster_env.hpp"
#include "support/kubectl.hpp"
#include "support/measure.hpp"
#include "support/serve_app.hpp"

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using orvu_bench::Child;
using orvu_bench::Clock;
using orvu_bench::cpu_seconds;
using orvu_bench::die;
using orvu_bench::load_average;
using orvu_bench::ms_since;
using orvu_bench::percentile;
using orvu_test::BridgeClient;

namespace {

constexpr std::uint16_t kSourcePort = 7001;
constexpr std::uint16_t kEchoPort = 7002;
constexpr std::size_t kOneBytes = std::size_t{1} << 30;
constexpr int kParallel = 8;
constexpr std::size_t kParallelBytes = std::size_t{256} << 20;
constexpr int kFirstBytes = 200;

// Reads `n` bytes of the source pattern from a local port; the seconds it took.
double read_pattern(std::uint16_t port, std::size_t n) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  std::vector<unsigned char> buf(1 << 20);
  std::size_t at = 0;
  const auto t = Clock::now();
  while (at < n) {
    boost::system::error_code ec;
    std::size_t k = sock.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - at)), ec);
    if (ec) die("read after " + std::to_string(at) + " bytes: " + ec.message());
    for (std::size_t i = 0; i < k; ++i)
      if (buf[i] != ((at + i) & 0xFF)) die("pattern broken at " + std::to_string(at + i));
    at += k;
  }
  return ms_since(t) / 1000;
}

// MB/s of `conns` connections reading `each` bytes at once.
double read_parallel(std::uint16_t port, int conns, std::size_t each) {
  const auto t = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < conns; ++i) readers.emplace_back([=] { read_pattern(port, each); });
  for (auto& r : readers) r.join();
  return static_cast<double>(each) * conns / 1e6 / (ms_since(t) / 1000);
}

// Milliseconds from connect to the first byte echoed, one fresh connection each.
std::vector<double> first_bytes(std::uint16_t port, int n) {
  asio::io_context io;
  std::vector<double> out;
  for (int i = 0; i < n + 5; ++i) {
    tcp::socket sock(io);
    const auto t = Clock::now();
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    char b = static_cast<char>('a' + i % 26), echo = 0;
    asio::write(sock, asio::buffer(&b, 1));
    asio::read(sock, asio::buffer(&echo, 1));
    if (echo != b) die("the echo answered another byte");
    if (i >= 5) out.push_back(ms_since(t));  // the first ones warm up
  }
  return out;
}


std::uint16_t start_forward(BridgeClient& c, const std::string& ctx, const std::string& ns, std::uint16_t remote) {
  auto r = c.invoke("start_port_forward",
                    bj::object{{"target", {{"context", ctx},
                                           {"namespace", ns},
                                           {"kind", "Pod"},
                                           {"name", "bench"},
                                           {"remotePort", remote}}}});
  if (!r) die("start_port_forward: " + r.error());
  return r->at("localPort").to_number<std::uint16_t>();
}

// kubectl port-forward of both ports; its output is drained so it never
// blocks on a full pipe.
struct KubectlForward {
  Child child;
  std::uint16_t source = 0, echo = 0;
  std::thread drain;
  KubectlForward(const orvu_bench::Kubectl& k, const std::string& ns)
      : child(k.with({"port-forward", "-n", ns, "pod/bench", ":" + std::to_string(kSourcePort),
                      ":" + std::to_string(kEchoPort)})) {
    std::string text;
    const std::regex line(R"(Forwarding from 127\.0\.0\.1:(\d+) -> (\d+))");
    const auto until = Clock::now() + 30s;
    while ((!source || !echo) && Clock::now() < until) {
      pollfd p{child.out, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      auto n = ::read(child.out, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        auto local = static_cast<std::uint16_t>(std::stoi((*it)[1]));
        if (std::stoi((*it)[2]) == kSourcePort) source = local;
        if (std::stoi((*it)[2]) == kEchoPort) echo = local;
      }
    }
    if (!source || !echo) die("kubectl port-forward did not start: " + text);
    drain = std::thread([fd = child.out] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~KubectlForward() {
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    if (drain.joinable()) drain.join();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: forward-app-bench CLUSTER_DIR");
  const fs::path dir = argv[1];
  auto env = orvu_test::read_cluster_env(dir);
  const std::string kubeconfig = (dir / "kubeconfig").string();
  const orvu_bench::Kubectl kubectl(env, kubeconfig);
  const std::string ns = "orvu-forward-app-bench-" + std::to_string(::getpid());
  orvu_bench::make_bench_pod(env, kubectl, ns, {"main"},
                             {{"orvu.test/port-forward." + std::to_string(kSourcePort), "source"},
                              {"orvu.test/port-forward." + std::to_string(kEchoPort), "echo"}});
  const char* only = std::getenv("ORVU_BENCH_ONLY");
  const bool all = !only || std::string(only) != "first-byte";
  std::printf("load average at the start: %s\n", load_average().c_str());

  auto app = orvu_bench::serve_app(kubeconfig);
  auto& c = *app->client;
  const std::string ctx = app->context;
  const std::uint16_t our_source = start_forward(c, ctx, ns, kSourcePort);
  const std::uint16_t our_echo = start_forward(c, ctx, ns, kEchoPort);
  auto theirs = std::make_unique<KubectlForward>(kubectl, ns);

  double one = 0, kone = 0, par = 0, kpar = 0, cpu = 0, kcpu = 0;
  if (all) {
    const double gib = (static_cast<double>(kOneBytes) + kParallel * static_cast<double>(kParallelBytes)) /
                       static_cast<double>(std::size_t{1} << 30);
    double before = cpu_seconds(c.pid());
    one = static_cast<double>(kOneBytes) / 1e6 / read_pattern(our_source, kOneBytes);
    par = read_parallel(our_source, kParallel, kParallelBytes);
    cpu = (cpu_seconds(c.pid()) - before) / gib;
    before = cpu_seconds(theirs->child.pid);
    kone = static_cast<double>(kOneBytes) / 1e6 / read_pattern(theirs->source, kOneBytes);
    kpar = read_parallel(theirs->source, kParallel, kParallelBytes);
    kcpu = (cpu_seconds(theirs->child.pid) - before) / gib;
    std::printf("one: %.0f MB/s (kubectl %.0f MB/s, ratio %.2f, target >= 1.0)\n", one, kone, one / kone);
    std::printf("parallel: %d x 256 MiB %.0f MB/s (kubectl %.0f MB/s, ratio %.2f, target >= 1.0)\n", kParallel, par,
                kpar, par / kpar);
    std::printf("cpu: %.2f s/GiB (kubectl %.2f s/GiB, ratio %.2f, target <= 1.2)\n", cpu, kcpu, cpu / kcpu);
  }
  // A fresh kubectl port-forward for this case: the node side keeps writing
  // the source into the streams kubectl reset when a reader went away, so the
  // one of the transfers goes on pulling data at full speed and slows every
  // process on the machine (ours hang up their WebSocket, which ends it).
  if (all) theirs = std::make_unique<KubectlForward>(kubectl, ns);
  auto ours = first_bytes(our_echo, kFirstBytes);
  auto kfirst = first_bytes(theirs->echo, kFirstBytes);
  const double p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
  const double kp50 = percentile(kfirst, 0.5), kp99 = percentile(kfirst, 0.99);
  std::printf("first byte: p50 %.2f ms, p99 %.2f ms (kubectl p50 %.2f ms, p99 %.2f ms, ratio %.2f; target p50 <= 20 "
              "ms)\n",
              p50, p99, kp50, kp99, p50 / kp50);

  orvu_bench::run(kubectl.command + "delete namespace " + ns + " --wait=false");
  std::printf("load average at the end: %s\n", load_average().c_str());
  if (all)
    std::printf("forward (application): one %.2f, parallel %.2f, cpu %.2f, first byte p50 %.2f ms (ratio %.2f)\n",
                one / kone, par / kpar, cpu / kcpu, p50, p50 / kp50);
  else
    std::printf("forward (application): first byte p50 %.2f ms (ratio %.2f)\n", p50, p50 / kp50);
  return 0;
}
