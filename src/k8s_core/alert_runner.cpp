#include "k8s_core/alert_runner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>
#include <unordered_set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "k8s_core/core_error.hpp"
#include "k8s_core/log_alert.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/log.hpp"
#include "platform/text_case.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = kAlertRunnerLogTarget;

Gvk gvk_of(const GvkDto& dto) { return Gvk{dto.group, dto.version, dto.kind}; }

Gvk pod_gvk() { return Gvk{"", "v1", "Pod"}; }

const ResourcesSource* resources_of(const AlertRule& rule) { return std::get_if<ResourcesSource>(&rule.source); }
bool is_log_rule(const AlertRule& rule) { return std::holds_alternative<LogsSource>(rule.source); }

// Acquires the watch of `gvk` over all namespaces for `key`, unless the
// table holds that key on the same kind already.
rt::Task<std::expected<void, CoreError>> hold_watch(std::shared_ptr<AlertRunner> runner, RunnerLeaseKey key,
                                                    Gvk gvk) {
  auto table = runner->leases();
  if (auto it = table.find(key); it != table.end()) {
    if (it->second.gvk == gvk) co_return std::expected<void, CoreError>{};
    runner->release_runner_lease(key);
  }
  if (runner->stopped()) co_return std::expected<void, CoreError>{};
  // Named first: g++ 12 frees temporaries inside a co_await expression too early.
  Gvk wanted = gvk;
  Scope everywhere = Scope::all();
  auto acquired = co_await runner->hub()->acquire_subscription(std::move(wanted), std::move(everywhere));
  if (!acquired) co_return std::unexpected(std::move(acquired).error());
  runner->insert_lease(key, RunnerLease{std::move(gvk), acquired->lease});
  co_return std::expected<void, CoreError>{};
}

// Step 2.2: an enabled resource rule's own watch.
rt::Task<void> set_up_resource_rule(std::shared_ptr<AlertRunner> runner, AlertRule rule) {
  const ResourcesSource& source = std::get<ResourcesSource>(rule.source);
  RunnerLeaseKey key = RunnerLeaseKey::rule(rule.id);
  Gvk gvk = gvk_of(source.gvk);
  auto held = co_await hold_watch(runner, std::move(key), std::move(gvk));
  if (!held && !runner->stopped()) {
    runner->mark_rule_not_evaluating(
        rule.id, orvu_transport::translate("alert.kindUnwatchable",
                                           {{"kind", source.gvk.kind}, {"error", to_text(held.error())}}));
  }
}

// Step 2.3: the one pod watch of the log rules, kept once held.
rt::Task<void> set_up_pod_watch(std::shared_ptr<AlertRunner> runner) {
  if (runner->leases().contains(RunnerLeaseKey::pod_watch())) co_return;
  RunnerLeaseKey key = RunnerLeaseKey::pod_watch();
  Gvk gvk = pod_gvk();
  auto held = co_await hold_watch(runner, std::move(key), std::move(gvk));
  if (!held && !runner->stopped())
    LOG_WARN(kLog, "log alerts without a pod watch", {"error", to_text(held.error())});
}

// The apply itself; the caller holds the apply lock.
rt::Task<void> apply_locked(std::shared_ptr<AlertRunner> runner, std::vector<AlertRule> rules) {
  if (runner->stopped()) co_return;
  std::set<std::string> kept;
  for (const auto& r : rules) kept.insert(r.id);
  // Rules that are gone: lease, states and status go, without events.
  for (const auto& old : runner->rules()) {
    if (kept.contains(old.id)) continue;
    runner->release_runner_lease(RunnerLeaseKey::rule(old.id));
    runner->drop_rule(old.id);
  }
  for (const auto& rule : rules) {
    if (runner->stopped()) co_return;
    // A status is the reason a resource rule cannot read its rows; a rule of
    // another source has none to show.
    if (!resources_of(rule)) runner->drop_status(rule.id);
    if (!rule.enabled) {
      // Open alerts resolve in the next evaluation while the watch still
      // runs through the hub's grace period.
      runner->release_runner_lease(RunnerLeaseKey::rule(rule.id));
      continue;
    }
    if (resources_of(rule)) {
      co_await set_up_resource_rule(runner, rule);
      continue;
    }
    // A rule that changed from a resource rule to another source must not
    // keep the watch of its former kind renewed for ever.
    runner->release_runner_lease(RunnerLeaseKey::rule(rule.id));
    if (is_log_rule(rule)) co_await set_up_pod_watch(runner);
    // Metrics rules read the metrics store and need no watch.
  }
  if (runner->stopped()) co_return;
  runner->replace_rules(std::move(rules));
}

}  // namespace

