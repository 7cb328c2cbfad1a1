#pragma once
// Local port-forwards: every cluster session owns one ForwardRegistry, the
// table of the forwards that run for that cluster. A forward is a local TCP
// listener whose every accepted connection opens its own port-forward
// WebSocket to one port of one pod; an optional watchdog closes the forward
// once the pod is gone. The forward's tasks hold its entry and a copy of the
// API client, never the session, so a forward never keeps a disconnected
// session alive.
//
// Locks: the entries mutex, the settings mutex and one status mutex per
// entry. The entries mutex may be held while a status mutex is taken; never
// the other way round, and the settings mutex is never held with another.
// No lock is held across an await.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

inline constexpr std::string_view kForwardLogTarget = "k8s_core::portforward";
// The watchdog's interval between two checks of the pod.
inline constexpr std::chrono::seconds kForwardPodCheckInterval{10};
inline constexpr int kForwardListenBacklog = 128;

// The "forward" object of the application settings.
struct ForwardSettings {
  std::string bind_address = "127.0.0.1";  // stored as given, an empty text included
  bool close_when_pod_gone = true;
  bool operator==(const ForwardSettings&) const = default;
};

// One forward as the interface sees it.
struct ForwardStatus {
  std::uint64_t id = 0;
  std::string ns;
  std::string pod;
  std::optional<std::string> label;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;
  std::string bind_address;
  std::uint64_t connections = 0;
  std::optional<std::string> error;
  bool operator==(const ForwardStatus&) const = default;
};
// {"id", "namespace", "pod", "label", "remotePort", "localPort",
// "bindAddress", "connections", "error"}, in this order.
boost::json::value to_json(const ForwardStatus& status);
boost::json::value to_json(const std::vector<ForwardStatus>& statuses);

// Shared by the registry and the tasks of one forward.
struct ForwardEntry {
  std::atomic<std::uint64_t> open_connections{0};
  platform::runtime::CancellationToken cancel;
  mutable std::mutex mu;  // guards status
  ForwardStatus status;
};

// Copies the open-connection counter into the status under the status lock,
// so the last writer always stores the current count.
void set_forward_connections(ForwardEntry& entry);
// WARN "port forward", then the text replaces the forward's error.
void report_forward_error(ForwardEntry& entry, std::string text);

// What start_port_forward is asked for (the "target").
struct ForwardTarget {
  std::string context;
  std::string ns;
  std::string kind;  // "Service" or "Pod", compared exactly
  std::string name;
  std::uint16_t remote_port = 0;
  std::uint16_t local_port = 0;  // 0: the system chooses
  bool operator==(const ForwardTarget&) const = default;
};

class ForwardRegistry {
 public:
  // `context_id`: for the text of a start that arrives after close().
  ForwardRegistry(platform::kube::Client client, std::string context_id);
  ~ForwardRegistry();
  ForwardRegistry(const ForwardRegistry&) = delete;
  ForwardRegistry& operator=(const ForwardRegistry&) = delete;

  const platform::kube::Client& client() const noexcept { return client_; }
  const std::string& context_id() const noexcept { return context_id_; }

  void apply_forward_settings(ForwardSettings settings);
  ForwardSettings settings() const;
  std::uint64_t take_id() noexcept { return next_id_.fetch_add(1); }

  // Inserts the entry under its id; false (and the entry cancelled) once
  // the registry is closed.
  bool register_forward(const std::shared_ptr<ForwardEntry>& entry);
  // Removes the entry, then cancels it; an unknown id changes nothing.
  void remove_forward(std::uint64_t id);
  // Copies under the locks, then sorts stably by local port.
  std::vector<ForwardStatus> forward_statuses() const;
  // The end of the session: every entry out and cancelled, later
  // registrations refused. Idempotent; never waits for the tasks.
  void close();

 private:
  platform::kube::Client client_;
  std::string context_id_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex entries_mu_;
  std::map<std::uint64_t, std::shared_ptr<ForwardEntry>> entries_;
  bool closed_ = false;
  mutable std::mutex settings_mu_;
  ForwardSettings settings_;
};

// Steps after the settings were applied: resolves the target to a pod,
// binds the listener, starts the forward's tasks and registers it. Errors
// are ready to show: message keys or German texts.
platform::runtime::Task<platform::Result<ForwardStatus>> start_forward(std::shared_ptr<ForwardRegistry> registry,
                                                                       ForwardTarget target);

}  // namespace k8s_core
