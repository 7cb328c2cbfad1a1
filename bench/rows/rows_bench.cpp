// Summary rows, name search and node allocation at the sizes of a large
// cluster: one row per realistic pod, a search over 50,000 pods and 10,000
// objects of other kinds, the allocation sums over 50,000 pods.
#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "k8s_core/node_allocation.hpp"
#include "k8s_core/search.hpp"
#include "k8s_core/summary.hpp"
#include "platform/json.hpp"

namespace {

namespace bj = boost::json;
using namespace k8s_core;

// Reads a JSON fixture below ORVU_FIXTURES_DIR. A file that cannot be opened reads as empty text,
// which is not JSON, so a missing fixture ends the program just as a malformed one does.
bj::value load(const char* rel) {
  std::ifstream in(std::string(ORVU_FIXTURES_DIR) + "/" + rel, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto v = platform::json::parse(text);
  if (!v) std::abort();
  return *v;
}

const bj::value& realistic_pod() {
  // Parsed once, on the first call; the reference stays valid for the rest of the program, and
  // callers that change the pod must copy it first.
  static const bj::value pod = load("rows/pod_running.json");
  return pod;
}

constexpr int kPods = 50'000;
constexpr int kOthers = 10'000;
constexpr int kNodes = 120;

const char* const kApps[] = {"checkout", "cart", "payments", "nginx-ingress", "redis", "postgres", "search-api",
                             "recommender", "frontend", "auth", "mailer", "worker", "scheduler", "gateway"};

// Pods like the fixture, each with its own name, uid, node and phase; one in
// ten has finished, one in fifty is not scheduled yet.
const std::vector<bj::value>& pods() {
  // Built on the first call and then shared. The benchmarks call this before their timing loop, so
  // the copying of 50,000 pods is not measured.
  static const std::vector<bj::value> all = [] {
    std::vector<bj::value> v;
    v.reserve(kPods);
    for (int i = 0; i < kPods; ++i) {
      bj::value p = realistic_pod();
      bj::object& meta = p.at("metadata").as_object();
      const char* app = kApps[i % std::size(kApps)];
      // Pod 702, for example, is "payments-7100-x702": 702 % 14 = 2 picks the app and 702 / 7 =
      // 100 the number. The last part is the index itself, so no two names are equal.
      meta["name"] = std::string(app) + "-" + std::to_string(7000 + i / 7) + "-x" + std::to_string(i);
      meta["namespace"] = "team-" + std::to_string(i % 40);
      meta["uid"] = "uid-" + std::to_string(i);
      bj::object& spec = p.at("spec").as_object();
      // Indexes ending in 49 or 99 lose their node, 1,000 pods in all. The finished ones below
      // have indexes ending in 3, so the two groups never overlap and every finished pod has a
      // node.
      if (i % 50 == 49)
        spec.erase("nodeName");
      else
        spec["nodeName"] = "worker-" + std::to_string(i % kNodes);
      if (i % 10 == 3) p.at("status").as_object()["phase"] = "Succeeded";
      v.push_back(std::move(p));
    }
    return v;
  }();
  return all;
}

// One kind with its objects, kept together because the objects below name no kind of their own; a
// search has to be told it before they are offered.
struct OtherWatch {
  Gvk gvk;
  std::vector<bj::value> objects;
};

const std::vector<OtherWatch>& others() {
  static const std::vector<OtherWatch> all = [] {
    std::vector<OtherWatch> w = {
        {{"apps", "v1", "Deployment"}, {}},
        {{"apps", "v1", "ReplicaSet"}, {}},
        {{"", "v1", "Service"}, {}},
        {{"", "v1", "ConfigMap"}, {}},
    };
    // In the order of `w` above: both are picked with i % 4, so a kind added or moved in one list
    // must be added or moved in the other. Each kind gets 2,500 objects.
    const char* const objects[] = {
        R"({"metadata":{"name":"x","namespace":"n"},"spec":{"replicas":3},"status":{"replicas":3,"readyReplicas":3,
            "conditions":[{"type":"Progressing","status":"True"},{"type":"Available","status":"True"}]}})",
        R"({"metadata":{"name":"x","namespace":"n"},"status":{"replicas":3,"readyReplicas":2}})",
        R"({"metadata":{"name":"x","namespace":"n"},"spec":{"type":"ClusterIP","clusterIP":"10.96.0.10",
            "ports":[{"port":80,"protocol":"TCP"},{"port":443,"protocol":"TCP"}]}})",
        R"({"metadata":{"name":"x","namespace":"n"},"data":{"a":"1","b":"2","c":"3"}})",
    };
    for (int i = 0; i < kOthers; ++i) {
      OtherWatch& watch = w[i % w.size()];
      // Parsed anew for each object, so each has its own value to rename. The result is not
      // tested, so the templates above must stay valid JSON.
      bj::value o = *platform::json::parse(objects[i % w.size()]);
      o.at("metadata").as_object()["name"] =
          std::string(kApps[i % std::size(kApps)]) + "-" + std::to_string(7000 + i / 7);
      watch.objects.push_back(std::move(o));
    }
    return w;
  }();
  return all;
}

