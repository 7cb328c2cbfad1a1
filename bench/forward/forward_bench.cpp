// Port-forward and exec throughput through the API server of the local test
// cluster. usage: forward CLUSTER_DIR
//
// forward: 1 GiB read from the node agent's source service (a byte pattern,
// checked) through a local listener spliced into a port-forward, against the
// cluster's kubectl port-forward to the same pod and port in the same run.
// exec: 256 MiB of output of `head -c` read through an exec stream.
// The last line reads "forward: X MB/s, kubectl Y MB/s, ratio Z".
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/kube/streaming.hpp"

namespace kube = platform::kube;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kForwardBytes = std::size_t{1} << 30;
constexpr std::size_t kExecBytes = std::size_t{256} << 20;
constexpr std::uint16_t kSourcePort = 7001;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "forward bench: " << why << "\n";
  std::exit(1);
}

std::map<std::string, std::string> read_env(const fs::path& file) {
  std::map<std::string, std::string> vars;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    vars[line.substr(0, eq)] = v;
  }
  return vars;
}

asio::awaitable<std::string> make_pod(kube::Client c, std::string ns, std::string node) {
  kube::WriteOptions wo;
  kube::ResourceRef namespaces{"", "v1", "namespaces", ""};
  bj::value nsobj = bj::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", bj::object{{"name", ns}}}};
  auto made_ns = co_await c.create(namespaces, nsobj, wo);
  if (!made_ns) co_return made_ns.error().describe();
  bj::value pod = bj::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"bench","annotations":{
      "orvu.test/port-forward.7001":"source"}},
    "spec":{"nodeName":")" + node + R"(","containers":[{"name":"main","image":"registry.example/app:1"}]}})");
  kube::ResourceRef pods{"", "v1", "pods", ns};
  auto made = co_await c.create(pods, pod, wo);
  if (!made) co_return made.error().describe();
  for (int i = 0; i < 300; ++i) {
    auto got = co_await c.get(pods, "bench");
    if (got && got->at("status").as_object().if_contains("phase") && got->at("status").at("phase") == "Running")
      co_return "";
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return "pod not Running";
}

asio::awaitable<void> drop_namespace(kube::Client c, std::string ns) {
  kube::DeleteOptions o;
  o.propagation = kube::Propagation::Background;
  kube::ResourceRef namespaces{"", "v1", "namespaces", ""};
  (void)co_await c.remove(namespaces, ns, o);
}

// Our forward: accept, open the port-forward, splice.
asio::awaitable<void> serve(kube::Client c, std::string ns, tcp::acceptor* acc) {
  while (true) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::vector<std::uint16_t> ports{kSourcePort};
    auto pf = co_await kube::pod_port_forward(c, ns, "bench", ports);
    if (!pf) {
      std::cerr << "port-forward: " << pf.error().describe() << "\n";
      continue;
    }
    auto s = pf->take_stream(kSourcePort);
    (void)co_await kube::splice(sock, *s);
  }
}

// Reads `n` bytes from a local port and checks the source pattern; MB/s.
double read_through(std::uint16_t port, std::size_t n) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<char> buf(1 << 20);
  std::size_t at = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (at < n) {
    boost::system::error_code ec;
    std::size_t k = sock.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - at)), ec);
    if (ec) die("local read after " + std::to_string(at) + " bytes: " + ec.message());
    for (std::size_t i = 0; i < k; ++i)
      if (static_cast<unsigned char>(buf[i]) != ((at + i) & 0xFF)) die("pattern broken at " + std::to_string(at + i));
    at += k;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(n) / 1e6 / secs;
}

asio::awaitable<std::string> exec_bytes(kube::Client c, std::string ns, std::size_t n, double* mbps) {
  kube::ExecOptions o;
  o.command = {"head", "-c", std::to_string(n), "/dev/zero"};
  o.stderr = false;
  auto t0 = std::chrono::steady_clock::now();
  auto s = co_await kube::pod_exec(c, ns, "bench", o);
  if (!s) co_return s.error().describe();
  std::size_t got = 0;
  while (true) {
    auto chunk = co_await s->read();
    if (!chunk) co_return chunk.error().describe();
    if (!*chunk) break;
    got += (*chunk)->data.size();
  }
  auto done = co_await s->finish();
  if (!done) co_return done.error().describe();
  if (got != n) co_return "exec gave " + std::to_string(got) + " bytes";
  *mbps = static_cast<double>(n) / 1e6 / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  co_return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: forward CLUSTER_DIR");
  fs::path dir = argv[1];
  auto env = read_env(dir / "cluster.env");
  auto kc = kube::read_kubeconfig(dir / "kubeconfig");
  if (!kc) die(kc.error().describe());
  auto cfg = kube::client_config(*kc, "admin", [](std::string_view) { return std::optional<std::string>(); });
  if (!cfg) die(cfg.error().describe());
  std::string node = env["CLUSTER_NODES"];
  node = node.substr(0, node.find(' '));
  std::string ns = "orvu-bench-forward-" + std::to_string(::getpid());

  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), *cfg);
  if (!client) die(client.error().describe());
  auto made = asio::co_spawn(pool, make_pod(*client, ns, node), asio::use_future).get();
  if (!made.empty()) die(made);

  // Ours.
  tcp::acceptor acc(pool, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(asio::make_strand(pool), serve(*client, ns, &acc), asio::detached);
  double ours = read_through(acc.local_endpoint().port(), kForwardBytes);
  std::cout << "forward (ours): " << ours << " MB/s" << std::endl;

  // kubectl port-forward on the same pod and port.
  fs::path out = fs::temp_directory_path() / ("orvu-bench-kubectl-" + std::to_string(::getpid()));
  pid_t pid = ::fork();
  if (pid == 0) {
    FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    std::string kubeconfig = (dir / "kubeconfig").string();
    ::execl(env["CLUSTER_KUBECTL"].c_str(), "kubectl", ("--kubeconfig=" + kubeconfig).c_str(), "port-forward", "-n",
            ns.c_str(), "pod/bench", ":7001", nullptr);
    ::_exit(127);
  }
  std::uint16_t kport = 0;
  std::regex line(R"(Forwarding from 127\.0\.0\.1:(\d+))");
  for (int i = 0; i < 300 && !kport; ++i) {
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    std::smatch m;
    std::string text = ss.str();
    if (std::regex_search(text, m, line)) kport = static_cast<std::uint16_t>(std::stoi(m[1]));
    if (!kport) std::this_thread::sleep_for(50ms);
  }
  if (!kport) die("kubectl port-forward did not start");
  double theirs = read_through(kport, kForwardBytes);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove(out);

  double exec_mbps = 0;
  auto exec_err = asio::co_spawn(asio::make_strand(pool), exec_bytes(*client, ns, kExecBytes, &exec_mbps),
                                 asio::use_future).get();
  if (!exec_err.empty()) die("exec: " + exec_err);
  std::cout << "exec output: " << exec_mbps << " MB/s" << std::endl;

  acc.close();
  asio::co_spawn(pool, drop_namespace(*client, ns), asio::use_future).get();
  pool.stop();
  pool.join();
  std::printf("forward: %.0f MB/s, kubectl %.0f MB/s, ratio %.2f\n", ours, theirs, ours / theirs);
  return 0;
}
