#pragma once
// Desktop notifications from the back end: a critical alert is shown by the
// desktop shell's notification facility (libnotify with the window), whatever
// the page is doing. In --serve the page notifies through the browser, so the
// facility there refuses and the back end only records that.
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace orvu_shell {

inline constexpr std::string_view kNotifyLogTarget = "orvu_shell";

// Shows one notification with `title` and `body` through the notification
// backend the shell manages (platform::shell::NotificationBackend), on the
// shell's main thread, where the desktop libraries live. Returns at once;
// a failure, also a shell without a notification backend, is logged as WARN
// "notification not delivered" {error} and has no other effect.
void notify_desktop(platform::shell::Shell& app, std::string title, std::string body);

}  // namespace orvu_shell
