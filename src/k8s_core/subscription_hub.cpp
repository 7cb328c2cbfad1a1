/*
 * Shares one Kubernetes watch among the holders of the same kind and scope, and keeps it for a
 * grace period after the last one leaves. An acquire resolves the kind over the API when no usable
 * watch exists, takes a lease and joins or starts the watch. A release, or the watchdog reclaiming
 * a silent lease, lowers the holder count, and the last one starts a grace task. That task and a
 * new acquire compete for one atomic flag, which decides whether the watch stops. The tables are
 * guarded by mutex_ and the resolved kinds by cache_mutex_; neither is held while a coroutine
 * waits.
 */
#include "k8s_core/subscription_hub.hpp"

#include <algorithm>

#include <boost/asio/strand.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "k8s_core/api_discovery.hpp"
#include "k8s_core/summary.hpp"
#include "k8s_core/watch_task.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
namespace kube = platform::kube;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = "k8s_core::subscription";

std::string_view outcome_name(SubscriptionHandle::Outcome o) {
  return o == SubscriptionHandle::Outcome::Started ? "Started" : "Joined";
}

}  // namespace

std::string lease_log_form(LeaseId lease) { return "lease-" + std::to_string(lease); }

// ---- discovery ---------------------------------------------------------------

rt::Task<std::expected<ApiResource, CoreError>> discover_kind(kube::Client client, Gvk gvk) {
  // The core group has its own root: "" with v1 asks /api/v1, while apps with v1 asks
  // /apis/apps/v1.
  std::string path = gvk.group.empty() ? "/api/" + gvk.version : "/apis/" + gvk.group + "/" + gvk.version;
  auto list = co_await client.get_path(std::move(path));
  if (!list) {
    const unsigned code = kube::status_code(list.error());
    std::optional<unsigned> status;
    // A code of 0 is passed on as no status, so the error is not built as if the server had
    // answered with one.
    if (code != 0) status = code;
    co_return std::unexpected(kind_request_error(gvk.group, gvk.version, gvk.kind, status, platform::kube::error_text(list.error())));
  }
  // An answer that does not read as a resource list settles nothing either.
  auto resources = read_resource_list(*list);
  if (!resources)
    co_return std::unexpected(kind_request_error(gvk.group, gvk.version, gvk.kind, std::nullopt,
                                                 std::move(resources).error()));
  for (auto& r : *resources) {
    // Subresources can carry the kind of their parent: pods/status is listed with kind Pod too.
    // Without this skip such an entry could be taken for the resource, and its name would become
    // the plural.
    if (r.name.empty() || r.subresource() || r.kind != gvk.kind) continue;
    ApiResource out;
    out.kind.group = gvk.group;
    out.kind.version = gvk.version;
    out.kind.api_version = gvk.group.empty() ? gvk.version : gvk.group + "/" + gvk.version;
    out.kind.kind = gvk.kind;
    out.kind.plural = std::move(r.name);
    out.kind.namespaced = r.namespaced;
    out.verbs = std::move(r.verbs);
    co_return out;
  }
  // A served group version without the kind: the question stays unsettled
  // (a 404 would have said the group version itself is unknown).
  std::string gv = gvk.group.empty() ? gvk.version : gvk.group + "/" + gvk.version;
  co_return std::unexpected(kind_request_error(gvk.group, gvk.version, gvk.kind, std::nullopt,
                                               "the API server lists no kind " + gvk.kind + " in " + gv));
}

// ---- watcher records -----------------------------------------------------------

// One running (or stopped) watch, shared by the hub's table, a running grace
// task and briefly by callers building a handle.
struct SubscriptionHub::Watcher {
  std::string key_text;
  std::string kind;  // the kind name the rows are made as
  StoreReader store;
  rt::broadcast::Sender<RowBatch> rows;
  // Shared with the watch task, which publishes through it, while the hub subscribes new holders
  // and reads the current status from the same sender.
  std::shared_ptr<rt::watch::Sender<SubStatus>> status;
  rt::CancellationToken cancel;
  rt::AbortHandle task;
  // One strand for the pumps of every holder of this watch.
  rt::Executor pumps;
};

