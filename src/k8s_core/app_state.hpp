#pragma once
// The application state that every command receives as "state": the context
// store, the SSH transport and the cluster sessions. The store's mutex and
// the session registry's mutex are never held at the same time.
#include <memory>
#include <mutex>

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

  // The SSH transport; null when it could not be set up at launch (no home
  // directory, an unreadable known-hosts file).
  std::shared_ptr<orvu_transport::TunnelManager> transport;

  SessionRegistry sessions;

  // The interval and limits of every session's metrics poller and store.
  MetricsTiming metrics_timing;
};

}  // namespace k8s_core
