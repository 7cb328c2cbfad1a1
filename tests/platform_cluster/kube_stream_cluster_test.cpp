// Exec, attach and port-forward against the local test cluster: a real
// kube-apiserver that translates v5 exec to the node agent and passes the
// WebSocket port-forward through to it. Every test runs twice: straight to
// the API server and through a real SOCKS5 proxy (microsocks).
// ORVU_TEST_CLUSTER names the directory tests/cluster/up wrote; without it the
// tests are skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "platform/http_test_server.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/kube/streaming.hpp"
#include "support/test_cluster.hpp"

namespace kube = platform::kube;
namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Result;

namespace {

using orvu_test::cluster;
using orvu_test::slurp;

// Runs a coroutine on a strand of a pool of threads, as the runtime runs
// tasks, bounded by a deadline so that a hang fails the test instead of CI.
template <class T>
std::optional<T> run(asio::awaitable<T> body, std::chrono::seconds limit = 120s) {
  using namespace asio::experimental::awaitable_operators;
  asio::thread_pool pool(4);
  auto strand = asio::make_strand(pool);
  auto guarded = [](asio::awaitable<T> b, std::chrono::seconds d) -> asio::awaitable<std::optional<T>> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    auto r = co_await (std::move(b) || t.async_wait(asio::use_awaitable));
    if (r.index() == 0) co_return std::optional<T>(std::get<0>(std::move(r)));
    co_return std::nullopt;
  };
  auto fut = asio::co_spawn(strand, guarded(std::move(body), limit), asio::use_future);
  auto r = fut.get();
  pool.join();
  return r;
}

std::string describe(const Result<void>& r) { return r ? "ok" : r.error().key + ": " + r.error().detail; }

// Everything an exec writes, as "stdout|stderr", read to the end.
asio::awaitable<std::string> drain(kube::ExecSession& s) {
  std::string out, err;
  while (true) {
    auto chunk = co_await s.read();
    if (!chunk) co_return out + "|" + err + "|read: " + chunk.error().describe();
    if (!*chunk) break;
    ((*chunk)->stream == kube::ExecStream::Stdout ? out : err) += (*chunk)->data;
  }
  co_return out + "|" + err;
}

// Reads until `want` appears in what was read (or the output ends).
asio::awaitable<std::string> read_until(kube::ExecSession& s, std::string want) {
  std::string seen;
  while (seen.find(want) == std::string::npos) {
    auto chunk = co_await s.read();
    if (!chunk || !*chunk) break;
    seen += (*chunk)->data;
  }
  co_return seen;
}

// The test pod: a namespace of this process's own, one pod with a container
// per kind of image, and port-forward annotations for the agent's services.
struct Pod {
  std::string ns;
  std::string name = "tools";
  fs::path container_root;  // the working folders of the pod's containers
};

constexpr std::uint16_t kEchoPort = 7000;
constexpr std::uint16_t kSourcePort = 7001;
constexpr std::uint16_t kSinkPort = 7002;     // answers "received N bytes" once its input ends
constexpr std::uint16_t kClosedPort = 7999;  // neither annotated nor declared: refused

// An exec image of only these host tools (the agent runs an absolute path
// inside the image folder, a bare name from its bin/).
void make_image(const std::string& image, std::vector<std::string> tools) {
  fs::path root = cluster()->vars.at("CLUSTER_IMAGE_ROOT");
  std::string folder = image;
  for (auto& ch : folder)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '_' && ch != '-') ch = '_';
  fs::path bin = root / folder / "bin";
  if (fs::exists(bin)) return;  // made by another test process; identical
  fs::path tmp = root / (folder + ".tmp" + std::to_string(::getpid())) / "bin";
  fs::create_directories(tmp);
  for (const auto& t : tools) {
    for (const char* dir : {"/usr/bin", "/bin"}) {
      if (fs::exists(fs::path(dir) / t)) {
        fs::create_symlink(fs::path(dir) / t, tmp / t);
        break;
      }
    }
  }
  std::error_code ec;
  fs::rename(tmp.parent_path(), root / folder, ec);  // loses to a concurrent maker: fine
  fs::remove_all(tmp.parent_path(), ec);
}

asio::awaitable<std::string> create_pod(kube::Client c, std::string ns, std::string node) {
  kube::WriteOptions wo;
  bj::value nsobj = bj::object{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", bj::object{{"name", ns}}}};
  kube::ResourceRef namespaces{"", "v1", "namespaces", ""};
  auto made_ns = co_await c.create(namespaces, nsobj, wo);
  if (!made_ns) co_return made_ns.error().describe();
  bj::value pod = bj::parse(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"tools","annotations":{
      "orvu.test/port-forward.7000":"echo","orvu.test/port-forward.7001":"source",
      "orvu.test/port-forward.7002":"sink"}},
    "spec":{"nodeName":")" + node + R"(","containers":[
      {"name":"main","image":"registry.example/app:1"},
      {"name":"only-sh","image":"registry.example/orvu-stream-only-sh:1"},
      {"name":"no-shell","image":"registry.example/orvu-stream-no-shell:1"}]}})");
  kube::ResourceRef pods{"", "v1", "pods", ns};
  auto made = co_await c.create(pods, pod, wo);
  if (!made) co_return made.error().describe();
  for (int i = 0; i < 300; ++i) {
    auto got = co_await c.get(pods, "tools");
    if (got && got->at("status").as_object().if_contains("phase") && got->at("status").at("phase") == "Running")
      co_return "";
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return "pod tools not Running within 30 s";
}

