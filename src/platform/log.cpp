/*
 * Turns filter text into directives, decides which records pass, and writes those that do as
 * single lines through spdlog. Parsing yields a Filter whose constructor orders and deduplicates
 * the directives, so that a lookup can stop at the first match. install() publishes filter, colour
 * choice and logger together as one immutable snapshot behind an atomic shared pointer; enabled()
 * and write() load that snapshot without taking a lock of their own. Until install() has run the
 * pointer is null and records are dropped.
 */
#include "platform/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>

namespace platform::log {

namespace {

// Treated as read-only once published: install() replaces the whole object, so a reader never
// combines one call's filter with another call's colour or sink.
struct Installed {
  Filter filter;
  bool color = true;
  std::shared_ptr<spdlog::logger> sink;
};

// A function-local static is built on first use, so logging from another file's static
// initialisers finds a valid, still null, pointer.
std::atomic<std::shared_ptr<const Installed>>& installed() {
  static std::atomic<std::shared_ptr<const Installed>> s;
  return s;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Excludes `=`, `,` and blanks, so a target cannot be confused with the directive syntax around
// it.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Does `prefix` name `target` or a module above it?
bool target_matches(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // The boundary test keeps `k8s` from matching `k8s_core`, while `k8s::session` still matches.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

std::string_view color_of(Level l) {
  switch (l) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
  }
  return "";
}

}  // namespace

std::string_view level_name(Level l) noexcept {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

// For `a=info,b=debug,a=warn` the backward walk keeps `a=warn` and `b=debug` and skips `a=info`,
// which a later directive overrides.
Filter::Filter(std::vector<Directive> d) : directives_(std::move(d)) {
  // Most specific first; among equals the later directive wins.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  // The backward walk left the shortest targets first, so the order enabled() depends on has to be
  // restored.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  directives_ = std::move(unique);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  // Off is the highest level, so without this test a record at Off would pass every directive that
  // matches it.
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    // The first match decides even when it rejects. With `info,k8s_core=warn`, an info record for
    // `k8s_core::session` is dropped although the general directive would allow it.
    if (target_matches(d.target, target)) return level >= d.level;
  }
  return false;
}

Result<Directive> parse_directive(std::string_view text) {
  auto bad = [&] {
    return fail("log.directive", {{"directive", std::string(text)}},
                fmt::format("invalid log filter directive `{}`", text));
  };
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // The level reading comes first, so a bare `info` sets the general level; a target of that
    // name needs the form `info=debug`.
    if (auto l = parse_level(text)) return Directive{"", *l};
    if (valid_target(text)) return Directive{std::string(text), Level::Trace};
    return bad();
  }
  auto target = text.substr(0, eq);
  auto level = parse_level(text.substr(eq + 1));
  // An empty side is refused: `=info` has no valid target and `a=` has no level.
  if (!level || !valid_target(target)) return bad();
  return Directive{std::string(target), *level};
}

Result<Filter> parse_filter(std::string_view text) {
  std::vector<Directive> ds;
  while (true) {
    auto comma = text.find(',');
    // Without a comma, find() returns npos and substr() takes the rest, so the last piece needs no
    // special case.
    auto piece = text.substr(0, comma);
    if (!piece.empty()) {
      ORVU_TRY(auto d, parse_directive(piece));
      ds.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(ds));
}

Filter parse_filter_lenient(std::string_view text) {
  std::vector<Directive> ds;
  while (true) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    if (!piece.empty()) {
      if (auto d = parse_directive(piece)) ds.push_back(std::move(*d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return Filter(std::move(ds));
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's struct, so concurrent writers do not share a static buffer.
  gmtime_r(&t, &tm);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  if (color) {
    line += fmt::format("{}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", color_of(level), level_name(level), target);
  } else {
    line += fmt::format("{:>5} {}: ", level_name(level), target);
  }
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    if (color) line += "\x1b[3m";
    line += f.name;
    if (color) line += "\x1b[0m";
    line += '=';
    line += f.value;
  }
  return line;
}

// The logger is constructed directly, not entered in spdlog's registry, so a repeated call does
// not clash over the name. The pattern `%v` adds nothing to the finished line, and the trace level
// leaves filtering to Filter alone.
void install(Filter filter, bool color) {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("orvu", sink);
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  installed().store(std::make_shared<const Installed>(Installed{std::move(filter), color, std::move(logger)}));
}

bool enabled(Level level, std::string_view target) noexcept {
  auto s = installed().load();
  return s && s->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto s = installed().load();
  // Checked again because write() can be called without the macro, and install() may have swapped
  // the filter since the macro's check.
  if (!s || !s->filter.enabled(level, target)) return;
  // The spdlog level is the same for all records; the real one is already in the text.
  s->sink->info(format_line(level, target, message, fields, s->color));
}

}  // namespace platform::log
