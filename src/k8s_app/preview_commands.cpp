/*
 * Carries a change through its two steps: preview_command prepares a preview in the context's
 * session, and the later call refers to it by number. execute_command carries that preview out,
 * and discard_command gives it up instead. The number is looked up in the session of the given
 * context, so the same context has to be passed each time.
 */
#include "k8s_app/preview_commands.hpp"

#include "k8s_core/command.hpp"
#include "k8s_core/execute.hpp"
#include "k8s_core/preview.hpp"
#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"

namespace k8s_app {

namespace bj = boost::json;
using k8s_core::AppState;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

}  // namespace

boost::asio::awaitable<platform::Result<bj::value>> preview_command(std::shared_ptr<AppState> state,
                                                                   std::string context, k8s_core::Command command) {
  auto session = co_await k8s_core::session_for_context(std::move(state), std::move(context));
  // Errors in the language current when they are answered.
  if (!session) co_return std::unexpected(verbatim(k8s_core::to_text(session.error())));
  // The session is moved into the core call, so this frame gives up its own hold on it; the
  // command goes the same way.
  auto preview = co_await k8s_core::prepare_preview(std::move(*session), std::move(command));
  if (!preview) co_return std::unexpected(verbatim(k8s_core::to_text(preview.error())));
  co_return k8s_core::to_json(*preview);
}

// Never connects: a preview lives only in a connected session.
boost::asio::awaitable<platform::Result<bj::value>> execute_command(std::shared_ptr<AppState> state,
                                                                   std::string context, std::uint64_t preview,
                                                                   std::optional<std::string> confirmation) {
  // A context without a session can hold no preview, so the unknown context is answered at once.
  auto session = k8s_core::find_session(state->sessions, context);
  if (!session)
    co_return std::unexpected(
        verbatim(k8s_core::to_text(k8s_core::CoreError{k8s_core::CoreError::UnknownContext{std::move(context)}})));
  // The confirmation is passed on unread, absent or not; the core call decides on it, and a
  // refusal comes back as an error like any other.
  auto entry = co_await k8s_core::execute_command(std::move(session), preview, std::move(confirmation));
  if (!entry) co_return std::unexpected(verbatim(k8s_core::to_text(entry.error())));
  co_return k8s_core::to_json(*entry);
}

void discard_command(std::shared_ptr<AppState> state, std::string context, std::uint64_t preview) {
  // The taken entry is dropped on the spot. A missing session or an unknown number passes
  // silently, because the handler returns nothing.
  if (auto session = k8s_core::find_session(state->sessions, context)) (void)session->previews().take(preview);
}

void add_preview_commands(CommandTable& table) {
  const std::string module(kModule);
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(async_command("preview_command", module, &preview_command, app(), text("context"),
                          record<k8s_core::Command>("command", "Command", &k8s_core::command_from_json)));
  table.add(async_command("execute_command", module, &execute_command, app(), text("context"), u64("preview"),
                          opt_text("confirmation")));
  // Synchronous because it awaits nothing, unlike the other two; both later commands read the
  // preview number as a u64.
  table.add(sync_command("discard_command", module, &discard_command, app(), text("context"), u64("preview")));
}

}  // namespace k8s_app
