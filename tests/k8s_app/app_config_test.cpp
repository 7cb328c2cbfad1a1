/*
 * Checks the application's configuration record from three sides: as build_app_config makes it
 * from build settings and a file list, after a test has damaged it by hand, and through the plugin
 * grants that resolve into admitted command names. Most tests start from built(), which turns a
 * refused record into a test failure, and then read fields or pass the record on to updater_config
 * or validate_app_config. The refusal tests call build_app_config and resolve_grants directly,
 * because there the error is the expected result.
 */
#include "k8s_app/app_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include <boost/json.hpp>

namespace k8s_app {
namespace {

namespace bj = boost::json;
using platform::assets::EmbeddedFile;

// A list that passes the checks on files: it holds the page /index.html, each path starts with a
// slash and no path occurs twice. The refusal cases on settings reuse it.
const EmbeddedFile kFiles[] = {
    {"/assets/index-r.js", "", 116},
    {"/index.html", "", 406},
    {"/assets/index-m.js", "", 2000},
    {"/assets/index-s.css", "", 150},
};
const std::string kKey = std::string(148, 'A') + "BB==";  // 152 characters of base64

// Builds a record that the test expects to be valid. On a refusal it reports the error's detail as
// a non-fatal failure and returns an empty record, so the caller runs on without reading a missing
// value.
AppConfig built(const BuildSettings& s = {}) {
  auto c = build_app_config(s, kFiles);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().detail);
  return c ? std::move(*c) : AppConfig{};
}

TEST(AppConfig, IdentityAndTheMainWindow) {
  AppConfig c = built();
  EXPECT_EQ(c.identity.product_name, "orvu k8s");
  EXPECT_EQ(c.identity.binary, "orvu-k8s");
  EXPECT_EQ(c.identity.identifier, "dev.zelto.orvu.k8s");
  EXPECT_EQ(c.identity.version, "0.5.0");
  EXPECT_EQ(c.identity.package, "k8s-app");
  const auto& w = c.window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.dev_url, "");  // never in a build without the development switch
  EXPECT_EQ(w.title, "orvu k8s");
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(1440, 900, 900, 600));
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.dark && w.decorations && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.visible && w.focused && w.focusable && w.shadow && w.drag_drop_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom ||
               w.visible_on_all_workspaces || w.skip_taskbar || w.content_protected);
  EXPECT_EQ(c.files.size(), 4u);
}

TEST(AppConfig, UpdaterSettingsComeFromTheBuildSettings) {
  AppConfig c = built({"https://releases.example.org", kKey, false});
  // The comparison is on serialized text, so it fixes the order of the keys as well as their
  // values; Boost.JSON writes the members of an object in the order they were inserted.
  EXPECT_EQ(bj::serialize(c.plugins),
            R"({"updater":{"endpoints":["https://releases.example.org/orvu/orvu-k8s-updates/releases/download/latest/latest.json"],"pubkey":")" +
                kKey + R"(","windows":{"installMode":"passive"}}})");
  auto u = updater_config(c);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->endpoints.size(), 1u);
  EXPECT_EQ(u->pubkey, kKey);
  EXPECT_EQ(u->install_mode, "passive");
}

// An absent host or key leaves the updater off but is no build error: built() still expects
// success in all three calls. Both must be present before updater_config answers.
TEST(AppConfig, WithoutHostOrKeyTheUpdateCheckIsNotConfigured) {
  EXPECT_FALSE(updater_config(built()).has_value());
  EXPECT_FALSE(updater_config(built({"https://releases.example.org", "", false})).has_value());
  EXPECT_FALSE(updater_config(built({"", kKey, false})).has_value());
}

TEST(AppConfig, TheDevelopmentSwitchPointsTheWindowAtTheLoopbackDevServer) {
  EXPECT_EQ(built({"", "", true}).window.dev_url, "http://127.0.0.1:5173/");
}

TEST(AppConfig, InvalidBuildSettingsAndFilesAreRefused) {
  const EmbeddedFile no_page[] = {{"/assets/a.js", "", 1}};
  const EmbeddedFile relative[] = {{"index.html", "", 1}};
  const EmbeddedFile twice[] = {{"/index.html", "", 1}, {"/index.html", "", 1}};
  // Each case breaks one rule and keeps the other input valid, so a refusal can be traced to that
  // rule. The spans refer to the arrays above without owning them, so those arrays must outlive
  // the table.
  struct Case {
    const char* what;
    BuildSettings settings;
    std::span<const EmbeddedFile> files;
  } cases[] = {
      {"plain http host", {"http://releases.example.org", "", false}, kFiles},
      {"host without scheme", {"releases.example.org", "", false}, kFiles},
      {"host with a path", {"https://releases.example.org/x", "", false}, kFiles},
      {"key that is not base64", {"", "not base64!", false}, kFiles},
      {"no page among the files", {}, no_page},
      {"relative file path", {}, relative},
      {"repeated file path", {}, twice},
  };
  for (const auto& c : cases) {
    auto r = build_app_config(c.settings, c.files);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().key, "config.invalid") << c.what;
    EXPECT_FALSE(r.error().detail.empty()) << c.what;
  }
  // A build without the interface has no files at all: that is no error.
  EXPECT_TRUE(build_app_config({}, {}).has_value());
}

