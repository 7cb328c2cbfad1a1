#pragma once
// The subscription hub of one cluster session: at most one watch per kind and
// scope, shared by every party that looks at it (live tables, the alert
// runner, the assistant). A party acquires a lease, renews it at least every
// 90 s and releases it when done; the watch outlives its last lease by a 60 s
// grace period, so a view closed and opened again finds its rows at once. A
// watchdog takes back the leases of silent holders and removes the watches
// the grace period has stopped.
//
// Locks: the hub lock is a blocking mutex held only for in-memory work;
// under it a store's read lock or the status channel's lock may be taken,
// never the other way round. The resolved-kind cache has its own mutex and is
// never held together with the hub lock. Watch tasks never take the hub lock.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "k8s_core/core_error.hpp"
#include "k8s_core/gvk.hpp"
#include "k8s_core/row_event.hpp"
#include "k8s_core/subscription_key.hpp"
#include "k8s_core/timeline_store.hpp"
#include "k8s_core/watch_store.hpp"
#include "platform/channels.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

using LeaseId = std::uint64_t;
using HubClock = std::chrono::steady_clock;

// "lease-7", as log records write a lease.
std::string lease_log_form(LeaseId lease);

// The hub's timings. Defaults are the product's; tests scale them down and
// may replace the monotonic clock to hit exact boundaries.
struct HubTiming {
  // A watch without holders keeps running this long: a view that is closed
  // and reopened, or a tab switched back, finds its rows at once.
  std::chrono::nanoseconds grace = std::chrono::seconds(60);
  // The watchdog's period: a lease is taken back between the silence limit
  // and the limit plus this period after its last renewal.
  std::chrono::nanoseconds watchdog_interval = std::chrono::seconds(30);
  // A holder silent for strictly longer than this loses its lease (the
  // interface renews every 20 s, so four missed renewals).
  std::chrono::nanoseconds silence_limit = std::chrono::seconds(90);
  // The monotonic clock of last-seen instants; empty: HubClock::now.
  std::function<HubClock::time_point()> clock;
};

// A resource type as the API server's discovery lists it.
struct ApiResource {
  ResolvedKind kind;
  std::vector<std::string> verbs;
};

// Asks the API server for the resource list of the gvk's group version
// ("/api/v1", "/apis/apps/v1") and takes the first resource whose kind equals
// the kind exactly and whose name holds no "/" (sub-resources are skipped).
// A 404 fails with CoreError::Discovery; any other failure, including a
// served group version without the kind, with DiscoveryUnreachable.
platform::runtime::Task<std::expected<ApiResource, CoreError>> discover_kind(platform::kube::Client client, Gvk gvk);

// What an acquire yields.
struct SubscriptionHandle {
  enum class Outcome { Started, Joined };
  LeaseId lease = 0;
  Outcome outcome = Outcome::Started;
  // One row per stored object, in the store's order; shared with the store.
  std::vector<RowPtr> rows;
  // The JSON texts of the same rows, shared with the store.
  std::vector<RowText> row_texts;
  SubStatus status;
  // Every batch sent after the handle was built.
  platform::runtime::broadcast::Receiver<RowBatch> events;
  // Wakes on the next status change (the current value counts as seen).
  platform::runtime::watch::Receiver<SubStatus> status_changes;
  // Where the task that forwards `events` and `status_changes` runs: one
  // strand shared by the handles of the same watch, so that a batch wakes one
  // runtime thread for all of its views instead of one thread per view.
  platform::runtime::Executor pump_executor;
};

// The running watch of a key, as find_watcher reports it.
struct WatcherInfo {
  SubStatus status;
  bool stopped = false;  // its grace period ended; the store is frozen
};

