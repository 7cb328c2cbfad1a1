/*
 * Edits a context's stored alert rules and carries alerts from a session's runner to the
 * interface. An edit changes the list in the shared store under its mutex, then passes the result
 * to the runner if a session exists. In the other direction, a detached task takes batches from
 * the runner's broadcast, turns each into JSON text and sends it over a channel. Only opening that
 * stream may connect a context; acknowledging and listing stalled rules just look for an existing
 * session. Recurrence needs neither session nor store, as it reads the alert history.
 */
#include "k8s_app/alert_commands.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "k8s_app/channel_send.hpp"
#include "k8s_core/alert_runner.hpp"
#include "k8s_core/context_meta_edit.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "platform/log.hpp"

namespace k8s_app {

namespace bj = boost::json;
namespace rt = platform::runtime;
using k8s_core::AlertRule;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

platform::Error failure(const k8s_core::CoreError& e) { return verbatim(k8s_core::to_text(e)); }

// One change of the list under the store's lock, with the number of this
// save taken under the same lock; then, outside it, the new list goes to the
// runner of a connected session.
platform::Result<bj::value> change_rules(AppState& state, const std::string& id,
                                         const std::function<void(std::vector<AlertRule>&)>& change) {
  std::uint64_t sequence = 0;
  // Called on the spot so that the lock ends with the lambda; the session lookup and the runner
  // restart below then run without holding up other users of the store.
  auto stored = [&] {
    std::lock_guard lock(state.store_mutex);
    auto r = k8s_core::change_alert_rules(state.store, id, change);
    // Counts successful saves only. Two saves numbered 4 and 5 may reach the runner in either
    // order once the lock is released, so the number has to be taken here, where it still follows
    // the order of the edits.
    if (r) sequence = ++state.alert_rule_saves;
    return r;
  }();
  // A failed edit ends here, so the runner keeps the rules it has.
  if (!stored) return std::unexpected(failure(stored.error()));
  // Never connects: without a session the next connect applies the stored list.
  if (auto session = k8s_core::find_session(state.sessions, id); session && session->alerts())
    k8s_core::spawn_alert_runner_restart(session->alerts(), sequence, *stored);
  // Built from the list this call stored, not from a second read, so a save that follows at once
  // does not show up in this answer.
  return k8s_core::alert_rules_to_json(*stored);
}

}  // namespace

platform::Result<bj::value> list_alert_rules(std::shared_ptr<AppState> state, std::string id) {
  // Covers the conversion as well as the lookup, so a save at the same moment cannot change the
  // rules while they are being read.
  std::lock_guard lock(state->store_mutex);
  auto entry = k8s_core::resolve_context(state->store, id);
  if (!entry) return std::unexpected(failure(entry.error()));
  return k8s_core::alert_rules_to_json(entry->meta.alerts);
}

// A known id keeps its position: with rules a, b, saving b replaces the second entry, while saving
// c gives a, b, c.
platform::Result<bj::value> save_alert_rule(std::shared_ptr<AppState> state, std::string id, AlertRule rule) {
  return change_rules(*state, id, [&](std::vector<AlertRule>& rules) {
    auto same = std::find_if(rules.begin(), rules.end(), [&](const AlertRule& r) { return r.id == rule.id; });
    if (same != rules.end())
      *same = rule;
    else
      rules.push_back(rule);
  });
}

// An id that matches nothing still goes through as a save: the sequence number rises and a
// connected runner is handed the unchanged list.
platform::Result<bj::value> delete_alert_rule(std::shared_ptr<AppState> state, std::string id, std::string rule_id) {
  return change_rules(*state, id, [&](std::vector<AlertRule>& rules) {
    std::erase_if(rules, [&](const AlertRule& r) { return r.id == rule_id; });
  });
}

bool acknowledge_alert(std::shared_ptr<AppState> state, std::string context, std::string rule_id, std::string object) {
  auto session = k8s_core::find_session(state->sessions, context);
  if (!session || !session->alerts()) return false;
  return session->alerts()->acknowledge(rule_id, object);
}

std::string alert_batch_json(const std::vector<k8s_core::AlertEvent>& batch) {
  bj::array out;
  out.reserve(batch.size());
  for (const auto& e : batch) {
    bj::object o;
    o["ruleId"] = e.rule_id;
    o["ruleName"] = e.rule_name;
    o["severity"] = k8s_core::severity_word(e.severity);
    o["object"] = e.object;
    // Any phase other than Firing is reported as "resolved", so a new phase needs its own case
    // here.
    o["phase"] = e.phase == k8s_core::AlertPhase::Firing ? "firing" : "resolved";
    // The key is written even without a reason, so every event has the same seven keys.
    o["reason"] = e.reason ? bj::value(*e.reason) : bj::value(nullptr);
    o["since"] = e.since;
    out.push_back(std::move(o));
  }
  return bj::serialize(out);
}

