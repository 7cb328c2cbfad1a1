// The metrics store (bounded histories, gone objects, the node sums), the
// readers of the resource metrics API's answers and the JSON form of a sample.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "k8s_core/metrics.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"

namespace k8s_core {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The three optional readings stay empty. Two calls with the same arguments give equal samples,
// which is what lets the tests compare whole histories and snapshots.
Sample at(std::uint64_t t, double cpu = 1, double mem = 2) { return Sample{t, cpu, mem, {}, {}, {}}; }

// The flags tell the store which half of the cluster was really listed. Both are true by default,
// so a known object left out of `samples` counts as missed; a test that wants its absence ignored
// must pass false for that half.
UsageFetch fetch(std::vector<std::pair<MetricsKey, Sample>> samples, bool pods = true, bool nodes = true) {
  return UsageFetch{std::move(samples), pods, nodes};
}

std::vector<std::string> keys(const UsageMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, s] : m) out.push_back(k);
  return out;
}

// 241 records are one more than the bound, so exactly the sample of time 1 has to fall out and
// times 2 to 241 remain. Samples lie one millisecond apart, so it is the count and not the age
// that removes the first.
TEST(MetricsStore, KeepsTheNewest240SamplesPerObject) {
  MetricsStore store;
  const auto pod = MetricsKey::pod("shop", "web");
  // The cpu value equals the time, so the later snapshot check can tell the newest sample from the
  // other ones.
  for (std::uint64_t i = 1; i <= 241; ++i) store.record(fetch({{pod, at(i, double(i))}}), i);
  auto h = store.history(pod);
  ASSERT_EQ(h.size(), 240u);
  EXPECT_EQ(h.front().at, 2u) << "the first sample is gone";
  EXPECT_EQ(h.back().at, 241u);
  // Consecutive times prove that the samples are kept oldest first and that nothing was lost in
  // the middle.
  for (std::size_t i = 1; i < h.size(); ++i) EXPECT_EQ(h[i].at, h[i - 1].at + 1);
  // The snapshot is keyed by the text form of the key, here kind, namespace and name, while
  // histories are asked for with the key itself.
  EXPECT_EQ(store.latest_usage_map().at("pod/shop/web"), at(241, 241));
  // Unknown keys and the node of the same name have no history.
  EXPECT_TRUE(store.history(MetricsKey::node("web")).empty());
  EXPECT_TRUE(store.history(MetricsKey::pod("other", "web")).empty());
}

// Misses are counted per half: a fetch counts against a pod only if pods were listed. With the
// default timing the table below runs the count 1, 2, 2, 3, 4, and the pod leaves the snapshot at
// 4.
TEST(MetricsStore, AGoneObjectLeavesTheSnapshotAfterFourListingFetchesWithoutIt) {
  MetricsStore store;
  const auto gone = MetricsKey::pod("shop", "gone");
  const auto stays = MetricsKey::pod("shop", "stays");
  const auto node = MetricsKey::node("n1");
  store.record(fetch({{gone, at(1)}, {stays, at(1)}, {node, at(1)}}), 1);

  struct Step {
    bool pods_listed;
    bool nodes_listed;
    bool gone_in_snapshot;  // after this fetch
    const char* why;
  };
  // The order of the rows matters, because each one builds on the misses collected by the rows
  // before it.
  const Step steps[] = {
      {true, true, true, "first miss"},
      {true, true, true, "second miss"},
      {false, true, true, "the pods were not listed: no miss"},
      {true, false, true, "third miss (the nodes' half failing says nothing about pods)"},
      {true, true, false, "fourth miss: gone"},
      {true, true, false, "stays gone"},
  };
  std::uint64_t t = 1;
  for (const auto& s : steps) {
    ++t;
    std::vector<std::pair<MetricsKey, Sample>> got;
    // When the pods are not listed, the pod that stays is missing from the fetch too. It must
    // still be in the snapshot afterwards, which shows that an unlisted half leaves its objects
    // alone.
    if (s.pods_listed) got.emplace_back(stays, at(t));
    if (s.nodes_listed) got.emplace_back(node, at(t));
    store.record(fetch(got, s.pods_listed, s.nodes_listed), t);
    auto snap = store.latest_usage_map();
    EXPECT_EQ(snap.contains("pod/shop/gone"), s.gone_in_snapshot) << s.why;
    EXPECT_TRUE(snap.contains("pod/shop/stays")) << s.why;
    EXPECT_TRUE(snap.contains("node/n1")) << s.why;
  }
  // Its history still answers while its samples are within the window.
  EXPECT_EQ(store.history(gone), std::vector<Sample>{at(1)});

  // Back again: one sample makes it present again.
  store.record(fetch({{gone, at(++t)}, {stays, at(t)}, {node, at(t)}}), t);
  EXPECT_TRUE(store.latest_usage_map().contains("pod/shop/gone"));
  // The sample from time 1 is still there beside the new one: leaving the snapshot did not clear
  // the history, and coming back continues it.
  EXPECT_EQ(store.history(gone).size(), 2u);
}