asio::awaitable<void> delete_namespace(kube::Client c, std::string ns) {
  kube::DeleteOptions o;
  o.propagation = kube::Propagation::Background;
  kube::ResourceRef namespaces{"", "v1", "namespaces", ""};
  (void)co_await c.remove(namespaces, ns, o);
}

std::optional<Pod>& pod_slot() {
  static std::optional<Pod> p;
  return p;
}

const Pod& test_pod() {
  auto& slot = pod_slot();
  if (slot) return *slot;
  make_image("registry.example/orvu-stream-only-sh:1", {"sh", "echo", "cat"});
  make_image("registry.example/orvu-stream-no-shell:1", {});
  Pod p;
  p.ns = "orvu-stream-" + std::to_string(::getpid());
  std::string node = cluster()->vars.at("CLUSTER_NODES");
  node = node.substr(0, node.find(' '));
  auto cfg = cluster()->config("admin");
  auto err = run([](kube::ClientConfig cfg, std::string ns, std::string node) -> asio::awaitable<std::string> {
    auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
    if (!c) co_return c.error().describe();
    co_return co_await create_pod(*c, ns, node);
  }(cfg, p.ns, node));
  EXPECT_TRUE(err && err->empty()) << (err ? *err : "timed out");
  p.container_root = fs::path(cluster()->vars.at("CLUSTER_CONTAINER_ROOT")) / p.ns / p.name;
  slot = p;
  return *slot;
}

class PodCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    auto& slot = pod_slot();
    if (!slot || !cluster()) return;
    auto cfg = cluster()->config("admin");
    run([](kube::ClientConfig cfg, std::string ns) -> asio::awaitable<int> {
      auto c = kube::Client::create(co_await asio::this_coro::executor, cfg);
      if (c) co_await delete_namespace(*c, ns);
      co_return 0;
    }(cfg, slot->ns));
  }
};
[[maybe_unused]] auto* const cleanup = ::testing::AddGlobalTestEnvironment(new PodCleanup);

bool process_alive(int pid) { return pid > 0 && fs::exists("/proc/" + std::to_string(pid)); }

int read_pid(const fs::path& file) {
  try {
    return std::stoi(slurp(file));
  } catch (...) {
    return 0;
  }
}

// Waits (bounded) until the process is gone.
bool gone_within(int pid, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  return !process_alive(pid);
}

enum class Route { Direct, Socks5 };

class StreamCluster : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (!cluster()) return;
    if (GetParam() == Route::Socks5) {
      log_ = fs::temp_directory_path() / ("orvu-stream-socks-" + std::to_string(::getpid()) + ".log");
      socks_ = std::make_unique<test_http::Microsocks>(log_.string());
    }
  }
  void TearDown() override {
    if (!socks_ || HasFatalFailure() || IsSkipped()) return;
    // Every connection of the test went through the proxy.
    EXPECT_NE(slurp(log_).find("connected to localhost:" + cluster()->vars.at("CLUSTER_API_PORT")),
              std::string::npos)
        << slurp(log_);
    socks_.reset();
    fs::remove(log_);
  }
  kube::ClientConfig config(const std::string& context = "admin") {
    auto cfg = cluster()->config(context);
    if (socks_) {
      // By name, so the proxy resolves it on its side.
      cfg.server = "https://localhost:" + cluster()->vars.at("CLUSTER_API_PORT");
      cfg.proxy_url = socks_->url();
    }
    return cfg;
  }

  std::unique_ptr<test_http::Microsocks> socks_;
  fs::path log_;
};

std::string route_name(const ::testing::TestParamInfo<Route>& i) {
  return i.param == Route::Direct ? "Direct" : "Socks5";
}

asio::awaitable<Result<kube::Client>> client_for(kube::ClientConfig cfg) {
  co_return kube::Client::create(co_await asio::this_coro::executor, std::move(cfg));
}

// Opens an exec in the test pod over a client of its own and runs `body` on
// it while the client lives: the body's text, or why the exec did not open.
template <class Body>
asio::awaitable<std::string> exec_in(kube::ClientConfig cfg, Pod pod, kube::ExecOptions o, Body body) {
  auto c = co_await client_for(std::move(cfg));
  if (!c) co_return c.error().describe();
  auto s = co_await kube::pod_exec(*c, pod.ns, pod.name, o);
  if (!s) co_return s.error().describe();
  co_return co_await body(*s);
}

struct ExecCase {
  std::string name;
  std::string container;
  std::vector<std::string> command;
  std::optional<std::string> stdin;  // written, then standard input is closed
  std::string output;                // "stdout|stderr"
  std::string outcome;               // "ok", or the error key and a part of its text
};

}  // namespace

