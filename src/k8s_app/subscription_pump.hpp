#pragma once
// The task that carries one subscription to its channel: each batch of row
// events as {"kind": "rows"}, each status change as {"kind": "status"} (the
// newest value only), and after a receiver fell more than 64 batches behind
// one {"kind": "resync"} with all rows instead of the lost batches.
#include <functional>
#include <memory>
#include <vector>

#include "k8s_core/row_event.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

struct PumpInputs {
  explicit PumpInputs(platform::shell::Channel ch) : channel(std::move(ch)) {}

  platform::shell::Channel channel;
  // The cluster session, kept alive while the pump runs (not the lease).
  std::shared_ptr<const void> session;
  // The current rows for a resync, as their JSON texts: the rows of the
  // session's hub for the target (empty when the hub holds no such watch).
  std::function<k8s_core::RowTexts()> current_rows;
  platform::runtime::broadcast::Receiver<k8s_core::RowBatch> events;
  platform::runtime::watch::Receiver<k8s_core::SubStatus> status;
};

// Ends when the broadcast or the status channel closes, when a send on the
// channel fails (the page is gone), or when it is aborted.
platform::runtime::Task<void> subscription_pump(PumpInputs in);

// Starts subscription_pump on `pumps`, the strand the hub keeps for the
// pumps of one watch (SubscriptionHandle::pump_executor; the runtime when it
// is empty).
platform::runtime::JoinHandle<void> spawn_subscription_pump(const platform::runtime::Executor& pumps, PumpInputs in);

// The resync rows of the hub's watch of (gvk, scope).
std::function<k8s_core::RowTexts()> hub_rows(std::shared_ptr<k8s_core::SubscriptionHub> hub,
                                                          k8s_core::Gvk gvk, k8s_core::Scope scope);

}  // namespace k8s_app
