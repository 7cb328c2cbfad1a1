// Port-forward and exec throughput through the API server of the local test
// cluster, each against the cluster's own kubectl in the same run.
// usage: forward CLUSTER_DIR [CASE...]  (cases: down, up, exec, tls; all by default)
//
// pod->local: 1 GiB read from the node agent's source service (a byte
//   pattern, checked) through a local listener spliced into a port-forward,
//   against kubectl port-forward to the same pod and port.
// local->pod: 1 GiB written through the same kinds of listener into a sink of
//   this process (the pod's port reaches it through the node agent), timed
//   until the sink has every byte.
// exec output: 256 MiB of `head -c` read through an exec stream, against
//   `kubectl exec` of the same command into /dev/null.
// tls loopback: the same amount copied over one TLS connection on loopback,
//   both ends in this process: what the machine allows any TLS client.
// Each figure is the median of three runs, ours and kubectl's taken in turn;
// every line carries the load average at its end, as the peer suffers from a
// busy machine differently than we do.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/kube/streaming.hpp"
#include "support/measure.hpp"

namespace kube = platform::kube;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace bj = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using orvu_bench::Clock;

namespace {

constexpr std::size_t kForwardBytes = std::size_t{1} << 30;
constexpr std::size_t kExecBytes = std::size_t{256} << 20;
constexpr std::uint16_t kSourcePort = 7001;
constexpr std::uint16_t kSinkPort = 7002;
constexpr int kRuns = 3;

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

// The 1-, 5- and 15-minute load averages as the kernel prints them.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

double mb_per_s(std::size_t bytes, Clock::time_point since) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - since).count();
}

void print_pair(const std::string& what, const std::vector<double>& ours, const std::vector<double>& theirs) {
  double o = orvu_bench::median(ours), t = orvu_bench::median(theirs);
  std::printf("%s: %.0f MB/s, kubectl %.0f MB/s, ratio %.2f (median of %d; load average %s)\n", what.c_str(), o, t,
              o / t, kRuns, load_average().c_str());
  std::fflush(stdout);
}

asio::awaitable<std::string> make_pod(kube::Client c, std::string ns, std::string node, std::uint16_t sink) {
  kube::WriteOptions wo;
  kube::ResourceRef namespaces{"", "v1", "namespaces", ""};
  bj::value nsobj = bj::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", bj::object{{"name", ns}}}};
  auto made_ns = co_await c.create(namespaces, nsobj, wo);
  if (!made_ns) co_return made_ns.error().describe();
  bj::value pod = bj::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"bench","annotations":{
      "orvu.test/port-forward.7001":"source","orvu.test/port-forward.7002":"tcp:127.0.0.1:)" +
                            std::to_string(sink) + R"("}},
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

// Our forward of one pod port: accept, open the port-forward, splice.
asio::awaitable<void> serve(kube::Client c, std::string ns, std::uint16_t pod_port, tcp::acceptor* acc) {
  while (true) {
    auto [ec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::vector<std::uint16_t> ports{pod_port};
    auto pf = co_await kube::pod_port_forward(c, ns, "bench", ports);
    if (!pf) {
      std::cerr << "port-forward: " << pf.error().describe() << "\n";
      continue;
    }
    auto s = pf->take_stream(pod_port);
    // A task per connection, so that the next one is accepted meanwhile.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](tcp::socket sock, kube::PortForward pf, kube::PortStream s) -> asio::awaitable<void> {
          (void)pf;
          (void)co_await kube::splice(sock, s);
        }(std::move(sock), std::move(*pf), std::move(*s)),
        asio::detached);
  }
}

// A listener on a free loopback port serving one pod port through our forward.
struct OurForward {
  tcp::acceptor acc;
  OurForward(asio::thread_pool& pool, const kube::Client& c, const std::string& ns, std::uint16_t pod_port)
      : acc(pool, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(asio::make_strand(pool), serve(c, ns, pod_port, &acc), asio::detached);
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
};

// Reads `n` bytes from a local port and checks the source pattern; MB/s.
double read_through(std::uint16_t port, std::size_t n) {
  asio::io_context io;
  tcp::socket sock(io);
  auto t0 = Clock::now();
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<char> buf(1 << 20);
  std::size_t at = 0;
  while (at < n) {
    boost::system::error_code ec;
    std::size_t k = sock.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - at)), ec);
    if (ec) die("local read after " + std::to_string(at) + " bytes: " + ec.message());
    for (std::size_t i = 0; i < k; ++i)
      if (static_cast<unsigned char>(buf[i]) != ((at + i) & 0xFF)) die("pattern broken at " + std::to_string(at + i));
    at += k;
  }
  return mb_per_s(n, t0);
}