TEST_P(StreamCluster, ExecTable) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  std::string big(100'000, 'x');
  std::vector<ExecCase> cases{
      {"echo", "main", {"echo", "hello", "world"}, {}, "hello world\n|", "ok"},
      {"both streams", "main", {"sh", "-c", "echo out; echo err >&2; echo more"}, {}, "out\nmore\n|err\n", "ok"},
      {"exit 3", "main", {"sh", "-c", "echo before; exit 3"}, {}, "before\n|",
       "kube.exitCode: command terminated with exit code 3"},
      {"missing executable", "main", {"no-such-tool", "x"}, {}, "|",
       "kube.execFailed: executable file not found in $PATH"},
      {"only sh, no bash", "only-sh", {"bash"}, {}, "|", "kube.execFailed: executable file not found in $PATH"},
      {"only sh", "only-sh", {"sh", "-c", "echo in sh"}, {}, "in sh\n|", "ok"},
      {"no shell at all", "no-shell", {"/bin/sh"}, {}, "|",
       "kube.execFailed: stat /bin/sh: no such file or directory"},
      {"stdin closed by channel 255", "main", {"cat"}, std::string("through stdin\n"), "through stdin\n|", "ok"},
      {"large stdin", "main", {"wc", "-c"}, big, "100000\n|", "ok"},
  };
  for (const auto& tc : cases) {
    auto got = run([](kube::ClientConfig cfg, Pod pod, ExecCase tc) -> asio::awaitable<std::string> {
      auto c = co_await client_for(cfg);
      if (!c) co_return c.error().describe();
      kube::ExecOptions o;
      o.container = tc.container;
      o.command = tc.command;
      o.stdin = tc.stdin.has_value();
      auto s = co_await kube::pod_exec(*c, pod.ns, pod.name, o);
      if (!s) co_return "open: " + s.error().describe();
      std::string proto = s->protocol();
      if (tc.stdin) {
        auto w = co_await s->write(*tc.stdin);
        if (!w) co_return "write: " + w.error().describe();
        auto cl = co_await s->close_stdin();
        if (!cl) co_return "close_stdin: " + cl.error().describe();
      }
      auto out = co_await drain(*s);
      auto done = co_await s->finish();
      std::string outcome = describe(done);
      co_return proto + " " + out + " => " + outcome;
    }(config(), pod, tc));
    ASSERT_TRUE(got) << tc.name << ": timed out";
    std::string want_prefix = "v5.channel.k8s.io " + tc.output + " => ";
    EXPECT_EQ(got->substr(0, want_prefix.size()), want_prefix) << tc.name << ": " << *got;
    // The key exactly, and the telling part of the server's wording.
    auto colon = tc.outcome.find(": ");
    std::string key = tc.outcome.substr(0, colon);
    EXPECT_EQ(got->substr(want_prefix.size(), key.size()), key) << tc.name << ": " << *got;
    if (colon != std::string::npos) {
      EXPECT_NE(got->find(tc.outcome.substr(colon + 2), want_prefix.size()), std::string::npos)
          << tc.name << ": " << *got;
    }
    if (tc.name == "exit 3") {
      EXPECT_EQ(got->substr(want_prefix.size()), tc.outcome) << *got;
    }
  }
}

TEST_P(StreamCluster, ExitCodeIsReadable) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  kube::ExecOptions o;
  o.command = {"sh", "-c", "exit 42"};
  o.container = "main";
  auto got = run(exec_in(config(), pod, o, [](kube::ExecSession& s) -> asio::awaitable<std::string> {
    auto done = co_await s.finish();
    if (done) co_return "succeeded";
    auto code = kube::exit_code(done.error());
    co_return code ? std::to_string(*code) : done.error().describe();
  }));
  EXPECT_EQ(got.value_or("timed out"), "42");
}

// A reader asking for less than what has arrived gets it piece by piece, in
// order, every byte once (the shell reads its output this way).
TEST_P(StreamCluster, OutputReadInSmallPiecesArrivesWhole) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  kube::ExecOptions o;
  o.command = {"seq", "1", "200000"};
  o.container = "main";
  o.stderr = false;
  auto got = run(exec_in(config(), pod, o, [](kube::ExecSession& s) -> asio::awaitable<std::string> {
    std::string out;
    std::size_t largest = 0;
    while (true) {
      auto chunk = co_await s.read(1000);
      if (!chunk) co_return "read: " + chunk.error().describe();
      if (!*chunk) break;
      largest = std::max(largest, (*chunk)->data.size());
      out += (*chunk)->data;
    }
    if (largest > 1000) co_return "a piece of " + std::to_string(largest) + " bytes";
    co_return out;
  }));
  std::string want;
  for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
  ASSERT_TRUE(got) << "timed out";
  EXPECT_EQ(got->size(), want.size()) << got->substr(0, 200);
  EXPECT_TRUE(*got == want);
}

TEST_P(StreamCluster, InteractiveShellWithResize) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  kube::ExecOptions o;
  o.container = "main";
  o.command = {"bash", "--norc", "-i"};
  o.stdin = true;
  o.tty = true;
  o.size = kube::TerminalSize{80, 24};
  auto got = run(exec_in(config(), pod, o, [](kube::ExecSession& s) -> asio::awaitable<std::string> {
    std::string log;
    // The marker is printed by the shell, not echoed by the terminal: its
    // two halves are joined only in the output.
    (void)co_await s.write("stty size; test -t 0 && echo is-''tty\n");
    auto first = co_await read_until(s, "is-tty");
    log += first.find("24 80") != std::string::npos ? "24 80" : "first: " + first;
    auto r = co_await s.resize(kube::TerminalSize{101, 33});
    if (!r) co_return log + " resize: " + r.error().describe();
    (void)co_await s.write("stty size; echo do''ne\n");
    auto second = co_await read_until(s, "done");
    log += second.find("33 101") != std::string::npos ? ", 33 101" : ", second: " + second;
    (void)co_await s.write("exit 7\n");
    auto rest = co_await drain(s);
    (void)rest;
    auto done = co_await s.finish();
    log += ", " + (done ? std::string("ok") : done.error().detail);
    co_return log;
  }));
  EXPECT_EQ(got.value_or("timed out"), "24 80, 33 101, command terminated with exit code 7");
}