// ---- AlertRunner -------------------------------------------------------------

AlertRunner::AlertRunner(std::shared_ptr<SubscriptionHub> hub, std::shared_ptr<LogRegistry> logs,
                         std::shared_ptr<MetricsStore> metrics, rt::broadcast::Sender<AlertBatch> events,
                         AlertRunnerTiming timing)
    : hub_(std::move(hub)),
      logs_(std::move(logs)),
      metrics_(std::move(metrics)),
      timing_(timing) {
  first_receiver_.emplace(events.subscribe());
  events_.emplace(std::move(events));
}

std::shared_ptr<AlertRunner> AlertRunner::create(std::shared_ptr<SubscriptionHub> hub,
                                                 std::shared_ptr<LogRegistry> logs,
                                                 std::shared_ptr<MetricsStore> metrics,
                                                 rt::broadcast::Sender<AlertBatch> events, AlertRunnerTiming timing) {
  return std::shared_ptr<AlertRunner>(
      new AlertRunner(std::move(hub), std::move(logs), std::move(metrics), std::move(events), timing));
}

AlertRunner::~AlertRunner() { shutdown(); }

void AlertRunner::publish(std::vector<AlertEvent> batch) const {
  if (batch.empty()) return;
  auto shared = std::make_shared<const std::vector<AlertEvent>>(std::move(batch));
  std::lock_guard lock(events_mutex_);
  if (events_) events_->send(std::move(shared));
}

rt::broadcast::Receiver<AlertBatch> AlertRunner::subscribe() const {
  std::lock_guard lock(events_mutex_);
  if (!events_) return {};
  return events_->subscribe();
}

rt::broadcast::Sender<AlertBatch> AlertRunner::event_sender() const {
  {
    std::lock_guard lock(events_mutex_);
    if (events_) return *events_;
  }
  return rt::broadcast::channel<AlertBatch>(1).first;
}

std::optional<rt::broadcast::Receiver<AlertBatch>> AlertRunner::take_first_receiver() {
  std::lock_guard lock(events_mutex_);
  return std::exchange(first_receiver_, std::nullopt);
}

void AlertRunner::shutdown() {
  RunnerLeases leases;
  {
    std::lock_guard lock(leases_mutex_);
    if (stopped_.load()) return;
    stopped_.store(true);
    leases.swap(leases_);
  }
  stop_.cancel();
  for (const auto& [key, lease] : leases) hub_->release_lease(lease.lease);
  LogAlertStreams streams;
  {
    std::lock_guard lock(log_streams_mutex_);
    streams.swap(log_streams_);
  }
  for (const auto& [key, stream] : streams) {
    stream.task.abort();
    if (logs_) logs_->close_session(stream.log_session);
  }
  {
    std::lock_guard lock(states_mutex_);
    states_.clear();
  }
  {
    std::lock_guard lock(statuses_mutex_);
    statuses_.clear();
  }
  {
    std::lock_guard lock(rules_mutex_);
    rules_.clear();
  }
  {
    std::lock_guard lock(order_mutex_);
    offered_.reset();
  }
  // The consumers and forwarders of a disconnected context end now, not only
  // when the last holder of the session lets it go.
  std::optional<rt::broadcast::Sender<AlertBatch>> sender;
  std::optional<rt::broadcast::Receiver<AlertBatch>> unclaimed;
  {
    std::lock_guard lock(events_mutex_);
    sender.swap(events_);
    unclaimed.swap(first_receiver_);
  }
  sender.reset();
  unclaimed.reset();
  LOG_DEBUG(kLog, "alert runner ended", {"context", hub_->context()}, {"leases", leases.size()},
            {"streams", streams.size()});
}

