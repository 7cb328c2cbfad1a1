// Pod log streams through the real program's command bridge against the
// local test cluster, whose node agent generates each container's log
// (tests/cluster/logsrc --generate-rate), with kubectl logs -f reading the
// same kind of stream in the same run as the peer. usage: logs-bench CLUSTER_DIR
//
// rate: one followed stream of 150-byte lines as fast as the generator
// gives them, one viewer: lines per second against kubectl logs -f reading
// the same stream into a pipe (target: at least 0.8), and the most "lines"
// messages the viewer got in any second (target: at most 10).
// steady: 50,000 lines per second for 60 s (ORVU_BENCH_STEADY_SECONDS), one
// viewer that keeps up: resyncs (target: none).
// streams: 20 streams of 5,000 lines per second, one viewer each: the
// program's CPU time per second of wall time (target: at most 1 core).
// ring: set_logs_active(true) on a full ring of 10,000 lines of 200 bytes,
// answered through the bridge (target: at most 15 ms).
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_client.hpp"
#include "support/cluster_env.hpp"
#include "support/kubectl.hpp"
#include "support/measure.hpp"
#include "support/serve_app.hpp"

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvu_bench::Child;
using orvu_bench::Clock;
using orvu_bench::cpu_seconds;
using orvu_bench::die;
using orvu_bench::load_average;
using orvu_bench::ms_since;
using orvu_bench::percentile;
using orvu_bench::run;
using orvu_test::BridgeClient;