TEST_P(StreamCluster, V4IsTheFallback) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  kube::ExecOptions o;
  o.container = "main";
  o.command = {"sh", "-c", "echo v4 here; echo oops >&2; exit 5"};
  o.stdin = true;
  // What an API server older than 1.30 answers: v5 is not among its
  // protocols, so the kubelet picks v4 from the offer.
  o.protocols = {"v5.channel.k8s.io.unknown", std::string(kube::kChannelProtocolV4)};
  auto got = run(exec_in(config(), pod, o, [](kube::ExecSession& s) -> asio::awaitable<std::string> {
    std::string log = s.protocol();
    auto cl = co_await s.close_stdin();
    log += " " + (cl ? std::string("closed") : cl.error().key);
    log += " " + co_await drain(s);
    auto done = co_await s.finish();
    log += " " + (done ? std::string("ok") : done.error().detail);
    co_return log;
  }));
  EXPECT_EQ(got.value_or("timed out"),
            "v4.channel.k8s.io kube.stdinClose v4 here\n|oops\n command terminated with exit code 5");
}

TEST_P(StreamCluster, CancelledReadThenCleanClose) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  kube::ExecOptions o;
  o.container = "main";
  o.command = {"sh", "-c", "echo started; exec sleep 300"};
  auto got = run(exec_in(config(), pod, o, [](kube::ExecSession& s) -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    auto started = co_await read_until(s, "started");
    // A read that nothing answers, given up by its task.
    asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
    auto raced = co_await (s.read() || t.async_wait(asio::use_awaitable));
    std::string log = raced.index() == 1 ? "read given up" : "read answered";
    co_await s.close();
    auto after = co_await s.read();
    log += after ? " then read answered" : " then " + after.error().key;
    co_return started + log;
  }));
  // (Whether the process outlives a clean close is the server's choice: the
  // API server's translation keeps the exec of a process without standard
  // input until it ends. A dropped connection ends it, see below.)
  EXPECT_EQ(got.value_or("timed out"), "started\nread given up then kube.streamClosed");
}

TEST_P(StreamCluster, DroppedSessionEndsTheProcess) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  fs::remove(pod.container_root / "main" / "drop.pid");
  kube::ExecOptions o;
  o.container = "main";
  o.command = {"sh", "-c", "echo $$ > drop.pid; echo started; exec sleep 300"};
  auto got = run(exec_in(config(), pod, o, [](kube::ExecSession& s) -> asio::awaitable<std::string> {
    auto started = co_await read_until(s, "started");
    { kube::ExecSession gone = std::move(s); }  // the session goes away with the task that held it
    co_return started;
  }));
  EXPECT_EQ(got.value_or("timed out"), "started\n");
  int pid = read_pid(pod.container_root / "main" / "drop.pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone_within(pid, 20s)) << "process " << pid << " outlived its dropped exec stream";
}

namespace {

// One forwarded connection to the echo service: sends `size` bytes of a
// pattern of its own in pieces and reads them back.
asio::awaitable<std::string> echo_connection(kube::Client c, Pod pod, int id, std::size_t size) {
  std::vector<std::uint16_t> pf_ports{kEchoPort};
  auto pf = co_await kube::pod_port_forward(c, pod.ns, pod.name, pf_ports);
  if (!pf) co_return "open: " + pf.error().describe();
  if (pf->take_stream(kSourcePort)) co_return "a stream for a port not asked for";
  auto s = pf->take_stream(kEchoPort);
  if (!s || pf->take_stream(kEchoPort)) co_return "stream taken wrongly";
  std::string sent(size, '\0');
  for (std::size_t i = 0; i < size; ++i) sent[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(id)) & 0xFF);
  std::string got;
  for (std::size_t at = 0; at < size;) {
    std::size_t n = std::min<std::size_t>(size - at, 100'000);
    auto w = co_await s->write(sent.substr(at, n));
    if (!w) co_return "write: " + w.error().describe();
    at += n;
    // Read what came back so far, so that neither side's buffers fill up.
    while (got.size() + 200'000 < at) {
      auto r = co_await s->read();
      if (!r || !*r) co_return "read: " + (r ? std::string("end") : r.error().describe());
      got += **r;
    }
  }
  while (got.size() < size) {
    auto r = co_await s->read();
    if (!r || !*r) co_return "read: " + (r ? std::string("end") : r.error().describe());
    got += **r;
  }
  co_await s->close();
  co_return got == sent ? "echo ok" : "echo differs";
}

asio::awaitable<std::string> refused_connection(kube::Client c, Pod pod) {
  std::vector<std::uint16_t> pf_ports{kClosedPort};
  auto pf = co_await kube::pod_port_forward(c, pod.ns, pod.name, pf_ports);
  if (!pf) co_return "open: " + pf.error().describe();
  auto s = pf->take_stream(kClosedPort);
  auto r = co_await s->read();
  if (r) co_return *r ? "data" : "end without error";
  co_return r.error().key + " " + r.error().param("port");
}

// Reads `size` bytes from the source service and checks its pattern.
asio::awaitable<std::string> bulk_connection(kube::Client c, Pod pod, std::size_t size) {
  std::vector<std::uint16_t> pf_ports{kSourcePort};
  auto pf = co_await kube::pod_port_forward(c, pod.ns, pod.name, pf_ports);
  if (!pf) co_return "open: " + pf.error().describe();
  auto s = pf->take_stream(kSourcePort);
  std::size_t at = 0;
  while (at < size) {
    auto r = co_await s->read();
    if (!r || !*r) co_return "read at " + std::to_string(at) + ": " + (r ? std::string("end") : r.error().describe());
    for (char ch : **r) {
      if (static_cast<unsigned char>(ch) != (at & 0xFF)) co_return "pattern broken at " + std::to_string(at);
      ++at;
    }
  }
  co_await s->close();
  co_return "bulk ok";
}

}  // namespace