// The grace period of one key. Whether it ran out or was called off is
// decided once, by whichever side changes the state first, so an acquire
// never keeps a watch that the grace task is stopping.
struct SubscriptionHub::GraceTimer {
  // grace_task uses the numbers 0 and 1 for Pending and Fired, so the order of these names must
  // stay as it is.
  enum State : int { Pending, Fired, Cancelled };
  std::atomic<int> state{Pending};
  rt::AbortHandle task;
  bool fired() const { return state.load() == Fired; }
};

namespace {

rt::Task<void> grace_task(std::shared_ptr<SubscriptionHub::Watcher> watcher,
                          std::shared_ptr<std::atomic<int>> decided, std::chrono::nanoseconds grace);

}  // namespace

// The scope's namespace is part of the order, so the same kind watched in two scopes has two
// entries, each with its own watch, holder count and grace period.
bool SubscriptionHub::KeyLess::operator()(const SubscriptionKey& a, const SubscriptionKey& b) const {
  return std::tie(a.context, a.gvk.group, a.gvk.version, a.gvk.kind, a.scope.namespace_) <
         std::tie(b.context, b.gvk.group, b.gvk.version, b.gvk.kind, b.scope.namespace_);
}

// ---- the hub -------------------------------------------------------------------

std::shared_ptr<SubscriptionHub> SubscriptionHub::create(std::string context, kube::Client client,
                                                         rt::Executor runtime, HubTiming timing,
                                                         std::shared_ptr<TimelineStore> timeline) {
  // A caller without a timeline gets a fresh one, so the watch tasks are handed a store in either
  // case.
  if (!timeline) timeline = std::make_shared<TimelineStore>();
  return std::shared_ptr<SubscriptionHub>(new SubscriptionHub(std::move(context), std::move(client), std::move(runtime),
                                                              std::move(timing), std::move(timeline)));
}

SubscriptionHub::SubscriptionHub(std::string context, kube::Client client, rt::Executor runtime, HubTiming timing,
                                 std::shared_ptr<TimelineStore> timeline)
    : context_(std::move(context)),
      client_(std::move(client)),
      runtime_(std::move(runtime)),
      timing_(std::move(timing)),
      timeline_(std::move(timeline)) {}

SubscriptionHub::~SubscriptionHub() {
  // Nothing refers to the hub any more: its watches end with it.
  for (auto& [key, w] : watchers_) {
    w->cancel.cancel();
    w->task.abort();
  }
  // A grace task owns a reference to its watcher but none to the hub, so it would sleep on after
  // the hub is gone unless it is aborted here.
  for (auto& [key, t] : grace_timers_) t->task.abort();
}

// A clock from the timing settings replaces the real one for lease ages. The grace period and the
// watchdog's ticks sleep on the runtime's clock and do not follow it.
HubClock::time_point SubscriptionHub::now() const { return timing_.clock ? timing_.clock() : HubClock::now(); }

// The caller holds mutex_. Finding the key is not enough: a watch stopped by its grace task stays
// in the table until the next acquire or watchdog pass removes it.
bool SubscriptionHub::usable_locked(const SubscriptionKey& key) const {
  if (!watchers_.contains(key)) return false;
  auto t = grace_timers_.find(key);
  return t == grace_timers_.end() || !t->second->fired();
}

// The lock is dropped for the request, so two callers that both miss the cache both ask the
// server, and the later answer overwrites the earlier one. Failures are not cached; the next call
// asks again.
rt::Task<std::expected<ResolvedKind, CoreError>> SubscriptionHub::resolve_api_resource(Gvk gvk) {
  auto cache_key = std::make_tuple(gvk.group, gvk.version, gvk.kind);
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = resolved_.find(cache_key); it != resolved_.end()) co_return it->second;
  }
  auto found = co_await discover_kind(client_, gvk);
  if (!found) co_return std::unexpected(std::move(found).error());
  {
    std::lock_guard lock(cache_mutex_);
    resolved_.insert_or_assign(cache_key, found->kind);
  }
  co_return found->kind;
}

