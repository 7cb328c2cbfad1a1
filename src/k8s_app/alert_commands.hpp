#pragma once
// The commands through which the interface manages a context's alert rules:
// list, save, delete (synchronous, on the main thread) and the rules that
// cannot evaluate right now (asynchronous, never connecting). A save or delete
// writes contexts.json under the context store's lock and then hands the new
// list to the runner of the context's session, if it is connected, without
// waiting for it; a context without session gets its stored rules when it
// connects.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/alert_rule.hpp"
#include "k8s_core/app_state.hpp"
#include "platform/error.hpp"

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

void add_alert_commands(CommandTable& table);

}  // namespace k8s_app
