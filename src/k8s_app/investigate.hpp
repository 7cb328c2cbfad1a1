#pragma once
// What happens to an alert after its runner published it, away from any
// view: the wiring task gives every connected context one alert consumer,
// and the consumer shows a desktop notification for each critical firing
// and records every firing in the alert history. The shared state
// Investigations keeps which contexts are wired, and the permits and
// recent starts of the assistant's alert investigations.
//
// A consumer lives as long as its session's alert broadcast: the runner's
// end (a disconnect, or the session's teardown) closes it, the consumer
// takes the context out of the wired set and ends, and the next scan after
// a reconnect wires the new session. The consumer's reference never keeps
// the session alive.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "k8s_core/alert_history.hpp"
#include "k8s_core/alert_runner.hpp"
#include "k8s_core/app_state.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_core {
class ClusterSession;
}

namespace k8s_app {

inline constexpr std::string_view kInvestigateLogTarget = "k8s_app_lib::investigate";

// How often the wiring task looks for connected contexts without consumer:
// a context that connects is wired within about this long. Firings of that
// time are not lost: the runner keeps its first receiver for the consumer.
inline constexpr std::chrono::seconds kAlertWiringInterval{3};
// Investigations running at once in the whole application.
inline constexpr std::size_t kInvestigationPermits = 2;

// A counting semaphore that is only ever tried, never waited on: a consumer
// must not stall behind running investigations.
class InvestigationPermits : public std::enable_shared_from_this<InvestigationPermits> {
 public:
  explicit InvestigationPermits(std::size_t count) : free_(count) {}
  InvestigationPermits(const InvestigationPermits&) = delete;
  InvestigationPermits& operator=(const InvestigationPermits&) = delete;

  // Held for as long as the investigation runs; given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (owner_) owner_->give_back();
    }

   private:
    friend class InvestigationPermits;
    explicit Permit(std::shared_ptr<InvestigationPermits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<InvestigationPermits> owner_;
  };

  // One permit without waiting, or nothing when all are taken.
  std::optional<Permit> try_take() {
    {
      std::lock_guard lock(mutex_);
      if (free_ == 0) return std::nullopt;
      --free_;
    }
    return Permit(shared_from_this());
  }
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  void give_back() {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  mutable std::mutex mutex_;
  std::size_t free_;
};

// The shared state "Investigations", registered once by the setup.
struct Investigations {
  Investigations() : permits(std::make_shared<InvestigationPermits>(kInvestigationPermits)) {}

  const std::shared_ptr<InvestigationPermits> permits;

  // (context id, rule id, object) -> when an investigation for it was last
  // considered. Entries are never removed.
  std::mutex recent_mutex;
  std::map<std::tuple<std::string, std::string, std::string>, std::chrono::system_clock::time_point> recent;

  // Inserts the id into the wired set; true when it was not there.
  bool wire(const std::string& context) {
    std::lock_guard lock(wired_mutex_);
    return wired_.insert(context).second;
  }
  void unwire(const std::string& context) {
    std::lock_guard lock(wired_mutex_);
    wired_.erase(context);
  }
  // The contexts that have a running consumer.
  std::set<std::string> wired() const {
    std::lock_guard lock(wired_mutex_);
    return wired_;
  }

 private:
  mutable std::mutex wired_mutex_;
  std::set<std::string> wired_;
};

// The wiring task's period, as the setup finds it registered; the product
// registers none and takes kAlertWiringInterval.
struct AlertWiringSchedule {
  platform::runtime::Duration interval = kAlertWiringInterval;
};
// Under --test-commands: ORVU_TEST_ALERT_WIRING_MS (milliseconds, above 0)
// replaces the interval, so a test can hold the first scan back beyond the
// runner's first pass.
AlertWiringSchedule with_test_wiring_schedule(AlertWiringSchedule schedule);

// What a desktop notification of a critical firing says.
struct AlertNotification {
  std::string title;
  std::string body;
  bool operator==(const AlertNotification&) const = default;
};
// Title: the context's label, ": " and the rule name. Body: for an empty
// object the reason, or the rule name without one; otherwise the object,
// " -- " and the reason, or the object alone without one.
AlertNotification alert_notification(std::string_view label, const k8s_core::AlertEvent& event);

// The context's label (context_label) under the store's lock; the id itself
// when the store no longer knows the context.
std::string alert_context_label(k8s_core::AppState& state, const std::string& context);

// One batch, event by event in order: resolved events are skipped; a critical
// firing is notified (notify_desktop), and every firing is appended to the
// history. Locks, one after the other and never nested: the context store's
// (for the label), the history's.
void consume_alert_batch(platform::shell::Shell& app, k8s_core::AppState& state, k8s_core::AlertHistory& history,
                         const std::string& context, const std::vector<k8s_core::AlertEvent>& batch);

// The consumer of one context: every batch of `batches` until the broadcast
// closes; batches lost to lag are logged (WARN "alert channel overflowed"
// {missed}) and the consumer goes on. At the end the context leaves the
// wired set. `session` is kept for the investigations it starts and never
// keeps the session alive.
platform::runtime::Task<void> alert_consumer_task(platform::shell::Shell* app, std::string context,
                                                  std::weak_ptr<k8s_core::ClusterSession> session,
                                                  platform::runtime::broadcast::Receiver<k8s_core::AlertBatch> batches);

// Every `interval`: the registry's (id, session) pairs are copied under its
// lock; an id not wired yet is wired (DEBUG "alert runner wired to the
// assistant" {context}) and gets a consumer, which takes the runner's first
// receiver or else subscribes. Ends when the application state is gone. The
// states it needs are taken from the shell when this is called.
platform::runtime::Task<void> alert_runner_wiring_task(platform::shell::Shell* app,
                                                       platform::runtime::Duration interval = kAlertWiringInterval);

// Starts the wiring task detached on the process-wide runtime, with the
// interval of a registered AlertWiringSchedule, if any.
void start_alert_runner_wiring_task(platform::shell::Shell& app);

}  // namespace k8s_app