// The caller holds mutex_ and enters the returned record in the table. Everything the task needs
// is filled in before the spawn, as it may run on another thread at once.
std::shared_ptr<SubscriptionHub::Watcher> SubscriptionHub::spawn_watcher_locked(const SubscriptionKey& key,
                                                                               const ResolvedKind& kind) {
  auto w = std::make_shared<Watcher>();
  w->key_text = log_form(key);
  w->kind = key.gvk.kind;
  auto [writer, reader] = make_store();
  w->store = reader;
  auto [rows_tx, rows_rx] = rt::broadcast::channel<RowBatch>(kRowBatchCapacity);
  (void)rows_rx;  // receivers are made per handle
  w->rows = rows_tx;
  auto [status_tx, status_rx] = rt::watch::channel<SubStatus>(SubStatus::loading());
  (void)status_rx;
  w->status = std::make_shared<rt::watch::Sender<SubStatus>>(std::move(status_tx));
  // A strand runs its handlers one at a time, so the pumps of this watch's holders do not run in
  // parallel with each other.
  w->pumps = boost::asio::make_strand(runtime_);

  WatchTaskInputs in(client_);
  in.key = key;
  in.resource = resource_ref(kind, key.scope);
  in.kind = kind;
  in.store = std::move(writer);
  in.rows = std::move(rows_tx);
  in.status = w->status;
  in.cancel = w->cancel;
  in.timeline = timeline_;
  w->task = rt::spawn(runtime_, watch_task(std::move(in)), "watch task").abort_handle();
  LOG_INFO(kLog, "watcher started", {"key", w->key_text});
  return w;
}

// Joining a usable watch needs no API request. Otherwise the kind is resolved first with no lock
// held, and the tables are looked at again afterwards, because other callers, the watchdog or a
// grace task may have changed things meanwhile.
rt::Task<std::expected<SubscriptionHandle, CoreError>> SubscriptionHub::acquire_subscription(Gvk gvk, Scope scope) {
  const SubscriptionKey key = key_of(gvk, scope);
  bool usable;
  {
    std::lock_guard lock(mutex_);
    // This first look only decides whether to resolve the kind before taking the lock again; it is
    // no promise that the watch is still there later.
    usable = usable_locked(key);
  }
  std::optional<ResolvedKind> kind;
  while (true) {
    // Runs at most once per call: after it succeeds kind is set, and an error ends the acquire
    // before any lease or count has been touched.
    if (!usable && !kind) {
      auto r = co_await resolve_api_resource(gvk);
      if (!r) co_return std::unexpected(std::move(r).error());
      kind = std::move(*r);
    }
    // Held until the handle is returned, with no suspension in between, so the lease, the count
    // and the watch change together for other callers. The continue below leaves this scope and so
    // unlocks before the next co_await.
    std::unique_lock lock(mutex_);
    // The watcher may have gone, or its grace period ended, while the lock
    // was released; without a resolved kind no new one can start here, so
    // resolve first and look again rather than join a stopped watch.
    if (!kind && !usable_locked(key)) {
      usable = false;
      continue;
    }

    // Register the holder.
    const LeaseId lease = ++lease_counter_;
    auto& count = holder_counts_[key];
    // The outcome tells about holders, not about the watch: an acquire during the grace period
    // finds a count of 0 and reports Started, although the running watch is kept.
    const auto outcome = count > 0 ? SubscriptionHandle::Outcome::Joined : SubscriptionHandle::Outcome::Started;
    ++count;
    // The silence limit starts counting at the acquire, so a holder that never renews is reclaimed
    // as well.
    leases_.insert_or_assign(lease, Holder{key, now()});

    // A grace period of the key: still running, the watch stays; already
    // ended, the stopped watch is replaced.
    if (auto t = grace_timers_.find(key); t != grace_timers_.end()) {
      // Moved out first, because erasing the entry could otherwise destroy the timer that the next
      // lines still use.
      auto timer = std::move(t->second);
      grace_timers_.erase(t);
      int expected = GraceTimer::Pending;
      // Success means the grace task can no longer pass its own exchange, even if it wakes before
      // the abort reaches it. Failure means it has already changed the flag to Fired, and the
      // stopped watch is taken out so that the lookup below does not join it.
      if (timer->state.compare_exchange_strong(expected, GraceTimer::Cancelled)) {
        LOG_DEBUG(kLog, "grace period cancelled, watcher stays", {"key", log_form(key)});
        timer->task.abort();
      } else {
        watchers_.erase(key);
      }
    }

    std::shared_ptr<Watcher> w;
    if (auto it = watchers_.find(key); it != watchers_.end()) {
      w = it->second;
    } else {
      w = spawn_watcher_locked(key, *kind);
      watchers_.emplace(key, w);
    }

    SubscriptionHandle h;
    h.lease = lease;
    h.outcome = outcome;
    h.status_changes = w->status->subscribe();
    // Reads the current status and marks it as seen, so status_changes reports only what comes
    // after the status in this handle.
    h.status = h.status_changes.borrow_and_update();
    LOG_DEBUG(kLog, "", {"key", log_form(key)}, {"outcome", outcome_name(outcome)}, {"refcount", count},
              {"status", log_form(h.status)});
    std::tie(h.rows, h.row_texts) = w->store.rows_and_texts(w->kind);
    h.events = w->rows.subscribe();
    h.pump_executor = w->pumps;
    co_return h;
  }
}

