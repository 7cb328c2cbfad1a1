#include "k8s_app/log_start.hpp"

#include <cstdlib>
#include <string_view>

#include "k8s_app/utf8.hpp"

namespace k8s_app {

bool log_color(const char* no_color) noexcept {
  if (no_color == nullptr) return true;
  std::string_view v(no_color);
  return v.empty() || !valid_utf8(v);
}

platform::log::Filter log_filter(const char* value) {
  // The fixed default is read leniently: a bad piece would be skipped rather
  // than lose all logging, which cannot happen with the text above.
  auto fallback = [] { return platform::log::parse_filter_lenient(kDefaultLogFilter); };
  if (value == nullptr) return fallback();
  std::string_view v(value);
  if (!valid_utf8(v)) return fallback();
  auto parsed = platform::log::parse_filter(v);
  if (!parsed) return fallback();
  return std::move(*parsed);
}

void start_logging() {
  bool color = log_color(std::getenv("NO_COLOR"));
  platform::log::install(log_filter(std::getenv(kLogFilterVar)), color);
}

}  // namespace k8s_app
