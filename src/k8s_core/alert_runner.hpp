#pragma once
// The alert runner of one cluster session: it holds the context's current
// alert rules, keeps the watches those rules need running by holding leases
// on the session's subscription hub, ticks every 5 s and publishes what fired
// or resolved as batches of AlertEvent on a broadcast channel. Alerts thereby
// run in the background as soon as a context is connected, whether a view is
// open or not.
//
// Rule lists reach the runner in the order they were saved: every saved list
// carries a number taken under the context store's lock, applies run one at a
// time, and a list that waits while a later one arrives is skipped. Without
// that order an editor that saves on every keystroke could leave the runner
// with an older list than contexts.json, and leases replaced by an overtaken
// apply would go unreleased until the hub reclaimed them.
//
// Locks: the rules, leases, statuses, states and log-stream maps each have
// their own std::mutex, held only for in-memory work and never two at once;
// the apply lock (awaitable) is held across a whole apply and across the
// loop's renewal of lost leases, so the lease table changes one apply at a
// time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "k8s_core/alert_rule.hpp"
#include "k8s_core/gvk.hpp"
#include "k8s_core/logs.hpp"
#include "k8s_core/metrics.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "platform/awaitable_mutex.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

inline constexpr std::string_view kAlertRunnerLogTarget = "k8s_core::alert_runner";

// One tick renews every lease far inside the hub's 90 s silence limit and
// evaluates the rules often enough for alerts to feel immediate without
// reading the rows more than needed.
inline constexpr std::chrono::seconds kAlertRunnerInterval{5};
// Batches a receiver may fall behind before it loses the oldest.
inline constexpr std::size_t kAlertEventCapacity = 64;
// The key under which the one pod watch of all log rules is held; it names
// the lease in records and diagnostics.
inline constexpr std::string_view kPodLeaseKey = "__pods_fuer_logs";

// The log-alert streams the runner runs at most; the session's own limit of
// log streams, shared with the log tabs, applies on top.
inline constexpr std::size_t kLogAlertStreamLimit = 20;
// A log-alert pair whose stream ended (refused, failed, the container's log
// ended or the server closed it) is admitted again while it stays wanted, but
// not sooner than this after its last start: a pod whose log cannot be read
// costs one request per half minute, not one per pass.
inline constexpr std::chrono::seconds kLogAlertRetryDelay{30};

struct AlertRunnerTiming {
  // The loop's period; tests shorten it.
  std::chrono::nanoseconds interval = kAlertRunnerInterval;
  // The least time between two starts of one log-alert pair; tests shorten it.
  std::chrono::nanoseconds log_retry = kLogAlertRetryDelay;
};

enum class AlertPhase : std::uint8_t { Firing, Resolved };

// A firing or resolved alert of one rule on one object.
struct AlertEvent {
  std::string rule_id;
  std::string rule_name;
  std::string object;
  Severity severity = Severity::Warning;
  AlertPhase phase = AlertPhase::Firing;
  std::optional<std::string> reason;
  std::uint64_t since = 0;  // Unix seconds
  bool operator==(const AlertEvent&) const = default;
};
// One send on the alert broadcast: shared and read-only.
using AlertBatch = std::shared_ptr<const std::vector<AlertEvent>>;

// Evaluation state of one (rule, object) pair; wall-clock times.
using AlertTime = std::chrono::system_clock::time_point;
struct AlertPending {
  AlertTime since;
  bool operator==(const AlertPending&) const = default;
};
struct AlertFiring {
  AlertTime since;
  AlertTime last_fired;
  bool operator==(const AlertFiring&) const = default;
};
struct AlertAcknowledged {
  AlertTime since;
  bool operator==(const AlertAcknowledged&) const = default;
};
using AlertState = std::variant<AlertPending, AlertFiring, AlertAcknowledged>;
// (rule id, object key)
using AlertStateKey = std::pair<std::string, std::string>;
using AlertStates = std::map<AlertStateKey, AlertState>;