// The caller holds mutex_. An unknown lease gives none with last false, so releasing the same
// lease twice lowers the count only once.
std::optional<SubscriptionHub::Holder> SubscriptionHub::take_holder_locked(LeaseId lease, bool& last) {
  last = false;
  auto it = leases_.find(lease);
  if (it == leases_.end()) return std::nullopt;
  Holder h = std::move(it->second);
  leases_.erase(it);
  auto c = holder_counts_.find(h.key);
  // Counts are kept only while above zero: 2 becomes 1 and last stays false, while 1 removes the
  // entry and sets last. The check for a held key in watchdog_pass relies on this.
  if (c != holder_counts_.end() && c->second > 1) {
    --c->second;
  } else {
    if (c != holder_counts_.end()) holder_counts_.erase(c);
    last = true;
  }
  return h;
}

// The caller holds mutex_ and has just removed the key's last holder. The watch keeps running and
// stays in the table meanwhile, so a view reopened in time finds it with its rows.
void SubscriptionHub::start_grace_period_locked(const SubscriptionKey& key) {
  auto it = watchers_.find(key);
  if (it == watchers_.end()) return;
  LOG_DEBUG(kLog, "last holder gone, grace period running", {"key", it->second->key_text});
  auto timer = std::make_shared<GraceTimer>();
  // The grace task shares only the decision flag, never the hub.
  std::shared_ptr<std::atomic<int>> decided(timer, &timer->state);
  // The task may run before the timer is in the table. That does no harm: its decision lies in the
  // flag, and whoever looks the timer up later reads it there.
  timer->task = rt::spawn(runtime_, grace_task(it->second, std::move(decided), timing_.grace), "grace period")
                    .abort_handle();
  if (auto old = grace_timers_.find(key); old != grace_timers_.end()) {
    int expected = GraceTimer::Pending;
    // The old task is called off through the flag before its abort, since a task that is already
    // awake could otherwise still stop the watch. The result does not matter, as the entry is
    // replaced either way.
    old->second->state.compare_exchange_strong(expected, GraceTimer::Cancelled);
    old->second->task.abort();
    old->second = std::move(timer);
  } else {
    grace_timers_.emplace(key, std::move(timer));
  }
}

