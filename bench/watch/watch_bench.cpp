// The watch task's own work per event, without the network: a churn of
// modified pods through the store (exclusive lock per event), the summary row,
// the pending batch and one shared batch per flush on the broadcast, with a
// reader copying the store now and then; and a 50,000-pod list through the
// side buffer and the swap.
#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "k8s_core/summary.hpp"
#include "k8s_core/watch_policy.hpp"
#include "k8s_core/watch_store.hpp"
#include "k8s_core/watch_task.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace k8s_core;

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
  meta["uid"] = "uid-" + std::to_string(i);
  return p;
}

// Events per flush at 1,000 changes per second and a 100 ms flush.
constexpr int kEventsPerFlush = 100;

void BM_ChurnThroughStoreAndBatch(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  auto [writer, reader] = make_store();
  writer.init();
  std::vector<bj::value> versions;
  versions.reserve(pods);
  for (int i = 0; i < pods; ++i) {
    versions.push_back(pod(i));
    writer.init_apply(std::make_shared<const bj::value>(versions.back()));
  }
  writer.init_done();
  auto [rows_tx, rows_rx] = rt::broadcast::channel<RowBatch>(kRowBatchCapacity);
  PendingBatch pending;
  std::int64_t n = 0;
  for (auto _ : state) {
    const int i = static_cast<int>(n % pods);
    // A churned version as the watcher hands it over: a fresh value.
    bj::value next = versions[i];
    next.at("metadata").as_object()["annotations"].emplace_object()["orvu.test/sent-at"] = std::to_string(n);
    auto p = std::make_shared<const bj::value>(std::move(next));
    writer.apply(p);
    pending.applied(summarize_object(*p, "Pod"));
    if (++n % kEventsPerFlush == 0) {
      if (auto events = pending.take()) rows_tx.send(std::make_shared<const EventBatch>(std::move(*events)));
      (void)rows_rx.try_recv();
      // A reader (a snapshot, a search) copies the references once per flush.
      benchmark::DoNotOptimize(reader.snapshot().size());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChurnThroughStoreAndBatch)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMicrosecond);

void BM_ListThroughSideBufferAndSwap(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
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
    for (auto& o : page) {
      auto p = std::make_shared<const bj::value>(std::move(o));
      writer.init_apply(p);
      pending.applied(summarize_object(*p, "Pod"));
    }
    writer.init_done();
    benchmark::DoNotOptimize(pending.take());
  }
  state.SetItemsProcessed(state.iterations() * pods);
}
BENCHMARK(BM_ListThroughSideBufferAndSwap)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
