// What a joined acquire and a resync cost on a watch of 50,000 pods: the rows
// of the handle (shared rows kept beside the stored objects, no summary made
// again) and the resync message built from them. Targets: each at most
// 100 ms; the row making the store saves is measured beside them as the peer.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "k8s_core/row_event.hpp"
#include "k8s_core/summary.hpp"
#include "k8s_core/watch_store.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
using namespace k8s_core;

bj::value pod(int i) {
  static const bj::value base = [] {
    std::ifstream in(std::string(ORVU_FIXTURES_DIR) + "/rows/pod_running.json", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto v = platform::json::parse(text);
    if (!v) std::abort();
    return *v;
  }();
  bj::value p = base;
  bj::object& meta = p.at("metadata").as_object();
  meta["name"] = "app-" + std::to_string(i);
  meta["namespace"] = "team-" + std::to_string(i % 100);
  meta["uid"] = "uid-" + std::to_string(i);
  return p;
}

// A store as a watch task leaves it: every object with its row.
StoreReader filled(int pods, bool with_rows) {
  auto [writer, reader] = make_store();
  writer.init();
  for (int i = 0; i < pods; ++i) {
    auto obj = std::make_shared<const bj::value>(pod(i));
    RowPtr row = with_rows ? std::make_shared<const ResourceRow>(summarize_object(*obj, "Pod")) : nullptr;
    writer.init_apply(obj, row);
  }
  writer.init_done();
  return reader;
}

void BM_JoinedAcquireRows(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(store.rows("Pod"));
}
BENCHMARK(BM_JoinedAcquireRows)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The peer: the same rows made anew from the objects.
void BM_RowsMadeAnew(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(store.rows("Pod"));
}
BENCHMARK(BM_RowsMadeAnew)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_ResyncMessage(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(bj::serialize(resync_message(store.rows("Pod"))));
}
BENCHMARK(BM_ResyncMessage)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