void SubscriptionHub::release_lease(LeaseId lease) {
  std::lock_guard lock(mutex_);
  bool last = false;
  auto h = take_holder_locked(lease, last);
  if (!h) {
    LOG_DEBUG(kLog, "release for an unknown lease", {"lease", lease_log_form(lease)});
    return;
  }
  if (last) start_grace_period_locked(h->key);
}

// False tells the holder that its lease is gone, by release or by the watchdog; renewing does not
// bring it back, and a new acquire is needed.
bool SubscriptionHub::renew_lease(LeaseId lease) {
  std::lock_guard lock(mutex_);
  auto it = leases_.find(lease);
  if (it == leases_.end()) return false;
  it->second.last_seen = now();
  return true;
}

// None means that no watch is in the table, which differs from an empty list of a watch without
// rows. A stopped watch that has not been removed yet still answers from its store.
std::optional<std::vector<RowPtr>> SubscriptionHub::subscription_rows(const Gvk& gvk, const Scope& scope) const {
  const SubscriptionKey key = key_of(gvk, scope);
  std::lock_guard lock(mutex_);
  auto it = watchers_.find(key);
  if (it == watchers_.end()) return std::nullopt;
  return it->second->store.rows(it->second->kind);
}

std::optional<std::vector<RowText>> SubscriptionHub::subscription_row_texts(const Gvk& gvk,
                                                                            const Scope& scope) const {
  const SubscriptionKey key = key_of(gvk, scope);
  std::lock_guard lock(mutex_);
  auto it = watchers_.find(key);
  if (it == watchers_.end()) return std::nullopt;
  return it->second->store.row_texts(it->second->kind);
}

// Looks only in the watch of exactly this scope and starts none. The names go to the store's index
// as given, so the caller passes "" for a cluster-scoped object.
std::optional<StoredObject> SubscriptionHub::find_in_store(const Gvk& gvk, const Scope& scope,
                                                           std::string_view namespace_, std::string_view name) const {
  const SubscriptionKey key = key_of(gvk, scope);
  std::lock_guard lock(mutex_);
  auto it = watchers_.find(key);
  if (it == watchers_.end()) return std::nullopt;
  return it->second->store.find(namespace_, name);
}

std::optional<WatcherInfo> SubscriptionHub::find_watcher(const Gvk& gvk, const Scope& scope) const {
  const SubscriptionKey key = key_of(gvk, scope);
  std::lock_guard lock(mutex_);
  auto it = watchers_.find(key);
  if (it == watchers_.end()) return std::nullopt;
  WatcherInfo info;
  info.status = it->second->status->borrow();
  auto t = grace_timers_.find(key);
  // Set between the end of the grace period and the removal of the entry; in that time the status
  // is merely the last one published.
  info.stopped = t != grace_timers_.end() && t->second->fired();
  return info;
}

void SubscriptionHub::for_each_watch(const WatchVisitor& visit) const {
  std::lock_guard lock(mutex_);
  // The visitor runs with mutex_ held, so it should be short and must not call hub methods that
  // take the lock.
  for (const auto& [key, w] : watchers_) visit(key, w->store);
}