TEST(MetricsStore, AFailedFetchCountsNoMiss) {
  MetricsTiming timing;
  // A limit of two keeps the sequence short: the listing fetch at time 10 is the first miss and
  // the one at 11 is the second, which removes the pod.
  timing.misses_before_gone = 2;
  MetricsStore store(timing);
  const auto pod = MetricsKey::pod("a", "b");
  store.record(fetch({{pod, at(1)}}), 1);
  // Eight ticks, far more than the limit of two, would have removed the pod if `forget_old`
  // counted misses. It looks at age alone.
  for (std::uint64_t t = 2; t < 10; ++t) store.forget_old(t);  // ticks whose fetch failed
  EXPECT_TRUE(store.latest_usage_map().contains("pod/a/b"));
  store.record(fetch({}), 10);
  EXPECT_TRUE(store.latest_usage_map().contains("pod/a/b"));
  store.record(fetch({}), 11);
  EXPECT_FALSE(store.latest_usage_map().contains("pod/a/b"));
}

TEST(MetricsStore, ObjectsOlderThanTheWindowLeaveTheStore) {
  MetricsTiming timing;
  timing.max_age = 100ms;
  MetricsStore store(timing);
  const auto old_pod = MetricsKey::pod("a", "old");
  const auto new_pod = MetricsKey::pod("a", "new");
  store.record(fetch({{old_pod, at(1000)}, {new_pod, at(1000)}}), 1000);
  // Both flags are false, so the old pod's absence is no miss and age is left as the one reason it
  // can disappear. The new pod still gets its second sample.
  store.record(fetch({{new_pod, at(1050)}}, false, false), 1050);
  // Exactly at the limit it stays; a millisecond later it goes.
  store.forget_old(1100);
  EXPECT_EQ(store.history(old_pod).size(), 1u);
  // The old pod's last sample is now 101 ms old against a limit of 100. The new pod also has a
  // sample from time 1000, yet keeps both, because an object is judged by its newest sample and
  // removed as a whole.
  store.forget_old(1101);
  EXPECT_TRUE(store.history(old_pod).empty());
  EXPECT_EQ(store.history(new_pod).size(), 2u);
  EXPECT_EQ(keys(store.latest_usage_map()), (std::vector<std::string>{"pod/a/new"}));
  // The same rule runs with every stored fetch.
  store.record(fetch({}, false, false), 1151);
  // The newest sample was from 1050, so at 1151 its age is 101 ms and the record call itself drops
  // the pod, without a separate `forget_old`.
  EXPECT_TRUE(store.history(new_pod).empty());
  EXPECT_TRUE(store.latest_usage_map().empty());
}

// Samples of different nodes are added up when they carry the same time, giving one sum per time,
// oldest first. An optional field is summed over the nodes that have it and stays absent if none
// does.
TEST(MetricsStore, ClusterUsageSumsTheNodesPerSamplingTime) {
  MetricsStore store;
  Sample a1{100, 250, 1e9, 10.0, std::nullopt, std::nullopt};
  Sample b1{100, 500, 2e9, std::nullopt, std::nullopt, std::nullopt};
  Sample a2{200, 300, 1e9, std::nullopt, std::nullopt, 5.0};
  Sample b2{200, 100, 3e9, std::nullopt, std::nullopt, 7.0};
  Sample b3{300, 50, 1, std::nullopt, 4.0, std::nullopt};
  // The pod's huge values share the time of the node samples. Any leak of pods into the sum would
  // swamp the expected 750 millicores (250 + 500).
  store.record(fetch({{MetricsKey::node("a"), a1}, {MetricsKey::node("b"), b1}, {MetricsKey::pod("x", "p"), at(100, 9e9, 9e9)}}),
               100);
  store.record(fetch({{MetricsKey::node("a"), a2}, {MetricsKey::node("b"), b2}}), 200);
  store.record(fetch({{MetricsKey::node("b"), b3}}), 300);
  auto sums = store.cluster_usage();
  ASSERT_EQ(sums.size(), 3u);
  // One of two has netRx: present with its value; none has netTx: absent.
  EXPECT_EQ(sums[0], (Sample{100, 750, 3e9, 10.0, std::nullopt, std::nullopt}));
  // The cpu sum is 300 + 100, and both nodes report the file system field, so it adds up to 5 + 7
  // = 12.
  EXPECT_EQ(sums[1], (Sample{200, 400, 4e9, std::nullopt, std::nullopt, 12.0}));
  // Node a vanished (missing from the third fetch): b alone.
  EXPECT_EQ(sums[2], (Sample{300, 50, 1, std::nullopt, 4.0, std::nullopt}));
  EXPECT_TRUE(MetricsStore().cluster_usage().empty());
}

