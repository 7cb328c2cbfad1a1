/*
 * Bridges two core coroutines to the command table: each handler awaits the core, then answers
 * with JSON or with the command's error. The shared state comes in by value, so the coroutine
 * frame owns it while the handler is suspended. add_manifest_commands binds both handlers to their
 * command names and argument readers.
 */
#include "k8s_app/manifest_commands.hpp"

#include "k8s_core/manifest.hpp"
#include "k8s_core/schema.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/target.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

// The failure in the language current when it is answered.
platform::Error failure(const k8s_core::CoreError& e) { return verbatim(k8s_core::to_text(e)); }

}  // namespace

boost::asio::awaitable<platform::Result<bj::value>> describe_manifest(std::shared_ptr<AppState> state,
                                                                     std::string context, std::string manifest) {
  auto target = co_await k8s_core::describe_manifest(std::move(state), std::move(context), std::move(manifest));
  if (!target) co_return std::unexpected(failure(target.error()));
  co_return k8s_core::to_json(*target);
}

boost::asio::awaitable<platform::Result<bj::value>> schema_fields(std::shared_ptr<AppState> state, std::string context,
                                                                 k8s_core::Gvk gvk, std::vector<std::string> path) {
  // Getting the session is the one step here that can answer an error; the field lookup further
  // down gives a plain result that goes straight to JSON.
  auto session = co_await k8s_core::session_for_context(std::move(state), std::move(context));
  if (!session) co_return std::unexpected(failure(session.error()));
  // Refers into session, which lives in this coroutine's frame, so it stays valid across the next
  // co_await.
  const auto& s = *session;
  auto fields = co_await k8s_core::schema_fields(s->client(), s->openapi_cache(), std::move(gvk), std::move(path));
  co_return k8s_core::to_json(fields);
}

void add_manifest_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  // The readers stand in the order of the handler's parameters; the text names are the keys of the
  // arguments.
  table.add(async_command("describe_manifest", module, &describe_manifest, app(), text("context"), text("manifest")));
  table.add(async_command("schema_fields", module, &schema_fields, app(), text("context"),
                          record<k8s_core::Gvk>("gvk", "Gvk", &k8s_core::gvk_from_json), text_list("path")));
}

}  // namespace k8s_app