// The far end of the local->pod direction: accepts the connections the node
// agent makes for the pod's sink port and counts what each one brings.
class Sink {
 public:
  Sink() : acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    // Wakes the blocked accept.
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  // Waits until a connection has brought `n` bytes; false after `limit`.
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    expect_ = n;
    bool ok = cv_.wait_for(lock, limit, [&] { return done_ >= n; });
    done_ = 0;
    return ok;
  }

 private:
  void serve() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      if (ec) return;
      std::thread([this, s = std::move(s)]() mutable {
        std::vector<char> buf(1 << 20);
        std::size_t got = 0;
        boost::system::error_code e;
        bool told = false;
        while (!e) {
          got += s.read_some(asio::buffer(buf), e);
          // Told as soon as every byte is here: the end of the connection
          // comes later through a WebSocket forward, which has no half-close.
          if (!told && got >= expect_) {
            told = true;
            std::lock_guard lock(mu_);
            done_ = got;
            cv_.notify_all();
          }
        }
      }).detach();
    }
  }
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t done_ = 0;
  std::atomic<std::size_t> expect_{kForwardBytes};
};

// Writes `n` bytes into a local port; MB/s until the sink has them all.
double write_through(std::uint16_t port, std::size_t n, Sink& sink) {
  asio::io_context io;
  tcp::socket sock(io);
  auto t0 = Clock::now();
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i & 0xFF);
  std::size_t at = 0;
  while (at < n) {
    boost::system::error_code ec;
    at += asio::write(sock, asio::buffer(buf.data(), std::min(buf.size(), n - at)), ec);
    if (ec) die("local write after " + std::to_string(at) + " bytes: " + ec.message());
  }
  // The time counts until the sink has every byte.
  if (!sink.wait_for(n, 120s)) die("the sink did not receive every byte");
  double r = mb_per_s(n, t0);
  boost::system::error_code ec;
  sock.close(ec);
  return r;
}

asio::awaitable<std::string> exec_bytes(kube::Client c, std::string ns, std::size_t n, double* mbps) {
  kube::ExecOptions o;
  o.command = {"head", "-c", std::to_string(n), "/dev/zero"};
  o.stderr = false;
  auto t0 = Clock::now();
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
  *mbps = mb_per_s(n, t0);
  co_return "";
}

