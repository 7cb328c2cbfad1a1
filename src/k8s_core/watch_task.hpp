#pragma once
// The watch task: lists and watches one kind in one scope of one cluster
// session and is the only writer of what is live about it: the watch store,
// the row-event broadcast (one shared batch per flush, at most every 100 ms),
// the status channel and the timelines of its objects.
#include <chrono>
#include <cstddef>
#include <functional>

#include "k8s_core/row_event.hpp"
#include "k8s_core/subscription_key.hpp"
#include "k8s_core/timeline_store.hpp"
#include "k8s_core/watch_policy.hpp"
#include "k8s_core/watch_store.hpp"
#include "platform/channels.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

// Unread batches a receiver may fall behind before it loses the oldest.
inline constexpr std::size_t kRowBatchCapacity = 64;

struct WatchTaskInputs {
  explicit WatchTaskInputs(platform::kube::Client c) : client(std::move(c)) {}

  SubscriptionKey key;
  // The API handle: the session's client and the kind's collection, bound
  // to all namespaces or to the scope's namespace (see resource_ref()).
  platform::kube::Client client;
  platform::kube::ResourceRef resource;
  ResolvedKind kind;
  StoreWriter store;
  platform::runtime::broadcast::Sender<RowBatch> rows;
  // Shared with the hub's watcher record, so the status channel stays open
  // (with its last value) until the hub drops the watch, also after the
  // task ended.
  std::shared_ptr<platform::runtime::watch::Sender<SubStatus>> status;
  platform::runtime::CancellationToken cancel;
  // The session's timeline store: every listed or applied row is recorded,
  // every deleted object forgotten, and every list start clears this
  // context's and kind's timelines. Null: nothing is recorded.
  std::shared_ptr<TimelineStore> timeline;
  // The jitter source of the back-off, uniform in [0, 1); empty: a seeded
  // pseudo-random generator.
  std::function<double()> random01;
  // The period of the row-event flush; tests lengthen it to make timing
  // certain.
  std::chrono::milliseconds flush_interval = kFlushInterval;
};

// The collection of `kind` in `scope`.
platform::kube::ResourceRef resource_ref(const ResolvedKind& kind, const Scope& scope);

// Runs until the token is cancelled, the event stream ends or the cluster
// refuses access (403). Flushes once more whenever it ends; the store, the
// last status and the broadcast stay with whoever holds their other sides.
platform::runtime::Task<void> watch_task(WatchTaskInputs in);

}  // namespace k8s_core
