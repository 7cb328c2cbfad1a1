// The settings commands from the outside: the real program in --serve mode,
// every command through the command bridge, the files checked on disk and
// after a new launch.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "support/serve_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;
using orvu_test::TempDir;
using orvu_test::slurp;

// Adds the settings path to the shared home. The base class is constructed before this member, so
// cfg is ready when the path is built from it.
struct Home : orvu_test::ServeHome {
  fs::path settings = cfg / "settings.json";

  // Hides the base start() so that each launch in these tests gets an empty KUBECONFIG instead of
  // one inherited from the developer's environment.
  std::unique_ptr<BridgeClient> start() const { return ServeHome::start({{"KUBECONFIG", ""}}); }
};

// Parses the file afresh on each call. A missing or half-written file makes the parse throw, which
// fails the test rather than comparing stale data.
bj::value on_disk(const fs::path& p) { return bj::parse(slurp(p)); }

TEST(SettingsSurface, EverySetterRoundTripsThroughTheBridgeAndTheFile) {
  Home h;
  auto c = h.start();
  ASSERT_TRUE(c);

  // One setter call with two expectations, because the snapshot and the file can show the same
  // change under different keys. For set_language the answer has languageChosen true, while
  // settings.json has language "de".
  struct Step {
    std::string command;
    bj::object args;
    std::string answer_key;  // the snapshot key that shows the change
    bj::value answer;
    std::string file_key;  // the settings.json key that holds it
    bj::value file;
  };
  // The steps run in order against one program and one file, so changes pile up. The two updater
  // steps depend on this: the first stores lastSeenVersion "1.0.0", and the second, which sends
  // checkOnStart alone, must bring it back to null.
  std::vector<Step> steps = {
      {"set_forward_settings", {{"forward", {{"bindAddress", ""}, {"closeWhenPodGone", false}}}}, "forward",
       bj::parse(R"({"bindAddress":"","closeWhenPodGone":false})"), "forward",
       bj::parse(R"({"bindAddress":"","closeWhenPodGone":false})")},
      {"set_updater_settings", {{"updater", {{"lastSeenVersion", "1.0.0"}}}}, "updater",
       bj::parse(R"({"checkOnStart":true,"lastSeenVersion":"1.0.0","lastLaunchedVersion":null})"), "updater",
       bj::parse(R"({"checkOnStart":true,"lastSeenVersion":"1.0.0","lastLaunchedVersion":null})")},
      // Missing keys take their defaults: the seen version is cleared.
      {"set_updater_settings", {{"updater", {{"checkOnStart", false}}}}, "updater",
       bj::parse(R"({"checkOnStart":false,"lastSeenVersion":null,"lastLaunchedVersion":null})"), "updater",
       bj::parse(R"({"checkOnStart":false,"lastSeenVersion":null,"lastLaunchedVersion":null})")},
      {"set_assistant_enabled", {{"enabled", false}}, "assistant", false, "assistant", false},
      {"set_tray", {{"enabled", false}}, "tray", false, "tray", false},
      {"complete_setup", {}, "setupCompleted", true, "setupCompleted", true},
      {"set_language", {{"language", "de"}}, "languageChosen", true, "language", "de"},
  };
  bj::value last;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    auto r = c->invoke(s.command, s.args);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->at(s.answer_key), s.answer);
    EXPECT_EQ(on_disk(h.settings).at(s.file_key), s.file);
    // The setter's answer has to be the complete current snapshot, so a page can use it without
    // asking again.
    EXPECT_EQ(*c->invoke("get_settings"), *r);
    last = *r;
  }
  EXPECT_EQ(last.at("language"), bj::value("de"));
  // The catalogue followed the language at once.
  EXPECT_EQ(c->invoke("add_kubeconfig", bj::object{{"path", h.home.string()}}),
            std::unexpected(std::string("Datei nicht gefunden")));

  // The values differ from the defaults where it matters: redactSecrets is false and tokenBudget
  // is 0, so a setter that ignored the argument would be noticed.
  bj::value llm = bj::parse(R"({"providers":{"local":{"kind":"openAiCompatible","enabled":true,"models":["m1"]}},
      "roles":{"chat":{"provider":"local","model":"m1"}},"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":false,"tokenBudget":0,"maxIterations":20}})");
  auto r = c->invoke("set_llm_settings", bj::object{{"llm", llm}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->at("llm").at("roles"), bj::parse(R"({"chat":{"provider":"local","model":"m1"}})"));
  EXPECT_EQ(r->at("llm").at("safety").at("redactSecrets"), bj::value(false));
  // The model settings live in their own file, whose content equals the llm part of the snapshot;
  // the next check makes sure the providers do not also land at the top level of settings.json.
  EXPECT_EQ(on_disk(h.llm), r->at("llm"));
  EXPECT_FALSE(on_disk(h.settings).as_object().contains("providers"));
  last = *r;

  // A new launch reads everything back.
  c.reset();
  // The old client is reset before this line because a plain assignment would run start() first
  // and destroy the old client afterwards, leaving two programs on one home for a while.
  c = h.start();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->invoke("get_settings"), last);
}

