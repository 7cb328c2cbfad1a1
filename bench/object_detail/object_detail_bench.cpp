// What opening one object costs on the main thread, with a watch store of
// 50,000 pods: the lookup of the object in its store and the private copy,
// the export cleaning, ownership hints and JSON of "get_object_detail"
// (target 5 ms); its YAML rendering timed apart; and "get_manifest" of a
// 1 MiB ConfigMap, copy, cleaning and YAML together (target 50 ms). The
// `target_ms` counter carries each target.
#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include "k8s_core/export_cleaning.hpp"
#include "k8s_core/stored_object.hpp"
#include "k8s_core/watch_store.hpp"
#include "platform/json.hpp"
#include "platform/yaml.hpp"
#include "support/pods.hpp"

namespace {

namespace bj = boost::json;
using namespace k8s_core;

const Gvk kPod{"", "v1", "Pod"};

// A served pod: the fixture with managed fields and a last-applied copy.
bj::value pod(int i) {
  static const bj::value base = [] {
    bj::value v = orvu_bench::running_pod();
    bj::object& meta = v.at("metadata").as_object();
    bj::array fields;
    for (const char* manager : {"kube-controller-manager", "kubelet", "kubectl-client-side-apply"})
      fields.push_back(bj::object{{"manager", manager},
                                  {"operation", "Update"},
                                  {"fieldsV1", bj::object{{"f:metadata", bj::object{{"f:labels", bj::object{}}}},
                                                          {"f:spec", bj::object{{"f:containers", bj::object{}}}}}}});
    meta["managedFields"] = std::move(fields);
    meta["annotations"].as_object()["kubectl.kubernetes.io/last-applied-configuration"] = platform::json::compact(v);
    // A listed object carries no apiVersion and kind.
    v.as_object().erase("apiVersion");
    v.as_object().erase("kind");
    return v;
  }();
  return orvu_bench::numbered_pod(base, i);
}

StoreReader filled(int pods) {
  auto [writer, reader] = make_store();
  writer.init();
  for (int i = 0; i < pods; ++i) writer.init_apply(std::make_shared<const bj::value>(pod(i)));
  writer.init_done();
  return reader;
}

// The object of get_object_detail without its YAML: found, copied, cleaned,
// sorted, its ownership read and the answer's JSON written.
void BM_DetailWithoutYaml(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)));
  const std::optional<std::string> ns = "team-17";
  for (auto _ : state) {
    auto copy = stored_copy(store.find(*ns, "app-31717"), kPod, ns, "app-31717");
    if (!copy) std::abort();
    strip_managed_metadata(copy->object);
    platform::json::sort_keys(copy->object);
    auto ownership = ownership_hints(copy->object);
    bj::object answer{{"json", std::move(copy->object)}, {"ownership", to_json(ownership)}};
    benchmark::DoNotOptimize(bj::serialize(answer));
  }
  state.counters["target_ms"] = 5;
}
BENCHMARK(BM_DetailWithoutYaml)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The YAML text of the same cleaned object, apart.
void BM_DetailYaml(benchmark::State& state) {
  auto store = filled(static_cast<int>(state.range(0)));
  auto copy = stored_copy(store.find("team-17", "app-31717"), kPod, std::string("team-17"), "app-31717");
  if (!copy) std::abort();
  strip_managed_metadata(copy->object);
  for (auto _ : state) benchmark::DoNotOptimize(platform::yaml::write(copy->object));
}
BENCHMARK(BM_DetailYaml)->Arg(50'000)->Unit(benchmark::kMillisecond);

// get_manifest of a ConfigMap of 1 MiB: 1,024 entries of 1 KiB each, as
// configuration files of many lines.
void BM_ManifestOfOneMebibyteConfigMap(benchmark::State& state) {
  bj::object data;
  std::string line(63, 'x');
  line.push_back('\n');
  std::string file;
  for (int l = 0; l < 16; ++l) file += line;
  for (int i = 0; i < 1024; ++i) data["file-" + std::to_string(i) + ".conf"] = file;
  bj::value cm = bj::object{{"metadata", bj::object{{"name", "big"}, {"namespace", "shop"}}}, {"data", std::move(data)}};
  auto [writer, store] = make_store();
  writer.apply(std::make_shared<const bj::value>(std::move(cm)));
  const std::optional<std::string> ns = "shop";
  for (auto _ : state) {
    auto copy = stored_copy(store.find(*ns, "big"), Gvk{"", "v1", "ConfigMap"}, ns, "big");
    if (!copy) std::abort();
    auto detail = strip_for_export(std::move(copy->object));
    if (detail.yaml.size() < (1u << 20)) std::abort();
    benchmark::DoNotOptimize(detail.yaml);
  }
  state.counters["target_ms"] = 50;
}
BENCHMARK(BM_ManifestOfOneMebibyteConfigMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
