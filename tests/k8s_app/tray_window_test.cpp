// The tray's handlers and the close handler without a display: the window
// operations they ask of the shell's backend, the tray description handed to
// a tray backend, and what a tray that cannot be built leaves behind.
#include "k8s_app/tray_window.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "k8s_app/settings.hpp"
#include "orvu_transport/language_guard.hpp"
#include "support/config_env.hpp"

namespace {

using namespace k8s_app;
namespace shell = platform::shell;
using Ev = shell::TrayPointerEvent;
using orvu_transport::Language;
using orvu_transport::testing::LanguageGuard;

// Calls the tray and close handlers directly on a shell whose backend writes the window operations
// it is asked for into a list of strings, which each test compares with the expected sequence. The
// fixture owns shell and backend and links them by pointer for the length of a test. Since the
// list grows from call to call, loops over cases clear it before each handler call. Building a
// tray goes through a factory passed in by the test, and there the captured log shows what
// happened.
class RecordingBackend final : public shell::Backend {
 public:
  std::string_view kind() const noexcept override { return "window"; }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  // Reports success without an entry in the list, unlike the operations around it.
  platform::Result<void> restart() override { return {}; }
  void show_window() override { calls.emplace_back("show"); }
  void hide_window() override { calls.emplace_back("hide"); }
  void unminimize_window() override { calls.emplace_back("unminimize"); }
  void focus_window() override { calls.emplace_back("focus"); }
  // In call order; an exit carries its code, so exit(0) becomes "exit 0".
  std::vector<std::string> calls;
};

class TrayWindow : public ::testing::Test {
 protected:
  void SetUp() override { sh.set_backend(&backend); }
  // The shell holds the address of a member. Detaching it here comes before the members are
  // destroyed, where backend, declared last, would go before sh.
  void TearDown() override { sh.set_backend(nullptr); }

  // Only the tray flag is chosen here. The result is shared, so a test can keep its own handle and
  // flip the flag after the shell has been given the state.
  std::shared_ptr<SettingsState> settings(bool tray) {
    Settings s;
    s.tray = tray;
    return std::make_shared<SettingsState>("settings.json", s, "llm.json", orvu_agent::LlmSettings{});
  }