TEST(MetricsStore, AvailabilityIsSetOnceAndStopIsIdempotent) {
  MetricsStore store;
  EXPECT_FALSE(metrics_available(store));
  store.set_available();
  EXPECT_TRUE(metrics_available(store));
  EXPECT_FALSE(store.stop_signal().is_cancelled());
  store.stop();
  store.stop();
  EXPECT_TRUE(store.stop_signal().is_cancelled());
  // No poller was started on this store, and neither `set_available` nor `stop` may pretend
  // otherwise.
  EXPECT_EQ(store.poller_state(), MetricsStore::PollerState::NotStarted);
}

TEST(MetricsPoller, StoppedBeforeItRunsItAsksNothingAndEnds) {
  namespace rt = platform::runtime;
  platform::kube::ClientConfig config;
  config.server = "https://127.0.0.1:9";  // nothing answers: a question would end in "neither"
  auto client = platform::kube::Client::create(rt::executor(), config);
  ASSERT_TRUE(client);
  auto store = std::make_shared<MetricsStore>();
  // The stop comes before the poller gets its first turn, so the poller has to look at the signal
  // before it sends anything.
  store->stop();
  orvu_test::LogCapture log;
  auto done = rt::block_on(rt::executor(), metrics_poller(std::nullopt, *client, store));
  ASSERT_TRUE(done);
  EXPECT_EQ(store->poller_state(), MetricsStore::PollerState::Ended);
  EXPECT_FALSE(metrics_available(*store));
  // Ended state, no availability, no counted fetch and an empty log together show that the poller
  // left before its first question, not after a failed one.
  EXPECT_EQ(store->fetches(), 0u);
  EXPECT_EQ(log.take(), "");
}

// A pod's usage is the sum of its containers, and unreadable quantities count as zero. For "two"
// that is 123m + 1 core = 1123 millicores. "odd" keeps only the 2m of its second container, since
// a bare number, null, a missing usage and a non-object add nothing. Entries without a name or
// namespace are dropped instead of being reported as zero.
TEST(MetricsApiAnswers, PodsSumTheirContainersAndNodesTakeTheirUsage) {
  const bj::value pods = bj::parse(R"({"kind":"PodMetricsList","items":[
    {"metadata":{"name":"two","namespace":"shop"},"containers":[
      {"name":"a","usage":{"cpu":"123m","memory":"77Mi"}},
      {"name":"b","usage":{"cpu":"1","memory":"1Gi"}}]},
    {"metadata":{"name":"empty","namespace":"shop"},"containers":[]},
    {"metadata":{"name":"nocontainers","namespace":"shop"}},
    {"metadata":{"name":"notarray","namespace":"shop"},"containers":{"a":1}},
    {"metadata":{"name":"odd","namespace":"shop"},"containers":[
      {"name":"a","usage":{"cpu":5,"memory":null}},
      {"name":"b","usage":{"cpu":"2m"}},
      {"name":"c"},
      "not a container"]},
    {"metadata":{"name":"nonamespace"},"containers":[]},
    {"metadata":{"namespace":"shop"},"containers":[]},
    {"containers":[]},
    42
  ]})");
  MetricsList got;
  read_pod_metrics(pods, 77, got);
  // Keys are turned into text so that a mismatch prints readably and the order of the list is
  // compared as well.
  std::vector<std::pair<std::string, Sample>> by_text;
  for (const auto& [k, s] : got) by_text.emplace_back(k.text(), s);
  const std::vector<std::pair<std::string, Sample>> want = {
      {"pod/shop/two", Sample{77, 1123, 77.0 * 1024 * 1024 + 1024.0 * 1024 * 1024, {}, {}, {}}},
      {"pod/shop/empty", Sample{77, 0, 0, {}, {}, {}}},
      {"pod/shop/nocontainers", Sample{77, 0, 0, {}, {}, {}}},
      {"pod/shop/notarray", Sample{77, 0, 0, {}, {}, {}}},
      {"pod/shop/odd", Sample{77, 2, 0, {}, {}, {}}},
  };
  EXPECT_EQ(by_text, want);

  const bj::value nodes = bj::parse(R"({"items":[
    {"metadata":{"name":"n1"},"usage":{"cpu":"2","memory":"8Gi"}},
    {"metadata":{"name":"n2"},"usage":{"cpu":"250m"}},
    {"metadata":{"name":"n3"}},
    {"metadata":{},"usage":{"cpu":"1"}}
  ]})");
  MetricsList n;
  read_node_metrics(nodes, 5, n);
  // Four items give three entries: the nameless node is dropped, while the node without usage
  // stays with zeros.
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0].first.text(), "node/n1");
  EXPECT_EQ(n[0].second, (Sample{5, 2000, 8.0 * 1024 * 1024 * 1024, {}, {}, {}}));
  EXPECT_EQ(n[1].second, (Sample{5, 250, 0, {}, {}, {}}));
  EXPECT_EQ(n[2].second, (Sample{5, 0, 0, {}, {}, {}}));

  // Answers that are no lists give nothing.
  for (const char* text : {"null", "[]", R"({"items":{}})", R"({"kind":"Status"})"}) {
    MetricsList none;
    read_pod_metrics(bj::parse(text), 1, none);
    read_node_metrics(bj::parse(text), 1, none);
    EXPECT_TRUE(none.empty()) << text;
  }
}