TEST(AppConfig, AHandMadeRecordIsCheckedToo) {
  AppConfig c = built();
  c.window.width = 800;  // below the minimum of 900
  EXPECT_FALSE(validate_app_config(c).has_value());
  c = built();
  // as_object needs an object at that key, so this line relies on the updater entry being there
  // even when no host and key were given.
  c.plugins["updater"].as_object()["endpoints"] = bj::array{"http://releases.example.org/latest.json"};
  EXPECT_FALSE(validate_app_config(c).has_value());
  c = built();
  c.default_window_icon->rgba.pop_back();  // one byte short of 32 x 32 RGBA
  EXPECT_FALSE(validate_app_config(c).has_value());
  // The same record is used again here: that it passes once the short icon is gone shows the icon
  // was its sole fault.
  c.default_window_icon.reset();  // no icon: the system's default
  EXPECT_TRUE(validate_app_config(c).has_value());
}

// The record carries the default window icon as 32 x 32 raw RGBA: an opaque
// picture inside, transparent corners (the tile is rounded).
TEST(AppConfig, TheDefaultWindowIconIs32By32Rgba) {
  AppConfig c = built();
  ASSERT_TRUE(c.default_window_icon.has_value());
  const auto& icon = *c.default_window_icon;
  EXPECT_EQ(std::tuple(icon.width, icon.height, icon.rgba.size()), std::tuple(32, 32, std::size_t{4096}));
  // Pixels lie row by row with four bytes each, alpha last. For (16, 2) the index is (2 * 32 + 16)
  // * 4 + 3 = 323, and (31, 31) reaches 4095, the last byte.
  auto alpha = [&](int x, int y) { return icon.rgba[(static_cast<std::size_t>(y) * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 2), 255);
  EXPECT_EQ(alpha(16, 16), 255);
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4)
    colours.insert(icon.rgba[i] << 16 | icon.rgba[i + 1] << 8 | icon.rgba[i + 2]);
  EXPECT_GT(colours.size(), 3u);  // a picture, not a filled square
}

TEST(AppConfig, TheWindowIsAdmittedExactlyTheGrantedPluginCommands) {
  AppConfig c = built();
  EXPECT_EQ(c.admitted.size(), 117u);
  for (const char* cmd : {"plugin:window|start_dragging", "plugin:dialog|open", "plugin:dialog|save",
                          "plugin:notification|is_permission_granted", "plugin:notification|notify",
                          "plugin:process|restart", "plugin:process|exit", "plugin:event|listen",
                          "plugin:event|unlisten", "plugin:updater|check", "plugin:window|internal_toggle_maximize",
                          "plugin:window|inner_size", "plugin:app|version", "plugin:resources|close"})
    EXPECT_TRUE(c.admitted.count(cmd)) << cmd;
  for (const char* cmd : {"plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm",
                          "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
                          "plugin:window|set_size", "plugin:window|close", "plugin:window|set_title",
                          "plugin:webview|create_webview", "plugin:app|app_hide"})
    EXPECT_FALSE(c.admitted.count(cmd)) << cmd;
  // Per plugin: what the resolved default sets add up to.
  std::map<std::string, int> per_plugin;
  // The prefix up to the colon has seven characters, so the plugin's name runs from index 7 to the
  // bar. In plugin:window|inner_size the bar is at 13, which gives 13 - 7 = 6 characters, window.
  // The counts below add up to the 117 above.
  for (const auto& cmd : c.admitted) per_plugin[cmd.substr(7, cmd.find('|') - 7)]++;
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 2},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"notification", 16},
                                                    {"path", 8},
                                                    {"process", 2},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 29}}));
}

TEST(PermissionGrants, UnknownPermissionsAndCyclesAreErrors) {
  using platform::shell::Permission;
  using platform::shell::PluginManifest;
  // a:default grants x and pulls in b:default, which adds y. The two loop permissions include each
  // other and so form a cycle.
  std::vector<PluginManifest> m{
      {"a", {Permission{"default", {"x"}, {"b:default"}}, Permission{"loop", {}, {"b:loop"}}}},
      {"b", {Permission{"default", {"y"}, {}}, Permission{"loop", {}, {"a:loop"}}}},
  };
  auto ok = platform::shell::resolve_grants(m, {"a:default"});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::set<std::string>{"plugin:a|x", "plugin:b|y"}));
  // In turn: a known plugin without that permission, an unknown plugin, a name without the
  // separating colon, and the cycle a:loop, b:loop, a:loop.
  for (const char* bad : {"a:missing", "c:default", "nocolon", "a:loop"}) {
    auto r = platform::shell::resolve_grants(m, {bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().key, "config.permission") << bad;
  }
}

}  // namespace
}  // namespace k8s_app