// What a lease of the runner is held for: the watch of one resource rule's
// kind, or the one pod watch all log rules share. Kept apart so that a rule
// whose id happens to read like the pod key cannot take the pod lease's place.
struct RunnerLeaseKey {
  bool pods = false;
  std::string rule_id;  // empty for the pod watch

  static RunnerLeaseKey pod_watch() { return {true, {}}; }
  static RunnerLeaseKey rule(std::string id) { return {false, std::move(id)}; }
  // The rule id, or kPodLeaseKey.
  std::string text() const { return pods ? std::string(kPodLeaseKey) : rule_id; }
  auto operator<=>(const RunnerLeaseKey&) const = default;
};
struct RunnerLease {
  Gvk gvk;
  LeaseId lease = 0;
  bool operator==(const RunnerLease&) const = default;
};
using RunnerLeases = std::map<RunnerLeaseKey, RunnerLease>;

// A running log-alert stream: its task and its session in the log registry
// (0 once the stream was refused, or closed because it ended).
struct LogAlertStream {
  platform::runtime::AbortHandle task;
  std::uint64_t log_session = 0;
  std::chrono::steady_clock::time_point started{};
};
// (rule id, pod name)
using LogAlertStreams = std::map<std::pair<std::string, std::string>, LogAlertStream>;

class AlertRunner {
 public:
  // A runner with no rules, no leases and empty maps, on the session's hub,
  // log registry and metrics store; batches go to `events`.
  static std::shared_ptr<AlertRunner> create(std::shared_ptr<SubscriptionHub> hub, std::shared_ptr<LogRegistry> logs,
                                             std::shared_ptr<MetricsStore> metrics,
                                             platform::runtime::broadcast::Sender<AlertBatch> events,
                                             AlertRunnerTiming timing = {});
  // shutdown().
  ~AlertRunner();
  AlertRunner(const AlertRunner&) = delete;
  AlertRunner& operator=(const AlertRunner&) = delete;

  const std::shared_ptr<SubscriptionHub>& hub() const noexcept { return hub_; }
  const std::shared_ptr<LogRegistry>& logs() const noexcept { return logs_; }
  // The latest usage of every pod and node, for the metrics rules.
  const std::shared_ptr<MetricsStore>& metrics() const noexcept { return metrics_; }
  const AlertRunnerTiming& timing() const noexcept { return timing_; }

  // A receiver of every batch sent from now on; after shutdown() one that
  // is closed.
  platform::runtime::broadcast::Receiver<AlertBatch> subscribe() const;
  // The receiver subscribed when the runner was created, once: the first
  // consumer of the session takes it, so that batches published before any
  // consumer was wired wait for it instead of being lost. Later calls, and
  // calls after shutdown(), answer nothing.
  std::optional<platform::runtime::broadcast::Receiver<AlertBatch>> take_first_receiver();
  // A sender on the same broadcast, for the log-alert tasks; after
  // shutdown() one on a broadcast nobody receives. Log-alert tasks end with
  // the runner, so their copies do not keep the broadcast open for long.
  platform::runtime::broadcast::Sender<AlertBatch> event_sender() const;
  // Sends one batch; with no receiver it is dropped. Empty batches are not sent.
  void publish(std::vector<AlertEvent> batch) const;

  // The end of the runner, at the disconnect or when the session ends: the
  // loop stops at its next wait, every lease in the table goes back to the
  // hub, every log-alert stream is aborted and closed in the log registry,
  // the alert broadcast closes (its receivers end once they have read what
  // was sent), and the maps are emptied. An apply under way acquires nothing after this
  // (what it acquires meanwhile goes straight back). Idempotent; takes only
  // the runner's own locks, then the hub's and the log registry's.
  void shutdown();
  bool stopped() const noexcept { return stopped_.load(); }
  const platform::runtime::CancellationToken& stop_signal() const noexcept { return stop_; }

