#pragma once
// The shell's page-load hook: one record per load phase of the web view. It
// only logs; the page loads whatever happens here.
#include <string_view>

namespace k8s_app {

enum class PageLoad { Started, Finished };

std::string_view page_load_word(PageLoad event) noexcept;  // "Started" / "Finished"

// Info record "WebView-Navigation" under "frontend" with the fields url and
// event, written only when the filter passes it (checked before formatting).
void log_navigation(std::string_view url, PageLoad event);

}  // namespace k8s_app
