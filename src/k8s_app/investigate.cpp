/*
 * Carries alerts from connected sessions to desktop notifications and the alert history. The
 * wiring loop scans the session registry and spawns a consumer for each context it newly marks as
 * wired; the consumer passes its batches to consume_alert_batch. Both sides share the wired set in
 * Investigations: the loop adds an id before it spawns, and the consumer removes it when it ends.
 */
#include "k8s_app/investigate.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "k8s_core/context_store.hpp"
#include "k8s_core/session.hpp"
#include "orvu_shell/notify.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace rt = platform::runtime;
using k8s_core::AlertEvent;
using platform::shell::Shell;

namespace {

constexpr std::string_view kLog = kInvestigateLogTarget;

}  // namespace

AlertWiringSchedule with_test_wiring_schedule(AlertWiringSchedule schedule) {
  const char* e = std::getenv("ORVU_TEST_ALERT_WIRING_MS");
  if (!e) return schedule;
  unsigned long ms = 0;
  // "250" gives 250 ms; "0" and "abc" keep the interval passed in. Trailing text is ignored, so
  // "250x" also gives 250.
  if (std::sscanf(e, "%lu", &ms) == 1 && ms > 0) schedule.interval = std::chrono::milliseconds(ms);
  return schedule;
}

AlertNotification alert_notification(std::string_view label, const AlertEvent& event) {
  AlertNotification n;
  // The 2 is for ": ". Label "prod" and rule "HighLoad" reserve 4 + 2 + 8 = 14 characters.
  n.title.reserve(label.size() + 2 + event.rule_name.size());
  n.title += label;
  n.title += ": ";
  n.title += event.rule_name;
  if (event.object.empty()) {
    n.body = event.reason ? *event.reason : event.rule_name;
  } else {
    n.body = event.object;
    if (event.reason) {
      n.body += " -- ";
      n.body += *event.reason;
    }
  }
  return n;
}

std::string alert_context_label(k8s_core::AppState& state, const std::string& context) {
  // Held until the function returns, so the label is built from the entry while the store cannot
  // change under the lock.
  std::lock_guard lock(state.store_mutex);
  auto entry = k8s_core::resolve_context(state.store, context);
  return entry ? k8s_core::context_label(*entry) : context;
}

void consume_alert_batch(Shell& app, k8s_core::AppState& state, k8s_core::AlertHistory& history,
                         const std::string& context, const std::vector<AlertEvent>& batch) {
  for (const auto& event : batch) {
    if (event.phase == k8s_core::AlertPhase::Resolved) continue;
    if (event.severity == k8s_core::Severity::Critical) {
      auto note = alert_notification(alert_context_label(state, context), event);
      orvu_shell::notify_desktop(app, std::move(note.title), std::move(note.body));
    }
    history.append_firing(context, event.rule_id, event.object);
  }
}

rt::Task<void> alert_consumer_task(Shell* app, std::string context, std::weak_ptr<k8s_core::ClusterSession> session,
                                   rt::broadcast::Receiver<k8s_core::AlertBatch> batches) {
  (void)session;
  // Taken while the shell is certainly there; the shell itself is used only
  // while the application state still lives.
  std::weak_ptr<k8s_core::AppState> anchor = app->state<k8s_core::AppState>();
  // This and the history may be null when not registered, hence the checks before their use below.
  auto investigations = app->state<Investigations>();
  auto history = app->state<k8s_core::AlertHistory>();
  while (true) {
    auto got = co_await batches.recv();
    if (!got) {
      if (got.error().is_lagged()) {
        LOG_WARN(kLog, "alert channel overflowed", {"missed", got.error().missed});
        continue;
      }
      break;  // the runner ended: disconnect or teardown
    }
    // Locked only once a batch has arrived and released at the end of the iteration, so a waiting
    // consumer does not keep the state alive.
    auto state = anchor.lock();
    if (!state) break;
    if (history) consume_alert_batch(*app, *state, *history, context, **got);
  }
  // Both breaks lead here. Were the id left in the set, wire() would answer false on later scans
  // and a reconnected context would get no consumer.
  if (investigations) investigations->unwire(context);
  LOG_DEBUG(kLog, "alert consumer ended", {"context", context});
}

namespace {

rt::Task<void> wiring_loop(Shell* app, std::weak_ptr<k8s_core::AppState> anchor,
                           std::shared_ptr<Investigations> investigations, rt::Duration interval) {
  while (true) {
    co_await rt::sleep(interval);
    auto state = anchor.lock();
    if (!state) co_return;
    auto pairs = state->sessions.entries();
    // The copied pairs hold sessions weakly, so neither the state nor a session is kept alive by
    // the list.
    state.reset();
    for (auto& [context, weak] : pairs) {
      // Test and insert happen under one lock. After a true answer this pass must either spawn a
      // consumer or unwire the id again.
      if (!investigations->wire(context)) continue;
      auto session = weak.lock();
      if (!session || !session->alerts()) {
        // Gone between the copy and now: the next scan sees what replaced it.
        investigations->unwire(context);
        continue;
      }
      LOG_DEBUG(kLog, "alert runner wired to the assistant", {"context", context});
      auto first = session->alerts()->take_first_receiver();
      auto batches = first ? std::move(*first) : session->alerts()->subscribe();
      // The receiver is all the consumer needs to start; it gets the weak pointer, and the strong
      // one ends here.
      session.reset();
      rt::spawn_detached(alert_consumer_task(app, context, weak, std::move(batches)), "alert consumer");
    }
  }
}

}  // namespace

rt::Task<void> alert_runner_wiring_task(Shell* app, rt::Duration interval) {
  // Taken now, while the caller holds the shell: a task that outlives its
  // shell ends at its next scan instead of touching it.
  std::weak_ptr<k8s_core::AppState> anchor = app->state<k8s_core::AppState>();
  auto investigations = app->state<Investigations>();
  if (!investigations) {
    // The consumers take the wired set from the shell too: one set for both.
    app->manage(std::make_shared<Investigations>());
    // Read back from the shell, so the loop marks the same instance that the consumers look up.
    investigations = app->state<Investigations>();
  }
  return wiring_loop(app, std::move(anchor), std::move(investigations), interval);
}

void start_alert_runner_wiring_task(Shell& app) {
  rt::Duration interval = kAlertWiringInterval;
  if (auto schedule = app.state<AlertWiringSchedule>()) interval = schedule->interval;
  // The argument is evaluated first, on the calling thread: the states are fetched, and
  // Investigations registered if absent, before anything is spawned.
  rt::spawn_detached(alert_runner_wiring_task(&app, interval), "alert_runner_wiring_task");
}

}  // namespace k8s_app
