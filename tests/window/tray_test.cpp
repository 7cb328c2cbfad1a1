// The tray's handlers, driven through the Tray interface, which goes the way
// the tray host's requests go (the menu item's activation for a menu choice,
// its mnemonic activation for a middle click). Needs a display: runs under
// Xvfb with its own session bus (label xvfb). No tray host runs there, so the
// icon is never shown, which is also what a desktop without one looks like.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/tray.hpp"

using namespace platform::shell;

namespace {

void drain_main_loop() {
  for (int i = 0; i < 20; ++i)
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

struct Recorded {
  std::vector<std::string> menu;
  int clicks = 0;
};

TrayConfig config(Recorded& r, std::string click_item) {
  TrayConfig c;
  c.id = "dev.zelto.orvu.k8s.test";
  c.tooltip = "orvu k8s";
  c.items = {{"show", "Show window"}, {"quit", "Quit"}};
  c.click_item = std::move(click_item);
  c.on_menu = [&r](std::string_view id) { r.menu.emplace_back(id); };
  c.on_click = [&r] { ++r.clicks; };
  return c;
}

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under Xvfb)"; }
};

TEST_F(TrayTest, MenuChoicesAndTheClickReachTheirHandlers) {
  Recorded r;
  auto tray = build_appindicator_tray(config(r, "show"));
  ASSERT_TRUE(tray) << tray.error().describe();
  drain_main_loop();
  EXPECT_FALSE((*tray)->connected()) << "no tray host runs here";

  (*tray)->activate_item("quit");
  drain_main_loop();
  EXPECT_EQ(r.menu, (std::vector<std::string>{"quit"}));

  // The click item chosen from the menu is a menu event, not a click.
  (*tray)->activate_item("show");
  drain_main_loop();
  EXPECT_EQ(r.menu, (std::vector<std::string>{"quit", "show"}));
  EXPECT_EQ(r.clicks, 0);

  // A middle click activates the click item through its mnemonic: a click,
  // and no menu event.
  (*tray)->click();
  drain_main_loop();
  EXPECT_EQ(r.clicks, 1);
  EXPECT_EQ(r.menu.size(), 2u);

  (*tray)->activate_item("no such item");
  drain_main_loop();
  EXPECT_EQ(r.menu.size(), 2u);
}

TEST_F(TrayTest, WithoutAClickItemTheClickStillArrives) {
  Recorded r;
  auto tray = build_appindicator_tray(config(r, ""));
  ASSERT_TRUE(tray);
  (*tray)->click();
  (*tray)->activate_item("show");
  drain_main_loop();
  EXPECT_EQ(r.clicks, 1);
  EXPECT_EQ(r.menu, (std::vector<std::string>{"show"}));
}

TEST_F(TrayTest, ATrayWithoutIdIsRefusedWithAnError) {
  Recorded r;
  auto c = config(r, "show");
  c.id.clear();
  auto tray = build_appindicator_tray(std::move(c));
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().key, "tray.create");
}

}  // namespace
