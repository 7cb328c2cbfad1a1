/*
 * Samples CPU and memory usage of pods and nodes at a fixed interval and keeps a bounded history
 * per object. The poller chooses its source once, Prometheus if a trial fetch succeeds and
 * otherwise the metrics API, then records each fetch in a store that readers query under its lock.
 * Series are ordered by key text, and the "pod/" and "node/" prefixes tell the two halves apart.
 * An object leaves the current view after enough missed fetches, but its history goes only when
 * its newest sample is too old. All samples of one metrics API fetch share a timestamp, which the
 * cluster-wide sum relies on.
 */
#include "k8s_core/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "k8s_core/quantity.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace bj = boost::json;
namespace rt = platform::runtime;
namespace kube = platform::kube;

// A clock set before 1970 counts as 0. Casting a negative count would wrap it to a huge time, and
// the age check in the store would then drop every series.
std::uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- the two sources ----------------------------------------------------------

rt::Task<platform::Result<UsageFetch>> PrometheusMetricsSource::fetch() {
  auto run = co_await run_prometheus_query(source_);
  if (!run) co_return std::unexpected(std::move(run).error());
  // One run answers for every pod and node the queries name, or fails whole.
  co_return UsageFetch{std::move(*run), true, true};
}

namespace {

// A quantity member: its text read by `reader`; anything else adds nothing.
double quantity(const bj::object* usage, std::string_view name, double (*reader)(std::string_view)) {
  if (!usage) return 0;
  const auto* v = usage->if_contains(name);
  if (!v || !v->is_string()) return 0;
  return reader(v->as_string());
}

const bj::object* member_object(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v ? v->if_object() : nullptr;
}

const bj::string* member_text(const bj::object* o, std::string_view name) {
  if (!o) return nullptr;
  const auto* v = o->if_contains(name);
  return v ? v->if_string() : nullptr;
}

const bj::array* items_of(const bj::value& list) {
  const auto* o = list.if_object();
  if (!o) return nullptr;
  const auto* items = o->if_contains("items");
  return items ? items->if_array() : nullptr;
}

}  // namespace

// Adds up the containers of each pod: two containers using 100 and 250 millicores give one sample
// of 350. A pod without a container list still gets a sample of zeros, so the store counts it as
// seen. Entries without a name or namespace are skipped, since no key can be built for them.
void read_pod_metrics(const bj::value& list, std::uint64_t at, MetricsList& into) {
  const auto* items = items_of(list);
  if (!items) return;
  for (const auto& item : *items) {
    const auto* o = item.if_object();
    if (!o) continue;
    const auto* meta = member_object(*o, "metadata");
    const auto* name = member_text(meta, "name");
    const auto* ns = member_text(meta, "namespace");
    if (!name || !ns) continue;
    Sample s;
    s.at = at;
    const auto* containers = o->if_contains("containers");
    if (containers && containers->is_array()) {
      for (const auto& c : containers->as_array()) {
        const auto* co = c.if_object();
        if (!co) continue;
        const auto* usage = member_object(*co, "usage");
        s.cpu_millis += quantity(usage, "cpu", &parse_cpu_millis);
        s.memory_bytes += quantity(usage, "memory", &parse_memory_bytes);
      }
    }
    into.emplace_back(MetricsKey::pod(std::string(*ns), std::string(*name)), s);
  }
}

// Unlike a pod, a node carries its usage on the item itself, so there is nothing to add up. The
// caller's time goes into each sample unchanged.
void read_node_metrics(const bj::value& list, std::uint64_t at, MetricsList& into) {
  const auto* items = items_of(list);
  if (!items) return;
  for (const auto& item : *items) {
    const auto* o = item.if_object();
    if (!o) continue;
    const auto* name = member_text(member_object(*o, "metadata"), "name");
    if (!name) continue;
    const auto* usage = member_object(*o, "usage");
    Sample s;
    s.at = at;
    s.cpu_millis = quantity(usage, "cpu", &parse_cpu_millis);
    s.memory_bytes = quantity(usage, "memory", &parse_memory_bytes);
    into.emplace_back(MetricsKey::node(std::string(*name)), s);
  }
}

