// The XDG autostart entry: its Exec value for awkward program paths, read
// back and launched by GLib's desktop-entry launcher (the one desktop
// sessions start their autostart entries with), and the three questions on a
// private folder.
#include "platform/shell/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#if defined(ORVU_HAVE_GTK)
#include <gio/gdesktopappinfo.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace platform::shell;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path = fs::temp_directory_path() / ("orvu-autostart-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(DesktopExec, QuotesThePathAsOneArgument) {
  struct Case {
    std::string program;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/orvu-k8s", R"("/usr/bin/orvu-k8s")"},
      {"/opt/orvu k8s/orvu-k8s", R"("/opt/orvu k8s/orvu-k8s")"},
      // $ and ` are escaped inside the quotes; the backslash that escapes
      // them is itself escaped for the string value.
      {"/a$b/x", R"("/a\\$b/x")"},
      {"/a`b/x", R"("/a\\`b/x")"},
      {"/a\"b/x", R"("/a\\"b/x")"},
      // A backslash: escaped for the quotes, then both for the string.
      {"/a\\b/x", R"("/a\\\\b/x")"},
      // A percent sign would start a field code.
      {"/100%/x", R"("/100%%/x")"},
      {"/a\tb\nc/x", R"("/a\tb\nc/x")"},
      {"/a'b;c&d|e<f>g~h*i?j#k(l)/x", R"("/a'b;c&d|e<f>g~h*i?j#k(l)/x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.program), c.exec) << c.program;
}

TEST(DesktopExec, TheWholeEntry) {
  XdgAutostartEntry e{"/tmp/x", "dev.zelto.orvu.k8s", "orvu k8s", "/opt/orvu k8s/orvu-k8s"};
  EXPECT_EQ(desktop_entry_text(e),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=orvu k8s\n"
            "Exec=\"/opt/orvu k8s/orvu-k8s\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

#if defined(ORVU_HAVE_GTK)
// The launcher starts exactly the program at its awkward path, with no
// arguments. (No percent sign here: GLib looks for the program before it
// turns "%%" back into "%", so it refuses such an entry as a missing program.)
TEST(DesktopExec, GLibsLauncherStartsTheProgramWithoutArguments) {
  TempFolder tmp;
  const fs::path dir = tmp.path / "odd $dir `x` \"q\" back\\slash it's;here";
  fs::create_directories(dir);
  const fs::path program = dir / "start me";
  const fs::path out = tmp.path / "launched.txt";
  {
    std::ofstream s(program);
    s << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > '" << out.string() << "'\n";
  }
  fs::permissions(program, fs::perms::owner_all);

  XdgAutostartEntry e{tmp.path / "autostart", "dev.zelto.orvu.k8s.test", "orvu k8s", program};
  auto backend = xdg_autostart(e);
  ASSERT_TRUE(backend->enable());
  const fs::path entry = e.folder / "dev.zelto.orvu.k8s.test.desktop";

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << slurp(entry);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "orvu k8s");
  GError* err = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(info);

  for (int i = 0; i < 100 && slurp(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slurp(out), program.string() + "\n0\n");
}
#endif

TEST(XdgAutostart, EnableAskDisable) {
  TempFolder tmp;
  XdgAutostartEntry e{tmp.path / "config" / "autostart", "dev.zelto.orvu.k8s", "orvu k8s", "/usr/bin/orvu-k8s"};
  const fs::path entry = e.folder / "dev.zelto.orvu.k8s.desktop";
  auto a = xdg_autostart(e);

  EXPECT_EQ(a->is_enabled(), false);
  ASSERT_TRUE(a->enable());
  EXPECT_EQ(slurp(entry), desktop_entry_text(e));
  EXPECT_EQ(a->is_enabled(), true);
  ASSERT_TRUE(a->enable());
  EXPECT_EQ(a->is_enabled(), true);
  EXPECT_EQ(std::distance(fs::directory_iterator(e.folder), fs::directory_iterator()), 1) << "no temporary file left";
  ASSERT_TRUE(a->disable());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(a->is_enabled(), false);
  ASSERT_TRUE(a->disable()) << "removing a missing entry";
}

TEST(XdgAutostart, TheDesktopsOwnSwitch) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=x\nHidden = true\r\n", false},
      {"[Desktop Entry]\nExec=x\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      // Only the main group counts.
      {"[Desktop Entry]\nExec=x\n[Desktop Action quiet]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
      {"", true},
  };
  TempFolder tmp;
  XdgAutostartEntry e{tmp.path, "app", "app", "/usr/bin/app"};
  auto a = xdg_autostart(e);
  for (const auto& c : cases) {
    std::ofstream(tmp.path / "app.desktop", std::ios::trunc) << c.text;
    EXPECT_EQ(a->is_enabled(), c.enabled) << c.text;
  }
}

TEST(XdgAutostart, FailuresCarryTheirText) {
  TempFolder tmp;
  // A file where the folder belongs.
  std::ofstream(tmp.path / "autostart") << "x";
  auto blocked = xdg_autostart({tmp.path / "autostart", "app", "app", "/usr/bin/app"});
  auto r = blocked->enable();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "autostart.failed");
  EXPECT_TRUE(r.error().detail.starts_with("could not create the autostart folder " + (tmp.path / "autostart").string() +
                                           ": "))
      << r.error().detail;
  EXPECT_EQ(blocked->is_enabled(), false) << "no entry below a file";

  // A folder in the entry's place.
  fs::create_directories(tmp.path / "f" / "app.desktop" / "inside");
  auto a = xdg_autostart({tmp.path / "f", "app", "app", "/usr/bin/app"});
  auto on = a->enable();
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().detail.starts_with("could not write the autostart entry " + (tmp.path / "f" / "app.desktop").string() +
                                            ": "))
      << on.error().detail;
  auto off = a->disable();
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().detail.find("(os error 39)"), std::string::npos) << off.error().detail;
  auto ask = a->is_enabled();
  ASSERT_FALSE(ask);
  EXPECT_EQ(ask.error().detail, "the autostart entry " + (tmp.path / "f" / "app.desktop").string() + " is not a file");

  auto none = unavailable_autostart("no folder");
  EXPECT_EQ(none->enable().error().detail, "no folder");
  EXPECT_EQ(none->is_enabled().error().detail, "no folder");
}

}  // namespace
