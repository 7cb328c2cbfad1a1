/*
 * Connects a page's live tables to the hub of a cluster session. Subscribing acquires a lease,
 * starts a pump on the receivers that came with it, and answers with the rows and status of the
 * same handle. From then on the page renews the lease by heartbeat, and unsubscribing stops the
 * pump and releases the lease. The remaining commands only read what the hub's watches already
 * hold, and they find the session in the shared state instead of awaiting one.
 */
#include "k8s_app/subscription_commands.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "k8s_app/pumps.hpp"
#include "k8s_app/subscription_pump.hpp"
#include "k8s_core/app_state.hpp"
#include "k8s_core/node_allocation.hpp"
#include "k8s_core/search.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/subscription_hub.hpp"
#include "k8s_core/target.hpp"

namespace k8s_app {

namespace rt = platform::runtime;
namespace bj = boost::json;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::cluster";

platform::Error unknown_context(const std::string& context) {
  return verbatim(k8s_core::to_text(k8s_core::CoreError{k8s_core::CoreError::UnknownContext{context}}));
}

// The answer joins the rows' texts the store keeps: a snapshot of a large
// kind holds tens of thousands of rows, and "snapshot" answers on the main
// thread.
JsonText rows_text(const k8s_core::RowTexts& rows) {
  // The stored texts are joined as they are, so no row is parsed or serialized again here.
  JsonText out;
  k8s_core::append_json_array(out.text, rows);
  return out;
}

}  // namespace

boost::asio::awaitable<platform::Result<JsonText>> subscribe(std::shared_ptr<AppState> state,
                                                             std::shared_ptr<Pumps> pumps, k8s_core::Target target,
                                                             platform::shell::Channel channel) {
  // This is awaited and reports its own error, while the synchronous commands below only look into
  // state->sessions.
  auto session = co_await k8s_core::session_for_context(state, target.context);
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  auto hub = (*session)->hub();
  auto handle = co_await hub->acquire_subscription(target.gvk, target.scope);
  if (!handle) co_return std::unexpected(verbatim(k8s_core::to_text(handle.error())));

  PumpInputs in(std::move(channel));
  in.session = *session;
  // The closure shares ownership of the hub and reads the rows when the pump calls it, so a resync
  // sends the rows of that moment, not those of the subscription's start.
  in.current_rows = hub_rows(hub, target.gvk, target.scope);
  in.events = std::move(handle->events);
  in.status = std::move(handle->status_changes);
  auto pump = spawn_subscription_pump(handle->pump_executor, std::move(in));
  // Filed under context and lease, the same pair unsubscribe passes to stop, so that the abort
  // handle can be found again.
  pumps->insert(target.context, handle->lease, pump.abort_handle());

  // {"lease": N, "snapshot": [...], "status": {...}}
  JsonText out{"{\"lease\":" + std::to_string(handle->lease) + ",\"snapshot\":"};
  // The object is assembled as text because the rows are JSON already. Lease 7 with rows A and B
  // gives {"lease":7,"snapshot":[A,B],"status":...}.
  k8s_core::append_json_array(out.text, handle->row_texts);
  out.text += ",\"status\":";
  out.text += bj::serialize(k8s_core::to_json(handle->status));
  out.text += '}';
  co_return out;
}

// Answers with the leases that could not be renewed: if 3, 4 and 5 are sent and the hub refuses 4,
// the answer is [4]. Without a session for the context all of them come back.
std::vector<std::uint64_t> heartbeat(std::shared_ptr<AppState> state, std::string context,
                                     std::vector<std::uint64_t> leases) {
  auto session = k8s_core::find_session(state->sessions, context);
  if (!session) return leases;
  auto hub = session->hub();
  std::vector<std::uint64_t> unknown;
  for (auto lease : leases)
    if (!hub->renew_lease(lease)) unknown.push_back(lease);
  return unknown;
}

