#pragma once
// The commands through which the interface manages a context's alert rules:
// list, save, delete (synchronous, on the main thread) and the rules that
// cannot evaluate right now (asynchronous, never connecting). A save or delete
// writes contexts.json under the context store's lock and then hands the new
// list to the runner of the context's session, if it is connected, without
// waiting for it; a context without session gets its stored rules when it
// connects. The alert stream and acknowledgements reach the runner of a
// connected context; the recurrence of alerts is read from the history.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/alert_history.hpp"
#include "k8s_core/alert_rule.hpp"
#include "k8s_core/alert_runner.hpp"
#include "k8s_core/app_state.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

// The context's rules in stored order; [] without rules.
platform::Result<boost::json::value> list_alert_rules(std::shared_ptr<k8s_core::AppState> state, std::string id);
// Replaces the first rule with the rule's id, or appends it; answers the list.
platform::Result<boost::json::value> save_alert_rule(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                     k8s_core::AlertRule rule);
// Removes every rule with that id (none matching is no failure); answers the list.
platform::Result<boost::json::value> delete_alert_rule(std::shared_ptr<k8s_core::AppState> state, std::string id,
                                                       std::string rule_id);
// [[rule id, reason], ...] sorted by id, then reason; [] without a session.
boost::asio::awaitable<boost::json::value> stalled_alert_rules(std::shared_ptr<k8s_core::AppState> state,
                                                               std::string id);

// Acknowledges the firing alert of (rule, object) in the context's runner:
// true for a firing or already acknowledged alert, false for a pending or
// unknown one and without a session (never connects).
bool acknowledge_alert(std::shared_ptr<k8s_core::AppState> state, std::string context, std::string rule_id,
                       std::string object);

// One batch as the interface receives it: a bare JSON array of events with
// the keys ruleId, ruleName, severity, object, phase, reason (null when
// absent), since.
std::string alert_batch_json(const std::vector<k8s_core::AlertEvent>& batch);

// Forwards every batch of the alert broadcast to the channel until a send
// fails or the broadcast closes; batches lost to lag are logged (WARN "alert
// channel overflowed" {missed}) and the forwarding goes on.
platform::runtime::Task<void> alert_event_forwarder(platform::runtime::broadcast::Receiver<k8s_core::AlertBatch> batches,
                                                    platform::shell::Channel channel);

// Connects the context when needed and forwards its alert batches to the
// channel from now on; null, or the connect's error text.
boost::asio::awaitable<platform::Result<boost::json::value>> watch_alerts(std::shared_ptr<k8s_core::AppState> state,
                                                                          std::string id,
                                                                          platform::shell::Channel channel);

// The "objects" argument of alert_recurrence: an array of [rule id, object]
// pairs, each exactly two texts.
platform::Result<std::vector<k8s_core::RecurrencePair>> recurrence_pairs_from_json(const boost::json::value& v);
// {"<rule id> <object>": {"count", "first"}, ...} for the pairs that fired at
// least twice within `window` seconds (seven days when absent or null).
boost::json::value alert_recurrence(std::shared_ptr<k8s_core::AlertHistory> history, std::string context,
                                    std::vector<k8s_core::RecurrencePair> objects, std::optional<std::uint64_t> window);

void add_alert_commands(CommandTable& table);

}  // namespace k8s_app
