#pragma once
// The application state that every command receives as "state": the context
// store and the cluster sessions. The store's mutex and the session
// registry's mutex are never held at the same time.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "k8s_core/context_store.hpp"
#include "platform/awaitable_mutex.hpp"

namespace orvu_transport {
class TunnelManager;  // the SSH transport
}

namespace k8s_core {

class ClusterSession;  // one connected context

// The session part of the state.
struct SessionState {
  // The SSH transport; null when it could not be set up at launch (no home
  // directory, an unreadable known-hosts file).
  std::shared_ptr<orvu_transport::TunnelManager> transport;

  std::mutex sessions_mutex;  // guards sessions
  std::map<std::string, std::shared_ptr<ClusterSession>> sessions;  // by context id

  // Session connects run one at a time: two commands for one new context
  // must not build two sessions, and exec plugins prompt one after another.
  platform::runtime::AwaitableMutex connect_lock;
};

struct AppState {
  explicit AppState(ContextStore s) : store(std::move(s)) {}

  std::mutex store_mutex;  // guards store, for whole loads included
  ContextStore store;

  SessionState sessions;
};

}  // namespace k8s_core