std::vector<AlertRule> AlertRunner::rules() const {
  std::lock_guard lock(rules_mutex_);
  return rules_;
}

RunnerLeases AlertRunner::leases() const {
  std::lock_guard lock(leases_mutex_);
  return leases_;
}

std::uint64_t AlertRunner::applied_sequence() const {
  std::lock_guard lock(order_mutex_);
  return applied_sequence_;
}

void AlertRunner::mark_rule_not_evaluating(const std::string& rule_id, std::string reason) {
  if (stopped()) return;
  bool changed = false;
  {
    std::lock_guard lock(statuses_mutex_);
    auto [it, inserted] = statuses_.try_emplace(rule_id, reason);
    changed = inserted || it->second != reason;
    if (!inserted) it->second = reason;
  }
  if (changed) LOG_WARN(kLog, "alert rule not evaluating", {"rule", rule_id}, {"reason", reason});
}

void AlertRunner::clear_rule_status(const std::string& rule_id) {
  bool had = false;
  {
    std::lock_guard lock(statuses_mutex_);
    had = statuses_.erase(rule_id) > 0;
  }
  if (had) LOG_INFO(kLog, "alert rule evaluating again", {"rule", rule_id});
}

std::vector<std::pair<std::string, std::string>> AlertRunner::stalled() const {
  std::vector<std::pair<std::string, std::string>> out;
  {
    std::lock_guard lock(statuses_mutex_);
    out.assign(statuses_.begin(), statuses_.end());
  }
  // std::string compares as unsigned bytes.
  std::sort(out.begin(), out.end());
  return out;
}

bool AlertRunner::offer_rules(std::uint64_t sequence, std::vector<AlertRule> rules) {
  std::lock_guard lock(order_mutex_);
  if (stopped()) return false;
  if (newest_offered_ && sequence <= *newest_offered_) return false;
  newest_offered_ = sequence;
  offered_.emplace(sequence, std::move(rules));
  return true;
}

std::optional<std::pair<std::uint64_t, std::vector<AlertRule>>> AlertRunner::take_offered() {
  std::lock_guard lock(order_mutex_);
  return std::exchange(offered_, std::nullopt);
}

void AlertRunner::set_applied_sequence(std::uint64_t sequence) {
  std::lock_guard lock(order_mutex_);
  applied_sequence_ = sequence;
}

void AlertRunner::replace_rules(std::vector<AlertRule> rules) {
  std::lock_guard lock(rules_mutex_);
  rules_ = std::move(rules);
}

void AlertRunner::release_runner_lease(const RunnerLeaseKey& key) {
  std::optional<RunnerLease> taken;
  {
    std::lock_guard lock(leases_mutex_);
    if (auto it = leases_.find(key); it != leases_.end()) {
      taken = it->second;
      leases_.erase(it);
    }
  }
  if (taken) hub_->release_lease(taken->lease);
}

bool AlertRunner::insert_lease(const RunnerLeaseKey& key, RunnerLease lease) {
  std::optional<LeaseId> give_back;
  bool entered = false;
  {
    std::lock_guard lock(leases_mutex_);
    if (stopped_.load()) {
      give_back = lease.lease;
    } else {
      if (auto it = leases_.find(key); it != leases_.end()) give_back = it->second.lease;
      leases_.insert_or_assign(key, std::move(lease));
      entered = true;
    }
  }
  if (give_back) hub_->release_lease(*give_back);
  return entered;
}

std::vector<RunnerLeaseKey> AlertRunner::forget_leases(const std::vector<std::pair<RunnerLeaseKey, LeaseId>>& lost) {
  std::vector<RunnerLeaseKey> removed;
  std::lock_guard lock(leases_mutex_);
  for (const auto& [key, lease] : lost) {
    auto it = leases_.find(key);
    if (it == leases_.end() || it->second.lease != lease) continue;
    leases_.erase(it);
    removed.push_back(key);
  }
  return removed;
}