// The two halves fail independently: a list that fails leaves its flag false and its error is
// dropped, so the store does not count those objects as missing. If both fail, the result is an
// empty fetch, not an error.
rt::Task<UsageFetch> fetch_metrics_api_usage(kube::Client client, ApiResource pods, ApiResource nodes) {
  UsageFetch out;
  // Taken once, before both requests, so that every sample carries the same time. cluster_usage
  // groups nodes by exact equality of this value.
  const std::uint64_t at = unix_millis_now();
  // All namespaces, no selector, no limit: one answer per half.
  kube::ResourceRef pod_ref{pods.kind.group, pods.kind.version, pods.kind.plural, ""};
  kube::ListOptions all;
  auto pod_list = co_await client.list(std::move(pod_ref), all);
  if (pod_list) {
    out.pods_listed = true;
    read_pod_metrics(*pod_list, at, out.samples);
  }
  kube::ResourceRef node_ref{nodes.kind.group, nodes.kind.version, nodes.kind.plural, ""};
  auto node_list = co_await client.list(std::move(node_ref), all);
  if (node_list) {
    out.nodes_listed = true;
    read_node_metrics(*node_list, at, out.samples);
  }
  co_return out;
}

rt::Task<platform::Result<UsageFetch>> MetricsApiSource::fetch() {
  co_return co_await fetch_metrics_api_usage(client_, pods_, nodes_);
}

// ---- the store ----------------------------------------------------------------

bool MetricsStore::available() const {
  std::lock_guard lock(status_mutex_);
  return available_;
}

// The poller calls this once it has a source; a later fetch that fails does not take it back.
void MetricsStore::set_available() {
  std::lock_guard lock(status_mutex_);
  available_ = true;
}

// Works in two passes under one lock: first every series of a listed half gets one more miss, then
// each object the fetch names is set back to 0. With a threshold of 3, an object absent from three
// listed fetches in a row goes 1, 2, 3 and drops out of latest_usage_map, while history still
// returns its samples.
void MetricsStore::record(const UsageFetch& fetch, std::uint64_t now) {
  std::lock_guard lock(history_mutex_);
  // Every object of a listed half counts as missing until the fetch names it.
  for (auto& [text, series] : series_) {
    const bool pod = text.starts_with("pod/");
    if (pod ? fetch.pods_listed : fetch.nodes_listed) {
      // Stops at the threshold, so an object that stays away for long cannot overflow the counter.
      if (series.misses < timing_.misses_before_gone) ++series.misses;
    }
  }
  for (const auto& [key, sample] : fetch.samples) {
    std::string text = key.text();
    auto it = series_.find(text);
    if (it == series_.end()) it = series_.emplace(std::move(text), Series{}).first;
    auto& series = it->second;
    // Makes room before the push, so a series does not grow past the limit; the oldest sample goes
    // first.
    if (series.samples.size() >= kMetricsHistoryLimit) series.samples.pop_front();
    series.samples.push_back(sample);
    series.misses = 0;
  }
  forget_old_locked(now);
}

void MetricsStore::forget_old(std::uint64_t now) {
  std::lock_guard lock(history_mutex_);
  forget_old_locked(now);
}

// The caller must hold history_mutex_. Whole series go, judged by their newest sample; old samples
// in a series that is still fed are bounded by the history limit instead. With a max_age of 1000
// and now at 5000, a series last sampled at 3999 is erased and one at 4000 stays.
void MetricsStore::forget_old_locked(std::uint64_t now) {
  const auto max_age = static_cast<std::uint64_t>(std::max<std::int64_t>(0, timing_.max_age.count()));
  // Both values are unsigned, so the subtraction below would wrap to a huge limit and erase
  // everything.
  if (now < max_age) return;
  const std::uint64_t oldest = now - max_age;
  std::erase_if(series_, [&](const auto& entry) {
    const auto& samples = entry.second.samples;
    return samples.empty() || samples.back().at < oldest;
  });
}

UsageMap MetricsStore::latest_usage_map() const {
  UsageMap out;
  std::lock_guard lock(history_mutex_);
  for (const auto& [text, series] : series_) {
    // The misses decide here, not the age: a series can be hidden from this map and still be held
    // for history.
    if (series.samples.empty() || series.misses >= timing_.misses_before_gone) continue;
    out.emplace_hint(out.end(), text, series.samples.back());
  }
  return out;
}

// An unknown key gives an empty list. The key text is built before locking to keep the lock short.
std::vector<Sample> MetricsStore::history(const MetricsKey& key) const {
  const std::string text = key.text();
  std::lock_guard lock(history_mutex_);
  auto it = series_.find(text);
  if (it == series_.end()) return {};
  return std::vector<Sample>(it->second.samples.begin(), it->second.samples.end());
}

