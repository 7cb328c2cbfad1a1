#pragma once
// The "contexts-changed" broadcast: the whole context list sent to every
// page whenever it changed without the page asking. The kubeconfig watcher
// (kubeconfig_watch.hpp) sends it after each reload; the task here sends it
// when a context came or went or changed its connection status.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "k8s_core/context_store.hpp"
#include "k8s_core/contexts_snapshot.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

inline constexpr std::string_view kContextsChangedEvent = "contexts-changed";

// How often the list is compared with what was last sent. Connection states
// change in the back end (a connect, a disconnect, a tunnel) without any
// event of their own; two seconds keeps the dots in the list current while a
// whole snapshot (discovery included) every cycle stays cheap.
inline constexpr platform::runtime::Duration kContextsPollPeriod = std::chrono::seconds(2);

// Broadcasts "contexts-changed" with the snapshot's JSON form to every page
// that listens. The error when the snapshot cannot be written as JSON, or the
// shell failed to queue it; callers go on either way.
platform::Result<void> emit_contexts_changed(platform::shell::Shell& app, const k8s_core::ContextsSnapshot& snapshot);

// What the periodic task compares: context id -> status (an id listed twice
// keeps its later entry). Metadata, addresses and failures are left out on
// purpose: those change only through commands and reloads, which answer or
// broadcast the list themselves.
using StatusSummary = std::map<std::string, k8s_core::ConnectionStatus, std::less<>>;
StatusSummary status_summary(const k8s_core::ContextsSnapshot& snapshot);

// Every `period`: the snapshot the context list answers (so with everything
// the list lays over the stored statuses), broadcast when its summary differs
// from the last one sent. The first summary is compared with an empty one, so
// the first cycle broadcasts once any context exists. Ends when the shell's
// AppState is gone (the shell was torn down). The AppState is taken from the
// shell when this is called, not when the task first runs.
platform::runtime::Task<void> contexts_changed_task(platform::shell::Shell* app,
                                                    platform::runtime::Duration period = kContextsPollPeriod);

// Starts contexts_changed_task detached on the process-wide runtime.
void start_contexts_changed_task(platform::shell::Shell& app);

}  // namespace k8s_app
