// The watch task's own work per event, without the network: a churn of
// modified pods through the store (exclusive lock per event), the summary row,
// the pending batch and one shared batch per flush on the broadcast, with a
// reader copying the store now and then; and a 50,000-pod list through the
// side buffer and the swap. Each runs with the change timeline off (0) and on
// (1), and the run ends with the cost of recording against not recording,
// and with the memory a stored pod takes (its object, its row, its timeline
// snapshot) against its served JSON.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "k8s_core/summary.hpp"
#include "k8s_core/timeline_store.hpp"
#include "k8s_core/watch_policy.hpp"
#include "k8s_core/watch_store.hpp"
#include "k8s_core/watch_task.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace k8s_core;

// A context id as sessions have them (64 hex digits): the timeline keys are as long as the real ones.
const std::string kContext(64, 'c');

bj::value load(const char* rel) {
  std::ifstream in(std::string(ORVU_FIXTURES_DIR) + "/" + rel, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto v = platform::json::parse(text);
  if (!v) std::abort();
  return *v;
}

bj::value pod(int i) {
  static const bj::value base = load("rows/pod_running.json");
  bj::value p = base;
  bj::object& meta = p.at("metadata").as_object();
  meta["name"] = "app-" + std::to_string(i);
  meta["namespace"] = "team-" + std::to_string(i % 100);
  meta["uid"] = "0b9e6c1a-5d0e-4f7a-9a55-" + std::to_string(100000000000 + i);
  return p;
}

// What the watch task does with an applied or listed object: the row, made
// once and kept beside the object, to the pending batch and (with a store)
// to the timeline.
RowPtr add_row(const bj::value& object, PendingBatch& pending, TimelineStore* timeline) {
  auto row = std::make_shared<const ResourceRow>(summarize_object(object, "Pod"));
  pending.applied(*row);
  if (timeline) timeline->record_timeline(timeline_key(kContext, "Pod", row->key), row);
  return row;
}

// Events per flush at 1,000 changes per second and a 100 ms flush.
constexpr int kEventsPerFlush = 100;

void BM_ChurnThroughStoreAndBatch(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  auto timeline = state.range(1) ? std::make_unique<TimelineStore>() : nullptr;
  auto [writer, reader] = make_store();
  PendingBatch pending;
  writer.init();
  std::vector<bj::value> versions;
  versions.reserve(pods);
  for (int i = 0; i < pods; ++i) {
    versions.push_back(pod(i));
    auto p = std::make_shared<const bj::value>(versions.back());
    writer.init_apply(p, add_row(*p, pending, timeline.get()));
  }
  writer.init_done();
  (void)pending.take();
  auto [rows_tx, rows_rx] = rt::broadcast::channel<RowBatch>(kRowBatchCapacity);
  std::int64_t n = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(n % pods);
    // A churned version as the watcher hands it over: a fresh value.
    bj::value next = versions[i];
    next.at("metadata").as_object()["annotations"].emplace_object()["orvu.test/sent-at"] = std::to_string(n);
    auto p = std::make_shared<const bj::value>(std::move(next));
    writer.apply(p, add_row(*p, pending, timeline.get()));
    if (++n % kEventsPerFlush == 0) {
      if (auto events = pending.take()) rows_tx.send(std::make_shared<const EventBatch>(std::move(*events)));
      (void)rows_rx.try_recv();
      // A reader (a snapshot, a search) copies the references once per flush.
      benchmark::DoNotOptimize(reader.snapshot().size());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChurnThroughStoreAndBatch)
    ->ArgsProduct({{5'000, 50'000}, {0, 1}})
    ->ArgNames({"pods", "timeline"})
    ->Unit(benchmark::kMicrosecond);

void BM_ListThroughSideBufferAndSwap(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  auto timeline = state.range(1) ? std::make_unique<TimelineStore>() : nullptr;
  std::vector<bj::value> list;
  list.reserve(pods);
  for (int i = 0; i < pods; ++i) list.push_back(pod(i));
  auto [writer, reader] = make_store();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<bj::value> page = list;  // the watcher's page is moved in
    state.ResumeTiming();
    PendingBatch pending;
    writer.init();
    pending.reset();
    // A list start forgets the kind's timelines: every listed pod is a first sighting.
    if (timeline) timeline->clear_timelines(kContext, "Pod");
    for (auto& o : page) {
      auto p = std::make_shared<const bj::value>(std::move(o));
      writer.init_apply(p, add_row(*p, pending, timeline.get()));
    }
    writer.init_done();
    benchmark::DoNotOptimize(pending.take());
  }
  state.SetItemsProcessed(state.iterations() * pods);
}
BENCHMARK(BM_ListThroughSideBufferAndSwap)
    ->ArgsProduct({{50'000}, {0, 1}})
    ->ArgNames({"pods", "timeline"})
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration, so the two modes can be compared.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;  // run name -> real time per iteration
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Resident memory of the process in bytes (/proc/self/statm).
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

// The memory a listed pod takes with its row and its timeline snapshot, against
// its served JSON.
void memory_per_object() {
  constexpr int kPods = 50'000;
  std::size_t served_bytes = 0;
  for (int i = 0; i < kPods; ++i) served_bytes += bj::serialize(pod(i)).size();
  const std::size_t before = resident_bytes();
  auto [writer, reader] = make_store();
  TimelineStore timeline;
  PendingBatch pending;
  writer.init();
  for (int i = 0; i < kPods; ++i) {
    auto p = std::make_shared<const bj::value>(pod(i));
    writer.init_apply(p, add_row(*p, pending, &timeline));
  }
  writer.init_done();
  (void)pending.take();
  const double per_object = static_cast<double>(resident_bytes() - before) / kPods;
  const double per_json = static_cast<double>(served_bytes) / kPods;
  std::printf("memory per stored pod with its row and timeline snapshot: %.0f bytes, served JSON %.0f bytes, "
              "ratio %.2f (bar 3)\n",
              per_object, per_json, per_object / per_json);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_ListThroughSideBufferAndSwap/pods:50000", "list of 50,000 pods"},
      {"BM_ChurnThroughStoreAndBatch/pods:5000", "churn over 5,000 pods"},
      {"BM_ChurnThroughStoreAndBatch/pods:50000", "churn over 50,000 pods"},
  };
  for (const auto& [name, label] : pairs) {
    auto off = collector.times.find(std::string(name) + "/timeline:0");
    auto on = collector.times.find(std::string(name) + "/timeline:1");
    if (off == collector.times.end() || on == collector.times.end()) continue;
    std::printf("timeline recording, %s: %+.1f %% (bar +15 %%)\n", label, (on->second / off->second - 1.0) * 100.0);
  }
  memory_per_object();
  return 0;
}