  // The list last applied, in its order.
  std::vector<AlertRule> rules() const;
  // A copy of the lease table.
  RunnerLeases leases() const;
  // The number of the last saved list that was applied (0: none yet, or the
  // list of the connect).
  std::uint64_t applied_sequence() const;

  // Sets the rule's reason for not evaluating; logs WARN "alert rule not
  // evaluating" {rule, reason} only when the reason is new or different.
  void mark_rule_not_evaluating(const std::string& rule_id, std::string reason);
  // Removes the rule's reason; logs INFO "alert rule evaluating again" {rule}
  // when there was one.
  void clear_rule_status(const std::string& rule_id);
  // Every (rule id, reason) pair, sorted by id, then reason, as bytes.
  std::vector<std::pair<std::string, std::string>> stalled() const;

  // The user's acknowledgement of the alert of (rule, object): a firing
  // alert becomes acknowledged with the same start and reports nothing more
  // until it resolves; true for it and for one acknowledged already, false
  // for a pending or unknown pair.
  bool acknowledge(const std::string& rule_id, const std::string& object);
  // A copy of the states map.
  AlertStates states() const;

  // Runs `f` on the states map under its lock (in-memory work only).
  template <class F>
  decltype(auto) with_states(F&& f) {
    std::lock_guard lock(states_mutex_);
    return std::forward<F>(f)(states_);
  }
  // Runs `f` on the log-alert streams under their lock (in-memory work only).
  template <class F>
  decltype(auto) with_log_streams(F&& f) {
    std::lock_guard lock(log_streams_mutex_);
    return std::forward<F>(f)(log_streams_);
  }

  // ---- used by the apply and the loop (alert_runner.cpp) ----

  // Held across a whole apply and across the loop's renewal of lost leases.
  platform::runtime::AwaitableMutex& apply_lock() noexcept { return apply_lock_; }
  // Records the list saved with number `sequence` as the one to apply next,
  // unless a list saved later (or the same one) was offered already; false
  // when it is skipped.
  bool offer_rules(std::uint64_t sequence, std::vector<AlertRule> rules);
  // The offered list not applied yet, with its number, taken out.
  std::optional<std::pair<std::uint64_t, std::vector<AlertRule>>> take_offered();
  void set_applied_sequence(std::uint64_t sequence);
  void replace_rules(std::vector<AlertRule> rules);
  // Removes the entry under `key` and gives its lease back to the hub.
  void release_runner_lease(const RunnerLeaseKey& key);
  // Enters a lease acquired for `key`; after shutdown() the lease goes back
  // at once and the answer is false.
  bool insert_lease(const RunnerLeaseKey& key, RunnerLease lease);
  // Removes the entries whose lease is still the one given; the keys removed.
  std::vector<RunnerLeaseKey> forget_leases(const std::vector<std::pair<RunnerLeaseKey, LeaseId>>& lost);
  // Drops every state and the status of the rule, without events.
  void drop_rule(const std::string& rule_id);
  void drop_status(const std::string& rule_id);

 private:
  AlertRunner(std::shared_ptr<SubscriptionHub> hub, std::shared_ptr<LogRegistry> logs,
              std::shared_ptr<MetricsStore> metrics, platform::runtime::broadcast::Sender<AlertBatch> events,
              AlertRunnerTiming timing);

  std::shared_ptr<SubscriptionHub> hub_;
  std::shared_ptr<LogRegistry> logs_;
  std::shared_ptr<MetricsStore> metrics_;
  // The broadcast's one sender, dropped by shutdown() to close it, and the
  // receiver kept for the first consumer; both under events_mutex_.
  mutable std::mutex events_mutex_;
  mutable std::optional<platform::runtime::broadcast::Sender<AlertBatch>> events_;
  std::optional<platform::runtime::broadcast::Receiver<AlertBatch>> first_receiver_;
  AlertRunnerTiming timing_;
  platform::runtime::CancellationToken stop_;
  std::atomic<bool> stopped_{false};  // written under leases_mutex_
  platform::runtime::AwaitableMutex apply_lock_;

