/*
 * Passes a notification to the shell's executor and logs the same warning whether no backend is
 * registered or the backend reports a failure.
 */
#include "orvu_shell/notify.hpp"

#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/json/object.hpp>

#include "platform/log.hpp"
#include "platform/shell/plugins.hpp"

namespace orvu_shell {

namespace {

void not_delivered(std::string_view why) { LOG_WARN(kNotifyLogTarget, "notification not delivered", {"error", why}); }

}  // namespace

void notify_desktop(platform::shell::Shell& app, std::string title, std::string body) {
  auto backend = app.state<platform::shell::NotificationBackend>();
  if (!backend) {
    not_delivered("no notification facility");
    return;
  }
  // The handler may run after this function has returned, so it owns both strings; `mutable` lets
  // it move them on into the JSON object.
  boost::asio::post(app.executor(), [backend = std::move(backend), title = std::move(title),
                                     body = std::move(body)]() mutable {
    auto shown = backend->notify(boost::json::object{{"title", std::move(title)}, {"body", std::move(body)}});
    if (!shown) not_delivered(shown.error().detail.empty() ? shown.error().describe() : shown.error().detail);
  });
}

}  // namespace orvu_shell
