/*
 * Builds the event, dialog, notification and process plugins, each a name and a table of handlers
 * keyed by command. A handler reads its JSON arguments through the small helpers at the top, which
 * treat a missing value and one of the wrong type alike, and then answers through the invocation's
 * reply. Event and process commands act on the shell or its backend, while dialogs and
 * notifications go to a backend object that the handlers share. The browser versions of those
 * backends mostly refuse, apart from dialog answers queued for tests.
 */
#include "platform/shell/plugins.hpp"

#include <boost/json.hpp>

#include "platform/log.hpp"

namespace platform::shell {

namespace bj = boost::json;

namespace {

const bj::object* args_object(const Invocation& inv) {
  return inv.args().is_object() ? &inv.args().as_object() : nullptr;
}

// An empty string counts as present, so a caller that needs text has to test for it, as "listen"
// and "emit" do.
std::optional<std::string> str_arg(const Invocation& inv, std::string_view key) {
  auto* o = args_object(inv);
  if (!o) return std::nullopt;
  auto* v = o->if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

// A JSON number may be held as unsigned, signed or double, so each form is tried in turn.
std::optional<std::uint64_t> id_arg(const Invocation& inv, std::string_view key) {
  auto* o = args_object(inv);
  if (!o) return std::nullopt;
  auto* v = o->if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64() && v->get_uint64() <= protocol::kMaxId) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  // The range is tested before the cast, because converting a double that does not fit the integer
  // type is undefined. The round trip then drops fractions: 7.0 is taken as 7, while 7.5 becomes
  // 7, differs and is refused.
  if (v->is_double() && v->get_double() >= 0 && v->get_double() <= static_cast<double>(protocol::kMaxId) &&
      v->get_double() == static_cast<double>(static_cast<std::uint64_t>(v->get_double())))
    return static_cast<std::uint64_t>(v->get_double());
  return std::nullopt;
}

// Returns void so that a handler can answer and leave in one statement, `return reject_args(...)`.
void reject_args(const Invocation& inv, std::string_view key, std::string_view cause) {
  inv.reply().reject("invalid args `" + std::string(key) + "` for command `" + inv.command() + "`: " + std::string(cause));
}

// A missing payload becomes JSON null, so emitting an event without data is valid.
bj::value payload_arg(const Invocation& inv) {
  auto* o = args_object(inv);
  if (!o) return nullptr;
  auto* v = o->if_contains("payload");
  return v ? *v : bj::value(nullptr);
}

}  // namespace

// The id that "listen" answers with is the one the page hands back as `eventId` to "unlisten",
// together with the same event name.
Plugin event_plugin() {
  Plugin p;
  p.name = "event";
  p.commands["listen"] = [](Invocation& inv) {
    auto event = str_arg(inv, "event");
    if (!event || event->empty()) return reject_args(inv, "event", "expected the event name as text");
    auto handler = id_arg(inv, "handler");
    if (!handler) return reject_args(inv, "handler", "expected the callback id as a whole number");
    // Only the target kind "Any" exists: there is one page per window.
    inv.reply().resolve(inv.shell().add_listener(inv.page(), *event, *handler));
  };
  p.commands["unlisten"] = [](Invocation& inv) {
    auto event = str_arg(inv, "event");
    if (!event) return reject_args(inv, "event", "expected the event name as text");
    auto id = id_arg(inv, "eventId");
    if (!id) return reject_args(inv, "eventId", "expected the event id as a whole number");
    // Unlistening twice is harmless, as in the page's own event target.
    inv.shell().remove_listener(inv.page()->id(), *event, *id);
    inv.reply().resolve(nullptr);
  };
  // Serves both emit commands. The `target` of "emit_to" is not read, so it acts exactly like
  // "emit".
  auto emit = [](Invocation& inv) {
    auto event = str_arg(inv, "event");
    if (!event || event->empty()) return reject_args(inv, "event", "expected the event name as text");
    inv.shell().emit(*event, payload_arg(inv));
    inv.reply().resolve(nullptr);
  };
  p.commands["emit"] = emit;
  p.commands["emit_to"] = emit;
  return p;
}

// Takes the oldest queued answer of the same kind and leaves the others in order: with "save" A
// and "open" B queued, an "open" call gets B and A stays. With no match it rejects at once instead
// of waiting for one.
void BrowserDialogs::file_dialog(std::string_view kind, const bj::value&, const Reply& reply) {
  if (test_answers_) {
    std::unique_lock lock(mu_);
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->first != kind) continue;
      // Moved out first, since erasing destroys the entry.
      bj::value answer = std::move(it->second);
      answers_.erase(it);
      // The reply runs without the lock, so nothing it sets off can block on this mutex.
      lock.unlock();
      reply.resolve(std::move(answer));
      return;
    }
  }
  reply.reject(kDialogUnavailable);
}

