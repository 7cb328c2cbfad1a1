/*
 * Answers the test_* calls of the shell and hands other names to the next handler in the chain.
 * One lambda compares the command name, reads its arguments through uint_arg and arg, and either
 * answers on the spot or starts a coroutine on the shell's executor that answers later. The call
 * counter lives in the shell as a managed state, registered before the lambda exists, so each call
 * finds it by type.
 */
#include "platform/shell/test_commands.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "platform/log.hpp"

namespace platform::shell {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The largest answer test_big makes: room for the 20 MB benchmark, no more.
constexpr std::uint64_t kMaxBigAnswer = 256u * 1024 * 1024;
// A larger count is cut down to this without an error, whereas test_big rejects a size above its
// own limit.
constexpr std::uint64_t kMaxStreamCount = 10'000'000;

// Reads a non-negative integer. Boost.JSON parses a 5 as a signed number, so the int64 branch is
// the usual one; a missing key, -1, 2.5 or "5" gives `def`.
std::uint64_t uint_arg(const Invocation& inv, std::string_view key, std::uint64_t def) {
  if (!inv.args().is_object()) return def;
  auto* v = inv.args().as_object().if_contains(key);
  if (!v) return def;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return def;
}

// Returns a copy, so the value can outlive the invocation; a missing key and an explicit null look
// the same to the caller.
bj::value arg(const Invocation& inv, std::string_view key) {
  if (!inv.args().is_object()) return nullptr;
  auto* v = inv.args().as_object().if_contains(key);
  return v ? *v : bj::value(nullptr);
}

// Sends `count` messages, answers the call with the count sent, and drops the
// channel, which ends it with the end marker.
asio::awaitable<void> stream_task(Channel channel, Reply reply, std::uint64_t count, std::uint64_t bytes) {
  std::string filler(bytes, 'x');
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    bj::object m;
    m["n"] = i;
    if (bytes) m["data"] = filler;
    // A failed send leaves the loop before the increment, so `sent` counts just the messages that
    // were accepted.
    if (!co_await channel.async_send(std::move(m), asio::use_awaitable)) break;  // the page is gone
    ++sent;
  }
  reply.resolve(sent);
}

// Waits on a timer instead of sleeping, so the executor's thread stays free for other calls
// meanwhile.
asio::awaitable<void> slow_task(Reply reply, std::uint64_t ms, bj::value value) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
  reply.resolve(std::move(value));
}

}  // namespace

Shell::CommandHandler test_command_handler(Shell& shell, std::shared_ptr<BrowserDialogs> dialogs,
                                           Shell::CommandHandler next) {
  shell.manage(std::make_shared<TestCallCounter>());
  // The lambda holds its own share of `dialogs`, which therefore lives as long as the handler
  // does.
  return [dialogs, next = std::move(next)](Invocation& inv) -> bool {
    const std::string& c = inv.command();
    if (!c.starts_with("test_")) return next ? next(inv) : false;
    // Counts before dispatch, so test_calls includes itself, and unknown test_ names count too.
    if (auto counter = inv.shell().state<TestCallCounter>()) counter->calls++;
    if (c == "test_echo") {
      inv.reply().resolve(inv.args());
    } else if (c == "test_log") {
      // The page's word in the log, where a test outside the process reads it.
      LOG_INFO(kLogTarget, "page says", {"args", bj::serialize(inv.args())});
      inv.reply().resolve(nullptr);
    } else if (c == "test_fail") {
      auto m = arg(inv, "message");
      inv.reply().reject(m.is_string() ? std::string_view(m.as_string()) : std::string_view("test failure"));
    } else if (c == "test_fail_bytes") {
      // Rejects with raw bytes given as hex: lets a test put invalid UTF-8 into a frame.
      auto h = arg(inv, "hex");
      std::string bytes;
      // Takes two digits at a time: "ff41" gives the bytes 0xff and 0x41. A leftover single digit
      // at the end is ignored.
      if (h.is_string())
        for (std::size_t i = 0; i + 1 < h.as_string().size(); i += 2)
          bytes.push_back(static_cast<char>(std::stoi(std::string(h.as_string().subview(i, 2)), nullptr, 16)));
      inv.reply().reject(bytes);
    } else if (c == "test_stream") {
      auto ch = inv.channel("channel");
      if (!ch) {
        inv.reply().reject("invalid args `channel` for command `test_stream`: " + ch.error().detail);
        return true;
      }
      std::uint64_t count = std::min(uint_arg(inv, "count", 0), kMaxStreamCount);
      std::uint64_t bytes = std::min<std::uint64_t>(uint_arg(inv, "bytes", 0), 1u << 20);
      // The coroutine runs after this handler has returned, so it gets the channel, the reply and
      // the numbers by value and keeps no reference to `inv`.
      asio::co_spawn(inv.shell().executor(), stream_task(std::move(*ch), inv.reply(), count, bytes), asio::detached);
    } else if (c == "test_emit") {
      auto event = arg(inv, "event");
      if (!event.is_string()) {
        inv.reply().reject("invalid args `event` for command `test_emit`: expected text");
        return true;
      }
      inv.shell().emit(std::string_view(event.as_string()), arg(inv, "payload"));
      inv.reply().resolve(nullptr);
    } else if (c == "test_big") {
      std::uint64_t n = uint_arg(inv, "bytes", 0);
      // Checked before the string is built, so an oversized request allocates nothing.
      if (n > kMaxBigAnswer) {
        inv.reply().reject("test_big: at most 256 MiB");
        return true;
      }
      inv.reply().resolve(bj::string(static_cast<std::size_t>(n), 'x'));
    } else if (c == "test_slow") {
      asio::co_spawn(inv.shell().executor(), slow_task(inv.reply(), std::min<std::uint64_t>(uint_arg(inv, "ms", 0), 60'000), arg(inv, "value")),
                     asio::detached);
    } else if (c == "test_calls") {
      auto counter = inv.shell().state<TestCallCounter>();
      inv.reply().resolve(counter ? counter->calls.load() : 0);
    } else if (c == "test_drop_reply") {
      // Deliberately no answer: the shell must reject the call by itself.
    } else if (c == "test_throw") {
      // Leaves the handler by exception with no answer given; whoever called the handler has to
      // deal with both.
      throw std::runtime_error("thrown by test_throw");
    } else if (c == "test_queue_dialog") {
      auto kind = arg(inv, "kind");
      // A kind that is not text is refused before queue_answer is reached, as `||` stops at the
      // first true operand.
      if (!kind.is_string() || !dialogs->queue_answer(std::string_view(kind.as_string()), arg(inv, "answer")))
        inv.reply().reject("test_queue_dialog: kind must be \"open\" or \"save\"");
      else
        inv.reply().resolve(nullptr);
    } else {
      return next ? next(inv) : false;
    }
    return true;
  };
}

}  // namespace platform::shell