// Runs kubectl with the cluster's kubeconfig, its output to `out` (or
// /dev/null); the child's pid.
pid_t spawn_kubectl(std::map<std::string, std::string>& env, const fs::path& dir, std::vector<std::string> args,
                    const fs::path& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) ::dup2(fd, 1);
    std::vector<std::string> all{"kubectl", "--kubeconfig=" + (dir / "kubeconfig").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(env["CLUSTER_KUBECTL"].c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

double kubectl_exec_bytes(std::map<std::string, std::string>& env, const fs::path& dir, const std::string& ns,
                          std::size_t n) {
  auto t0 = Clock::now();
  pid_t pid = spawn_kubectl(env, dir, {"exec", "-n", ns, "bench", "--", "head", "-c", std::to_string(n), "/dev/zero"},
                            "/dev/null");
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("kubectl exec failed");
  return mb_per_s(n, t0);
}

// kubectl port-forward of both pod ports; the local port of each.
struct KubectlForward {
  pid_t pid = 0;
  std::map<std::uint16_t, std::uint16_t> local;  // pod port -> local port
  fs::path out;
  KubectlForward(std::map<std::string, std::string>& env, const fs::path& dir, const std::string& ns) {
    out = fs::temp_directory_path() / ("orvu-bench-kubectl-" + std::to_string(::getpid()));
    pid = spawn_kubectl(env, dir, {"port-forward", "-n", ns, "pod/bench", ":7001", ":7002"}, out);
    std::regex line(R"(Forwarding from 127\.0\.0\.1:(\d+) -> (\d+))");
    for (int i = 0; i < 300 && local.size() < 2; ++i) {
      std::ifstream in(out);
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        local[static_cast<std::uint16_t>(std::stoi((*it)[2]))] = static_cast<std::uint16_t>(std::stoi((*it)[1]));
      if (local.size() < 2) std::this_thread::sleep_for(50ms);
    }
    if (local.size() < 2) die("kubectl port-forward did not start");
  }
  ~KubectlForward() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    fs::remove(out);
  }
};

// One TLS connection over loopback, the server writing `n` bytes in large
// writes and the client reading them: the most a TLS client can get here.
double tls_loopback(const fs::path& pki, std::size_t n) {
  ssl::context server_ctx(ssl::context::tls_server), client_ctx(ssl::context::tls_client);
  server_ctx.use_certificate_chain_file((pki / "apiserver.crt").string());
  server_ctx.use_private_key_file((pki / "apiserver.key").string(), ssl::context::pem);
  client_ctx.set_verify_mode(ssl::verify_none);
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    asio::io_context sio;
    ssl::stream<tcp::socket> s(sio, server_ctx);
    acc.accept(s.next_layer());
    s.handshake(ssl::stream_base::server);
    std::vector<char> buf(1 << 20, 'x');
    for (std::size_t at = 0; at < n;) at += asio::write(s, asio::buffer(buf.data(), std::min(buf.size(), n - at)));
    // No TLS shutdown: it would wait for the client's close_notify.
    boost::system::error_code ec;
    s.next_layer().close(ec);
  });
  ssl::stream<tcp::socket> c(io, client_ctx);
  c.next_layer().connect(acc.local_endpoint());
  auto t0 = Clock::now();
  c.handshake(ssl::stream_base::client);
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  boost::system::error_code ec;
  while (got < n && !ec) got += c.read_some(asio::buffer(buf), ec);
  double r = mb_per_s(n, t0);
  server.join();
  if (got < n) die("tls loopback: " + ec.message());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: forward CLUSTER_DIR [down|up|exec|tls ...]");
  ::signal(SIGPIPE, SIG_IGN);
  fs::path dir = argv[1];
  std::vector<std::string> cases(argv + 2, argv + argc);
  auto wanted = [&](const std::string& c) { return cases.empty() || std::ranges::find(cases, c) != cases.end(); };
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
  Sink sink;
  auto made = asio::co_spawn(pool, make_pod(*client, ns, node, sink.port()), asio::use_future).get();
  if (!made.empty()) die(made);

  {
    OurForward source(pool, *client, ns, kSourcePort), into(pool, *client, ns, kSinkPort);
    KubectlForward kubectl(env, dir, ns);
    std::vector<double> ours, theirs;
    for (int i = 0; i < kRuns && wanted("down"); ++i) {
      ours.push_back(read_through(source.port(), kForwardBytes));
      theirs.push_back(read_through(kubectl.local[kSourcePort], kForwardBytes));
    }
    if (!ours.empty()) print_pair("forward pod->local", ours, theirs);
    ours.clear();
    theirs.clear();
    for (int i = 0; i < kRuns && wanted("up"); ++i) {
      ours.push_back(write_through(into.port(), kForwardBytes, sink));
      theirs.push_back(write_through(kubectl.local[kSinkPort], kForwardBytes, sink));
    }
    if (!ours.empty()) print_pair("forward local->pod", ours, theirs);
    source.acc.close();
    into.acc.close();
  }

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns && wanted("exec"); ++i) {
    double mbps = 0;
    auto err = asio::co_spawn(asio::make_strand(pool), exec_bytes(*client, ns, kExecBytes, &mbps), asio::use_future)
                   .get();
    if (!err.empty()) die("exec: " + err);
    ours.push_back(mbps);
    theirs.push_back(kubectl_exec_bytes(env, dir, ns, kExecBytes));
  }
  if (!ours.empty()) print_pair("exec output", ours, theirs);

  std::vector<double> tls;
  for (int i = 0; i < kRuns && wanted("tls"); ++i) tls.push_back(tls_loopback(dir / "pki", kForwardBytes));
  if (!tls.empty())
    std::printf("tls loopback copy: %.0f MB/s (median of %d; load average %s)\n", orvu_bench::median(tls), kRuns,
              load_average().c_str());

  asio::co_spawn(pool, drop_namespace(*client, ns), asio::use_future).get();
  pool.stop();
  pool.join();
  return 0;
}
