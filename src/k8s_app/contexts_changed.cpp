/*
 * Broadcasts the context list when its id-to-status summary differs from the last one recorded.
 * The start function spawns a detached loop that holds the AppState only weakly; after each sleep
 * it takes a snapshot, reduces it with status_summary and hands the full snapshot to
 * emit_contexts_changed on a difference.
 */
#include "k8s_app/contexts_changed.hpp"

#include <exception>
#include <utility>

#include "k8s_core/app_state.hpp"

namespace k8s_app {

using platform::shell::Shell;

namespace {

constexpr std::string_view kEmitFailed = "ipc.emitFailed";

platform::runtime::Task<void> contexts_changed_loop(Shell* app, std::weak_ptr<k8s_core::AppState> anchor,
                                                    platform::runtime::Duration period) {
  StatusSummary last_sent;
  while (true) {
    co_await platform::runtime::sleep(period);
    auto state = anchor.lock();
    if (!state) co_return;
    k8s_core::ContextsSnapshot snapshot = k8s_core::contexts_snapshot(*state);
    // The snapshot is enough from here on. Dropping the strong reference now means the loop does
    // not keep the AppState alive through the emit or the next sleep.
    state.reset();
    StatusSummary summary = status_summary(snapshot);
    if (summary == last_sent) continue;
    // Recorded before the emit and whatever its result, so a failed broadcast is not retried until
    // the summary differs again.
    last_sent = std::move(summary);
    (void)emit_contexts_changed(*app, snapshot);
  }
}

}  // namespace

platform::Result<void> emit_contexts_changed(Shell& app, const k8s_core::ContextsSnapshot& snapshot) {
  auto payload = k8s_core::contexts_snapshot_to_json(snapshot);
  if (!payload) return std::unexpected(std::move(payload).error());
  try {
    app.emit(kContextsChangedEvent, *payload);
  } catch (const std::exception& e) {
    return platform::fail(std::string(kEmitFailed), {{"event", std::string(kContextsChangedEvent)}}, e.what());
  }
  return {};
}

StatusSummary status_summary(const k8s_core::ContextsSnapshot& snapshot) {
  StatusSummary summary;
  for (const auto& entry : snapshot.contexts) summary.insert_or_assign(entry.context.id, entry.status);
  return summary;
}

platform::runtime::Task<void> contexts_changed_task(Shell* app, platform::runtime::Duration period) {
  // Taken now, while the caller holds the shell: a task that outlives its
  // shell (one torn down before the runtime) then ends at its next cycle
  // instead of touching it.
  std::weak_ptr<k8s_core::AppState> anchor = app->state<k8s_core::AppState>();
  // This function is no coroutine itself, which is why the line above runs during the call.
  return contexts_changed_loop(app, std::move(anchor), period);
}

void start_contexts_changed_task(Shell& app) {
  platform::runtime::spawn_detached(contexts_changed_task(&app), "contexts_changed_task");
}

}  // namespace k8s_app
