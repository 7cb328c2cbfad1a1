#pragma once
// The one road from a context id to a connected ClusterSession, and the way
// back (disconnect).
//
// Commands that connect a context on first use take their session through
// session_for_context: connect_context, resource_access, listable,
// api_resources, subscribe, object_timeline, describe_manifest,
// schema_fields, preview_command, preview_rollback, deployment_revisions,
// start_port_forward, stop_port_forward, object_ports, start_logs,
// pod_containers, start_shell, watch_alerts, incident, test_prometheus,
// exec_needs_typed and approve_agent_exec. Every other cluster command (all
// synchronous ones, and get_object_events, get_related_pods,
// execute_command, stalled_alert_rules and send_agent_message) never
// connects: it only looks the session up with find_session.
//
// A connect resolves the context in the store, reads its kubeconfig file
// afresh, builds the API client (proxy included), reviews the user's
// permissions in the default namespace, builds the session and registers it.
// Connects of all contexts run one at a time under the registry's connect
// lock; a context already registered is served at once without waiting.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "k8s_core/app_state.hpp"
#include "k8s_core/core_error.hpp"
#include "k8s_core/session.hpp"

namespace k8s_core {

// Establishing a connection to the API server (name resolution, TCP, proxy
// hand-shake, TLS).
inline constexpr std::chrono::seconds kSessionConnectTimeout{30};
// Writing one request: just below the API server's own five-minute request
// limit, so our side gives up first with a clear error. Reading has no
// time-out (watches and followed logs stay quiet for long).
inline constexpr std::chrono::seconds kSessionWriteTimeout{295};

using SessionResult = std::expected<std::shared_ptr<ClusterSession>, CoreError>;

// The registered session of the id, or a new connect. Errors: UnknownContext
// when the store lacks the id (no status written); Connect for every other
// failure, after which the context's status is "error", nothing is
// registered and the next call starts anew. Statuses: connecting, then
// connected or error. Logs "verbunden" {context, namespace,
// permissions_complete} on success.
boost::asio::awaitable<SessionResult> session_for_context(std::shared_ptr<AppState> state, std::string id);

// Removes the session of the id from the registry, closes its registries
// (its shells end, whoever else still holds the session) and gives its
// tunnel leases back (a tunnel no other context uses goes down, with its
// bastion session) outside the registry's lock, then marks the context
// "disconnected" and logs "disconnected" {id}. Other holders keep using the rest of the session
// until they let go. An id without session changes nothing and logs nothing.
void disconnect_session(AppState& state, std::string_view id);

// The failure of a request that a connected session made: "error.connect"
// naming the context as a failed connect does (its name in the context
// store; the id when the store no longer lists it) with the client's text.
CoreError request_failure(AppState& state, std::string_view id, std::string message);

// The command that renews the login of an exec credential plugin, by the
// file name of the context's exec command (after its last "/" or "\", no
// extension stripped); "dem Anmeldewerkzeug" without plugin.
std::string login_command(const std::optional<std::string>& exec_command);

// The connect's error when the permission review failed (`review_error`:
// refused with 401, or no answer from the API server): a German hint for a
// missing credential tool or an expired login, two line feeds and the
// review's own text (in the current language, without the connect's frame);
// without a matching hint the review's text alone. Either way the context
// is named once, by the connect's frame around the result.
CoreError review_failure_error(const CoreError& review_error, const KubeContext& context);

}  // namespace k8s_core
