/*
 * Builds the view of the contexts that the interface shows and turns it into JSON. The loaded
 * contexts are joined with metadata and stored status, sorted, and completed with the failures and
 * a fresh discovery of the source files. contexts_snapshot does this under the store's lock and
 * then lays the tunnel states over the copied statuses, so the store keeps its own. Sorting comes
 * before that step and ignores the status, so a tunnel that drops never moves an entry in the
 * list. The JSON functions work on the copies alone and need no lock.
 */
#include "k8s_core/contexts_snapshot.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <numeric>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "k8s_core/alert_rule.hpp"
#include "k8s_core/session_tunnel.hpp"
#include "platform/text_case.hpp"
#include "orvu_transport/path_text.hpp"

namespace k8s_core {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// An absent text becomes an explicit null so that its key stays in the object; an empty text stays
// an empty string.
bj::value opt_text(const std::optional<std::string>& s) { return s ? bj::value(*s) : bj::value(nullptr); }

}  // namespace

std::vector<ContextEntry> context_entries(const ContextStore& store) {
  std::vector<ContextEntry> entries;
  entries.reserve(store.contexts.size());
  for (const auto& ctx : store.contexts) {
    ContextEntry e{ctx, get_context_meta(store.document.contexts, ctx.id), ConnectionStatus::Disconnected};
    if (auto it = store.statuses.find(ctx.id); it != store.statuses.end()) e.status = it->second;
    entries.push_back(std::move(e));
  }

  // The sort names are lowercased once, not once per comparison.
  std::vector<std::string> names(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    platform::text::lower_unicode_into(
        e.meta.display_name ? std::string_view(*e.meta.display_name) : e.context.context_name, names[i]);
  }
  // Positions are sorted instead of entries, because names is matched to entries by index and
  // moving entries alone would break the pairing. Three otherwise equal entries with the second
  // one pinned give [1, 0, 2].
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& ma = entries[a].meta;
    const auto& mb = entries[b].meta;
    // When the flags differ, a comes first exactly if it is the pinned one.
    if (ma.pinned != mb.pinned) return ma.pinned;
    if (ma.order != mb.order) return ma.order < mb.order;
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp), which is UTF-8 code point order.
    return names[a] < names[b];
  });

  std::vector<ContextEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in order, so no entry is moved from twice.
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

ContextsSnapshot build_contexts_snapshot(const ContextStore& store) {
  ContextsSnapshot s;
  s.contexts = context_entries(store);
  s.failures = store.failures;
  // A file both named in KUBECONFIG as "/home/u/config" and added as "./config" appears once,
  // under the first spelling. It equals no added path, so it is not removable.
  for (auto& path : discover_kubeconfig_paths(store)) {
    // fs::path equality compares element by element, without touching the
    // file system.
    bool removable = std::any_of(store.added_kubeconfigs.begin(), store.added_kubeconfigs.end(),
                                 [&](const fs::path& added) { return added == path; });
    // The path is moved away here, so removable has to be worked out before.
    s.sources.push_back({std::move(path), removable});
  }
  return s;
}

std::optional<ConnectionStatus> tunnel_overlay_status(const orvu_transport::TunnelStatus& tunnel) {
  using T = orvu_transport::TunnelStatus;
  // Only these two states are tested by name. A state added to TunnelStatus later would show as
  // tunnel-down without any compile error.
  if (tunnel.is<T::Connecting>()) return ConnectionStatus::Connecting;
  if (tunnel.is<T::Up>()) return std::nullopt;
  // Reconnecting, waiting for the user's host-key decision, given up.
  return ConnectionStatus::TunnelDown;
}

ContextsSnapshot contexts_snapshot(AppState& state) {
  // The store's lock first, the transport's inside it (never the other way
  // round), both to the very end.
  std::lock_guard lock(state.store_mutex);
  ContextsSnapshot snapshot = build_contexts_snapshot(state.store);
  // With no transport there is no tunnel state to ask for, so the stored statuses are the answer.
  if (!state.transport) return snapshot;
  for (auto& entry : snapshot.contexts) {
    if (!entry.meta.tunnel) continue;
    auto tunnel = context_tunnel_state(state.transport, entry.meta);
    if (!tunnel) continue;  // no tunnel to that bastion runs: the stored status stands
    // A tunnel that is up yields nothing here, so a stored error of the session stays visible
    // behind a working tunnel.
    if (auto shown = tunnel_overlay_status(*tunnel)) entry.status = *shown;
  }
  return snapshot;
}

platform::Result<bj::value> context_entry_to_json(const ContextEntry& entry) {
  const auto& c = entry.context;
  const auto& m = entry.meta;
  bj::object o;
  // Boost.JSON objects keep insertion order, so the order of the assignments below is the key
  // order of the output. The reserve matches the nineteen keys; a new key should raise it, though
  // too low a number costs only a reallocation.
  o.reserve(19);
  o["id"] = c.id;
  o["sourceFile"] = orvu_transport::path_text(c.source_file);
  o["contextName"] = c.context_name;
  o["clusterName"] = c.cluster_name;
  o["userName"] = opt_text(c.user_name);
  o["clusterUrl"] = opt_text(c.cluster_url);
  o["defaultNamespace"] = opt_text(c.default_namespace);
  o["usesExecPlugin"] = c.uses_exec_plugin;
  o["execCommand"] = opt_text(c.exec_command);
  o["displayName"] = opt_text(m.display_name);
  o["color"] = m.color ? bj::value(context_color_text(*m.color)) : bj::value(nullptr);
  o["icon"] = opt_text(m.icon);
  o["pinned"] = m.pinned;
  o["order"] = static_cast<std::uint64_t>(m.order);
  o["isProduction"] = m.is_production;
  // A tunnel that cannot be converted fails the whole entry instead of passing for null, which
  // means that none is configured. The Prometheus connection below follows the same rule.
  if (m.tunnel) {
    auto t = tunnel_config_to_json(*m.tunnel);
    if (!t) return std::unexpected(std::move(t).error());
    o["tunnel"] = std::move(*t);
  } else {
    o["tunnel"] = nullptr;
  }
  o["alerts"] = alert_rules_to_json(m.alerts);
  if (m.prometheus) {
    auto p = prometheus_config_to_json(*m.prometheus);
    if (!p) return std::unexpected(std::move(p).error());
    o["prometheus"] = std::move(*p);
  } else {
    o["prometheus"] = nullptr;
  }
  o["status"] = connection_status_name(entry.status);
  return bj::value(std::move(o));
}

// All or nothing: the first entry that fails to convert ends the call with its error, and no
// partial list is returned. Failures and sources hold only text and flags, so they have no error
// path of their own.
platform::Result<bj::value> contexts_snapshot_to_json(const ContextsSnapshot& snapshot) {
  bj::array contexts;
  contexts.reserve(snapshot.contexts.size());
  for (const auto& e : snapshot.contexts) {
    auto j = context_entry_to_json(e);
    if (!j) return std::unexpected(std::move(j).error());
    contexts.push_back(std::move(*j));
  }
  bj::array failures;
  failures.reserve(snapshot.failures.size());
  for (const auto& f : snapshot.failures)
    failures.push_back(bj::object{{"path", orvu_transport::path_text(f.path)}, {"message", f.message}});
  bj::array sources;
  for (const auto& s : snapshot.sources)
    sources.push_back(bj::object{{"path", orvu_transport::path_text(s.path)}, {"removable", s.removable}});
  bj::object o;
  o["contexts"] = std::move(contexts);
  o["failures"] = std::move(failures);
  o["sources"] = std::move(sources);
  return bj::value(std::move(o));
}

}  // namespace k8s_core
