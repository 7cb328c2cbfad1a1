/*
 * Checks how the filter variable and NO_COLOR decide which log records are written and how they
 * look. The filter and colour functions are called directly, while whole lines are checked by
 * starting logging in a forked child that emits a fixed set of probes. The child's output is
 * reduced to the set of probe messages that got through, and each case compares that set with its
 * expectation. The last test runs the built program and looks for its start record under the same
 * kinds of setting.
 */
#include "k8s_app/log_start.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "k8s_app/process_run.hpp"

namespace k8s_app {
namespace {

using namespace k8s_app::testing;
using platform::log::Level;

struct Probe {
  Level level;
  const char* target;
  const char* message;
};
// One record per interesting (level, target) pair; the message names it.
const std::vector<Probe> kProbes = {
    {Level::Debug, "k8s_core::session", "core-debug"},
    {Level::Info, "k8s_core::session", "core-info"},
    {Level::Debug, "orvu_agent::settings", "other-debug"},
    {Level::Info, "orvu_agent::settings", "other-info"},
    {Level::Error, "orvu_agent::settings", "other-error"},
    {Level::Trace, "frontend", "frontend-trace"},
    {Level::Debug, "k8s_app_lib::settings", "app-debug"},
    {Level::Trace, "k8s_app_lib::settings", "app-trace"},
    {Level::Debug, "orvu_shell::tray", "shell-debug"},
};

// Starts logging in a child process with the given variables and emits every
// probe; returns the messages that reached standard output.
std::set<std::string> passed(const char* filter, const char* no_color = "1", std::string* raw = nullptr) {
  auto r = run_forked([&] {
    // A null filter means unset and "" means set but empty; the two give different results, so
    // they must not be merged.
    if (filter) setenv(kLogFilterVar, filter, 1);
    else unsetenv(kLogFilterVar);
    if (no_color) setenv("NO_COLOR", no_color, 1);
    else unsetenv("NO_COLOR");
    // The variables have to be in place before this call, and the probes must come after it.
    start_logging();
    for (const auto& p : kProbes) platform::log::write(p.level, p.target, p.message);
  });
  // Filled in the parent from the collected output, because a write made inside the child would
  // not reach the caller's string.
  if (raw) *raw = r.out;
  std::set<std::string> seen;
  for (const auto& line : r.out_lines()) {
    for (const auto& p : kProbes)
      if (line.ends_with(std::string(": ") + p.message)) seen.insert(p.message);
  }
  return seen;
}

TEST(LogStart, FilterVariableTable) {
  // Seven of the nine probes pass by default; other-debug and app-trace are the two held back.
  const std::set<std::string> defaults = {"core-debug", "core-info",  "other-info", "other-error",
                                          "frontend-trace", "app-debug", "shell-debug"};
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    std::set<std::string> expected;
  };
  // A given value replaces the default instead of adding to it: with "warn,k8s_app_lib=trace"
  // core-info is gone too. An unreadable value falls back to the whole default, whereas a readable
  // one without any directive, such as ",,,", lets nothing through.
  const std::vector<Case> cases = {
      {"unset", nullptr, defaults},
      {"not UTF-8", "warn,k8s_app_lib=\xff", defaults},
      {"replaces the default", "warn,k8s_app_lib=trace", {"other-error", "app-debug", "app-trace"}},
      {"one bad directive discards all", "k8s_app_lib=info,k8s_core=loud", defaults},
      {"a bad target discards all", "warn,no spaces=info", defaults},
      {"empty pieces are dropped", ",,error,,", {"other-error"}},
      {"set but empty passes nothing", "", {}},
      {"only commas pass nothing", ",,,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passed(c.value), c.expected);
  }
}

TEST(LogStart, DefaultFilterIsTheFixedText) {
  // Length and directive count pin the default text, so an edit to it usually has to be followed
  // here.
  EXPECT_EQ(kDefaultLogFilter.size(), 69u);
  auto f = log_filter(nullptr);
  EXPECT_EQ(f.directives().size(), 5u);
  EXPECT_TRUE(f.enabled(Level::Trace, "frontend"));
  EXPECT_FALSE(f.enabled(Level::Trace, "frontend_x"));  // a name that only begins alike
  // A directive covers its bare target as well as the modules below it, such as orvu_shell::tray
  // among the probes.
  EXPECT_TRUE(f.enabled(Level::Debug, "orvu_shell"));
  EXPECT_FALSE(f.enabled(Level::Debug, "orvu_transport::ssh"));
}

TEST(LogStart, LineLayout) {
  std::string raw;
  // This filter lets exactly one probe through, so the raw output is a single line. The pattern
  // must match all of it, newline included, and colour is off because escape codes would break the
  // match.
  passed("frontend=trace", "1", &raw);
  std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z TRACE frontend: frontend-trace\n)");
  EXPECT_TRUE(std::regex_match(raw, line)) << raw;
}

TEST(LogStart, NoColorTable) {
  struct Case {
    const char* value;
    bool colour;
  };
  // Any non-empty UTF-8 value turns colour off, even "0"; unset, empty and non-UTF-8 values leave
  // it on.
  for (Case c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}, Case{"\xff\xfe", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(log_color(c.value), c.colour);
    std::string raw;
    passed("info", c.value, &raw);
    // Without this guard, a run that wrote nothing would pass the cases that expect no escape
    // codes.
    ASSERT_FALSE(raw.empty());
    EXPECT_EQ(raw.find("\x1b[") != std::string::npos, c.colour) << raw;
  }
}

// The real executable, from the outside: its start record under the filter
// and colour its environment asks for.
TEST(LogStart, ExecutableStdout) {
  const std::string exe = std::string(ORVU_BINARY_DIR) + "/orvu-k8s";
  // The version is part of the pattern and must change with the program's; only the time and the
  // pid may vary.
  const std::regex start_line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG k8s_app_lib::run: starting version=0\.5\.0 pid=\d+)");
  // The whole line has to match, so this works only on output without colour. The coloured run
  // below searches for fragments instead.
  auto has_start = [&](const ProcessResult& r) {
    for (const auto& l : r.out_lines())
      if (std::regex_match(l, start_line)) return true;
    return false;
  };
  using Env = std::map<std::string, std::optional<std::string>>;