class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
 public:
  // The hub of the session of `context`; tasks run on `runtime`. Every
  // watch task records into `timeline` (null: a new store of the hub's own).
  static std::shared_ptr<SubscriptionHub> create(std::string context, platform::kube::Client client,
                                                 platform::runtime::Executor runtime, HubTiming timing = {},
                                                 std::shared_ptr<TimelineStore> timeline = nullptr);
  ~SubscriptionHub();
  SubscriptionHub(const SubscriptionHub&) = delete;
  SubscriptionHub& operator=(const SubscriptionHub&) = delete;

  const std::string& context() const { return context_; }
  const HubTiming& timing() const { return timing_; }
  // The session's timeline store, shared with every watch task (never null).
  const std::shared_ptr<TimelineStore>& timeline() const { return timeline_; }

  // Joins the running watch of (gvk, scope) or starts one, and registers a
  // holder whose lease the caller renews and releases. Fails (before any
  // lease number is used) when the kind cannot be resolved.
  platform::runtime::Task<std::expected<SubscriptionHandle, CoreError>> acquire_subscription(Gvk gvk, Scope scope);
  // Gives a lease back; an unknown lease only writes a debug record.
  void release_lease(LeaseId lease);
  // True (and the holder seen now) when the lease is known.
  bool renew_lease(LeaseId lease);
  // The rows of the key's watch (running, in its grace period, or stopped
  // and still in the table); nothing when there is no watcher. No lease.
  std::optional<std::vector<RowPtr>> subscription_rows(const Gvk& gvk, const Scope& scope) const;
  // The same rows as their JSON texts, for snapshots and resyncs.
  std::optional<std::vector<RowText>> subscription_row_texts(const Gvk& gvk, const Scope& scope) const;
  // The entry of one object in the store of the key's watch (running, in
  // its grace period, or stopped and still in the table), looked up under
  // the hub lock as StoreReader::find does; nothing without a watcher.
  std::optional<StoredObject> find_in_store(const Gvk& gvk, const Scope& scope, std::string_view namespace_,
                                            std::string_view name) const;
  // The key's watch, if the hub holds one.
  std::optional<WatcherInfo> find_watcher(const Gvk& gvk, const Scope& scope) const;
  // The resource type behind a gvk, cached for the life of the hub; failures
  // are not cached.
  platform::runtime::Task<std::expected<ResolvedKind, CoreError>> resolve_api_resource(Gvk gvk);

  // Walks every watch (in the hub's order) under the hub lock: its gvk and
  // scope, and its store with the rows the watch made. For search and node
  // allocation, which must not start watches or wait.
  using WatchVisitor = std::function<void(const SubscriptionKey&, const StoreReader&)>;
  void for_each_watch(const WatchVisitor& visit) const;

  // One watchdog pass: reclaims silent leases, removes stopped watchers that
  // have no holders. The watchdog task calls it every interval.
  void watchdog_pass();
  // True when the hub holds no lease, no watcher and no grace timer.
  bool idle() const;

  // Counts, for tests and diagnostics.
  std::size_t lease_count() const;
  std::size_t watcher_count() const;

  struct Watcher;

 private:
  SubscriptionHub(std::string context, platform::kube::Client client, platform::runtime::Executor runtime,
                  HubTiming timing, std::shared_ptr<TimelineStore> timeline);

  struct KeyLess {
    bool operator()(const SubscriptionKey& a, const SubscriptionKey& b) const;
  };
  struct GraceTimer;
  struct Holder {
    SubscriptionKey key;
    HubClock::time_point last_seen;
  };

  HubClock::time_point now() const;
  SubscriptionKey key_of(const Gvk& gvk, const Scope& scope) const { return {context_, gvk, scope}; }
  // With the hub lock held.
  bool usable_locked(const SubscriptionKey& key) const;
  std::optional<Holder> take_holder_locked(LeaseId lease, bool& last);
  void start_grace_period_locked(const SubscriptionKey& key);
  std::shared_ptr<Watcher> spawn_watcher_locked(const SubscriptionKey& key, const ResolvedKind& kind);

  std::string context_;
  platform::kube::Client client_;
  platform::runtime::Executor runtime_;
  HubTiming timing_;
  std::shared_ptr<TimelineStore> timeline_;

  mutable std::mutex cache_mutex_;  // guards resolved_
  std::map<std::tuple<std::string, std::string, std::string>, ResolvedKind> resolved_;

  mutable std::mutex mutex_;  // the hub lock: everything below
  std::map<LeaseId, Holder> leases_;
  std::map<SubscriptionKey, std::size_t, KeyLess> holder_counts_;
  LeaseId lease_counter_ = 0;
  std::map<SubscriptionKey, std::shared_ptr<Watcher>, KeyLess> watchers_;
  std::map<SubscriptionKey, std::shared_ptr<GraceTimer>, KeyLess> grace_timers_;
};

// The watchdog of `hub`: a pass at once, then every watchdog interval. It
// holds its own reference to the hub; it ends (dropping it) once `owner` is
// gone and the hub is idle, so a disconnected session's hub is freed after
// its leases and grace periods ran out.
platform::runtime::Task<void> lease_watchdog(std::shared_ptr<SubscriptionHub> hub, std::weak_ptr<const void> owner);

// Spawns lease_watchdog on the hub's runtime executor `ex`.
platform::runtime::AbortHandle start_lease_watchdog(const platform::runtime::Executor& ex,
                                                    std::shared_ptr<SubscriptionHub> hub,
                                                    std::weak_ptr<const void> owner);

}  // namespace k8s_core