TEST_P(StreamCluster, PortForwardConcurrentEchoAndARefusedPort) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), config());
  ASSERT_TRUE(client) << client.error().describe();
  // Each connection a task on its own strand; one of them to a port where
  // nothing listens, which must not disturb the others.
  std::vector<std::future<std::string>> fs;
  for (int i = 0; i < 6; ++i)
    fs.push_back(asio::co_spawn(asio::make_strand(pool), echo_connection(*client, pod, i, 600'000), asio::use_future));
  fs.push_back(asio::co_spawn(asio::make_strand(pool), refused_connection(*client, pod), asio::use_future));
  std::vector<std::string> got;
  for (auto& f : fs) {
    if (f.wait_for(120s) != std::future_status::ready) {
      got.push_back("timed out");
      continue;
    }
    got.push_back(f.get());
  }
  pool.join();
  std::vector<std::string> want(6, "echo ok");
  want.push_back("kube.portForward 7999");
  EXPECT_EQ(got, want);
}

TEST_P(StreamCluster, PortForwardErrorTextReachesTheCaller) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  auto got = run([](kube::ClientConfig cfg, Pod pod) -> asio::awaitable<std::string> {
    auto c = co_await client_for(cfg);
    if (!c) co_return c.error().describe();
    std::vector<std::uint16_t> pf_ports{kClosedPort};
    auto pf = co_await kube::pod_port_forward(*c, pod.ns, pod.name, pf_ports);
    if (!pf) co_return pf.error().describe();
    auto s = pf->take_stream(kClosedPort);
    auto r = co_await s->read();
    if (r) co_return "no error";
    auto w = co_await s->write("after the failure");
    co_return r.error().detail + " | write: " + (w ? std::string("ok") : w.error().key);
  }(config(), pod));
  ASSERT_TRUE(got);
  // The agent's (and a kubelet's) wording for a port nothing listens on.
  EXPECT_NE(got->find("error forwarding port 7999 to pod"), std::string::npos) << *got;
  EXPECT_NE(got->find("connection refused"), std::string::npos) << *got;
  EXPECT_NE(got->find("| write: kube.portForward"), std::string::npos) << *got;
}

TEST_P(StreamCluster, PortForwardBulkConcurrent) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), config());
  ASSERT_TRUE(client) << client.error().describe();
  std::vector<std::future<std::string>> fs;
  for (int i = 0; i < 3; ++i)
    fs.push_back(asio::co_spawn(asio::make_strand(pool), bulk_connection(*client, pod, std::size_t{24} << 20),
                                asio::use_future));
  std::vector<std::string> got;
  for (auto& f : fs)
    got.push_back(f.wait_for(180s) == std::future_status::ready ? f.get() : std::string("timed out"));
  pool.join();
  EXPECT_EQ(got, std::vector<std::string>(3, "bulk ok"));
}

namespace {

using tcp = asio::ip::tcp;

// A local listener that splices its first connection into a port-forward.
asio::awaitable<std::string> splice_one(kube::Client c, Pod pod, std::uint16_t port, tcp::acceptor* acc) {
  auto sock = co_await acc->async_accept(asio::use_awaitable);
  std::vector<std::uint16_t> pf_ports{port};
  auto pf = co_await kube::pod_port_forward(c, pod.ns, pod.name, pf_ports);
  if (!pf) co_return pf.error().describe();
  auto s = pf->take_stream(port);
  auto r = co_await kube::splice(sock, *s);
  co_return r ? "spliced" : r.error().key;
}

}  // namespace

TEST_P(StreamCluster, SpliceWithHalfCloseAndAWayGoneClient) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), config());
  ASSERT_TRUE(client) << client.error().describe();
  tcp::acceptor acc(pool, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = acc.local_endpoint().port();

  // Echo: the client sends, half-closes and still gets every byte back; the
  // forward closes once the pod is quiet, and the client sees the end.
  auto spliced = asio::co_spawn(asio::make_strand(pool), splice_one(*client, pod, kEchoPort, &acc), asio::use_future);
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string msg(300'000, 'e');
    asio::write(sock, asio::buffer(msg));
    sock.shutdown(tcp::socket::shutdown_send);
    std::string back;
    boost::system::error_code ec;
    char buf[65536];
    while (!ec) {
      auto n = sock.read_some(asio::buffer(buf), ec);
      back.append(buf, n);
    }
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(back.size(), msg.size());
    EXPECT_TRUE(back == msg);
  }
  ASSERT_EQ(spliced.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(spliced.get(), "spliced");

  // Source: the client reads a little and goes away; the splice ends too.
  auto gone = asio::co_spawn(asio::make_strand(pool), splice_one(*client, pod, kSourcePort, &acc), asio::use_future);
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::string got(1 << 20, '\0');
    asio::read(sock, asio::buffer(got));
    bool pattern = true;
    for (std::size_t i = 0; i < got.size(); ++i) pattern = pattern && static_cast<unsigned char>(got[i]) == (i & 0xFF);
    EXPECT_TRUE(pattern);
  }
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(gone.get(), "kube.localConnection");
  acc.close();
  pool.join();
}