  // Declared before sh, which takes its executor. No test runs this context, so the checked
  // effects must happen inside the handler calls themselves.
  boost::asio::io_context io;
  shell::Shell sh{io.get_executor()};
  RecordingBackend backend;
};

// Vectors compare in order, so the same three operations in another sequence fail.
const std::vector<std::string> kShown{"show", "unminimize", "focus"};

TEST_F(TrayWindow, OnlyAReleasedSingleLeftClickShowsTheWindow) {
  struct Case {
    const char* name;
    Ev event;
    bool shows;
  };
  // Each row after the first changes one part of the event that shows the window: state, kind or
  // button. Enter, move and leave keep Left and Up, so only their kind can make the handler ignore
  // them.
  const Case cases[] = {
      {"left click released", {Ev::Kind::Click, shell::TrayButton::Left, shell::TrayButtonState::Up}, true},
      {"left press", {Ev::Kind::Click, shell::TrayButton::Left, shell::TrayButtonState::Down}, false},
      {"left double click", {Ev::Kind::DoubleClick, shell::TrayButton::Left, shell::TrayButtonState::Up}, false},
      {"right click released", {Ev::Kind::Click, shell::TrayButton::Right, shell::TrayButtonState::Up}, false},
      {"middle click released", {Ev::Kind::Click, shell::TrayButton::Middle, shell::TrayButtonState::Up}, false},
      {"pointer enters", {Ev::Kind::Enter, shell::TrayButton::Left, shell::TrayButtonState::Up}, false},
      {"pointer moves", {Ev::Kind::Move, shell::TrayButton::Left, shell::TrayButtonState::Up}, false},
      {"pointer leaves", {Ev::Kind::Leave, shell::TrayButton::Left, shell::TrayButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    backend.calls.clear();
    on_tray_icon_event(sh, c.event);
    // A row that must not show expects an empty list, so a stray focus or hide fails it too.
    EXPECT_EQ(backend.calls, c.shows ? kShown : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(TrayWindow, MenuIdsAreComparedExactly) {
  struct Case {
    std::string_view id;
    std::vector<std::string> calls;
  };
  // "show " rules out trimming and "Show" rules out ignoring case; "hide" is an operation of the
  // backend but no id of the menu.
  const Case cases[] = {
      {"show", kShown}, {"quit", {"exit 0"}}, {"Show", {}}, {"show ", {}}, {"QUIT", {}}, {"", {}}, {"hide", {}},
  };
  for (const auto& c : cases) {
    backend.calls.clear();
    on_tray_menu_event(sh, c.id);
    EXPECT_EQ(backend.calls, c.calls) << "id \"" << c.id << "\"";
  }
}

TEST_F(TrayWindow, WithoutAWindowShowingAndQuittingDoNothing) {
  // The backend object lives on, so its list can still prove that no call reached it.
  sh.set_backend(nullptr);
  show_main_window(sh);
  on_tray_menu_event(sh, "show");
  on_tray_menu_event(sh, "quit");
  on_tray_icon_event(sh, {});
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(TrayWindow, CloseHidesOnlyWhileTheTrayFlagIsOn) {
  // Before the settings are managed the close goes through.
  EXPECT_FALSE(hide_on_close(sh));
  auto state = settings(true);
  // The shell and the test share one state object, so the writes through `state` below are what
  // hide_on_close reads.
  sh.manage(state);
  EXPECT_TRUE(hide_on_close(sh));
  // The flag is read at each close: a change while the window is hidden
  // counts from the next close on.
  {
    // The inner block frees the mutex before hide_on_close runs, so the handler can take it to
    // read the flag.
    std::lock_guard lock(state->mutex);
    state->settings.tray = false;
  }
  EXPECT_FALSE(hide_on_close(sh));
  {
    std::lock_guard lock(state->mutex);
    state->settings.tray = true;
  }
  EXPECT_TRUE(hide_on_close(sh));
  // The handler only decides; the window operations are the backend's.
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(TrayWindow, TheTrayDescription) {
  for (auto [language, show, quit] : {std::tuple{Language::German, "Fenster zeigen", "Beenden"},
                                      std::tuple{Language::English, "Show window", "Quit"}}) {
    // Labels are chosen while tray_config runs, so the guard has to be in place first: the same
    // shell gives "Beenden" in the first round and "Quit" in the second.
    LanguageGuard lang(language);
    auto c = tray_config(sh);
    EXPECT_EQ(c.id, "dev.zelto.orvu.k8s");
    EXPECT_EQ(c.tooltip, "orvu k8s");
    EXPECT_FALSE(c.menu_on_left_click);
    ASSERT_EQ(c.items.size(), 2u);
    EXPECT_EQ(c.items[0].id, "show");
    EXPECT_EQ(c.items[0].label, show);
    EXPECT_EQ(c.items[1].id, "quit");
    EXPECT_EQ(c.items[1].label, quit);
    // The handlers are bound to the application.
    backend.calls.clear();
    // The recorded exit returns, so the click can follow it and both handlers leave their entries
    // in one list: "exit 0", then the three of showing.
    c.on_menu("quit");
    c.on_pointer({Ev::Kind::Click, shell::TrayButton::Left, shell::TrayButtonState::Up});
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"exit 0", "show", "unminimize", "focus"}));
  }
}

// Stands in for a built tray where only a non-null result matters.
class FakeTray final : public shell::Tray {
 public:
  void activate_item(std::string_view) override {}
  std::vector<shell::TrayItem> menu_items() const override { return {}; }
  bool connected() const override { return false; }
};

TEST_F(TrayWindow, ATrayThatCannotBeBuiltIsLoggedAndTheStartGoesOn) {
  orvu_test::LogCapture log;
  // The error's key and detail come back in the log line as "tray.create: no indicator"; the
  // caller itself gets just a null pointer.
  auto tray = build_tray(sh, [](shell::TrayConfig) -> platform::Result<std::unique_ptr<shell::Tray>> {
    return platform::fail("tray.create", {}, "no indicator");
  });
  auto lines = log.take();
  EXPECT_EQ(tray, nullptr);
  EXPECT_NE(lines.find("WARN k8s_app_lib: tray icon not created error=tray.create: no indicator"), std::string::npos)
      << lines;
  // The success message must be absent, or a failed build would be logged both ways.
  EXPECT_EQ(lines.find("tray icon created"), std::string::npos) << lines;
}

TEST_F(TrayWindow, ABuiltTrayIsLoggedUnderTheShellTarget) {
  orvu_test::LogCapture log;
  // Counted in the factory, to show that one call of build_tray builds one tray.
  int builds = 0;
  auto tray = build_tray(sh, [&builds](shell::TrayConfig) -> platform::Result<std::unique_ptr<shell::Tray>> {
    ++builds;
    return std::make_unique<FakeTray>();
  });
  auto lines = log.take();
  EXPECT_NE(tray, nullptr);
  EXPECT_EQ(builds, 1);
  EXPECT_NE(lines.find("DEBUG orvu_shell: tray icon created"), std::string::npos) << lines;
}

}  // namespace
