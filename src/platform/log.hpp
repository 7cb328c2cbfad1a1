#pragma once
// Logging: records with a level, a target (the module path of the origin, such
// as "k8s_core::session") and named fields, filtered by directives like
// "info,k8s_core=debug" and written one line each to standard output.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace platform::log {

enum class Level : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level l) noexcept;  // "TRACE" ... "ERROR"

struct Directive {
  std::string target;  // empty: applies to every target
  Level level;
  bool operator==(const Directive&) const = default;
};

// A record passes when the most specific directive for its target (the
// longest target that is the record's target or a prefix of it ending at a
// "::" boundary; a directive without target is the least specific) allows its
// level. No matching directive: the record is dropped.
class Filter {
 public:
  Filter() = default;
  explicit Filter(std::vector<Directive> d);
  bool enabled(Level level, std::string_view target) const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific first
};

// One directive: "level", "target" (all levels) or "target=level".
Result<Directive> parse_directive(std::string_view text);
// Splits at commas and drops empty pieces; any bad piece fails the whole text.
Result<Filter> parse_filter(std::string_view text);
// The same, skipping bad pieces.
Filter parse_filter_lenient(std::string_view text);

struct Field {
  std::string_view name;
  std::string value;
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// The line of one record, without newline: UTC time stamp, level in capitals,
// target and colon, message, fields as name=value.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// Installs the process-wide filter and colour choice (the sink is standard
// output). May be called again, e.g. by tests.
void install(Filter filter, bool color);
bool enabled(Level level, std::string_view target) noexcept;
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace platform::log

// The filter is checked before anything is formatted.
#define ORVU_LOG(level, target, message, ...)                                               \
  do {                                                                                      \
    if (::platform::log::enabled((level), (target)))                                        \
      ::platform::log::write((level), (target), (message), {__VA_ARGS__});                  \
  } while (0)
#define LOG_TRACE(target, message, ...) ORVU_LOG(::platform::log::Level::Trace, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) ORVU_LOG(::platform::log::Level::Debug, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) ORVU_LOG(::platform::log::Level::Info, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) ORVU_LOG(::platform::log::Level::Warn, target, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) ORVU_LOG(::platform::log::Level::Error, target, message, __VA_ARGS__)
