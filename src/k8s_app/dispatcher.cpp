#include "k8s_app/dispatcher.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/log.hpp"

namespace k8s_app {

namespace {

constexpr std::string_view kTarget = "k8s_app_lib::dispatcher";

// Holds the page's reply until it is settled; a call that leaves without an
// answer (a task dropped by a runtime that shut down) is rejected on the way
// out, so the page never waits forever.
class OnceReply {
 public:
  OnceReply(std::string command, std::unique_ptr<Reply> reply)
      : command_(std::move(command)), reply_(std::move(reply)) {}
  OnceReply(OnceReply&&) noexcept = default;
  OnceReply& operator=(OnceReply&&) = delete;
  ~OnceReply() {
    if (reply_) {
      try {
        reply_->reject("command `" + command_ + "` ended without an answer");
      } catch (...) {
      }
    }
  }

  void settle(HandlerResult result, const ErrorRenderer& render) {
    auto reply = std::move(reply_);
    if (!reply) return;
    if (result) {
      reply->resolve(std::move(*result));
    } else {
      std::string text = failure_text(result.error(), render);
      LOG_DEBUG(kTarget, "command failed", {"command", command_}, {"error", text});
      reply->reject(std::move(text));
    }
  }

 private:
  std::string command_;
  std::unique_ptr<Reply> reply_;
};

HandlerResult thrown(std::string_view command, std::exception_ptr ex) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  LOG_ERROR(kTarget, "command handler threw", {"command", command}, {"error", what});
  return std::unexpected(verbatim("command `" + std::string(command) + "` failed: " + what));
}

ReadContext context_of(const Invocation& inv) {
  return ReadContext{inv.command, &inv.payload, inv.states.get(), &inv.app, &inv.open_channel};
}

// The whole async call, arguments included, runs inside the task.
boost::asio::awaitable<void> run_async(std::shared_ptr<const CommandTable> table, const CommandRow* row,
                                       Invocation inv, OnceReply reply, std::shared_ptr<const ErrorRenderer> render) {
  HandlerResult result;
  try {
    auto started = row->start_async(context_of(inv));
    if (!started) {
      result = std::unexpected(verbatim(std::move(started).error()));
    } else {
      result = co_await std::move(*started);
    }
  } catch (...) {
    result = thrown(row->name, std::current_exception());
  }
  reply.settle(std::move(result), *render);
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

bool Dispatcher::invoke_dispatch(Invocation& inv) const {
  const CommandRow* row = table_->find(inv.command);
  if (row == nullptr) return false;
  OnceReply reply(inv.command, std::move(inv.reply));
  if (row->mode == Mode::Sync) {
    HandlerResult result;
    try {
      result = row->run_sync(context_of(inv));
    } catch (...) {
      result = thrown(row->name, std::current_exception());
    }
    reply.settle(std::move(result), *render_);
    return true;
  }
  Invocation taken = std::move(inv);
  boost::asio::co_spawn(runtime_, run_async(table_, row, std::move(taken), std::move(reply), render_),
                        boost::asio::detached);
  return true;
}

}  // namespace k8s_app