namespace {

// Resident memory of this process.
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Reads `n` bytes of the source pattern from `at` on; false when a byte is off.
bool read_pattern(tcp::socket& sock, std::size_t& at, std::size_t n) {
  std::string buf(std::size_t{1} << 20, '\0');
  bool ok = true;
  for (std::size_t end = at + n; at < end;) {
    auto k = sock.read_some(asio::buffer(buf.data(), std::min(buf.size(), end - at)));
    for (std::size_t i = 0; i < k; ++i) ok = ok && static_cast<unsigned char>(buf[i]) == ((at + i) & 0xFF);
    at += k;
  }
  return ok;
}

}  // namespace

// A local client that stops reading while the pod keeps sending: what the
// forward holds meanwhile stays bounded (the connection to the API server is
// no longer read, so the pod is slowed down instead), and once the client
// reads again the stream carries on where it stopped.
TEST_P(StreamCluster, SlowLocalReaderKeepsMemoryBoundedAndResumes) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), config());
  ASSERT_TRUE(client) << client.error().describe();
  tcp::acceptor acc(pool, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto spliced =
      asio::co_spawn(asio::make_strand(pool), splice_one(*client, pod, kSourcePort, &acc), asio::use_future);
  {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), acc.local_endpoint().port()));
    std::size_t at = 0;
    EXPECT_TRUE(read_pattern(sock, at, std::size_t{8} << 20)) << "before the pause";
    // The pause is the scenario itself: the pod could send several hundred
    // megabytes in it. What the process holds may grow by the forward's
    // queue and read buffers, not by what the pod would have sent.
    // The bound leaves room for the sanitizer's quarantine of freed blocks,
    // which a test build counts as resident; without back-pressure the growth
    // is measured in gigabytes.
    constexpr std::size_t kBound = std::size_t{192} << 20;
    std::size_t before = resident_bytes();
    std::this_thread::sleep_for(5s);
    std::size_t after = resident_bytes();
    EXPECT_LT(after, before + kBound) << "resident memory grew from " << before << " to " << after << " bytes";
    EXPECT_TRUE(read_pattern(sock, at, std::size_t{32} << 20)) << "after the pause";
  }
  ASSERT_EQ(spliced.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(spliced.get(), "kube.localConnection");
  acc.close();
  pool.join();
}

namespace {

// True for the exception of an awaited coroutine that was cancelled before
// it got to run.
bool aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

enum class Race { Done, GivenUp, Failed };

// One write raced against a timer of `limit`; the write's own answer counts
// even when the timer came first.
asio::awaitable<Race> raced_write(kube::PortStream& s, std::string chunk, std::chrono::microseconds limit,
                                  std::string* failure) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, limit);
  auto [order, e, w, ec] = co_await make_parallel_group(asio::co_spawn(ex, s.write(std::move(chunk)), asio::deferred),
                                                         t.async_wait(asio::deferred))
                               .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order, (void)ec;
  if (e) {
    if (aborted(e)) co_return Race::GivenUp;
    *failure = "write threw";
  } else if (w) {
    co_return Race::Done;
  } else if (w.error().key == "http.cancelled") {
    co_return Race::GivenUp;
  } else {
    *failure = "write: " + w.error().describe();
  }
  co_return Race::Failed;
}

// One read raced against a timer of `limit`; what it read is appended to
// `into` even when the timer came first.
asio::awaitable<Race> raced_read(kube::PortStream& s, std::chrono::microseconds limit, std::string* into,
                                 std::string* failure) {
  using asio::experimental::make_parallel_group;
  using asio::experimental::wait_for_one;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, limit);
  auto [order, e, r, ec] = co_await make_parallel_group(asio::co_spawn(ex, s.read(), asio::deferred),
                                                         t.async_wait(asio::deferred))
                               .async_wait(wait_for_one(), asio::use_awaitable);
  (void)order, (void)ec;
  if (e) {
    if (aborted(e)) co_return Race::GivenUp;
    *failure = "read threw";
  } else if (r && *r) {
    *into += **r;
    co_return Race::Done;
  } else if (r) {
    *failure = "the echo ended early";
  } else if (r.error().key == "http.cancelled") {
    co_return Race::GivenUp;
  } else {
    *failure = "read: " + r.error().describe();
  }
  co_return Race::Failed;
}

