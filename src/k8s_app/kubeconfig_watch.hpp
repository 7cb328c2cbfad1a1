#pragma once
// The kubeconfig watcher: notices changes to the kubeconfig files found at
// launch, waits until an editor's writes have settled, loads every
// kubeconfig file again and broadcasts the new list ("contexts-changed").
//
//   notifier thread --on_kubeconfig_event--> raw signals
//     --kubeconfig_debounce_loop (settle time)--> settled signals
//     --kubeconfig_watch_task: reload, broadcast
#include <chrono>
#include <filesystem>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/channels.hpp"
#include "platform/fswatch.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

// Editors save in several steps (truncate and write, or write a temporary
// file and rename it, sometimes followed by a change of attributes); 400 ms
// after the last of them is long enough to see the file whole and short
// enough that the list follows a save at once for the user.
inline constexpr platform::runtime::Duration kKubeconfigSettle = std::chrono::milliseconds(400);

// An empty signal: "something happened". Both queues are unbounded so the
// notifier's thread never waits on the runtime; a backlog of empty signals
// is absorbed by the debounce loop in one settle time.
struct ChangeSignal {};
inline constexpr std::size_t kUnboundedSignals = std::numeric_limits<std::size_t>::max();
using SignalSender = platform::runtime::queue::Sender<ChangeSignal>;
using SignalReceiver = platform::runtime::queue::Receiver<ChangeSignal>;

// The files the watcher follows, as compared with the notifier's (absolute)
// event paths: relative ones made absolute against the working directory,
// all lexically normalised. Order kept, each file once.
std::vector<std::filesystem::path> watched_files(const std::vector<std::filesystem::path>& files);
// The parent directory of each watched file, each once (a path without a
// parent contributes none).
std::vector<std::filesystem::path> watched_directories(const std::vector<std::filesystem::path>& watched);

// The notifier's handler. Errors of the notifier are dropped (a lost event
// costs at most one missed reload, which the next change or reload_contexts
// makes good). An event of any kind sends one signal on `raw` at its first
// path that equals a watched file, component by component; other paths (other
// files in the same folder, files added after launch) send nothing. Never
// waits.
void on_kubeconfig_event(const std::vector<std::filesystem::path>& watched, SignalSender& raw,
                         platform::fswatch::Notice notice);

// Waits for a raw signal, then for `settle` without another one (each one
// restarts the wait; a signal that is there when the time is up wins), then
// sends one settled signal (a closed settled queue is ignored). Ends when the
// raw queue is closed, that is when the notifier holding its sender is gone.
platform::runtime::Task<void> kubeconfig_debounce_loop(SignalReceiver raw, SignalSender settled,
                                                       platform::runtime::Duration settle = kKubeconfigSettle);

// The watcher over `files` (the launch's discovery list, fixed for the run):
// creates the notifier, watches each file's directory non-recursively and
// reloads on each settled signal: under the store lock every kubeconfig file
// is loaded again and a snapshot with the stored statuses is built, then
// logged (debug "Kubeconfig neu eingelesen", field contexts) and broadcast.
// A notifier that cannot be created or a directory that cannot be watched
// ends the task with the warning "kubeconfig watch not possible" (field
// error); nothing is retried. Ends as well when the shell's AppState is gone;
// the AppState is taken from the shell when this is called.
platform::runtime::Task<void> kubeconfig_watch_task(platform::shell::Shell* app, std::vector<std::filesystem::path> files,
                                                    platform::runtime::Duration settle = kKubeconfigSettle);

// Starts kubeconfig_watch_task detached on the process-wide runtime.
void start_kubeconfig_watch_task(platform::shell::Shell& app, std::vector<std::filesystem::path> files);

}  // namespace k8s_app