platform::Result<void> unsubscribe(std::shared_ptr<AppState> state, std::shared_ptr<Pumps> pumps, std::string context,
                                   std::uint64_t lease) {
  pumps->stop(context, lease);  // the Pumps lock is taken alone
  auto session = k8s_core::find_session(state->sessions, context);
  // The pump has been told to stop by now, even when the session is gone and the command answers
  // with an error.
  if (!session) return std::unexpected(unknown_context(context));
  session->hub()->release_lease(lease);
  return {};
}

platform::Result<JsonText> snapshot(std::shared_ptr<AppState> state, k8s_core::Target target) {
  auto session = k8s_core::find_session(state->sessions, target.context);
  if (!session) return std::unexpected(unknown_context(target.context));
  auto rows = session->hub()->subscription_row_texts(target.gvk, target.scope);
  // A target the hub holds no rows for answers an empty array; only a missing session is an error.
  return rows ? rows_text(*rows) : JsonText{"[]"};
}

// Offers the entries of every watch in the hub to one search and takes the hits at the end. A
// missing session, or a query that can find nothing, gives an empty array without visiting the
// watches.
bj::value search_objects(std::shared_ptr<AppState> state, std::string context, std::string query,
                         std::optional<std::uint64_t> limit) {
  auto session = k8s_core::find_session(state->sessions, context);
  if (!session) return bj::array{};
  k8s_core::ObjectSearch search(query, limit);
  if (search.finds_nothing()) return bj::array{};
  // The rows stay alive through the entries kept here until the hits are taken.
  std::vector<std::vector<k8s_core::StoredObject>> kept;
  session->hub()->for_each_watch([&](const k8s_core::SubscriptionKey& key, const k8s_core::StoreReader& store) {
    // Names the kind first, since the rows and objects offered next carry no gvk argument of their
    // own.
    search.begin_watch(key.gvk);
    // When the outer vector grows it moves the inner ones, whose elements keep their addresses, so
    // entries offered earlier stay valid.
    kept.push_back(store.entries());
    for (const auto& e : kept.back()) {
      // The prepared row is used when there is one; the full object is the fallback.
      if (e.row)
        search.offer_row(*e.row);
      else
        search.offer(*e.object);
    }
  });
  return k8s_core::to_json(search.take_hits());
}

bj::value node_allocation(std::shared_ptr<AppState> state, std::string context) {
  auto session = k8s_core::find_session(state->sessions, context);
  if (!session) return bj::object{};
  k8s_core::NodeAllocationSum sum;
  bool found = false;
  session->hub()->for_each_watch([&](const k8s_core::SubscriptionKey& key, const k8s_core::StoreReader& store) {
    // Only one watch may count: a pod held by both an all-namespaces watch and a namespace watch
    // would otherwise be summed twice, and a namespace watch alone would give partial sums. Later
    // matches are skipped because the visit has no early exit.
    if (found || key.gvk != k8s_core::Gvk{"", "v1", "Pod"} || !key.scope.all_namespaces()) return;
    found = true;
    for (const auto& e : store.entries()) {
      if (e.row)
        sum.add_row(*e.row);
      else
        sum.add_pod(*e.object);
    }
  });
  // Without such a watch this is the JSON of a sum to which nothing was added.
  return sum.to_json();
}

// Each command's argument descriptions stand in the order of its function's parameters, so a
// change to a signature must be repeated here.
void add_subscription_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  auto pumps = [] { return state<Pumps>("pumps", "Pumps"); };
  auto target = [] { return record<k8s_core::Target>("target", "Target", &k8s_core::target_from_json); };
  table.add(async_command("subscribe", module, &subscribe, app(), pumps(), target(), channel("channel")));
  table.add(sync_command("heartbeat", module, &heartbeat, app(), text("context"), u64_list("leases")));
  table.add(sync_command("unsubscribe", module, &unsubscribe, app(), pumps(), text("context"), u64("lease")));
  table.add(sync_command("snapshot", module, &snapshot, app(), target()));
  table.add(sync_command("search_objects", module, &search_objects, app(), text("context"), text("query"),
                         opt_u64("limit")));
  table.add(sync_command("node_allocation", module, &node_allocation, app(), text("context")));
}

}  // namespace k8s_app