namespace {

constexpr std::uint64_t kRateLines = 1'000'000;
constexpr int kLineBytes = 150;
constexpr int kStreams = 20;
constexpr int kStreamRate = 5000;
constexpr int kStreamSeconds = 20;
constexpr int kRingCalls = 20;

std::string g_logsrc;  // "tests/cluster/logsrc DIR NS bench "

// Every request of the container's log streams `count` generated lines.
void generate(const std::string& container, int rate, int length, std::uint64_t count) {
  run(g_logsrc + container + " --no-input --generate-rate " + std::to_string(rate) + " --line-length " +
      std::to_string(length) + " --count " + std::to_string(count));
}

bj::object request(const std::string& ns, const std::string& container, bool follow) {
  return bj::object{{"namespace", ns}, {"pod", "bench"}, {"container", container}, {"follow", follow}};
}

struct Viewer {
  std::uint64_t callback = 0;
  std::uint64_t id = 0;
  std::uint64_t last_seq = 0;  // the newest line seen
  std::uint64_t lines = 0;     // lines received in "lines" messages
  std::uint64_t resyncs = 0;
  std::string state;
  std::vector<Clock::time_point> batches;  // when each "lines" message came
};

Viewer start(BridgeClient& c, const std::string& ctx, bj::object req) {
  Viewer v;
  v.callback = c.new_callback();
  auto r = c.invoke("start_logs", bj::object{{"context", ctx},
                                             {"request", std::move(req)},
                                             {"channel", BridgeClient::channel_arg(v.callback)}});
  if (!r) {
    std::string why = "start_logs: " + r.error();
    if (auto code = c.wait_exit(1s)) why += "; the program ended with " + std::to_string(*code);
    for (const auto& l : c.stderr_lines()) why += "\n  " + l;
    die(why);
  }
  v.id = r->at("session").to_number<std::uint64_t>();
  if (v.id == 0) die("start_logs refused: " + bj::serialize(*r));
  return v;
}

// Takes one channel message of the viewer; false when none came in `wait`.
bool take(BridgeClient& c, Viewer& v, std::chrono::milliseconds wait) {
  auto item = c.next_channel_item(v.callback, wait);
  if (!item) return false;
  if (item->end) die("a log channel ended");
  const auto& m = item->message.as_object();
  const auto& kind = m.at("kind");
  if (kind == "status") {
    v.state = std::string(m.at("status").at("state").as_string());
    if (v.state == "failed") die("log stream failed: " + bj::serialize(m.at("status")));
    return true;
  }
  const auto& lines = m.at("lines").as_array();
  if (kind == "resync") ++v.resyncs;
  if (kind == "lines") {
    v.batches.push_back(Clock::now());
    v.lines += lines.size();
  }
  if (!lines.empty()) v.last_seq = lines.back().at("seq").to_number<std::uint64_t>();
  return true;
}

// Entries per second from the first to the last.
double per_second(const std::vector<Clock::time_point>& at) {
  if (at.size() < 2) return 0;
  return static_cast<double>(at.size() - 1) / std::chrono::duration<double>(at.back() - at.front()).count();
}

// The most entries within any one second (as they arrive, with the jitter
// of the way between the program and this client).
std::size_t most_per_second(const std::vector<Clock::time_point>& at) {
  std::size_t best = 0, from = 0;
  for (std::size_t i = 0; i < at.size(); ++i) {
    while (at[i] - at[from] >= 1s) ++from;
    best = std::max(best, i - from + 1);
  }
  return best;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: logs-bench CLUSTER_DIR");
  const fs::path dir = argv[1];
  std::vector<std::string> containers{"rate", "steady", "ring"};
  for (int i = 0; i < kStreams; ++i) containers.push_back("s" + std::to_string(i));
  const orvu_bench::BenchPod pod(dir, "logs", containers);
  const std::string& kubeconfig = pod.kubeconfig;
  const orvu_bench::Kubectl& kubectl = pod.kubectl;
  const std::string& ns = pod.ns;
  g_logsrc = (fs::path(ORVU_SOURCE_DIR) / "tests/cluster/logsrc").string() + " " + dir.string() + " " + ns + " bench ";
  std::printf("load average at the start: %s\n", load_average().c_str());

  auto app = orvu_bench::serve_app(kubeconfig);
  auto& c = *app->client;
  const std::string ctx = app->context;

  // rate: as fast as the generator goes (its top rate), ours then kubectl's.
  generate("rate", 500000, kLineBytes, kRateLines);
  double our_rate = 0, their_rate = 0;
  std::size_t most_batches = 0;
  double batch_rate = 0;
  std::uint64_t rate_resyncs = 0;
  {
    auto t = Clock::now();
    Viewer v = start(c, ctx, request(ns, "rate", true));
    while (v.last_seq < kRateLines) {
      if (!take(c, v, 60s)) die("the fast stream went quiet at line " + std::to_string(v.last_seq));
    }
    our_rate = static_cast<double>(kRateLines) / (ms_since(t) / 1000);
    most_batches = most_per_second(v.batches);
    batch_rate = per_second(v.batches);
    rate_resyncs = v.resyncs;
    (void)c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", v.id}});
  }
  {
    auto t = Clock::now();
    Child k(kubectl.with({"logs", "-f", "-n", ns, "bench", "-c", "rate"}));
    std::vector<char> buf(1 << 16);
    std::uint64_t lines = 0;
    while (lines < kRateLines) {
      auto n = ::read(k.out, buf.data(), buf.size());
      if (n <= 0) die("kubectl logs ended after " + std::to_string(lines) + " lines");
      lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
    }
    their_rate = static_cast<double>(kRateLines) / (ms_since(t) / 1000);
  }
  std::printf("rate: %.0f lines/s (kubectl logs -f %.0f lines/s, ratio %.2f, target >= 0.8); \"lines\" messages "
              "%.1f a second, at most %zu arriving in any second (target <= 10); %llu resyncs\n",
              our_rate, their_rate, our_rate / their_rate, batch_rate, most_batches,
              static_cast<unsigned long long>(rate_resyncs));

  // steady: 50,000 lines a second, a viewer that keeps up.
  const char* steady_env = std::getenv("ORVU_BENCH_STEADY_SECONDS");
  const int steady_seconds = steady_env ? std::atoi(steady_env) : 60;
  const std::uint64_t steady_lines = 50000ull * static_cast<std::uint64_t>(steady_seconds);
  generate("steady", 50000, kLineBytes, steady_lines);
  Viewer steady = start(c, ctx, request(ns, "steady", true));
  {
    auto t = Clock::now();
    while (steady.last_seq < steady_lines) {
      if (!take(c, steady, 60s)) die("the steady stream went quiet at line " + std::to_string(steady.last_seq));
    }
    std::printf("steady: %llu lines at 50,000/s in %.1f s, %llu resyncs (target: none), %llu lines in \"lines\" "
                "messages, %.1f messages a second, at most %zu arriving in any second\n",
                static_cast<unsigned long long>(steady_lines), ms_since(t) / 1000,
                static_cast<unsigned long long>(steady.resyncs), static_cast<unsigned long long>(steady.lines),
                per_second(steady.batches), most_per_second(steady.batches));
    (void)c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", steady.id}});
  }

  // streams: 20 at 5,000 lines a second; the program's CPU over the middle
  // of their run (the first and last seconds left out).
  double cores = 0;
  {
    std::deque<Viewer> viewers;
    for (int i = 0; i < kStreams; ++i)
      generate("s" + std::to_string(i), kStreamRate, kLineBytes, std::uint64_t{kStreamRate} * kStreamSeconds);
    for (int i = 0; i < kStreams; ++i) viewers.push_back(start(c, ctx, request(ns, "s" + std::to_string(i), true)));
    const auto begin = Clock::now();
    std::optional<std::pair<Clock::time_point, double>> from;
    std::pair<Clock::time_point, double> to{};
    while (Clock::now() - begin < std::chrono::seconds(kStreamSeconds - 2)) {
      for (auto& v : viewers)
        while (take(c, v, 1ms)) {
        }
      if (!from && Clock::now() - begin >= 2s) from.emplace(Clock::now(), cpu_seconds(c.pid()));
      if (from) to = {Clock::now(), cpu_seconds(c.pid())};
    }
    if (!from) die("the streams did not run long enough to measure");
    const double wall = std::chrono::duration<double>(to.first - from->first).count();
    cores = (to.second - from->second) / wall;
    std::uint64_t resyncs = 0, lines = 0;
    for (auto& v : viewers) {
      resyncs += v.resyncs;
      lines += v.lines;
      (void)c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", v.id}});
    }
    std::printf("streams: %d at %d lines/s: back end %.2f cores (target <= 1) over %.1f s; %llu lines received, "
                "%llu resyncs\n",
                kStreams, kStreamRate, cores, wall, static_cast<unsigned long long>(lines),
                static_cast<unsigned long long>(resyncs));
  }

  // ring: a full ring of 10,000 lines of 200 bytes, shown again and again.
  std::vector<double> ring_ms;
  {
    generate("ring", 500000, 200, 10000);
    Viewer v = start(c, ctx, request(ns, "ring", false));
    while (v.state != "ended") {
      if (!take(c, v, 60s)) die("the ring stream went quiet");
    }
    for (int i = 0; i < kRingCalls + 2; ++i) {
      auto t = Clock::now();
      auto r = c.invoke("set_logs_active", bj::object{{"context", ctx}, {"session", v.id}, {"active", true}});
      const double ms = ms_since(t);
      if (!r || !r->is_array() || r->as_array().size() != 10000) die("set_logs_active did not answer the full ring");
      if (i >= 2) ring_ms.push_back(ms);  // the first ones warm up
    }
    (void)c.invoke("stop_logs", bj::object{{"context", ctx}, {"session", v.id}});
  }
  std::printf("ring: set_logs_active(true) on 10,000 lines of 200 bytes: p50 %.1f ms, max %.1f ms (target <= 15 ms)\n",
              percentile(ring_ms, 0.5), percentile(ring_ms, 1.0));

  run(kubectl.command + "delete namespace " + ns + " --wait=false");
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::printf("logs: %.0f lines/s (kubectl %.0f lines/s, ratio %.2f, target >= 0.8); %.1f messages/s; steady "
              "resyncs %llu; 20 streams %.2f cores; ring p50 %.1f ms\n",
              our_rate, their_rate, our_rate / their_rate, batch_rate,
              static_cast<unsigned long long>(steady.resyncs), cores, percentile(ring_ms, 0.5));
  return 0;
}