void AlertRunner::drop_rule(const std::string& rule_id) {
  {
    std::lock_guard lock(states_mutex_);
    std::erase_if(states_, [&](const auto& entry) { return entry.first.first == rule_id; });
  }
  drop_status(rule_id);
}

bool AlertRunner::acknowledge(const std::string& rule_id, const std::string& object) {
  std::lock_guard lock(states_mutex_);
  auto it = states_.find(AlertStateKey{rule_id, object});
  if (it == states_.end()) return false;
  if (const auto* firing = std::get_if<AlertFiring>(&it->second)) {
    it->second = AlertAcknowledged{firing->since};
    return true;
  }
  return std::holds_alternative<AlertAcknowledged>(it->second);
}

AlertStates AlertRunner::states() const {
  std::lock_guard lock(states_mutex_);
  return states_;
}

void AlertRunner::drop_status(const std::string& rule_id) {
  std::lock_guard lock(statuses_mutex_);
  statuses_.erase(rule_id);
}

// ---- apply, restart, loop ----------------------------------------------------

rt::Task<void> apply_alert_rules(std::shared_ptr<AlertRunner> runner, std::vector<AlertRule> rules) {
  auto guard = co_await runner->apply_lock().lock();
  co_await apply_locked(std::move(runner), std::move(rules));
}

rt::Task<void> alert_runner_restart_task(std::shared_ptr<AlertRunner> runner, std::uint64_t sequence,
                                         std::vector<AlertRule> rules) {
  if (!runner->offer_rules(sequence, std::move(rules))) co_return;
  // Waiters get the lock in arrival order; whoever holds it applies the
  // newest list offered by then, so a list overtaken while it waited is
  // never applied and the tasks that come after find nothing left to do.
  auto guard = co_await runner->apply_lock().lock();
  auto offered = runner->take_offered();
  if (!offered) co_return;
  co_await apply_locked(runner, std::move(offered->second));
  runner->set_applied_sequence(offered->first);
}

void spawn_alert_runner_restart(const std::shared_ptr<AlertRunner>& runner, std::uint64_t sequence,
                                std::vector<AlertRule> rules) {
  rt::spawn_detached(alert_runner_restart_task(runner, sequence, std::move(rules)), "alert runner restart");
}

namespace {

// One tick: renew, set up again what the hub lost, evaluate.
rt::Task<void> runner_tick(std::shared_ptr<AlertRunner> runner) {
  std::vector<std::pair<RunnerLeaseKey, LeaseId>> lost;
  for (const auto& [key, lease] : runner->leases())
    if (!runner->hub()->renew_lease(lease.lease)) lost.emplace_back(key, lease.lease);

  if (!lost.empty()) {
    LOG_WARN(kLog, "lease expired, acquiring again", {"rules", lost.size()});
    // Named first: g++ 12 frees temporaries inside a co_await expression too early.
    rt::Task<void> stopping = runner->stop_signal().cancelled();
    rt::Task<rt::AwaitableMutex::Guard> locking = runner->apply_lock().lock();
    auto won = co_await (std::move(stopping) || std::move(locking));
    if (won.index() == 0 || runner->stopped()) co_return;
    // An apply that ran meanwhile may have put a fresh lease under a key
    // already; only the entries still holding the lost lease are set up again.
    const auto removed = runner->forget_leases(lost);
    const bool pods_lost =
        std::find(removed.begin(), removed.end(), RunnerLeaseKey::pod_watch()) != removed.end();
    for (const auto& rule : runner->rules()) {
      if (!rule.enabled) continue;
      if (resources_of(rule)) {
        if (std::find(removed.begin(), removed.end(), RunnerLeaseKey::rule(rule.id)) != removed.end())
          co_await set_up_resource_rule(runner, rule);
      } else if (is_log_rule(rule) && pods_lost) {
        co_await set_up_pod_watch(runner);
      }
    }
  }
  evaluate_rules(*runner, std::chrono::system_clock::now());
}

}  // namespace

