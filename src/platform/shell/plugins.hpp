#pragma once
// The shell's own plugins: broadcast events, file dialogs, notifications and
// process control. The page reaches a command only when the application's
// permission table admits it (Shell::admit, permissions.hpp). The
// start-at-login ("autostart") and self-update ("updater") plugins are
// registered the same way by the parts of the program that own them.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/shell/shell.hpp"

namespace platform::shell {

// "event": listen {event, target: {kind: "Any"}, handler} -> event id;
// unlisten {event, eventId}; emit {event, payload}; emit_to {target, event,
// payload}.
Plugin event_plugin();

// Native file dialogs, or whatever stands in for them.
class DialogBackend {
 public:
  virtual ~DialogBackend() = default;
  // kind is "open" or "save"; answers the chosen path (or paths), or null
  // when the user cancels.
  virtual void file_dialog(std::string_view kind, const boost::json::value& options, const Reply& reply) = 0;
  // kind is "message", "ask" or "confirm".
  virtual void message_dialog(std::string_view kind, const boost::json::value& options, const Reply& reply) = 0;
};

// The dialogs of a page in a browser: there are none, and every call fails
// with kDialogUnavailable, unless the test switch is on; then the open and
// save dialogs answer from a queue the test harness fills.
class BrowserDialogs final : public DialogBackend {
 public:
  explicit BrowserDialogs(bool test_answers) : test_answers_(test_answers) {}
  void file_dialog(std::string_view kind, const boost::json::value& options, const Reply& reply) override;
  void message_dialog(std::string_view kind, const boost::json::value& options, const Reply& reply) override;
  // Queues the answer of the next open or save dialog. False when the test
  // switch is off or the kind is neither "open" nor "save".
  bool queue_answer(std::string_view kind, boost::json::value answer);

 private:
  bool test_answers_;
  std::mutex mu_;
  std::deque<std::pair<std::string, boost::json::value>> answers_;
};
inline constexpr std::string_view kDialogUnavailable = "Native dialogs are not available in the browser";

// "dialog": open, save, message, ask, confirm.
Plugin dialog_plugin(std::shared_ptr<DialogBackend> backend);

class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // null while the decision is the page's own (a browser asks its user).
  virtual boost::json::value permission_granted() = 0;
  virtual boost::json::value request_permission() = 0;  // "granted", "denied" or "default"
  virtual Result<void> notify(const boost::json::value& options) = 0;
};

// In a browser the page shows notifications through the browser's own
// Notification API; the back end neither knows the permission nor shows any.
class BrowserNotifications final : public NotificationBackend {
 public:
  boost::json::value permission_granted() override { return nullptr; }
  boost::json::value request_permission() override { return "default"; }
  Result<void> notify(const boost::json::value& options) override;
};

// "notification": is_permission_granted, request_permission, notify (the
// other commands of its manifest have no implementation here).
Plugin notification_plugin(std::shared_ptr<NotificationBackend> backend);

// "process": exit {code}, restart. Both act through the shell's Backend.
Plugin process_plugin();

}  // namespace platform::shell
