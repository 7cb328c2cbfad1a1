/*
 * Checks how filter text turns into directives, how a filter decides whether a level and target
 * pass, and how one log line is laid out. The tests move from a single directive to
 * comma-separated filters, parsed strictly or leniently, and then to enabled() on the parsed
 * result. The matching tests build their filters from text, so they rely on the parser and assert
 * its result before using it. The formatting test needs no filter.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

using namespace platform::log;

TEST(LogDirectives, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    Directive expected;
  };
  // A bare level name becomes the default, stored with an empty target, and upper case is
  // accepted. A bare word that is no level, such as frontend, is a target opened up to Trace. With
  // an equals sign, both sides must be valid.
  const Case cases[] = {
      {"info", true, {"", Level::Info}},
      {"WARN", true, {"", Level::Warn}},
      {"k8s_core=debug", true, {"k8s_core", Level::Debug}},
      {"k8s_core::session=trace", true, {"k8s_core::session", Level::Trace}},
      {"frontend", true, {"frontend", Level::Trace}},
      {"off", true, {"", Level::Off}},
      {"k8s_core=loud", false, {}},
      {"=debug", false, {}},
      {"a b=info", false, {}},
      {"k8s_core=", false, {}},
  };
  for (const auto& c : cases) {
    auto d = parse_directive(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    // Rejected rows hold an empty Directive that is not compared.
    if (c.ok && d) EXPECT_EQ(*d, c.expected) << c.text;
  }
}

TEST(LogDirectives, StrictFilterDiscardsWholeValueLenientSkipsPiece) {
  EXPECT_FALSE(parse_filter("warn,k8s_core=nonsense"));
  auto lenient = parse_filter_lenient("warn,k8s_core=nonsense");
  EXPECT_EQ(lenient.directives().size(), 1u);
  // The surviving warn is the default, so it decides for k8s_core too.
  EXPECT_TRUE(lenient.enabled(Level::Warn, "k8s_core"));
  EXPECT_FALSE(lenient.enabled(Level::Info, "k8s_core"));
  // Empty pieces are dropped, not errors.
  auto f = parse_filter(",,info,,");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->directives().size(), 1u);
}

TEST(LogFilter, DefaultFilterMatching) {
  auto f = parse_filter("info,k8s_core=debug,k8s_app_lib=debug,orvu_shell=debug,frontend=trace");
  ASSERT_TRUE(f);
  struct Case {
    Level level;
    const char* target;
    bool pass;
  };
  const Case cases[] = {
      {Level::Debug, "k8s_core", true},
      {Level::Debug, "k8s_core::session", true},
      {Level::Trace, "k8s_core::session", false},
      {Level::Debug, "k8s_core2", false},  // not a "::" boundary: falls to the bare info
      {Level::Info, "k8s_core2", true},
      {Level::Debug, "orvu_agent::settings", false},
      {Level::Info, "orvu_agent::settings", true},
      {Level::Trace, "frontend", true},
      {Level::Error, "anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f->enabled(c.level, c.target), c.pass) << level_name(c.level) << " " << c.target;
  }
}

TEST(LogFilter, MostSpecificDirectiveWinsInAnyOrder) {
  // Both k8s_core and k8s_core::session cover k8s_core::session::connect; the longer one wins,
  // leaving only Error.
  auto f = parse_filter("k8s_core::session=error,warn,k8s_core=trace");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->enabled(Level::Trace, "k8s_core::watch"));
  EXPECT_FALSE(f->enabled(Level::Warn, "k8s_core::session"));
  EXPECT_TRUE(f->enabled(Level::Error, "k8s_core::session::connect"));
  EXPECT_FALSE(f->enabled(Level::Info, "other"));
}

TEST(LogFilter, EmptyFilterPassesNothing) {
  // No pieces is a valid filter with no default, so even Error is refused.
  auto f = parse_filter("");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->enabled(Level::Error, "k8s_core"));
}

TEST(LogFormat, LineLayoutWithAndWithoutColour) {
  auto plain = format_line(Level::Info, "frontend", "WebView-Navigation", {{"url", "http://x/"}, {"event", "Started"}},
                           false);
  // 2026-12-17T04:05:06.123456Z  INFO frontend: WebView-Navigation url=http://x/ event=Started
  ASSERT_GE(plain.size(), 28u);
  // The timestamp fills indexes 0 to 26, so the text from 27 on can be compared without knowing
  // the clock. INFO is padded to five columns, hence two spaces.
  EXPECT_EQ(plain[4], '-');
  EXPECT_EQ(plain[10], 'T');
  EXPECT_EQ(plain[26], 'Z');
  EXPECT_EQ(plain.substr(27), "  INFO frontend: WebView-Navigation url=http://x/ event=Started");
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  auto colored = format_line(Level::Warn, "k8s_core", "m", {}, true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
  EXPECT_NE(colored.find("WARN"), std::string::npos);
}
