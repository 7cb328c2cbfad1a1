// What a joined acquire and a resync cost on a watch of 50,000 pods: the rows
// of the handle (rows and their JSON texts kept beside the stored objects, no
// summary or serialisation made again), the answer of "subscribe" joined from
// the texts, and the resync message. Targets: each at most 100 ms (the
// `target_ms` counter). Beside them, as peers: the rows made anew from the
// objects, the message written from the rows, and built as a JSON tree.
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
#include "support/pods.hpp"

namespace {

namespace bj = boost::json;
using namespace k8s_core;

bj::value pod(int i) {
  static const bj::value base = orvu_bench::running_pod();
  return orvu_bench::numbered_pod(base, i);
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

constexpr double kTargetMs = 100;

void BM_JoinedAcquireRows(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(store.rows("Pod"));
  state.counters["target_ms"] = kTargetMs;
}
BENCHMARK(BM_JoinedAcquireRows)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The rows of the handle and the answer text of "subscribe" made from them.
void BM_JoinedAcquireAnswer(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    auto [rows, texts] = store.rows_and_texts("Pod");
    std::string answer = "{\"lease\":2,\"snapshot\":";
    append_json_array(answer, texts);
    answer += ",\"status\":{\"state\":\"ready\"}}";
    benchmark::DoNotOptimize(answer);
  }
  state.counters["target_ms"] = kTargetMs;
}
BENCHMARK(BM_JoinedAcquireAnswer)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The peer: the same rows made anew from the objects.
void BM_RowsMadeAnew(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(store.rows("Pod"));
}
BENCHMARK(BM_RowsMadeAnew)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_ResyncMessage(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(resync_message_from_texts(store.row_texts("Pod")));
  state.counters["target_ms"] = kTargetMs;
}
BENCHMARK(BM_ResyncMessage)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The peers: the same message written from the rows, and built as a JSON
// tree, then serialised.
void BM_ResyncMessageWrittenFromRows(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    std::string out = "{\"kind\":\"resync\",\"rows\":[";
    bool first = true;
    for (const auto& r : store.rows("Pod")) {
      if (!first) out.push_back(',');
      first = false;
      append_json(out, *r);
    }
    out += "]}";
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ResyncMessageWrittenFromRows)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_ResyncMessageAsTree(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(bj::serialize(resync_message(store.rows("Pod"))));
}
BENCHMARK(BM_ResyncMessageAsTree)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
