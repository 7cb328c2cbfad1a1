/*
 * Turns one page load into one log record; the shell argument is not used.
 */
#include "k8s_app/navigation.hpp"

#include "platform/log.hpp"

namespace k8s_app {

void log_navigation(platform::shell::Shell&, const platform::shell::PageLoad& load) {
  LOG_INFO("frontend", "WebView-Navigation", {"url", load.url}, {"event", platform::shell::phase_name(load.phase)});
}

}  // namespace k8s_app