// Sums the nodes per sample time, oldest first. If node a has 200 millicores at time 1000 and 300
// at 2000, and node b has 100 at 1000 only, the result is 300 at 1000 and 300 at 2000. A node
// missing at some time just makes that sum smaller.
std::vector<Sample> MetricsStore::cluster_usage() const {
  std::map<std::uint64_t, Sample> groups;
  {
    std::lock_guard lock(history_mutex_);
    // The keys are ordered, so all node series lie next to each other: the walk starts at the
    // first and ends at the first key without the prefix.
    for (auto it = series_.lower_bound(std::string_view("node/")); it != series_.end(); ++it) {
      if (!it->first.starts_with("node/")) break;
      for (const auto& s : it->second.samples) {
        auto [g, fresh] = groups.try_emplace(s.at);
        auto& sum = g->second;
        if (fresh) sum.at = s.at;
        sum.cpu_millis += s.cpu_millis;
        sum.memory_bytes += s.memory_bytes;
        auto add = [](std::optional<double>& into, const std::optional<double>& v) {
          // The sum stays unset until some node has a value, and nodes without one add nothing:
          // none, 5 and 7 give 12, while none throughout stays none and not 0.
          if (v) into = into.value_or(0) + *v;
        };
        add(sum.net_rx_bytes, s.net_rx_bytes);
        add(sum.net_tx_bytes, s.net_tx_bytes);
        add(sum.fs_used_bytes, s.fs_used_bytes);
      }
    }
  }
  // The lock is already released here; the groups are a private copy.
  std::vector<Sample> out;
  out.reserve(groups.size());
  for (auto& [at, sum] : groups) out.push_back(sum);
  return out;
}

// ---- the poller ---------------------------------------------------------------

namespace {

// Marks the poller ended however its task ends (returned, or aborted with
// the runtime).
struct EndedMark {
  MetricsStore& store;
  ~EndedMark() { store.set_poller_state(MetricsStore::PollerState::Ended); }
};

std::string prometheus_error_text(const platform::Error& e) { return orvu_transport::error_text(e); }

// The metrics API, when it serves both kinds; PodMetrics is asked first and
// NodeMetrics only when it is served.
rt::Task<std::unique_ptr<UsageSource>> metrics_api_source(kube::Client client) {
  // Both kinds are needed: if either is not found the result is null, and the poller then has no
  // source at all.
  Gvk pods_gvk{"metrics.k8s.io", "v1beta1", "PodMetrics"};
  auto pods = co_await discover_kind(client, pods_gvk);
  if (!pods) co_return nullptr;
  Gvk nodes_gvk{"metrics.k8s.io", "v1beta1", "NodeMetrics"};
  auto nodes = co_await discover_kind(client, nodes_gvk);
  if (!nodes) co_return nullptr;
  co_return std::make_unique<MetricsApiSource>(std::move(client), std::move(*pods), std::move(*nodes));
}

// Waits for the stop signal or the deadline; true when stopped.
rt::Task<bool> stopped_before(const rt::CancellationToken& stop, rt::Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Looked at first so that a stop already given wins even when the deadline has passed too and
  // both waits would be ready.
  if (stop.is_cancelled()) co_return true;
  // The first wait to finish cancels the other. Index 0 is the left operand, the stop signal, so
  // swapping the operands would turn the answer around.
  auto r = co_await (stop.cancelled() || rt::sleep_until(deadline));
  co_return r.index() == 0;
}

}  // namespace