// Takes both parameters by value because the task runs detached and must own them after the caller
// has returned.
rt::Task<void> alert_event_forwarder(rt::broadcast::Receiver<k8s_core::AlertBatch> batches,
                                     platform::shell::Channel channel) {
  while (true) {
    auto got = co_await batches.recv();
    if (!got) {
      if (got.error().is_lagged()) {
        LOG_WARN(kModule, "alert channel overflowed", {"missed", got.error().missed});
        // Lag means that some batches were overwritten, not that the broadcast ended, so the loop
        // carries on with the next one available.
        continue;
      }
      break;  // the session's runner is gone
    }
    // The first star opens the result, the second the shared batch. The text is shared so that it
    // can outlive this step of the loop while the send is pending.
    auto text = std::make_shared<const std::string>(alert_batch_json(**got));
    if (!co_await send_message_text(channel, std::move(text))) break;  // the interface dropped the channel
  }
  LOG_DEBUG(kModule, "alert forwarder ended");
}

boost::asio::awaitable<platform::Result<bj::value>> watch_alerts(std::shared_ptr<AppState> state, std::string id,
                                                                 platform::shell::Channel channel) {
  auto session = co_await k8s_core::session_for_context(state, id);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  const auto& runner = (*session)->alerts();
  // Without a runner there is nothing to stream, and the caller gets the same null as on success.
  if (!runner) co_return bj::value(nullptr);
  // The subscription is made here, before the task starts, so batches published in between are not
  // missed. Each call adds a forwarder of its own; nothing joins it to an earlier one.
  rt::spawn_detached(alert_event_forwarder(runner->subscribe(), std::move(channel)), "alert event forwarder");
  co_return bj::value(nullptr);
}

boost::asio::awaitable<bj::value> stalled_alert_rules(std::shared_ptr<AppState> state, std::string id) {
  bj::array out;
  // Holding the session in the condition keeps it, and with it the runner, alive for the whole
  // loop.
  if (auto session = k8s_core::find_session(state->sessions, id); session && session->alerts()) {
    for (auto& [rule, reason] : session->alerts()->stalled())
      out.push_back(bj::array{bj::value(rule), bj::value(reason)});
  }
  co_return out;
}

// Stops at the first bad item, so no partial list is returned; an empty array gives an empty list.
platform::Result<std::vector<k8s_core::RecurrencePair>> recurrence_pairs_from_json(const bj::value& v) {
  auto fail = [](std::string why) { return platform::fail("args.objects", {}, std::move(why)); };
  std::vector<k8s_core::RecurrencePair> out;
  if (!v.is_array()) {
    auto mismatch = args::to_text_list(v);  // the reader's own words for a value that is no array
    return fail(mismatch ? std::string("expected a sequence") : mismatch.error());
  }
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    auto pair = args::to_text_list(item);
    if (!pair) return fail(pair.error());
    // Both elements are known to be texts by now, so only the count is left to check: ["r1"] fails
    // with "invalid length 1, expected a tuple of size 2".
    if (pair->size() != 2) return fail(fmt::format("invalid length {}, expected a tuple of size 2", pair->size()));
    out.emplace_back(std::move((*pair)[0]), std::move((*pair)[1]));
  }
  return out;
}

// Works for a context that is not connected. The window is handed on as it came, so the default
// for an absent one is applied by the core function.
bj::value alert_recurrence(std::shared_ptr<k8s_core::AlertHistory> history, std::string context,
                           std::vector<k8s_core::RecurrencePair> objects, std::optional<std::uint64_t> window) {
  bj::object out;
  for (auto& [key, r] : k8s_core::alert_recurrence(*history, context, objects, window))
    out[key] = bj::object{{"count", r.count}, {"first", r.first}};
  return out;
}

// Handlers that return an awaitable are registered as async, the others as sync. Arguments are
// bound by position, so their order must follow the handler's parameters, while names such as
// "ruleId" are what the caller sends.
void add_alert_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(sync_command("list_alert_rules", module, &list_alert_rules, app(), text("id")));
  table.add(sync_command("save_alert_rule", module, &save_alert_rule, app(), text("id"),
                         record("rule", "AlertRule", &k8s_core::alert_rule_from_json)));
  table.add(sync_command("delete_alert_rule", module, &delete_alert_rule, app(), text("id"), text("ruleId")));
  table.add(sync_command("acknowledge_alert", module, &acknowledge_alert, app(), text("context"), text("ruleId"),
                         text("object")));
  table.add(async_command("watch_alerts", module, &watch_alerts, app(), text("id"), channel("channel")));
  table.add(async_command("stalled_alert_rules", module, &stalled_alert_rules, app(), text("id")));
  table.add(sync_command("alert_recurrence", module, &alert_recurrence,
                         state<k8s_core::AlertHistory>("history", "AlertHistory"), text("context"),
                         record("objects", "list of [ruleId, object]", &recurrence_pairs_from_json), opt_u64("window")));
}

}  // namespace k8s_app