TEST(MetricsJson, SampleKeysInOrderAndAbsentFieldsNull) {
  // The values sit at the edges of the number formats: a time beyond 32 bits, a fraction, 1e20
  // beyond any 64-bit integer, and a sent-bytes value that is present but 0 and so must not turn
  // into null.
  const Sample full{1700000000123, 1123.5, 1154482176, 10.25, 0, 1e20};
  const Sample bare{0, 0, 0, {}, {}, {}};
  for (const auto& s : {full, bare}) {
    std::string text;
    append_sample_json(text, s);
    bj::value parsed = bj::parse(text);
    const bj::value built = sample_to_json(s);
    // The same numbers and nulls as the value form (integers and doubles alike).
    for (const char* key : {"at", "cpuMillis", "memoryBytes", "netRxBytes", "netTxBytes", "fsUsedBytes"}) {
      ASSERT_EQ(parsed.at(key).is_null(), built.at(key).is_null()) << key << " in " << text;
      // Reading both sides as double is needed because the parsed text may hold an integer where
      // the built value holds a double.
      if (!built.at(key).is_null())
        EXPECT_EQ(parsed.at(key).to_number<double>(), built.at(key).to_number<double>()) << key << " in " << text;
    }
    std::vector<std::string> order;
    // Boost.JSON objects keep insertion order, so walking the parsed object gives the key order of
    // the text.
    for (const auto& kv : parsed.as_object()) order.emplace_back(kv.key());
    EXPECT_EQ(order, (std::vector<std::string>{"at", "cpuMillis", "memoryBytes", "netRxBytes", "netTxBytes",
                                                "fsUsedBytes"}));
  }
  std::string text;
  append_sample_json(text, bare);
  // The exact text also fixes that a whole number is written without a fraction, as 0 and not 0.0
  // or 0E0.
  EXPECT_EQ(text, R"({"at":0,"cpuMillis":0,"memoryBytes":0,"netRxBytes":null,"netTxBytes":null,"fsUsedBytes":null})");
  // The writer appends, so without clearing, the text would hold two objects in a row and the
  // parse would fail.
  text.clear();
  append_sample_json(text, full);
  const auto v = bj::parse(text);
  EXPECT_EQ(v.at("at").to_number<std::uint64_t>(), 1700000000123u);
  EXPECT_EQ(v.at("cpuMillis").to_number<double>(), 1123.5);
  EXPECT_EQ(v.at("netTxBytes").to_number<double>(), 0.0);
  EXPECT_EQ(v.at("fsUsedBytes").to_number<double>(), 1e20);
}

}  // namespace
}  // namespace k8s_core
