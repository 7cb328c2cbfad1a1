/*
 * Checks the window decisions that need no window: which URLs belong to the app, what a navigation
 * may do, which embedded file a path gets, how dialog options and start paths are read, and which
 * languages the web view is given. Each function maps its input straight to a result, so most
 * tests are tables of cases and no test depends on another. The frame test instead guards a
 * promise between the bridge and the window, that a line break can separate frames.
 */
#include "platform/shell/window_logic.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/shell/bridge_protocol.hpp"

namespace bj = boost::json;
using namespace platform::shell;
namespace assets = platform::assets;

// The host has to match as a whole. A test of the prefix alone would take localhost.evil, and
// localhost@evil as well, where localhost is only the user part and evil is the host. Scheme and
// host are compared without regard to case.
TEST(WindowLogic, AppUrlsAreOnlyTheAppOrigin) {
  struct Case {
    const char* url;
    bool ours;
  } cases[] = {
      {"orvu://localhost/", true},
      {"orvu://localhost", true},
      {"ORVU://LOCALHOST/assets/x.js", true},
      {"orvu://localhost/?x=1#y", true},
      {"orvu://localhost.evil/", false},
      {"orvu://localhost@evil/", false},
      {"orvu://other/", false},
      {"http://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url), c.ours) << c.url;
}

// A gesture matters only for addresses that leave the app: https, http and mailto open outside
// with one and are refused without. The app's own origin passes either way, and the other schemes
// listed are refused even after a click.
TEST(WindowLogic, NavigationVerdicts) {
  struct Case {
    const char* url;
    bool gesture;
    NavigationVerdict verdict;
  } cases[] = {
      {"orvu://localhost/", false, NavigationVerdict::Allow},
      {"orvu://localhost/settings", true, NavigationVerdict::Allow},
      {"https://kubernetes.io/docs/", true, NavigationVerdict::OpenExternally},
      {"HTTP://example.invalid/", true, NavigationVerdict::OpenExternally},
      {"mailto:ops@example.invalid", true, NavigationVerdict::OpenExternally},
      // Without a click a page must not make the system open anything.
      {"https://kubernetes.io/docs/", false, NavigationVerdict::Refuse},
      {"file:///etc/passwd", true, NavigationVerdict::Refuse},
      {"javascript:alert(1)", true, NavigationVerdict::Refuse},
      {"data:text/html,<script>1</script>", true, NavigationVerdict::Refuse},
      {"orvu://elsewhere/", true, NavigationVerdict::Refuse},
      {"about:blank", false, NavigationVerdict::Refuse},
      {"no scheme at all", true, NavigationVerdict::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.url, c.gesture), c.verdict) << c.url;
}

TEST(WindowLogic, SchemePathsFallBackToThePage) {
  auto files = assets::embedded_files();
  ASSERT_FALSE(files.empty());
  const auto* page = assets::find("/index.html");
  ASSERT_NE(page, nullptr);
  // Compared by address: the result points into the embedded table, so a match means the same
  // entry, not just equal content.
  EXPECT_EQ(resolve_app_path(""), page);
  EXPECT_EQ(resolve_app_path("/"), page);
  EXPECT_EQ(resolve_app_path("/index"), page) << "the path with .html";
  EXPECT_EQ(resolve_app_path("/settings/view"), page) << "unknown paths answer the page";
  for (const auto& f : files) EXPECT_EQ(resolve_app_path(f.path), &f) << f.path;
}

TEST(WindowLogic, FileDialogOptions) {
  auto o = read_file_dialog_options(bj::parse(R"({
    "title": "Export", "multiple": true, "directory": false, "defaultPath": "/tmp/x.csv",
    "filters": [
      {"name": "CSV", "extensions": ["csv", ".tsv"]},
      {"name": "", "extensions": ["yaml"]},
      {"name": "All", "extensions": ["*"]},
      {"name": "Empty", "extensions": []},
      {"name": "Bad", "extensions": [1, ""]},
      "not an object"
    ],
    "unknown": 1})"));
  EXPECT_EQ(o.title, "Export");
  EXPECT_TRUE(o.multiple);
  EXPECT_FALSE(o.directory);
  EXPECT_EQ(o.default_path, "/tmp/x.csv");
  // Six entries go in and three remain: the empty list, the list with only 1 and an empty string,
  // and the plain string drop out. A leading dot is removed first, so .tsv gives *.tsv, and *
  // stays a lone star.
  ASSERT_EQ(o.filters.size(), 3u) << "filters without a usable extension are left out";
  EXPECT_EQ(o.filters[0].name, "CSV");
  EXPECT_EQ(o.filters[0].patterns, (std::vector<std::string>{"*.csv", "*.tsv"}));
  EXPECT_EQ(o.filters[1].name, "*.yaml") << "a nameless filter is named by its pattern";
  EXPECT_EQ(o.filters[2].patterns, (std::vector<std::string>{"*"}));

  // Wrong types read as absent.
  auto w = read_file_dialog_options(bj::parse(R"({"title": 5, "multiple": "yes", "filters": {}})"));
  EXPECT_EQ(w.title, "");
  EXPECT_FALSE(w.multiple);
  EXPECT_TRUE(w.filters.empty());
  EXPECT_TRUE(read_file_dialog_options(nullptr).filters.empty());
}

TEST(WindowLogic, DialogStartPathTakesTildeAsHome) {
  const std::optional<std::filesystem::path> home = std::filesystem::path("/home/u");
  struct Case {
    const char* path;
    const char* out;
  } cases[] = {
      {"~/.ssh", "/home/u/.ssh"},
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~other/.ssh", "~other/.ssh"},  // another user's home is not ours to guess
      {"/etc/ssh", "/etc/ssh"},
      {"rel/~/x", "rel/~/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_home(c.path, home), c.out) << c.path;
  // A home that ends in a slash must not give a double one.
  EXPECT_EQ(expand_home("~/.ssh", std::filesystem::path("/")), "/.ssh");
  EXPECT_EQ(expand_home("~/.ssh", std::nullopt), "~/.ssh") << "without a home the path stays";
}

// The window hands frames over as one text with a frame per line, which
// holds only while no frame contains a raw line break: the bridge's frames
// are compact JSON, whose strings carry line breaks escaped.
TEST(WindowLogic, FramesNeverHoldARawLineBreak) {
  namespace protocol = platform::shell::protocol;
  bj::object o;
  o["text"] = "line 1\nline 2\r\n\u2028end";
  o["nested"] = bj::array{"a\nb", bj::object{{"k\n", "v\n"}}};
  std::vector<std::string> frames = {
      protocol::answer_ok(1, o),
      protocol::answer_err(2, "first line\nsecond line"),
      protocol::callback(3, o),
      protocol::channel_message(4, 0, o),
      protocol::channel_end(4, 1),
  };
  for (const auto& f : frames) {
    EXPECT_EQ(f.find('\n'), std::string::npos) << f;
    EXPECT_EQ(f.find('\r'), std::string::npos) << f;
    EXPECT_EQ(bj::parse(f).is_object(), true);
  }
}

TEST(WindowLogic, WebViewLanguagesAreTagsIntlAccepts) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> tags;
  };
  // Encoding and modifier are cut off, the underscore becomes a hyphen, and letter case is set, so
  // de_CH and de_ch fall together as de-CH. A repeated tag counts once, at its first place. Names
  // such as C give no tag, and en-US stands in only when nothing else is left: the fourth case
  // ends in C and still gives just de-DE and de.
  const std::vector<Case> cases = {
      {{"C"}, {"en-US"}},
      {{}, {"en-US"}},
      {{"POSIX", "C.UTF-8"}, {"en-US"}},
      {{"de_DE.UTF-8", "de_DE", "de.UTF-8", "de", "C"}, {"de-DE", "de"}},
      {{"en_GB.utf8@euro", "en_GB", "en"}, {"en-GB", "en"}},
      {{"es_419.UTF-8", "es"}, {"es-419", "es"}},
      {{"de_CH", "de_ch", "DE"}, {"de-CH", "de"}},
      {{"x", "toolong_US", "de_DEU", "1a_DE", "en_US"}, {"en-US"}},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& n : c.names) names += n + " ";
    EXPECT_EQ(web_view_languages(c.names), c.tags) << "names: " << names;
  }
}
