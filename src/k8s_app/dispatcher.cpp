#include "k8s_app/dispatcher.hpp"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace k8s_app {

namespace {

namespace shell = platform::shell;

constexpr std::string_view kTarget = "k8s_app_lib::dispatcher";

HandlerResult thrown(std::string_view command, std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ex);
  } catch (const boost::system::system_error& e) {
    // The runtime aborts its tasks when it shuts down: not a fault of the
    // handler, and the page still gets its answer.
    if (e.code() == boost::asio::error::operation_aborted) {
      LOG_DEBUG(kTarget, "command cancelled", {"command", command});
      return std::unexpected(verbatim("command `" + std::string(command) + "` was cancelled"));
    }
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  LOG_ERROR(kTarget, "command handler threw", {"command", command}, {"error", what});
  return std::unexpected(verbatim("command `" + std::string(command) + "` failed: " + what));
}

void settle(const shell::Reply& reply, std::string_view command, HandlerResult result, const ErrorRenderer& render) {
  if (result) {
    std::visit([&](auto& answer) { reply.resolve(std::move(answer)); }, *result);
    return;
  }
  // The text itself is not logged: it may quote argument values.
  LOG_DEBUG(kTarget, "command failed", {"command", command},
            {"key", result.error().key.empty() ? std::string_view("-") : std::string_view(result.error().key)});
  reply.reject(failure_text(result.error(), render));
}

// The whole async call, arguments included, is read and run inside the task.
// When the task is dropped unrun or aborted (the runtime shut down), the last
// copy of the reply goes with it and the shell rejects the call, so the page
// never waits.
boost::asio::awaitable<void> run_async(std::shared_ptr<const CommandTable> table, const CommandRow* row,
                                       shell::Invocation inv, bj::value args,
                                       std::shared_ptr<const ErrorRenderer> render) {
  HandlerResult result;
  try {
    Payload payload{std::move(args)};
    ReadContext ctx{inv.command(), &payload, &inv.shell(), &inv.page(), inv.source()};
    auto started = row->start_async(ctx);
    if (!started) {
      result = std::unexpected(verbatim(std::move(started).error()));
    } else {
      result = co_await std::move(*started);
    }
  } catch (...) {
    result = thrown(row->name, std::current_exception());
  }
  settle(inv.reply(), row->name, std::move(result), *render);
  (void)table;  // keeps the row alive for the task's lifetime
}

}  // namespace

std::string failure_text(const platform::Error& e, const ErrorRenderer& render) {
  if (e.key.empty()) return e.detail;
  if (render) return render(e);
  return e.key;
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, boost::asio::any_io_executor runtime,
                       ErrorRenderer render)
    : table_(std::move(table)),
      runtime_(std::move(runtime)),
      render_(std::make_shared<const ErrorRenderer>(std::move(render))) {}

bool Dispatcher::invoke_dispatch(shell::Invocation& inv) const {
  const CommandRow* row = table_->find(inv.command());
  if (row == nullptr) return false;
  if (row->mode == Mode::Async) {
    // The task takes the arguments; the invocation itself is copied (its
    // reply is shared), so the shell's own copy stays whole.
    bj::value args = std::move(inv.args());
    platform::runtime::spawn_detached(runtime_, run_async(table_, row, inv, std::move(args), render_), row->name);
    return true;
  }
  HandlerResult result;
  try {
    Payload payload{std::move(inv.args())};
    ReadContext ctx{inv.command(), &payload, &inv.shell(), &inv.page(), inv.source()};
    result = row->run_sync(ctx);
  } catch (...) {
    result = thrown(row->name, std::current_exception());
  }
  settle(inv.reply(), row->name, std::move(result), *render_);
  return true;
}

shell::Shell::CommandHandler Dispatcher::handler(std::shared_ptr<const Dispatcher> d) {
  return [d = std::move(d)](shell::Invocation& inv) { return d->invoke_dispatch(inv); };
}

}  // namespace k8s_app