// Races the writes and reads of an echo connection against timers that
// expire at once or soon, as a task does that gives up waiting, and keeps
// whatever an operation answered even when it lost the race. Nothing may be
// lost or doubled: a write given up was not sent at all, a read given up took
// nothing. Writes run until the echo is backed up and a write has to wait;
// then reads drain it. So the cancellations land while the operations wait,
// run and complete on the connection's strand.
asio::awaitable<std::string> racing_echo(kube::Client c, Pod pod) {
  std::vector<std::uint16_t> pf_ports{kEchoPort};
  auto pf = co_await kube::pod_port_forward(c, pod.ns, pod.name, pf_ports);
  if (!pf) co_return "open: " + pf.error().describe();
  auto s = pf->take_stream(kEchoPort);
  std::string accepted, echoed, failure;
  int writes_given_up = 0, reads_given_up = 0;
  std::size_t at = 0;
  int i = 0;
  while (i < 6000 && accepted.size() < (std::size_t{24} << 20)) {
    // Fill until a write is given up.
    for (int k = 0; k < 400; ++k, ++i) {
      // Now and then more than the connection queues at once, so that
      // the next write waits for the network.
      std::size_t size = i % 5 == 4 ? std::size_t{3} << 19 : 1000 + static_cast<std::size_t>(i % 13) * 9000;
      std::string chunk(size, '\0');
      for (auto& ch : chunk) ch = static_cast<char>((at++ * 31) >> 3);
      auto limit = std::chrono::microseconds(i % 4 == 0 ? 0 : 2000);
      auto r = co_await raced_write(*s, chunk, limit, &failure);
      if (r == Race::Failed) co_return failure;
      if (r == Race::Done) {
        accepted += chunk;
        continue;
      }
      at -= chunk.size();
      ++writes_given_up;
      break;
    }
    // Drain until reads find nothing a few times in a row.
    for (int idle = 0; idle < 4; ++i) {
      auto limit = std::chrono::microseconds(i % 3 == 0 ? 0 : 300);
      auto r = co_await raced_read(*s, limit, &echoed, &failure);
      if (r == Race::Failed) co_return failure;
      if (r == Race::Done) {
        idle = 0;
      } else {
        ++idle;
        ++reads_given_up;
      }
    }
  }
  co_await s->close_write();
  while (true) {
    auto r = co_await s->read();
    if (!r) co_return "final read: " + r.error().describe();
    if (!*r) break;
    echoed += **r;
  }
  if (writes_given_up == 0 || reads_given_up == 0)
    co_return "no race: " + std::to_string(writes_given_up) + " writes and " + std::to_string(reads_given_up) +
              " reads given up";
  if (echoed.size() != accepted.size())
    co_return "echoed " + std::to_string(echoed.size()) + " of " + std::to_string(accepted.size()) + " bytes";
  co_return echoed == accepted ? "nothing lost" : "the echo differs";
}

}  // namespace

TEST_P(StreamCluster, GivenUpReadsAndWritesLoseNothing) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  // The connection's strand and the task's on a pool of threads, so that a
  // cancellation crosses from one thread to another.
  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), config());
  ASSERT_TRUE(client) << client.error().describe();
  auto got = asio::co_spawn(asio::make_strand(pool), racing_echo(*client, pod), asio::use_future);
  ASSERT_EQ(got.wait_for(180s), std::future_status::ready);
  EXPECT_EQ(got.get(), "nothing lost");
  pool.join();
}

TEST_P(StreamCluster, NoExecUserIsRefusedWithTheServersMessage) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  auto got = run([](kube::ClientConfig cfg, Pod pod) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto c = co_await client_for(cfg);
    if (!c) co_return std::vector<std::string>{c.error().describe()};
    auto describe_refusal = [](const platform::Error& e) {
      return std::to_string(kube::status_code(e)) + " " + e.detail;
    };
    kube::ExecOptions o;
    o.container = "main";
    o.command = {"echo", "hi"};
    auto e = co_await kube::pod_exec(*c, pod.ns, pod.name, o);
    out.push_back(e ? "exec allowed" : describe_refusal(e.error()));
    auto a = co_await kube::pod_attach(*c, pod.ns, pod.name, o);
    out.push_back(a ? "attach allowed" : describe_refusal(a.error()));
    std::vector<std::uint16_t> f_ports{kEchoPort};
    auto f = co_await kube::pod_port_forward(*c, pod.ns, pod.name, f_ports);
    out.push_back(f ? "port-forward allowed" : describe_refusal(f.error()));
    co_return out;
  }(config("no-exec"), pod));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  const char* subs[] = {"pods/exec", "pods/attach", "pods/portforward"};
  for (int i = 0; i < 3; ++i) {
    std::string want = "403 pods \"tools\" is forbidden: User \"orvu-no-exec\" cannot get resource \"" +
                       std::string(subs[i]) + "\" in API group \"\" in the namespace \"" + pod.ns + "\"";
    EXPECT_EQ((*got)[i], want);
  }
}

TEST_P(StreamCluster, AttachAndMissingPodAnswerWithTheServersWords) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  auto got = run([](kube::ClientConfig cfg, Pod pod) -> asio::awaitable<std::string> {
    auto c = co_await client_for(cfg);
    if (!c) co_return c.error().describe();
    std::string log;
    kube::ExecOptions o;
    o.container = "main";
    o.stdout = true;
    auto a = co_await kube::pod_attach(*c, pod.ns, pod.name, o);
    if (!a) {
      log += "attach refused: " + a.error().detail;
    } else {
      auto done = co_await a->finish();
      log += done ? std::string("attached") : done.error().key + ": " + done.error().detail;
    }
    o.command = {"echo", "hi"};
    auto missing = co_await kube::pod_exec(*c, pod.ns, "no-such-pod", o);
    log += " | " + (missing ? std::string("exec in a missing pod") : std::to_string(kube::status_code(missing.error())) +
                                                                         " " + missing.error().detail);
    co_return log;
  }(config(), pod));
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("no main process to attach to"), std::string::npos) << *got;
  EXPECT_NE(got->find("| 404 pods \"no-such-pod\" not found"), std::string::npos) << *got;
}