  mutable std::mutex log_streams_mutex_;
  LogAlertStreams log_streams_;
  mutable std::mutex states_mutex_;
  AlertStates states_;
  mutable std::mutex rules_mutex_;
  std::vector<AlertRule> rules_;
  mutable std::mutex leases_mutex_;
  RunnerLeases leases_;
  mutable std::mutex statuses_mutex_;
  std::map<std::string, std::string> statuses_;
  mutable std::mutex order_mutex_;  // the save order of offered lists
  std::optional<std::uint64_t> newest_offered_;
  std::optional<std::pair<std::uint64_t, std::vector<AlertRule>>> offered_;
  std::uint64_t applied_sequence_ = 0;
};

// Applies a complete rule list now (under the apply lock): rules that are
// gone lose their lease, states and status without events; a disabled rule
// gives its lease back; an enabled resource rule keeps its lease while its
// kind is unchanged, else takes one on (context, kind, all namespaces) and is
// marked with "alert.kindUnwatchable" when that fails; enabled log rules
// share one pod lease, kept once held; a rule that is neither keeps no lease
// of its own. Then the list replaces the stored one. Failures are recorded per
// rule, never returned.
platform::runtime::Task<void> apply_alert_rules(std::shared_ptr<AlertRunner> runner, std::vector<AlertRule> rules);

// A saved list on its way to the runner: offered with its save number, then
// applied unless a list saved later overtook it. Nothing waits for it.
platform::runtime::Task<void> alert_runner_restart_task(std::shared_ptr<AlertRunner> runner, std::uint64_t sequence,
                                                        std::vector<AlertRule> rules);
void spawn_alert_runner_restart(const std::shared_ptr<AlertRunner>& runner, std::uint64_t sequence,
                                std::vector<AlertRule> rules);

// The runner's loop: a tick at once, then every interval (a late tick
// delays the following ones); ends on the stop signal or when the runner is
// gone. Every tick renews the lease table; leases the hub no longer knows are
// logged (WARN "lease expired, acquiring again" {rules}), removed, and set up
// again for the current rules; then the rules are evaluated.
platform::runtime::Task<void> alert_runner_loop(std::weak_ptr<AlertRunner> runner,
                                                platform::runtime::CancellationToken stop);
platform::runtime::AbortHandle start_alert_runner_loop(const platform::runtime::Executor& ex,
                                                       const std::shared_ptr<AlertRunner>& runner);

// What a resource rule reads: its watch's status and rows.
struct WatchedRows {
  SubStatus status;
  std::vector<RowPtr> rows;
};
// The watch of one kind over all namespaces; nothing when there is none.
using WatchedRowsLookup = std::function<std::optional<WatchedRows>(const Gvk&)>;

// One evaluation pass at `now`, called by the loop once per tick: every rule
// in list order decides for each of its objects whether its condition holds
// and advances that pair's state; what fired or resolved goes out as one
// batch. Metrics rules read the store's latest usage, resource rules the rows
// of the hub's watch of their kind; a resource rule without a readable watch
// is marked stalled and its states are left alone, so its alerts neither
// repeat nor resolve while it is blind.
void evaluate_rules(AlertRunner& runner, AlertTime now);
// The same pass over the given usage and watches.
void evaluate_rules(AlertRunner& runner, AlertTime now, const UsageMap& usage, const WatchedRowsLookup& watches);

// Whether a summary row meets a resource rule's predicate.
bool evaluate_predicate(const Predicate& predicate, const ResourceRow& row);

// Whole seconds from `from` to `to`, truncated; 0 when the clock went back.
std::uint64_t elapsed_seconds(AlertTime from, AlertTime to);
// Whole Unix seconds; 0 before 1970.
std::uint64_t unix_seconds(AlertTime t);

// (rule name, object) of every alert that is on (firing or acknowledged)
// and whose rule is still in the runner's list.
std::vector<std::pair<std::string, std::string>> match_rule_targets(const AlertRunner& runner);

}  // namespace k8s_core
