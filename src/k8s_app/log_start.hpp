#pragma once
// The first step of the process: how records are filtered and coloured, read
// from the environment before anything else logs.
#include <string_view>

#include "platform/log.hpp"

namespace k8s_app {

// Everything from info up; the cluster engine, the application and the shared
// shell pieces from debug; every record of the web view.
inline constexpr std::string_view kDefaultLogFilter =
    "info,k8s_core=debug,k8s_app_lib=debug,orvu_shell=debug,frontend=trace";
static_assert(kDefaultLogFilter.size() == 69);

// The environment variable that replaces the default filter.
inline constexpr const char* kLogFilterVar = "ORVU_LOG";

// NO_COLOR (nullptr when unset): colour stays on unless the variable holds
// non-empty, valid UTF-8 text.
bool log_color(const char* no_color) noexcept;

// The filter variable (nullptr when unset). Unset or not valid UTF-8: the
// default filter. Otherwise every non-empty comma-separated piece must parse,
// or the whole value is dropped for the default. Set but empty: a filter
// without directives, which passes nothing.
platform::log::Filter log_filter(const char* value);

// Reads NO_COLOR and ORVU_LOG and installs the process-wide stdout writer.
void start_logging();

}  // namespace k8s_app
