/*
 * Changes one context's metadata, or the order of contexts, in the shared store. The setters pass
 * a small lambda to locked(), which runs the k8s_core setter under store_mutex and hands the
 * resulting entry to answer() once the lock is gone. reorder_contexts has no entry to show, so it
 * locks for itself and answers null. add_context_meta_commands registers the handlers with readers
 * in parameter order.
 */
#include "k8s_app/context_meta_commands.hpp"

#include <mutex>
#include <utility>

#include "k8s_core/context_meta_edit.hpp"
#include "k8s_core/contexts_snapshot.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

platform::Error failure(const k8s_core::CoreError& e) { return verbatim(k8s_core::to_text(e)); }

// The entry as the list shows it, written after the store's lock is gone.
platform::Result<bj::value> answer(const k8s_core::EntryResult& entry) {
  // A setter's own error ends the call here; an entry that cannot be written as JSON fails below,
  // with the error's detail if it has one and its general description otherwise.
  if (!entry) return std::unexpected(failure(entry.error()));
  auto j = k8s_core::context_entry_to_json(*entry);
  if (!j) return std::unexpected(verbatim(j.error().detail.empty() ? j.error().describe() : j.error().detail));
  return std::move(*j);
}

// Runs one setter under the store's lock.
template <class F>
platform::Result<bj::value> locked(AppState& state, F&& set) {
  // The lambda is called at once so that its end releases the lock, while entry lives on for
  // answer(). set runs exactly once, which lets callers move their captured arguments into the
  // setter.
  k8s_core::EntryResult entry = [&] {
    std::lock_guard lock(state.store_mutex);
    return set(state.store);
  }();
  return answer(entry);
}

}  // namespace

platform::Result<bj::value> set_context_pinned(std::shared_ptr<AppState> state, std::string id, bool pinned) {
  return locked(*state, [&](k8s_core::ContextStore& s) { return k8s_core::set_context_pinned(s, id, pinned); });
}

platform::Result<bj::value> set_context_production(std::shared_ptr<AppState> state, std::string id,
                                                   bool is_production) {
  return locked(*state,
                [&](k8s_core::ContextStore& s) { return k8s_core::set_context_production(s, id, is_production); });
}

platform::Result<bj::value> set_context_color(std::shared_ptr<AppState> state, std::string id,
                                              std::optional<std::string> color) {
  // An absent colour goes through this check too, as nullopt. The id has not been looked at yet,
  // so a bad colour with an unknown id reports the colour.
  auto parsed = k8s_core::color_argument(color);
  if (!parsed) return std::unexpected(failure(parsed.error()));
  return locked(*state, [&](k8s_core::ContextStore& s) { return k8s_core::set_context_color(s, id, *parsed); });
}

platform::Result<bj::value> set_context_display_name(std::shared_ptr<AppState> state, std::string id,
                                                     std::optional<std::string> name) {
  return locked(*state, [&](k8s_core::ContextStore& s) {
    // The reference capture holds because locked() finishes before name, this function's own
    // parameter, goes away.
    return k8s_core::set_context_display_name(s, id, std::move(name));
  });
}

platform::Result<bj::value> set_context_tunnel(std::shared_ptr<AppState> state, std::string id,
                                               std::optional<k8s_core::TunnelConfig> tunnel) {
  return locked(*state,
                [&](k8s_core::ContextStore& s) { return k8s_core::set_context_tunnel(s, id, std::move(tunnel)); });
}

platform::Result<bj::value> set_context_prometheus(std::shared_ptr<AppState> state, std::string id,
                                                   std::optional<k8s_core::PrometheusConfig> prometheus) {
  return locked(*state, [&](k8s_core::ContextStore& s) {
    return k8s_core::set_context_prometheus(s, id, std::move(prometheus));
  });
}

platform::Result<void> reorder_contexts(std::shared_ptr<AppState> state, std::vector<std::string> ids) {
  std::lock_guard lock(state->store_mutex);
  // The failure text is built with the lock still held, unlike in the setters.
  if (auto done = k8s_core::reorder_contexts(state->store, ids); !done) return std::unexpected(failure(done.error()));
  // An empty success, which args::finish turns into a JSON null.
  return {};
}

void add_context_meta_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(sync_command("set_context_pinned", module, &set_context_pinned, app(), text("id"), boolean("pinned")));
  table.add(sync_command("set_context_production", module, &set_context_production, app(), text("id"),
                         boolean("isProduction")));
  // A missing color key and an explicit null both arrive as nullopt, so {"id":"a"} and
  // {"id":"a","color":null} make the same call.
  table.add(sync_command("set_context_color", module, &set_context_color, app(), text("id"), opt_text("color")));
  table.add(sync_command("set_context_display_name", module, &set_context_display_name, app(), text("id"),
                         opt_text("displayName")));
  // A tunnel that is present but refused by its record reader fails the call before the handler
  // runs, so the store is never locked.
  table.add(sync_command("set_context_tunnel", module, &set_context_tunnel, app(), text("id"),
                         opt_record("tunnel", "TunnelConfig", &k8s_core::tunnel_config_from_json)));
  table.add(sync_command("set_context_prometheus", module, &set_context_prometheus, app(), text("id"),
                         opt_record("prometheus", "PrometheusConfig", &k8s_core::prometheus_config_from_json)));
  table.add(sync_command("reorder_contexts", module, &reorder_contexts, app(), text_list("ids")));
}

}  // namespace k8s_app