void BM_SummarizeRealisticPod(benchmark::State& state) {
  const bj::value& pod = realistic_pod();
  // DoNotOptimize keeps the compiler from dropping a summary that nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(summarize_object(pod, "Pod"));
}
BENCHMARK(BM_SummarizeRealisticPod);

void BM_SummarizeCrashingPod(benchmark::State& state) {
  bj::value pod = realistic_pod();
  // Replaces the whole state of the first container, so nothing of the running state is left
  // beside the waiting one. The fixture must have at least one container status. The change is
  // made once, before the timing.
  pod.at("status").at("containerStatuses").as_array()[0].as_object()["state"] =
      *platform::json::parse(R"({"waiting":{"reason":"CrashLoopBackOff","message":"back-off 5m0s"}})");
  for (auto _ : state) benchmark::DoNotOptimize(summarize_object(pod, "Pod"));
}
BENCHMARK(BM_SummarizeCrashingPod);

void run_search(benchmark::State& state, std::string_view query) {
  // Both sets are fetched ahead of the loop, which builds them if this is the first benchmark to
  // need them.
  const auto& p = pods();
  const auto& o = others();
  const Gvk pod_gvk{"", "v1", "Pod"};
  std::size_t found = 0;
  for (auto _ : state) {
    // Each round starts with a new search, since the last one has handed out its hits. begin_watch
    // comes before the objects of a kind, and all objects offered until the next call belong to
    // it.
    ObjectSearch s(query, std::nullopt);
    s.begin_watch(pod_gvk);
    for (const bj::value& v : p) s.offer(v);
    for (const OtherWatch& w : o) {
      s.begin_watch(w.gvk);
      for (const bj::value& v : w.objects) s.offer(v);
    }
    auto hits = s.take_hits();
    found = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(found);
  state.counters["objects"] = kPods + kOthers;
}

// A name that few objects carry, and a query that nearly every name holds
// (rows are made for the 20 kept hits only in both).
void BM_Search60kObjectsNarrow(benchmark::State& state) { run_search(state, "Payments-7100"); }
// Apart from case, two of the 60,000 names hold this text: pod 702 and Service 702, since 702 % 4
// = 2 is the place of Service.
BENCHMARK(BM_Search60kObjectsNarrow)->Unit(benchmark::kMillisecond);
// Apart from case and the spaces around it, the letter is in 12 of the 14 app names, all but
// "cart" and "auth", so about 51,400 names hold it.
void BM_Search60kObjectsBroad(benchmark::State& state) { run_search(state, "  E "); }
BENCHMARK(BM_Search60kObjectsBroad)->Unit(benchmark::kMillisecond);

// The same walk over the rows the watches already made for their objects.
void run_search_rows(benchmark::State& state, std::string_view query) {
  // Made once and shared by the narrow and the broad search, outside the timing; what is left to
  // measure is the matching and the collecting of hits.
  static const std::vector<std::vector<ResourceRow>> rows = [] {
    // Starts with one empty list, for the pods. The other kinds follow in the order of others(),
    // so list i belongs to others()[i - 1].
    std::vector<std::vector<ResourceRow>> r(1);
    for (const bj::value& v : pods()) r[0].push_back(summarize_object(v, "Pod"));
    for (const OtherWatch& w : others()) {
      r.emplace_back();
      for (const bj::value& v : w.objects) r.back().push_back(summarize_object(v, w.gvk.kind));
    }
    return r;
  }();
  const Gvk pod_gvk{"", "v1", "Pod"};
  std::size_t found = 0;
  for (auto _ : state) {
    ObjectSearch s(query, std::nullopt);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // The shift by one makes up for the pods in list 0, which others() does not have.
      s.begin_watch(i == 0 ? pod_gvk : others()[i - 1].gvk);
      for (const ResourceRow& r : rows[i]) s.offer_row(r);
    }
    auto hits = s.take_hits();
    found = hits.size();
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(found);
  state.counters["objects"] = kPods + kOthers;
}
void BM_Search60kCachedRowsNarrow(benchmark::State& state) { run_search_rows(state, "Payments-7100"); }
BENCHMARK(BM_Search60kCachedRowsNarrow)->Unit(benchmark::kMillisecond);
void BM_Search60kCachedRowsBroad(benchmark::State& state) { run_search_rows(state, "  E "); }
BENCHMARK(BM_Search60kCachedRowsBroad)->Unit(benchmark::kMillisecond);

void BM_NodeAllocation50kPods(benchmark::State& state) {
  const auto& p = pods();
  for (auto _ : state) {
    // A new sum for each round; a shared one would go on adding the same pods. Writing the JSON is
    // part of the measured time here and in the two variants below.
    NodeAllocationSum sum;
    for (const bj::value& v : p) sum.add_pod(v);
    benchmark::DoNotOptimize(sum.to_json());
  }
  state.counters["pods"] = kPods;
}
BENCHMARK(BM_NodeAllocation50kPods)->Unit(benchmark::kMillisecond);

// The same over rows the watch already made.
void BM_NodeAllocation50kCachedRows(benchmark::State& state) {
  // Summarised once, before the loop, so the cost of making rows is left out here; the variant
  // with a row per pod includes it.
  static const std::vector<ResourceRow> rows = [] {
    std::vector<ResourceRow> r;
    r.reserve(kPods);
    for (const bj::value& v : pods()) r.push_back(summarize_object(v, "Pod"));
    return r;
  }();
  for (auto _ : state) {
    NodeAllocationSum sum;
    for (const ResourceRow& r : rows) sum.add_row(r);
    benchmark::DoNotOptimize(sum.to_json());
  }
  state.counters["pods"] = kPods;
}
BENCHMARK(BM_NodeAllocation50kCachedRows)->Unit(benchmark::kMillisecond);

// The plain method for comparison: a full row per pod, then its cells.
void BM_NodeAllocation50kRowPerPod(benchmark::State& state) {
  const auto& p = pods();
  for (auto _ : state) {
    NodeAllocationSum sum;
    // The row is made inside the loop and dropped after its cells are added. The gap to the cached
    // variant is therefore the price of making 50,000 rows, and the gap to add_pod is what reading
    // the object directly saves.
    for (const bj::value& v : p) sum.add_row(summarize_object(v, "Pod"));
    benchmark::DoNotOptimize(sum.to_json());
  }
  state.counters["pods"] = kPods;
}
BENCHMARK(BM_NodeAllocation50kRowPerPod)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
