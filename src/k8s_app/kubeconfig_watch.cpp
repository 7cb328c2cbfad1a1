#include "k8s_app/kubeconfig_watch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "k8s_app/contexts_changed.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/context_store.hpp"
#include "k8s_core/contexts_snapshot.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using platform::shell::Shell;

namespace {

constexpr std::string_view kTarget = "k8s_app_lib";

void warn_not_possible(const platform::Error& e) {
  LOG_WARN(kTarget, "kubeconfig watch not possible", {"error", e.detail.empty() ? e.describe() : e.detail});
}

rt::Task<void> watch_and_reload(Shell* app, std::weak_ptr<k8s_core::AppState> anchor, std::vector<fs::path> files,
                                rt::Duration settle) {
  // 1. What is compared and what is watched.
  std::vector<fs::path> watched = watched_files(files);
  std::vector<fs::path> directories = watched_directories(watched);

  // 2. The two queues.
  auto raw = rt::queue::channel<ChangeSignal>(kUnboundedSignals);
  auto settled = rt::queue::channel<ChangeSignal>(kUnboundedSignals);

  // 3. The notifier owns the only raw sender: dropping it closes the raw
  // queue, which ends the debounce loop, which closes the settled queue.
  auto handler = [watched, tx = std::move(raw.first)](platform::fswatch::Notice notice) mutable {
    on_kubeconfig_event(watched, tx, std::move(notice));
  };
  auto notifier = platform::fswatch::Notifier::create(std::move(handler));
  if (!notifier) {
    warn_not_possible(notifier.error());
    co_return;
  }

  // 4-5. One watch per directory; the first failure ends the watcher.
  for (const auto& dir : directories) {
    if (auto w = (*notifier)->watch(dir); !w) {
      warn_not_possible(w.error());
      co_return;
    }
  }

  // 6.
  auto ex = co_await boost::asio::this_coro::executor;
  rt::spawn_detached(ex, kubeconfig_debounce_loop(std::move(raw.second), std::move(settled.first), settle),
                     "kubeconfig_debounce_loop");

  // 7.
  SignalReceiver settled_rx = std::move(settled.second);
  while (true) {
    auto signal = co_await settled_rx.recv();
    if (!signal) co_return;
    auto state = anchor.lock();
    if (!state) co_return;
    k8s_core::ContextsSnapshot snapshot;
    {
      std::lock_guard lock(state->store_mutex);
      k8s_core::load_kubeconfigs(state->store);
      // The stored statuses: the watcher reports what the files say, and the
      // periodic task sends the list with its overlay within one cycle.
      snapshot = k8s_core::build_contexts_snapshot(state->store);
    }
    state.reset();
    LOG_DEBUG(kTarget, "Kubeconfig neu eingelesen", {"contexts", snapshot.contexts.size()});
    (void)emit_contexts_changed(*app, snapshot);
  }
}

}  // namespace

std::vector<fs::path> watched_files(const std::vector<fs::path>& files) {
  std::vector<fs::path> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    std::error_code ec;
    fs::path abs = f.is_absolute() ? f : fs::absolute(f, ec);
    if (ec) abs = f;
    abs = abs.lexically_normal();
    if (std::find(out.begin(), out.end(), abs) == out.end()) out.push_back(std::move(abs));
  }
  return out;
}

std::vector<fs::path> watched_directories(const std::vector<fs::path>& watched) {
  std::vector<fs::path> dirs;
  for (const auto& f : watched) {
    if (!f.has_parent_path()) continue;
    fs::path dir = f.parent_path();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  return dirs;
}

void on_kubeconfig_event(const std::vector<fs::path>& watched, SignalSender& raw, platform::fswatch::Notice notice) {
  if (!notice) return;
  for (const auto& path : notice->paths) {
    if (std::find(watched.begin(), watched.end(), path) != watched.end()) {
      (void)raw.try_send(ChangeSignal{});
      return;
    }
  }
}

rt::Task<void> kubeconfig_debounce_loop(SignalReceiver raw, SignalSender settled, rt::Duration settle) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    auto first = co_await raw.recv();
    if (!first) co_return;
    bool settling = true;
    while (settling) {
      std::variant<rt::RecvResult<ChangeSignal>, std::monostate> woke =
          co_await (raw.recv() || rt::sleep(settle));
      if (woke.index() == 0) {
        if (!std::get<0>(woke)) co_return;  // closed while settling
        continue;                            // absorbed: the wait starts again
      }
      // Time is up; a signal that arrived meanwhile still wins.
      auto late = raw.try_recv();
      if (late) continue;
      if (late.error().is_closed()) co_return;
      (void)settled.try_send(ChangeSignal{});
      settling = false;
    }
  }
}

rt::Task<void> kubeconfig_watch_task(Shell* app, std::vector<fs::path> files, rt::Duration settle) {
  // Taken now, while the caller holds the shell (see contexts_changed_task).
  std::weak_ptr<k8s_core::AppState> anchor = app->state<k8s_core::AppState>();
  return watch_and_reload(app, std::move(anchor), std::move(files), settle);
}

void start_kubeconfig_watch_task(Shell& app, std::vector<fs::path> files) {
  rt::spawn_detached(kubeconfig_watch_task(&app, std::move(files)), "kubeconfig_watch_task");
}

}  // namespace k8s_app