// First reclaims silent leases, then removes watches whose grace period has ended. A watch whose
// last lease is reclaimed here normally goes in a later pass, once its grace period has run out.
void SubscriptionHub::watchdog_pass() {
  std::lock_guard lock(mutex_);
  const auto t = now();
  std::vector<LeaseId> silent;
  // Collected first, because take_holder_locked erases from leases_ and would invalidate this
  // loop's iterator. The comparison is strict: with a limit of 60 s, a lease silent for exactly 60
  // s is kept.
  for (const auto& [lease, h] : leases_)
    if (t - h.last_seen > timing_.silence_limit) silent.push_back(lease);
  for (LeaseId lease : silent) {
    bool last = false;
    auto h = take_holder_locked(lease, last);
    if (!h) continue;
    LOG_WARN(kLog, "holder went silent, lease reclaimed", {"lease", lease_log_form(lease)});
    if (last) start_grace_period_locked(h->key);
  }
  std::vector<SubscriptionKey> ended;
  for (const auto& [key, timer] : grace_timers_)
    if (timer->fired()) ended.push_back(key);
  for (const auto& key : ended) {
    grace_timers_.erase(key);
    // A key with holders keeps its watch entry; only the ended timer is dropped.
    if (holder_counts_.contains(key)) continue;
    if (watchers_.erase(key) > 0) LOG_INFO(kLog, "subscription torn down", {"key", log_form(key)});
  }
}

bool SubscriptionHub::idle() const {
  std::lock_guard lock(mutex_);
  // The holder counts need no check of their own: a key has a count only while a lease refers to
  // it.
  return leases_.empty() && watchers_.empty() && grace_timers_.empty();
}

std::size_t SubscriptionHub::lease_count() const {
  std::lock_guard lock(mutex_);
  return leases_.size();
}

std::size_t SubscriptionHub::watcher_count() const {
  std::lock_guard lock(mutex_);
  return watchers_.size();
}

namespace {

// Owns the watcher, so it can stop the watch without the hub. It does not touch the tables: the
// entry of the stopped watch is removed by the next acquire of the key or by the watchdog.
rt::Task<void> grace_task(std::shared_ptr<SubscriptionHub::Watcher> watcher, std::shared_ptr<std::atomic<int>> decided,
                          std::chrono::nanoseconds grace) {
  co_await rt::sleep(std::chrono::duration_cast<rt::Duration>(grace));
  int expected = 0;  // GraceTimer::Pending
  // The flag must be won before anything is stopped. If an acquire has set it to Cancelled, the
  // watch has a holder again and has to be left alone.
  if (!decided->compare_exchange_strong(expected, 1 /* GraceTimer::Fired */)) co_return;
  watcher->cancel.cancel();
  watcher->task.abort();
  LOG_DEBUG(kLog, "watcher torn down after the grace period", {"key", watcher->key_text});
}

}  // namespace

// ---- the watchdog ----------------------------------------------------------------

rt::Task<void> lease_watchdog(std::shared_ptr<SubscriptionHub> hub, std::weak_ptr<const void> owner) {
  const auto interval = std::chrono::duration_cast<rt::Duration>(hub->timing().watchdog_interval);
  auto next = rt::Clock::now();  // the first pass at once
  while (true) {
    // With an interval of 10 s, a tick due at 0 that runs at 25 makes the next one due at max(10,
    // 25) = 25: one pass follows at once, not one each for 10 and 20, and the one after is due at
    // 35.
    co_await rt::sleep_until(next);
    // A late tick pushes the following ones back instead of bunching them.
    next = std::max(next + interval, rt::Clock::now());
    hub->watchdog_pass();
    // Both conditions are needed. An empty hub whose session lives may get new holders, and a hub
    // that outlives its session still needs passes to reclaim leases nobody renews and to remove
    // their watches after the grace period.
    if (owner.expired() && hub->idle()) {
      LOG_DEBUG(kLog, "session gone and hub empty, watchdog ends", {"context", hub->context()});
      co_return;
    }
  }
}

// The task takes over the hub reference, so the hub lives at least until the watchdog ends by
// itself or is aborted through the returned handle.
rt::AbortHandle start_lease_watchdog(const rt::Executor& ex, std::shared_ptr<SubscriptionHub> hub,
                                     std::weak_ptr<const void> owner) {
  return rt::spawn(ex, lease_watchdog(std::move(hub), std::move(owner)), "lease watchdog").abort_handle();
}

}  // namespace k8s_core
