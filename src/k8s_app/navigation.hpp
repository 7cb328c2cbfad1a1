#pragma once
// The shell's page-load hook: one record per load phase of the web view. It
// only logs; the page loads whatever happens here.
#include "platform/shell/shell.hpp"

namespace k8s_app {

// Info record "WebView-Navigation" under "frontend" with the fields url and
// event ("Started" / "Finished"), written only when the filter passes it
// (checked before anything is formatted).
void log_navigation(platform::shell::Shell& shell, const platform::shell::PageLoad& load);

}  // namespace k8s_app