  auto plain = run_process(
      {exe}, Env{{"NO_COLOR", "1"}, {kLogFilterVar, std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  EXPECT_TRUE(has_start(plain)) << plain.out;
  EXPECT_EQ(plain.out.find("\x1b["), std::string::npos);
  // Without a display the shell cannot start.
  EXPECT_EQ(plain.exit_code, 101);
  EXPECT_TRUE(plain.err.starts_with("the desktop shell failed to start: ")) << plain.err;

  auto coloured = run_process({exe}, Env{{"NO_COLOR", ""}, {kLogFilterVar, std::nullopt}});
  EXPECT_NE(coloured.out.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.out.find("k8s_app_lib::run:"), std::string::npos);

  // The start record is at debug level, so warn hides it, and the k8s_app_lib=trace directive in
  // the next run brings it back.
  auto warn_only = run_process({exe}, Env{{"NO_COLOR", "1"}, {kLogFilterVar, "warn"}});
  EXPECT_FALSE(has_start(warn_only)) << warn_only.out;
  auto app_trace = run_process({exe}, Env{{"NO_COLOR", "1"}, {kLogFilterVar, "warn,k8s_app_lib=trace"}});
  EXPECT_TRUE(has_start(app_trace)) << app_trace.out;
  // Parsed leniently, the first directive would hide the debug start record;
  // the whole value is discarded instead and the default shows it.
  auto one_bad = run_process({exe}, Env{{"NO_COLOR", "1"}, {kLogFilterVar, "k8s_app_lib=info,k8s_core=loud"}});
  EXPECT_TRUE(has_start(one_bad)) << one_bad.out;
  // Set but empty silences standard output completely, unlike the unset variable in the first run.
  auto empty = run_process({exe}, Env{{"NO_COLOR", "1"}, {kLogFilterVar, ""}});
  EXPECT_EQ(empty.out, "");
}

}  // namespace
}  // namespace k8s_app