rt::Task<void> alert_runner_loop(std::weak_ptr<AlertRunner> weak, rt::CancellationToken stop) {
  auto interval = rt::Duration(kAlertRunnerInterval);
  if (auto runner = weak.lock())
    interval = std::chrono::duration_cast<rt::Duration>(runner->timing().interval);
  auto next = rt::Clock::now();  // the first tick at once
  while (true) {
    // Named first: g++ 12 frees temporaries inside a co_await expression too early.
    rt::Task<void> stopping = stop.cancelled();
    rt::Task<void> ticking = rt::sleep_until(next);
    auto woke = co_await (std::move(stopping) || std::move(ticking));
    if (woke.index() == 0) break;
    // A late tick pushes the following ones back instead of bunching them.
    next = std::max(next + interval, rt::Clock::now());
    auto runner = weak.lock();
    if (!runner || runner->stopped()) break;
    co_await runner_tick(std::move(runner));
  }
  LOG_DEBUG(kLog, "alert runner loop ended");
}

rt::AbortHandle start_alert_runner_loop(const rt::Executor& ex, const std::shared_ptr<AlertRunner>& runner) {
  return rt::spawn(ex, alert_runner_loop(runner, runner->stop_signal()), "alert runner loop").abort_handle();
}

// ---- evaluation ----------------------------------------------------------------