namespace {

// Everything a stream sends until its end, or why it failed.
asio::awaitable<std::string> read_to_end(kube::PortStream& s) {
  std::string got;
  while (true) {
    auto r = co_await s.read();
    if (!r) co_return got + "<" + r.error().key + ">";
    if (!*r) co_return got;
    got += **r;
  }
}

// A connection forwarding the echo and source ports of the test pod with
// the offered sub-protocols, one to the sink and one to a port nothing
// listens on: the chosen protocol, the source's pattern (its port is then
// closed alone: the ports share the connection, so a port nobody reads
// would hold up the others), whether the echo came back whole (sent in
// pieces while reading), the sink's answer after the end of its input, and
// the words for the refused port.
asio::awaitable<std::string> forward_round(kube::Client c, Pod pod, kube::ForwardOptions o) {
  std::string log;
  std::vector<std::uint16_t> ports{kEchoPort, kSourcePort};
  auto pf = co_await kube::pod_port_forward(c, pod.ns, pod.name, ports, o);
  if (!pf) co_return "open: " + pf.error().describe();
  log += pf->protocol();
  auto echo = pf->take_stream(kEchoPort);
  auto source = pf->take_stream(kSourcePort);

  std::size_t at = 0;
  bool pattern = true;
  while (at < (std::size_t{2} << 20)) {
    auto r = co_await source->read();
    if (!r || !*r) co_return log + " | source read: " + (r ? std::string("end") : r.error().describe());
    for (char ch : **r) pattern = pattern && static_cast<unsigned char>(ch) == (at++ & 0xFF);
  }
  co_await source->close();
  log += pattern ? " | source pattern" : " | source pattern broken";

  std::string sent(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 13) >> 2);
  std::string back;
  for (std::size_t at = 0; at < sent.size(); at += 100'000) {
    auto w = co_await echo->write(sent.substr(at, 100'000));
    if (!w) co_return log + " | echo write: " + w.error().describe();
    while (back.size() + 300'000 < at) {
      auto r = co_await echo->read();
      if (!r || !*r) co_return log + " | echo read: " + (r ? std::string("end") : r.error().describe());
      back += **r;
    }
  }
  while (back.size() < sent.size()) {
    auto r = co_await echo->read();
    if (!r || !*r) co_return log + " | echo read: " + (r ? std::string("end") : r.error().describe());
    back += **r;
  }
  log += back == sent ? " | echo whole" : " | echo differs";

  co_await pf->close();

  std::vector<std::uint16_t> sink_port{kSinkPort};
  auto to_sink = co_await kube::pod_port_forward(c, pod.ns, pod.name, sink_port, o);
  if (!to_sink) co_return log + " | sink open: " + to_sink.error().describe();
  auto sink = to_sink->take_stream(kSinkPort);
  std::string payload(std::size_t{1} << 20, 's');
  auto w = co_await sink->write(payload);
  if (!w) co_return log + " | sink write: " + w.error().describe();
  co_await sink->close_write();
  log += " | sink: [" + co_await read_to_end(*sink) + "]";

  std::vector<std::uint16_t> closed{kClosedPort};
  auto refused = co_await kube::pod_port_forward(c, pod.ns, pod.name, closed, o);
  if (!refused) co_return log + " | refused open: " + refused.error().describe();
  auto s = refused->take_stream(kClosedPort);
  auto r = co_await s->read();
  if (r) co_return log + " | refused port: " + (*r ? "data" : "end without error");
  const auto& e = r.error();
  const bool words = e.detail.find("error forwarding port 7999 to pod") != std::string::npos &&
                     e.detail.find("connection refused") != std::string::npos;
  log += " | " + e.key + " " + e.param("port") + (words ? " with the kubelet's words" : ": " + e.detail);
  co_return log;
}

}  // namespace

// The tunnelled SPDY port-forward the API server offers, and the WebSocket
// one when only it is offered (as with servers that cannot tunnel): the
// same data both ways and the same errors. Only SPDY carries a half-close
// to the pod: the sink answers; over the WebSocket it never learns the end.
TEST_P(StreamCluster, PortForwardProtocolsTable) {
  REQUIRE_CLUSTER();
  const auto& pod = test_pod();
  struct Case {
    std::string name;
    std::vector<std::string> offer;
    std::string want;
  };
  const std::string tail = " | source pattern | echo whole";
  const std::string refused = " | kube.portForward 7999 with the kubelet's words";
  std::vector<Case> cases{
      {"both offered", kube::ForwardOptions{}.protocols,
       std::string(kube::kSpdyPortForwardProtocol) + tail + " | sink: [received 1048576 bytes\n]" + refused},
      {"WebSocket only", {std::string(kube::kChannelProtocolV4)},
       std::string(kube::kChannelProtocolV4) + tail + " | sink: []" + refused},
  };
  asio::thread_pool pool(4);
  auto client = kube::Client::create(pool.get_executor(), config());
  ASSERT_TRUE(client) << client.error().describe();
  for (const auto& c : cases) {
    kube::ForwardOptions o;
    o.protocols = c.offer;
    auto got = asio::co_spawn(asio::make_strand(pool), forward_round(*client, pod, o), asio::use_future);
    ASSERT_EQ(got.wait_for(120s), std::future_status::ready) << c.name << ": the forward round did not finish";
    EXPECT_EQ(got.get(), c.want) << c.name;
  }
  pool.join();
}

INSTANTIATE_TEST_SUITE_P(Routes, StreamCluster, ::testing::Values(Route::Direct, Route::Socks5), route_name);
