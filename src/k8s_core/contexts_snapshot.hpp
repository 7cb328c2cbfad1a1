#pragma once
// The picture of the user's contexts that the interface shows: every loaded
// context joined with its metadata and status in list order, the kubeconfig
// files that failed, and the kubeconfig files in use with whether the user
// may remove each. Built on demand, never kept.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "k8s_core/app_state.hpp"
#include "k8s_core/context_store.hpp"
#include "orvu_transport/tunnel_status.hpp"
#include "platform/error.hpp"

namespace k8s_core {

// One kubeconfig file discovery finds; removable when the user added it.
struct KubeconfigSource {
  std::filesystem::path path;
  bool removable = false;
  bool operator==(const KubeconfigSource&) const = default;
};

struct ContextsSnapshot {
  std::vector<ContextEntry> contexts;  // in list order
  std::vector<Failure> failures;       // in the store's order
  std::vector<KubeconfigSource> sources;
};

// The entries of every loaded context in list order: pinned first, then by
// `order` ascending, then by the sort name (the display name when there is one,
// an empty one included, else the context name), lowercased with the full
// Unicode mapping and compared byte by byte; equal keys keep load order.
// The store's lock must be held.
std::vector<ContextEntry> context_entries(const ContextStore& store);

// The snapshot with the stored statuses. Discovery runs again for the
// sources; a source is removable exactly when an added path is equal to it
// component by component (no canonicalisation, so another spelling of the
// same file is not removable). The store's lock must be held.
ContextsSnapshot build_contexts_snapshot(const ContextStore& store);

// What a context's SSH tunnel state shows instead of its stored status:
// connecting while the tunnel connects; tunnel-down while it reconnects,
// waits for a host-key decision or has failed; nothing (the stored status
// stands) while it is up.
std::optional<ConnectionStatus> tunnel_overlay_status(const orvu_transport::TunnelStatus& tunnel);

// The snapshot under the store's lock, as the context commands and the
// change notifications answer it, with the tunnel overlay: every entry whose
// metadata names a tunnel that the SSH transport runs shows that tunnel's
// state (tunnel_overlay_status). It looks at the tunnel the settings name,
// not at the context's session, so a context that shares a bastion with a
// connected one shows the shared tunnel's state. The store is never changed.
ContextsSnapshot contexts_snapshot(AppState& state);

// The JSON form: {"contexts", "failures", "sources"}, every key always
// present; a flat entry object with its nineteen keys in their fixed order.
// Paths are written as text with U+FFFD for bytes that are not UTF-8 (the id
// still derives from the raw bytes).
platform::Result<boost::json::value> context_entry_to_json(const ContextEntry& entry);
platform::Result<boost::json::value> contexts_snapshot_to_json(const ContextsSnapshot& snapshot);

}  // namespace k8s_core
