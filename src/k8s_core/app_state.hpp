#pragma once
// The application state that every command receives as "state": the context
// store, the SSH transport and the cluster sessions. The store's mutex and
// the session registry's mutex are never held at the same time.
#include <cstdint>
#include <memory>
#include <mutex>

#include "k8s_core/alert_runner.hpp"
#include "k8s_core/context_store.hpp"
#include "k8s_core/metrics_timing.hpp"
#include "k8s_core/session_registry.hpp"

namespace orvu_transport {
class TunnelManager;  // the SSH transport
}

namespace k8s_core {

struct AppState {
  explicit AppState(ContextStore s) : store(std::move(s)) {}

  std::mutex store_mutex;  // guards store, for whole loads included
  ContextStore store;
  // Numbers every saved alert rule list (of any context), so that a
  // session's runner applies the lists in the order they were saved. Guarded
  // by store_mutex, like the lists themselves.
  std::uint64_t alert_rule_saves = 0;

  // The timings of the hub and the alert runner of every session connected
  // from now on: the product's values; tests shorten them.
  HubTiming hub_timing;
  AlertRunnerTiming alert_timing;

  // The SSH transport; null when it could not be set up at launch (no home
  // directory, an unreadable known-hosts file).
  std::shared_ptr<orvu_transport::TunnelManager> transport;

  SessionRegistry sessions;

  // The interval and limits of every session's metrics poller and store.
  MetricsTiming metrics_timing;
};

}  // namespace k8s_core
