// The tray, built by the application through the AppIndicator backend and
// driven through the Tray interface, which goes the way a tray host's menu
// choice goes (the menu item's activation). Needs a display: runs under Xvfb
// with its own session bus (label xvfb). No tray host runs there, so the icon
// is never shown, which is also what a desktop without one looks like.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "k8s_app/settings.hpp"
#include "k8s_app/tray_window.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/shell/tray.hpp"

using namespace platform::shell;

namespace {

void drain_main_loop() {
  for (int i = 0; i < 20; ++i)
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The window operations as the tray's handlers ask for them.
class RecordingBackend final : public Backend {
 public:
  std::string_view kind() const noexcept override { return "window"; }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  platform::Result<void> restart() override { return {}; }
  void show_window() override { calls.emplace_back("show"); }
  void hide_window() override { calls.emplace_back("hide"); }
  void unminimize_window() override { calls.emplace_back("unminimize"); }
  void focus_window() override { calls.emplace_back("focus"); }
  std::vector<std::string> calls;
};

class LanguageScope {
 public:
  explicit LanguageScope(orvu_transport::Language l) : old_(orvu_transport::CatalogLanguage::get()) {
    orvu_transport::CatalogLanguage::set(l);
  }
  ~LanguageScope() { orvu_transport::CatalogLanguage::set(old_); }

 private:
  orvu_transport::Language old_;
};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (run under Xvfb)"; }
  void SetUp() override { shell_.set_backend(&backend_); }
  void TearDown() override { shell_.set_backend(nullptr); }

  boost::asio::io_context io_;
  Shell shell_{io_.get_executor()};
  RecordingBackend backend_;
};

TEST_F(TrayTest, TheMenuFollowsTheCatalogueLanguageOfItsBuild) {
  struct Case {
    orvu_transport::Language language;
    std::vector<std::string> labels;
  };
  for (const auto& c : {Case{orvu_transport::Language::German, {"Fenster zeigen", "Beenden"}},
                        Case{orvu_transport::Language::English, {"Show window", "Quit"}}}) {
    LanguageScope lang(c.language);
    auto tray = k8s_app::build_tray(shell_, &build_appindicator_tray);
    ASSERT_TRUE(tray);
    auto items = tray->menu_items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, "show");
    EXPECT_EQ(items[1].id, "quit");
    EXPECT_EQ(items[0].label, c.labels[0]);
    EXPECT_EQ(items[1].label, c.labels[1]);
    // Built once: a later switch of the language leaves the menu as it is.
    orvu_transport::CatalogLanguage::set(c.language == orvu_transport::Language::German
                                             ? orvu_transport::Language::English
                                             : orvu_transport::Language::German);
    EXPECT_EQ(tray->menu_items()[0].label, c.labels[0]);
  }
}

TEST_F(TrayTest, ShowAndQuitThroughTheMenu) {
  auto tray = k8s_app::build_tray(shell_, &build_appindicator_tray);
  ASSERT_TRUE(tray);
  drain_main_loop();
  EXPECT_FALSE(tray->connected()) << "no tray host runs here";

  tray->activate_item("show");
  drain_main_loop();
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));

  backend_.calls.clear();
  tray->activate_item("no such item");
  drain_main_loop();
  EXPECT_TRUE(backend_.calls.empty());

  tray->activate_item("quit");
  drain_main_loop();
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"exit 0"}));
}

TEST_F(TrayTest, WithoutAWindowTheMenuDoesNothing) {
  shell_.set_backend(nullptr);
  auto tray = k8s_app::build_tray(shell_, &build_appindicator_tray);
  ASSERT_TRUE(tray);
  tray->activate_item("show");
  tray->activate_item("quit");
  drain_main_loop();
  EXPECT_TRUE(backend_.calls.empty());
}

TEST_F(TrayTest, ATrayWithoutIdIsRefusedWithAnError) {
  TrayConfig c;
  c.tooltip = "orvu k8s";
  auto tray = build_appindicator_tray(std::move(c));
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error().key, "tray.create");
}

}  // namespace
