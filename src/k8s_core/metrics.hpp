#pragma once
// Node and pod usage of one cluster session: the store that keeps the newest
// samples of every object, and the poller that fills it every 15 s from the
// context's Prometheus when it answers, else from the cluster's resource
// metrics API (metrics.k8s.io), else not at all.
//
// The poller chooses its source once, when it starts, and never switches. A
// fetch that fails keeps what the store holds; the next tick tries again.
// Objects that are gone leave the snapshot after a few fetches that listed
// their half without them, and leave the store altogether once their newest
// sample is older than the window the history covers.
//
// Locks: the status lock and the history lock are never held together, and
// neither across an await. Readers copy what they need under the lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "k8s_core/metrics_timing.hpp"
#include "k8s_core/prometheus.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

inline constexpr std::string_view kMetricsLogTarget = "k8s_core::metrics";

// The answer of one fetch: the samples, and which halves were listed. A half
// that was not listed says nothing about the objects it lacks.
struct UsageFetch {
  MetricsList samples;
  bool pods_listed = false;
  bool nodes_listed = false;
};

// Where usage comes from.
class UsageSource {
 public:
  virtual ~UsageSource() = default;
  virtual platform::runtime::Task<platform::Result<UsageFetch>> fetch() = 0;
};

// The context's Prometheus: its ten queries, both halves or nothing.
class PrometheusMetricsSource final : public UsageSource {
 public:
  explicit PrometheusMetricsSource(PrometheusSource source) : source_(std::move(source)) {}
  platform::runtime::Task<platform::Result<UsageFetch>> fetch() override;

 private:
  PrometheusSource source_;
};

// Unix milliseconds now; 0 before 1970.
std::uint64_t unix_millis_now();

// Lists all PodMetrics, then all NodeMetrics. Each object with a name (and,
// for pods, a namespace) gives one sample: the pods' containers' usage
// summed. A list that fails skips its half, which the answer then does not
// mark as listed. Never fails.
platform::runtime::Task<UsageFetch> fetch_metrics_api_usage(platform::kube::Client client, ApiResource pods,
                                                            ApiResource nodes);

// The samples one PodMetricsList or NodeMetricsList answer gives, stamped
// `at` (the pure part of the fetch above).
void read_pod_metrics(const boost::json::value& list, std::uint64_t at, MetricsList& into);
void read_node_metrics(const boost::json::value& list, std::uint64_t at, MetricsList& into);

// The cluster's resource metrics API.
class MetricsApiSource final : public UsageSource {
 public:
  MetricsApiSource(platform::kube::Client client, ApiResource pods, ApiResource nodes)
      : client_(std::move(client)), pods_(std::move(pods)), nodes_(std::move(nodes)) {}
  platform::runtime::Task<platform::Result<UsageFetch>> fetch() override;

 private:
  platform::kube::Client client_;
  ApiResource pods_;
  ApiResource nodes_;
};

// Key text to sample.
using UsageMap = std::map<std::string, Sample, std::less<>>;

class MetricsStore {
 public:
  enum class PollerState : std::uint8_t { NotStarted, Choosing, Sampling, Ended };

  explicit MetricsStore(MetricsTiming timing = {}) : timing_(timing) {}
  MetricsStore(const MetricsStore&) = delete;
  MetricsStore& operator=(const MetricsStore&) = delete;

  const MetricsTiming& timing() const noexcept { return timing_; }

  // The poller's stop signal: fired by the disconnect and by the teardown of
  // the session; the poller ends at its next wait. Idempotent.
  void stop() const { stop_.cancel(); }
  const platform::runtime::CancellationToken& stop_signal() const noexcept { return stop_; }

  // Set once the poller has a source; never set back.
  bool available() const;
  void set_available();

  // One fetch's samples, appended under the history lock at `now` (Unix ms):
  // each object's list keeps the newest kMetricsHistoryLimit samples; objects
  // of a listed half that the fetch lacks count one miss more; objects whose
  // newest sample is older than the timing's max age leave the store.
  void record(const UsageFetch& fetch, std::uint64_t now);
  // Only the age rule (a tick whose fetch failed).
  void forget_old(std::uint64_t now);

  // The newest sample of every object still present (fewer misses in a row
  // than the timing allows).
  UsageMap latest_usage_map() const;
  // That object's samples, oldest first; empty for an object the store lacks.
  std::vector<Sample> history(const MetricsKey& key) const;
  // The node samples summed per sampling time, ascending: cpu and memory
  // added; each optional field added from the samples that have it, absent
  // when none has.
  std::vector<Sample> cluster_usage() const;

  // For the poller and for tests that wait on it.
  PollerState poller_state() const noexcept { return state_.load(); }
  void set_poller_state(PollerState s) noexcept { state_.store(s); }
  // Fetches that ended (with or without success) since the poller started.
  std::uint64_t fetches() const noexcept { return fetches_.load(); }
  void count_fetch() noexcept { fetches_.fetch_add(1); }

 private:
  struct Series {
    std::deque<Sample> samples;
    int misses = 0;
  };
  void forget_old_locked(std::uint64_t now);

  MetricsTiming timing_;
  platform::runtime::CancellationToken stop_;

  mutable std::mutex status_mutex_;
  bool available_ = false;

  mutable std::mutex history_mutex_;
  std::map<std::string, Series, std::less<>> series_;

  std::atomic<PollerState> state_{PollerState::NotStarted};
  std::atomic<std::uint64_t> fetches_{0};
};

// The store's readers, by the names the commands and the alert rules use.
inline bool metrics_available(const MetricsStore& store) { return store.available(); }
inline UsageMap latest_usage_map(const MetricsStore& store) { return store.latest_usage_map(); }
inline std::vector<Sample> metrics_history(const MetricsStore& store, const MetricsKey& key) {
  return store.history(key);
}

// The session's poller: chooses the source (Prometheus when given and it
// answers, else the metrics API when it serves PodMetrics and NodeMetrics,
// else none, which ends it), then fetches at once and every interval until
// the store's stop signal. Logs under kMetricsLogTarget.
platform::runtime::Task<void> metrics_poller(std::optional<PrometheusSource> prometheus,
                                             platform::kube::Client client, std::shared_ptr<MetricsStore> store);

// Spawns metrics_poller on `ex`.
void start_metrics_poller(const platform::runtime::Executor& ex, std::optional<PrometheusSource> prometheus,
                          platform::kube::Client client, std::shared_ptr<MetricsStore> store);

// The JSON form of a sample: at, cpuMillis, memoryBytes, netRxBytes,
// netTxBytes, fsUsedBytes, in this order; an absent field is null.
boost::json::value sample_to_json(const Sample& s);
// The same, appended as text (answers of tens of thousands of samples).
void append_sample_json(std::string& out, const Sample& s);

}  // namespace k8s_core