void BrowserDialogs::message_dialog(std::string_view, const bj::value&, const Reply& reply) {
  reply.reject(kDialogUnavailable);
}

bool BrowserDialogs::queue_answer(std::string_view kind, bj::value answer) {
  if (!test_answers_ || (kind != "open" && kind != "save")) return false;
  std::lock_guard lock(mu_);
  answers_.emplace_back(std::string(kind), std::move(answer));
  return true;
}

// Every handler holds a share of the backend, which therefore lives at least as long as the
// commands do.
Plugin dialog_plugin(std::shared_ptr<DialogBackend> backend) {
  Plugin p;
  p.name = "dialog";
  for (std::string kind : {"open", "save"}) {
    // `kind` is captured by value because the loop variable is gone by the time the command runs.
    p.commands[kind] = [backend, kind](Invocation& inv) {
      auto* o = args_object(inv);
      const bj::value* options = o ? o->if_contains("options") : nullptr;
      // The backend gets a temporary copy, or an empty object when there are no options. It ends
      // with this call, so a backend that answers later must copy what it needs.
      backend->file_dialog(kind, options ? *options : bj::value(bj::object()), inv.reply());
    };
  }
  for (std::string kind : {"message", "ask", "confirm"}) {
    // Unlike the file dialogs, these pass on the whole argument value, which need not be an
    // object.
    p.commands[kind] = [backend, kind](Invocation& inv) { backend->message_dialog(kind, inv.args(), inv.reply()); };
  }
  return p;
}

Result<void> BrowserNotifications::notify(const bj::value&) {
  return fail("notification.unavailable", {},
              "the page shows notifications through the browser's Notification API");
}

Plugin notification_plugin(std::shared_ptr<NotificationBackend> backend) {
  Plugin p;
  p.name = "notification";
  p.commands["is_permission_granted"] = [backend](Invocation& inv) { inv.reply().resolve(backend->permission_granted()); };
  p.commands["request_permission"] = [backend](Invocation& inv) { inv.reply().resolve(backend->request_permission()); };
  p.commands["notify"] = [backend](Invocation& inv) {
    auto* o = args_object(inv);
    const bj::value* options = o ? o->if_contains("options") : nullptr;
    auto r = backend->notify(options ? *options : bj::value(bj::object()));
    if (r)
      inv.reply().resolve(nullptr);
    else
      inv.reply().reject("Notifications are not available here: " + r.error().detail);
  };
  return p;
}

Plugin process_plugin() {
  Plugin p;
  p.name = "process";
  p.commands["exit"] = [](Invocation& inv) {
    int code = 0;
    // Keeps the low eight bits, the part of an exit status that a POSIX parent sees: 256 becomes 0
    // and 257 becomes 1. A missing or unusable code means 0.
    if (auto c = id_arg(inv, "code")) code = static_cast<int>(*c & 0xff);
    Backend* b = inv.shell().backend();
    if (!b) return inv.reply().reject("the shell has no backend to exit");
    // Answered before the exit starts, since the backend may close the page while shutting down.
    inv.reply().resolve(nullptr);
    b->exit(code);
  };
  p.commands["restart"] = [](Invocation& inv) {
    Backend* b = inv.shell().backend();
    if (!b) return inv.reply().reject("the shell has no backend to restart");
    LOG_INFO(kLogTarget, "restarting on request of the page");
    // No answer is sent beforehand: on success this process image is replaced and the page's call
    // stays unanswered.
    auto r = b->restart();
    // Only reached when re-executing failed.
    if (!r) inv.reply().reject("Restart failed: " + r.error().describe());
  };
  return p;
}

}  // namespace platform::shell
