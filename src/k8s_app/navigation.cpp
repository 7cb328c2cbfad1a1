#include "k8s_app/navigation.hpp"

#include "platform/log.hpp"

namespace k8s_app {

std::string_view page_load_word(PageLoad event) noexcept {
  return event == PageLoad::Started ? "Started" : "Finished";
}

void log_navigation(std::string_view url, PageLoad event) {
  LOG_INFO("frontend", "WebView-Navigation", {"url", url}, {"event", page_load_word(event)});
}

}  // namespace k8s_app
