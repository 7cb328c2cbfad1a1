// Start at login from the outside: the real program in --serve mode with a
// private XDG_CONFIG_HOME, driven through the command bridge as the settings
// dialog drives it; the autostart entry is checked on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "support/serve_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;
using orvu_test::TempDir;
using orvu_test::has_line_ending;
using orvu_test::slurp;
using orvu_test::start_serve;

constexpr std::string_view kEntryName = "dev.zelto.orvu.k8s.desktop";

TEST(AutostartCommands, SwitchedOnAndOffThroughTheEntryFile) {
  TempDir home;
  auto c = start_serve(home);
  ASSERT_TRUE(c);
  const fs::path entry = home.path() / "config" / "autostart" / kEntryName;
  const fs::path program = fs::read_symlink("/proc/" + std::to_string(c->pid()) + "/exe");

  EXPECT_EQ(c->invoke("autostart_enabled"), bj::value(false));

  EXPECT_EQ(c->invoke("set_autostart", bj::object{{"enabled", true}}), bj::value(true));
  ASSERT_TRUE(fs::is_regular_file(entry));
  const std::string text = slurp(entry);
  // The program itself, by its absolute path, quoted, without arguments.
  EXPECT_NE(text.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=orvu k8s\n"), std::string::npos) << text;
  EXPECT_EQ(c->invoke("autostart_enabled"), bj::value(true));
  ASSERT_TRUE(c->wait_for_line("autostart changed").has_value());
  EXPECT_TRUE(has_line_ending(*c, "  INFO orvu_shell: autostart changed enabled=true"));

  // Switching on again keeps one entry.
  EXPECT_EQ(c->invoke("set_autostart", bj::object{{"enabled", true}}), bj::value(true));
  EXPECT_EQ(slurp(entry), text);

  EXPECT_EQ(c->invoke("set_autostart", bj::object{{"enabled", false}}), bj::value(false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(c->invoke("autostart_enabled"), bj::value(false));
  // The output is read on a thread of its own: wait for the record first.
  ASSERT_TRUE(c->wait_for_line("autostart changed enabled=false").has_value());
  EXPECT_TRUE(has_line_ending(*c, "  INFO orvu_shell: autostart changed enabled=false"));
  // Nothing left to remove is no failure.
  EXPECT_EQ(c->invoke("set_autostart", bj::object{{"enabled", false}}), bj::value(false));

  // The desktop switched the entry off: it is there but not enabled.
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=\"" << program.string() << "\"\nHidden=true\n";
  EXPECT_EQ(c->invoke("autostart_enabled"), bj::value(false));
  EXPECT_EQ(c->invoke("set_autostart", bj::object{{"enabled", true}}), bj::value(true));
  EXPECT_EQ(slurp(entry), text);
}

TEST(AutostartCommands, BadArgumentsAreRefusedByTheDispatcher) {
  TempDir home;
  auto c = start_serve(home);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->invoke("set_autostart"),
            std::unexpected(std::string("invalid args `enabled` for command `set_autostart`: command set_autostart "
                                        "missing required key enabled")));
  auto wrong = c->invoke("set_autostart", bj::object{{"enabled", "yes"}});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().starts_with("invalid args `enabled` for command `set_autostart`: invalid type: string"))
      << wrong.error();
  EXPECT_FALSE(fs::exists(home.path() / "config" / "autostart"));
}

TEST(AutostartCommands, AFailedChangeAnswersTheBackendsText) {
  TempDir home;
  auto c = start_serve(home);
  ASSERT_TRUE(c);
  // A file where the autostart folder belongs: nothing can be written there.
  const fs::path folder = home.path() / "config" / "autostart";
  fs::create_directories(folder.parent_path());
  std::ofstream(folder) << "not a folder";

  auto r = c->invoke("set_autostart", bj::object{{"enabled", true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("could not create the autostart folder " + folder.string() + ": ")) << r.error();
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(c->invoke("autostart_enabled"), bj::value(false));
  EXPECT_EQ(slurp(folder), "not a folder");
  EXPECT_FALSE(has_line_ending(*c, "autostart changed enabled=true"));

  // An entry the program cannot remove: a folder of that name with content.
  fs::remove(folder);
  fs::create_directories(folder / kEntryName / "inside");
  auto off = c->invoke("set_autostart", bj::object{{"enabled", false}});
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().starts_with("could not remove the autostart entry " + (folder / kEntryName).string() + ": "))
      << off.error();
  // Asking fails too, which reads as off.
  EXPECT_EQ(c->invoke("autostart_enabled"), bj::value(false));
}

TEST(AutostartCommands, ThePageCannotCallThePluginItself) {
  TempDir home;
  auto c = start_serve(home);
  ASSERT_TRUE(c);
  for (std::string cmd : {"enable", "disable", "is_enabled"}) {
    std::string name = "plugin:autostart|" + cmd;
    EXPECT_EQ(c->invoke(name), std::unexpected(name + " not allowed: no permission granted to the page admits it"));
  }
  EXPECT_FALSE(fs::exists(home.path() / "config" / "autostart"));
  // The application's own commands reach the same plugin.
  EXPECT_EQ(c->invoke("set_autostart", bj::object{{"enabled", true}}), bj::value(true));
  EXPECT_TRUE(fs::exists(home.path() / "config" / "autostart" / kEntryName));
}

}  // namespace
