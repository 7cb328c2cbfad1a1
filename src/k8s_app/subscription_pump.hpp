#pragma once
// The task that carries one subscription to its channel: each batch of row
// events as {"kind": "rows"}, each status change as {"kind": "status"} (the
// newest value only), and after a receiver fell more than 64 batches behind
// one {"kind": "resync"} with all rows instead of the lost batches.
#include <memory>

#include "k8s_core/gvk.hpp"
#include "k8s_core/row_event.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "k8s_core/subscription_key.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

struct PumpInputs {
  explicit PumpInputs(platform::shell::Channel ch) : channel(std::move(ch)) {}

  platform::shell::Channel channel;
  // The cluster session, kept alive while the pump runs (not the lease).
  std::shared_ptr<const void> session;
  // The session's hub, for the rows of a resync.
  std::shared_ptr<k8s_core::SubscriptionHub> hub;
  k8s_core::Gvk gvk;
  k8s_core::Scope scope;
  platform::runtime::broadcast::Receiver<k8s_core::RowBatch> events;
  platform::runtime::watch::Receiver<k8s_core::SubStatus> status;
};

// Ends when the broadcast or the status channel closes, when a send on the
// channel fails (the page is gone), or when it is aborted.
platform::runtime::Task<void> subscription_pump(PumpInputs in);

}  // namespace k8s_app