// Runs in order: choose a source, mark the store available, then fetch and record until stopped.
// The choice is never repeated, so a source that fails later is asked again at each tick and not
// exchanged for the other.
rt::Task<void> metrics_poller(std::optional<PrometheusSource> prometheus, kube::Client client,
                              std::shared_ptr<MetricsStore> store) {
  // Comes before any return, so that a poller that never got to choose is marked as ended too. It
  // refers to the store through the parameter, which outlives this local.
  EndedMark ended{*store};
  const rt::CancellationToken stop = store->stop_signal();
  // A session disconnected before its poller ran asks nothing at all.
  if (stop.is_cancelled()) co_return;
  store->set_poller_state(MetricsStore::PollerState::Choosing);

  std::unique_ptr<UsageSource> source;
  if (prometheus) {
    auto candidate = std::make_unique<PrometheusMetricsSource>(std::move(*prometheus));
    prometheus.reset();
    // A probe: it shows whether Prometheus answers; its samples are not kept.
    auto probe = co_await candidate->fetch();
    if (probe) {
      LOG_INFO(kMetricsLogTarget, "Prometheus answers, querying it", {"count", probe->samples.size()});
      source = std::move(candidate);
    } else {
      LOG_WARN(kMetricsLogTarget, "Prometheus nicht nutzbar -- weiter mit metrics-server",
               {"error", prometheus_error_text(probe.error())});
    }
  }
  if (!source) {
    // The probe may have taken a while, so the stop signal is looked at again before more requests
    // go out.
    if (stop.is_cancelled()) co_return;
    source = co_await metrics_api_source(client);
    if (source) LOG_INFO(kMetricsLogTarget, "metrics-server found, querying it");
  }
  if (!source) {
    LOG_INFO(kMetricsLogTarget, "neither Prometheus nor metrics-server -- no metrics");
    co_return;
  }
  // Means that a source was chosen, not that there is data: the first sample is recorded only in
  // the loop below.
  store->set_available();
  store->set_poller_state(MetricsStore::PollerState::Sampling);

  const auto interval = std::chrono::duration_cast<rt::Duration>(store->timing().interval);
  // The first tick is now; a late tick moves the ones after it instead of
  // being caught up.
  auto next = rt::Clock::now();
  for (;;) {
    if (co_await stopped_before(stop, next)) co_return;
    const auto fired = rt::Clock::now();
    // With an interval of 15 s, a tick at 0 plans the next for 15. If the fetch lasts 20 s, that
    // tick fires at 20 and the one after is planned for 35, not 30. Fetches never overlap, as each
    // is awaited here.
    next = std::max(next, fired) + interval;
    // The fetch runs to its end; the stop signal is looked at before the next one.
    auto fetched = co_await source->fetch();
    const std::uint64_t now = unix_millis_now();
    if (fetched) {
      LOG_DEBUG(kMetricsLogTarget, "metrics fetched", {"count", fetched->samples.size()});
      store->record(*fetched, now);
    } else {
      LOG_WARN(kMetricsLogTarget, "metrics not available", {"error", prometheus_error_text(fetched.error())});
      // A failed fetch says nothing about which objects exist, so no misses are counted. Ageing
      // goes on, so a long outage still empties the store.
      store->forget_old(now);
    }
    // Failed fetches count as well.
    store->count_fetch();
  }
}

// No handle is kept, so the poller is stopped through the store's stop signal. The task shares
// ownership of the store, which therefore lives at least as long as the task.
void start_metrics_poller(const rt::Executor& ex, std::optional<PrometheusSource> prometheus, kube::Client client,
                          std::shared_ptr<MetricsStore> store) {
  rt::spawn_detached(ex, metrics_poller(std::move(prometheus), std::move(client), std::move(store)), "metrics_poller");
}

// ---- JSON ---------------------------------------------------------------------

bj::value sample_to_json(const Sample& s) {
  bj::object o;
  o.reserve(6);
  o.emplace("at", s.at);
  o.emplace("cpuMillis", s.cpu_millis);
  o.emplace("memoryBytes", s.memory_bytes);
  auto opt = [](const std::optional<double>& v) { return v ? bj::value(*v) : bj::value(nullptr); };
  o.emplace("netRxBytes", opt(s.net_rx_bytes));
  o.emplace("netTxBytes", opt(s.net_tx_bytes));
  o.emplace("fsUsedBytes", opt(s.fs_used_bytes));
  return o;
}

namespace {

// A number as JSON writes it (finite values only reach here; a value that is
// not finite, which no reader produces, is written as null).
void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest text that reads back as the same double; never "inf" or "nan".
  fmt::format_to(std::back_inserter(out), "{}", v);
}

void append_optional(std::string& out, const std::optional<double>& v) {
  if (v) append_number(out, *v);
  else out += "null";
}

}  // namespace

// Writes the same members in the same order as sample_to_json, but straight into the text without
// building a value; a change to one has to be made in the other. It only appends, so separators
// between samples are up to the caller.
void append_sample_json(std::string& out, const Sample& s) {
  out += "{\"at\":";
  fmt::format_to(std::back_inserter(out), "{}", s.at);
  out += ",\"cpuMillis\":";
  append_number(out, s.cpu_millis);
  out += ",\"memoryBytes\":";
  append_number(out, s.memory_bytes);
  out += ",\"netRxBytes\":";
  append_optional(out, s.net_rx_bytes);
  out += ",\"netTxBytes\":";
  append_optional(out, s.net_tx_bytes);
  out += ",\"fsUsedBytes\":";
  append_optional(out, s.fs_used_bytes);
  out += '}';
}

}  // namespace k8s_core