TEST(SettingsSurface, ArgumentsThatDoNotReadChangeNothing) {
  Home h;
  auto c = h.start();
  ASSERT_TRUE(c);
  struct Case {
    std::string command;
    bj::object args;
    // Compared as a prefix, since the reader's own wording follows it.
    std::string text_start;
  };
  std::vector<Case> cases = {
      {"set_language", {{"language", "fr"}}, "invalid args `language` for command `set_language`: "},
      {"set_language", {{"language", nullptr}}, "invalid args `language` for command `set_language`: "},
      {"set_language", {}, "invalid args `language` for command `set_language`: command set_language missing"},
      {"set_forward_settings", {{"forward", 3}}, "invalid args `forward` for command `set_forward_settings`: "},
      {"set_tray", {{"enabled", "yes"}}, "invalid args `enabled` for command `set_tray`: "},
      {"set_assistant_enabled", {}, "invalid args `enabled` for command `set_assistant_enabled`: "},
      {"set_updater_settings", {{"updater", {{"checkOnStart", 1}}}},
       "invalid args `updater` for command `set_updater_settings`: "},
      {"set_llm_settings", {{"llm", {{"providers", 1}}}}, "invalid args `llm` for command `set_llm_settings`: "},
  };
  // Taken before the first refused call; comparing it with the snapshot after the loop shows that
  // no case left a partial change in memory.
  auto before = *c->invoke("get_settings");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command + " " + bj::serialize(k.args));
    auto r = c->invoke(k.command, k.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(k.text_start)) << r.error();
  }
  EXPECT_EQ(*c->invoke("get_settings"), before);
  // Neither the refused setters nor get_settings may create a file, so a fresh home still has none
  // here.
  EXPECT_FALSE(fs::exists(h.settings));
  EXPECT_FALSE(fs::exists(h.llm));
}

TEST(SettingsSurface, AFailedSaveIsReportedInTheNewLanguageAndKeptInMemory) {
  Home h;
  {
    std::ofstream(h.home / "placeholder");
  }
  // The old settings and the obstacle are both in place before the launch, so the program starts
  // in German and meets the obstacle at its first save. The entry inside the blocking folder keeps
  // it non-empty, so a simple remove or rename cannot clear it away.
  fs::create_directories(h.settings.parent_path());
  std::ofstream(h.settings) << R"({"language":"de"})";
  // The save writes settings.json.tmp first; a folder there makes it fail.
  fs::create_directories(fs::path(h.settings.string() + ".tmp") / "x");
  auto c = h.start();
  ASSERT_TRUE(c);
  auto r = c->invoke("set_language", bj::object{{"language", "en"}});
  ASSERT_FALSE(r.has_value());
  // The outer sentence is already English because the catalogue switches before the save is tried.
  // The inner part stays German: it is the fixed text of the settings error and does not come from
  // the catalogue.
  EXPECT_TRUE(r.error().starts_with("Settings not saved: Einstellungen nicht lesbar: ")) << r.error();
  // The catalogue stays switched and the value stays in memory.
  EXPECT_EQ(c->invoke("add_kubeconfig", bj::object{{"path", h.home.string()}}),
            std::unexpected(std::string("File not found")));
  EXPECT_EQ(c->invoke("get_settings")->at("language"), bj::value("en"));
  // The failed save must leave the previous file byte for byte as it was.
  EXPECT_EQ(slurp(h.settings), R"({"language":"de"})");

  r = c->invoke("set_tray", bj::object{{"enabled", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Settings not saved: ")) << r.error();
  EXPECT_EQ(c->invoke("get_settings")->at("tray"), bj::value(false));

  // Once the file can be written, the next save carries both changes.
  fs::remove_all(fs::path(h.settings.string() + ".tmp"));
  // This setter touches neither language nor tray, so finding both on disk afterwards shows that a
  // save writes the whole state in memory, not just the latest change.
  ASSERT_TRUE(c->invoke("complete_setup").has_value());
  auto disk = on_disk(h.settings);
  EXPECT_EQ(disk.at("language"), bj::value("en"));
  EXPECT_EQ(disk.at("tray"), bj::value(false));
  EXPECT_EQ(disk.at("setupCompleted"), bj::value(true));
}

}  // namespace
