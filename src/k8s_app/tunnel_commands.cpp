/*
 * Reports on and unblocks the SSH tunnel of a stored context. Both commands resolve the id in the
 * store under its mutex and then turn to the transport. They differ in how long they hold that
 * lock: the status query keeps it throughout, while trusting a key copies the tunnel settings out
 * and releases it first.
 */
#include "k8s_app/tunnel_commands.hpp"

#include <mutex>

#include "k8s_core/session_tunnel.hpp"
#include "orvu_transport/tunnel_manager.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;

namespace {
constexpr std::string_view kModule = "k8s_app_lib::commands";
}  // namespace

platform::Result<bj::value> tunnel_status(std::shared_ptr<AppState> state, std::string id) {
  // The store's lock is held while the manager is asked: store, then manager.
  std::lock_guard lock(state->store_mutex);
  auto entry = k8s_core::resolve_context(state->store, id);
  if (!entry) return std::unexpected(verbatim(k8s_core::to_text(entry.error())));
  auto status = k8s_core::context_tunnel_state(state->transport, entry->meta);
  // No state to report is a successful null; only a failed lookup of the id is an error.
  if (!status) return bj::value(nullptr);
  return orvu_transport::tunnel_status_to_json(*status);
}

platform::Result<bj::value> trust_host_key(std::shared_ptr<AppState> state, std::string id,
                                           std::optional<std::string> fingerprint) {
  std::optional<k8s_core::TunnelConfig> tunnel;
  {
    std::lock_guard lock(state->store_mutex);
    auto entry = k8s_core::resolve_context(state->store, id);
    if (!entry) return std::unexpected(verbatim(k8s_core::to_text(entry.error())));
    // Moved out of the resolved entry so that the settings remain usable after the lock ends with
    // this block.
    tunnel = std::move(entry->meta.tunnel);
  }
  if (!tunnel) return std::unexpected(verbatim(orvu_transport::translate("conn.noBastion")));
  // Must precede the call below, which dereferences the transport.
  if (!state->transport) return std::unexpected(verbatim(orvu_transport::translate("conn.noTunnelSupport")));
  // No lock of ours while the manager appends to the known-hosts file.
  auto target = k8s_core::tunnel_spec_from_config(*tunnel);
  // Stays empty when no fingerprint was given, which is distinct from an empty text. The view
  // points into the parameter, which lives until the call has returned.
  std::optional<std::string_view> shown;
  if (fingerprint) shown = *fingerprint;
  auto confirmed = state->transport->confirm_host_key(target, shown);
  if (!confirmed) return std::unexpected(verbatim(orvu_transport::to_text(confirmed.error())));
  return bj::value(nullptr);
}

void add_tunnel_commands(CommandTable& table) {
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(sync_command("tunnel_status", std::string(kModule), &tunnel_status, app(), text("id")));
  table.add(sync_command("trust_host_key", std::string(kModule), &trust_host_key, app(), text("id"),
                         opt_text("fingerprint")));
}

}  // namespace k8s_app