std::uint64_t elapsed_seconds(AlertTime from, AlertTime to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

std::uint64_t unix_seconds(AlertTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

namespace {

// The leading run of digits, "-" and "." of a cell as a number.
std::optional<double> leading_number(const std::string& text) {
  std::size_t run = 0;
  while (run < text.size() && ((text[run] >= '0' && text[run] <= '9') || text[run] == '-' || text[run] == '.')) ++run;
  if (run == 0) return std::nullopt;
  double number = 0;
  const char* end = text.data() + run;
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return number;
}

// A predicate tested against many rows: the searched text is lower-cased
// once, and the rows' reasons share one buffer.
class RowTest {
 public:
  explicit RowTest(const Predicate& predicate) : predicate_(predicate) {
    if (const auto* p = std::get_if<ReasonContains>(&predicate_)) needle_ = platform::text::lower_unicode(p->text);
  }
  bool operator()(const ResourceRow& row) {
    if (const auto* p = std::get_if<StatusIs>(&predicate_)) return row.status == p->status;
    if (std::holds_alternative<ReasonContains>(predicate_)) {
      if (!row.reason) return false;
      platform::text::lower_unicode_into(*row.reason, lowered_);
      return lowered_.find(needle_) != std::string::npos;
    }
    const auto& p = std::get<ColumnAbove>(predicate_);
    auto cell = row.columns.find(p.column);
    if (cell == row.columns.end()) return false;
    auto number = leading_number(cell->second);
    return number && *number > p.value;
  }

 private:
  const Predicate& predicate_;
  std::string needle_;
  std::string lowered_;
};

}  // namespace

bool evaluate_predicate(const Predicate& predicate, const ResourceRow& row) { return RowTest(predicate)(row); }

namespace {

// The events of one rule in one pass, appended to the pass's batch.
class RuleEvents {
 public:
  RuleEvents(const AlertRule& rule, std::vector<AlertEvent>& batch) : rule_(rule), batch_(batch) {}
  void emit(const std::string& object, AlertPhase phase, std::optional<std::string> reason, AlertTime since) {
    batch_.push_back(AlertEvent{rule_.id, rule_.name, object, rule_.severity, phase, std::move(reason),
                                unix_seconds(since)});
    ++fresh_;
  }
  std::size_t fresh() const noexcept { return fresh_; }

 private:
  const AlertRule& rule_;
  std::vector<AlertEvent>& batch_;
  std::size_t fresh_ = 0;
};

// One (rule, object) pair's step; `reason` makes the text of an event and is
// called only when one is emitted.
template <class Reason>
void advance(AlertStates& states, const AlertRule& rule, const std::string& object, bool holds, AlertTime now,
             RuleEvents& events, Reason&& reason) {
  auto it = states.find(AlertStateKey{rule.id, object});
  if (it == states.end()) {
    if (!holds) return;
    if (rule.for_seconds == 0) {
      states.emplace(AlertStateKey{rule.id, object}, AlertFiring{now, now});
      events.emit(object, AlertPhase::Firing, reason(), now);
    } else {
      states.emplace(AlertStateKey{rule.id, object}, AlertPending{now});
    }
    return;
  }
  if (auto* pending = std::get_if<AlertPending>(&it->second)) {
    if (!holds) {
      states.erase(it);
    } else if (elapsed_seconds(pending->since, now) >= rule.for_seconds) {
      const AlertTime since = pending->since;
      it->second = AlertFiring{since, now};
      events.emit(object, AlertPhase::Firing, reason(), since);
    }
    return;
  }
  if (auto* firing = std::get_if<AlertFiring>(&it->second)) {
    const AlertTime since = firing->since;
    if (!holds) {
      states.erase(it);
      events.emit(object, AlertPhase::Resolved, reason(), since);
    } else if (elapsed_seconds(firing->last_fired, now) >= rule.cooldown_seconds) {
      firing->last_fired = now;
      events.emit(object, AlertPhase::Firing, reason(), since);
    }
    return;
  }
  // Acknowledged: silent while it holds.
  if (!holds) {
    const AlertTime since = std::get<AlertAcknowledged>(it->second).since;
    states.erase(it);
    events.emit(object, AlertPhase::Resolved, reason(), since);
  }
}

std::optional<AlertTime> open_since(const AlertState& state) {
  if (const auto* f = std::get_if<AlertFiring>(&state)) return f->since;
  if (const auto* a = std::get_if<AlertAcknowledged>(&state)) return a->since;
  return std::nullopt;
}

// The objects the rule has states for; whatever is still in it after the
// rule's objects were walked was not seen this pass. Hashed and looked up by
// view: a pass asks it once for each of tens of thousands of objects.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using ObjectSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

ObjectSet objects_of(const AlertStates& states, const std::string& rule_id) {
  ObjectSet out;
  for (auto it = states.lower_bound(AlertStateKey{rule_id, {}}); it != states.end() && it->first.first == rule_id; ++it)
    out.insert(it->first.second);
  return out;
}

// Whether the rule has a state for `object` not seen yet this pass; it
// counts as seen from now on.
bool take_seen(ObjectSet& unseen, std::string_view object) {
  if (unseen.empty()) return false;
  auto it = unseen.find(object);
  if (it == unseen.end()) return false;
  unseen.erase(it);
  return true;
}

// States of objects the pass did not see, in the states' order: an open
// alert resolves as gone, a pending one is dropped.
void remove_unseen(AlertStates& states, const std::string& rule_id, const ObjectSet& unseen, RuleEvents& events) {
  if (unseen.empty()) return;
  const std::string gone = orvu_transport::translate("alert.gone");
  auto it = states.lower_bound(AlertStateKey{rule_id, {}});
  while (it != states.end() && it->first.first == rule_id) {
    if (!unseen.contains(std::string_view(it->first.second))) {
      ++it;
      continue;
    }
    if (auto since = open_since(it->second)) events.emit(it->first.second, AlertPhase::Resolved, gone, *since);
    it = states.erase(it);
  }
}

// A disabled rule: every state goes; open alerts resolve without a reason.
void clear_rule_states(AlertStates& states, const std::string& rule_id, RuleEvents& events) {
  auto it = states.lower_bound(AlertStateKey{rule_id, {}});
  while (it != states.end() && it->first.first == rule_id) {
    if (auto since = open_since(it->second)) events.emit(it->first.second, AlertPhase::Resolved, std::nullopt, *since);
    it = states.erase(it);
  }
}

std::size_t open_alerts(const AlertStates& states) {
  return static_cast<std::size_t>(
      std::count_if(states.begin(), states.end(), [](const auto& e) { return open_since(e.second).has_value(); }));
}

// "812.7" reads as 813.
std::string whole_number(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", std::round(value));
  return buf;
}

// One usage entry, split once per pass for all metrics rules; the views
// point into the usage map's keys.
struct UsageEntry {
  MetricTarget target;
  std::string_view object;  // the key without "pod/" or "node/"
  std::string_view ns;      // empty for a node
  std::string_view name;
  double cpu_millis;
  double memory_bytes;
};

std::vector<UsageEntry> usage_entries(const UsageMap& usage) {
  std::vector<UsageEntry> out;
  out.reserve(usage.size());
  for (const auto& [key, sample] : usage) {
    const std::string_view k = key;
    if (k.starts_with("pod/")) {
      const std::string_view object = k.substr(4);
      const auto slash = object.find('/');
      if (slash == std::string_view::npos) continue;  // not a pod's key
      out.push_back(UsageEntry{MetricTarget::Pod, object, object.substr(0, slash), object.substr(slash + 1),
                               sample.cpu_millis, sample.memory_bytes});
    } else if (k.starts_with("node/")) {
      const std::string_view object = k.substr(5);
      out.push_back(UsageEntry{MetricTarget::Node, object, {}, object, sample.cpu_millis, sample.memory_bytes});
    }
  }
  return out;
}

void evaluate_metrics_rule(AlertRunner& runner, const AlertRule& rule, const MetricsSource& source,
                           const std::vector<UsageEntry>& usage, AlertTime now, std::vector<AlertEvent>& batch) {
  RuleEvents events(rule, batch);
  runner.with_states([&](AlertStates& states) {
    if (!rule.enabled) {
      clear_rule_states(states, rule.id, events);
      return;
    }
    auto unseen = objects_of(states, rule.id);
    // A node has no namespace, so a rule limited to one never matches a node.
    const bool nothing = source.target == MetricTarget::Node && source.namespace_.has_value();
    for (const auto& entry : usage) {
      if (nothing) break;
      if (entry.target != source.target) continue;
      if (source.namespace_ && *source.namespace_ != entry.ns) continue;
      if (!entry.name.starts_with(source.name_prefix)) continue;
      const double value = source.measure == Measure::Cpu ? entry.cpu_millis : entry.memory_bytes;
      const bool holds = value > source.above;
      // Without a state and without the condition nothing changes.
      if (!take_seen(unseen, entry.object) && !holds) continue;
      advance(states, rule, std::string(entry.object), holds, now, events, [&]() -> std::optional<std::string> {
        return orvu_transport::translate("alert.measured", {{"value", whole_number(value)}});
      });
    }
    remove_unseen(states, rule.id, unseen, events);
  });
  if (events.fresh() > 0) LOG_DEBUG(kLog, "metric alert", {"rule", rule.id}, {"fresh", events.fresh()});
}

// The watches of one pass, each read once however many rules share its kind.
class PassWatches {
 public:
  explicit PassWatches(const WatchedRowsLookup& lookup) : lookup_(lookup) {}
  const std::optional<WatchedRows>& read(const Gvk& gvk) {
    auto key = std::make_tuple(gvk.group, gvk.version, gvk.kind);
    auto it = read_.find(key);
    if (it == read_.end()) it = read_.emplace(std::move(key), lookup_(gvk)).first;
    return it->second;
  }

 private:
  const WatchedRowsLookup& lookup_;
  std::map<std::tuple<std::string, std::string, std::string>, std::optional<WatchedRows>> read_;
};

void evaluate_resource_rule(AlertRunner& runner, const AlertRule& rule, const ResourcesSource& source,
                            PassWatches& watches, AlertTime now, std::vector<AlertEvent>& batch) {
  RuleEvents events(rule, batch);
  std::size_t open = 0;
  if (!rule.enabled) {
    // A disabled rule reads no rows, so a watch that ended with its lease
    // is no reason to list it as stalled.
    runner.clear_rule_status(rule.id);
    runner.with_states([&](AlertStates& states) {
      clear_rule_states(states, rule.id, events);
      open = open_alerts(states);
    });
  } else {
    const auto& watch = watches.read(gvk_of(source.gvk));
    if (!watch) {
      runner.mark_rule_not_evaluating(rule.id, orvu_transport::translate("alert.noWatch"));
      return;
    }
    if (watch->status.state == SubStatus::State::Forbidden) {
      runner.mark_rule_not_evaluating(
          rule.id,
          orvu_transport::translate("alert.forbidden", {{"kind", source.gvk.kind}, {"error", watch->status.message}}));
      return;
    }
    runner.clear_rule_status(rule.id);
    runner.with_states([&](AlertStates& states) {
      auto unseen = objects_of(states, rule.id);
      std::string object;
      RowTest test(source.predicate);
      for (const auto& row : watch->rows) {
        if (!row) continue;
        if (source.namespace_ && (!row->namespace_ || *row->namespace_ != *source.namespace_)) continue;
        const bool holds = test(*row);
        // Most rows of a large kind hold nothing and have no state: their
        // key is not even written when the rule has no states at all.
        if (!holds && unseen.empty()) continue;
        object.clear();
        if (row->namespace_) {
          object += *row->namespace_;
          object += '/';
        }
        object += row->name;
        if (!take_seen(unseen, object) && !holds) continue;
        advance(states, rule, object, holds, now, events, [&] { return row->reason; });
      }
      remove_unseen(states, rule.id, unseen, events);
      if (events.fresh() > 0) open = open_alerts(states);
    });
  }
  if (events.fresh() > 0)
    LOG_DEBUG(kLog, "Alarmzustand geaendert", {"rule", rule.id}, {"fresh", events.fresh()}, {"offen", open});
}

// Log rules raise their alerts from the log-alert streams, which keep their
// own counts and send their own events; the pass only settles which streams
// run, from the rows of the pod watch.
void track_log_rules(AlertRunner& runner, const std::vector<const AlertRule*>& log_rules, PassWatches& watches) {
  if (log_rules.empty() && runner.with_log_streams([](const LogAlertStreams& s) { return s.empty(); })) return;
  const auto& pods = watches.read(pod_gvk());
  track_log_alerts(runner, log_rules, pods ? &pods->rows : nullptr);
}

}  // namespace

void evaluate_rules(AlertRunner& runner, AlertTime now, const UsageMap& usage, const WatchedRowsLookup& watches) {
  const auto rules = runner.rules();
  const auto entries = usage_entries(usage);
  PassWatches read(watches);
  std::vector<AlertEvent> batch;
  std::vector<const AlertRule*> log_rules;
  for (const auto& rule : rules) {
    if (const auto* m = std::get_if<MetricsSource>(&rule.source)) {
      evaluate_metrics_rule(runner, rule, *m, entries, now, batch);
    } else if (const auto* r = std::get_if<ResourcesSource>(&rule.source)) {
      evaluate_resource_rule(runner, rule, *r, read, now, batch);
    } else {
      log_rules.push_back(&rule);
    }
  }
  track_log_rules(runner, log_rules, read);
  if (batch.empty()) return;
  LOG_INFO(kLog, "alerts", {"count", batch.size()});
  runner.publish(std::move(batch));
}

void evaluate_rules(AlertRunner& runner, AlertTime now) {
  UsageMap usage;
  if (runner.metrics()) usage = latest_usage_map(*runner.metrics());
  const auto& hub = runner.hub();
  WatchedRowsLookup watches = [&hub](const Gvk& gvk) -> std::optional<WatchedRows> {
    auto watcher = hub->find_watcher(gvk, Scope::all());
    if (!watcher) return std::nullopt;
    auto rows = hub->subscription_rows(gvk, Scope::all());
    if (!rows) return std::nullopt;
    return WatchedRows{std::move(watcher->status), std::move(*rows)};
  };
  evaluate_rules(runner, now, usage, watches);
}

std::vector<std::pair<std::string, std::string>> match_rule_targets(const AlertRunner& runner) {
  const auto rules = runner.rules();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [key, state] : runner.states()) {
    if (!open_since(state)) continue;
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const AlertRule& r) { return r.id == key.first; });
    if (rule == rules.end()) continue;
    out.emplace_back(rule->name, key.second);
  }
  return out;
}

}  // namespace k8s_core
