// One run of the Prometheus client (ten instant queries in sequence, answers
// read and merged) against a real Prometheus scraping 5,000 pods and 50 nodes,
// measured beside curl fetching the same ten URLs in sequence over one
// connection in the same run. Targets: the run at most 1.2x curl; reading and
// merging the ten answers at most 60 ms of CPU.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "k8s_core/prometheus.hpp"
#include "platform/runtime.hpp"
#include "support/measure.hpp"
#include "support/prometheus_fixture.hpp"

namespace rt = platform::runtime;
using orvu_bench::Clock;

namespace {

constexpr int kPods = 5000;
constexpr int kNodes = 50;
constexpr int kRounds = 7;

// CPU time of the calling thread alone, in milliseconds: 1 s and 500,000,000 ns give 1500. Waiting
// and the work of other threads do not count, so the measured work has to run on the thread that
// calls this.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The fixture reports through GoogleTest, but no test is running here. Failures outside a test are
// recorded in the ad hoc result, so that is where to ask.
bool failed() { return ::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed(); }

}  // namespace

int main() {
  orvu_test::ExporterSpec spec;
  // 100 pods in each of the 50 namespaces. The two varying values repeat after 7 and 13 pods, so
  // neighbouring pods differ.
  for (int i = 0; i < kPods; ++i)
    spec.pods.push_back({fmt::format("ns-{}", i % 50), fmt::format("pod-{}", i), 0.01 * (i % 7 + 1), 1e6 * (i % 13 + 1),
                         100, 200, 1e5});
  for (int i = 0; i < kNodes; ++i)
    spec.nodes.push_back({fmt::format("node-{}", i), 2, 8e9, 1e4, 2e4, 100e9, 40e9});
  // Prometheus needs the exporter's port, so the exporter comes first; being destroyed last, it
  // also outlives its scraper.
  orvu_test::Exporter exporter(spec);
  orvu_test::PrometheusFixture prom(exporter.port());
  // The end of the value pair in Prometheus's answer, here "5050"] with its quotes. A rate needs
  // at least two samples in its window, so the full count appears only once every series has been
  // scraped more than once.
  const std::string want = fmt::format("\"{}\"]", kPods + kNodes);
  prom.wait_for_query(
      "count(rate(container_cpu_usage_seconds_total[2m]))",
      [&](const std::string& b) { return b.find(want) != std::string::npos; }, "rates of every cpu counter");
  if (failed()) {
    std::fprintf(stderr, "Prometheus did not come up with the exporter's series\n");
    return 1;
  }

  k8s_core::PrometheusConfig config;
  config.url = prom.url();
  auto source = k8s_core::build_prometheus_client(rt::executor(), config, std::nullopt, std::nullopt);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().describe().c_str());
    return 1;
  }
  const auto& q = config.queries;
  // The order matters: five pod queries, then the five node queries, each group in the order of
  // `fields` below. The merge finds kind and field by position alone.
  const std::string queries[] = {q.pod_cpu,  q.pod_memory,  q.pod_net_rx,  q.pod_net_tx,  q.pod_fs_used,
                                 q.node_cpu, q.node_memory, q.node_net_rx, q.node_net_tx, q.node_fs_used};
  std::string curl = "curl -s --noproxy '*'";
  // Each URL needs its own -o, and the single quotes keep the shell from reading the characters of
  // the query.
  for (const auto& text : queries) curl += " -o /dev/null '" + k8s_core::prometheus_query_url(source->base, text) + "'";

  std::size_t keys = 0;
  auto ours = [&] {
    auto t = Clock::now();
    auto r = rt::block_on(rt::executor(), k8s_core::run_prometheus_query(*source));
    double ms = orvu_bench::ms_since(t);
    if (!r || !*r) {
      std::fprintf(stderr, "run failed\n");
      std::exit(1);
    }
    keys = (*r)->size();
    return ms;
  };
  auto theirs = [&] {
    auto t = Clock::now();
    if (std::system(curl.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      std::exit(1);
    }
    return orvu_bench::ms_since(t);
  };
  // One run of each that is not recorded, so first-time costs stay out of the medians.
  ours();
  theirs();
  std::vector<double> a, b;
  // The two sides take turns, so a change in the machine's load during the run touches both.
  for (int i = 0; i < kRounds; ++i) {
    a.push_back(ours());
    b.push_back(theirs());
  }

  // The ten answers as Prometheus gives them, read and merged alone.
  std::vector<std::string> bodies;
  // Fetched before the clock starts; the rounds below then measure no network at all.
  for (const auto& text : queries)
    bodies.push_back(orvu_test::run_command("curl -s --noproxy '*' '" +
                                            k8s_core::prometheus_query_url(source->base, text) + "'")
                         .out);
  const k8s_core::QueryField fields[] = {k8s_core::QueryField::Cpu,   k8s_core::QueryField::Memory,
                                         k8s_core::QueryField::NetRx, k8s_core::QueryField::NetTx,
                                         k8s_core::QueryField::FsUsed};
  std::vector<double> cpu;
  for (int round = 0; round < kRounds; ++round) {
    // A new map each round, so that every round inserts all objects instead of updating those of
    // the round before.
    k8s_core::MetricsMap merged;
    double start = cpu_ms();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      // Answer 7, for example, is node_net_rx: 7 is not below 5, so the kind is Node, and 7 % 5 =
      // 2 picks NetRx.
      auto kind = i < 5 ? k8s_core::MetricsKey::Kind::Pod : k8s_core::MetricsKey::Kind::Node;
      if (!k8s_core::merge_query_answer(bodies[i], kind, fields[i % 5], 1, merged)) {
        std::fprintf(stderr, "answer %zu unreadable\n", i);
        return 1;
      }
    }
    cpu.push_back(cpu_ms() - start);
  }

  double ours_ms = orvu_bench::median(a), curl_ms = orvu_bench::median(b), parse_ms = orvu_bench::median(cpu);
  std::printf("objects: %zu (pods %d, nodes %d), %d rounds, medians\n", keys, kPods, kNodes, kRounds);
  std::printf("run of ten queries: %.1f ms; curl, same ten URLs: %.1f ms\n", ours_ms, curl_ms);
  std::printf("reading and merging the ten answers: %.1f ms CPU (target <= 60)\n", parse_ms);
  // The targets are only printed; the exit status stays 0 whatever the ratio is.
  std::printf("ratio run/curl: %.2f (target <= 1.2)\n", ours_ms / curl_ms);
  rt::Runtime::shutdown_global();
  return 0;
}
