/*
 * Tests the settings from reading the file up to the commands that change them, in a temporary
 * configuration folder per case. Loading yields settings together with the path later saves go to:
 * settings.json normally, settings.neu when settings.json exists but cannot be read. The setters
 * change the state in memory, save it to that path and answer with a snapshot; a failed save keeps
 * the change in memory. Catalogue language and secret redaction are shared by the whole process,
 * so tests that change them hold guards to restore them.
 */
#include "k8s_app/settings.hpp"

#include <gtest/gtest.h>

#include "k8s_app/settings_commands.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/language_guard.hpp"
#include "platform/json.hpp"
#include "support/config_env.hpp"

namespace fs = std::filesystem;
using namespace k8s_app;
using orvu_test::fixture;
using orvu_test::slurp;
using orvu_test::spit;
using orvu_transport::CatalogLanguage;
using orvu_transport::testing::LanguageGuard;
using CatLang = orvu_transport::Language;

namespace {

// Compared as text with the compact snapshot, so the order of the keys counts as well as their
// values. A new setting or a changed default has to be entered here at its place.
const std::string kDefaultSnapshot =
    R"({"llm":{"providers":{},"roles":{},"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,)"
    R"("tokenBudget":200000,"maxIterations":20}},"forward":{"bindAddress":"127.0.0.1","closeWhenPodGone":true},)"
    R"("updater":{"checkOnStart":true,"lastSeenVersion":null,"lastLaunchedVersion":null},"tray":true,)"
    R"("withCredentials":[],"ollamaDetected":false,"language":"en","languageChosen":false,"setupCompleted":false,)"
    R"("assistant":true})";

// Start of the warning for an unreadable settings.json; the particular cause follows it. The
// German part is the error's own text and is the same in each catalogue language.
const char* kNotReadable = "WARN k8s_app_lib::settings: settings not readable error=Einstellungen nicht lesbar: ";

// Remembers the process-wide redaction flag when constructed and puts it back at the end of the
// scope, also when an ASSERT leaves the test early. Declare it before the first change to the
// flag.
struct RedactionGuard {
  bool before = orvu_agent::redact_secrets_enabled();
  ~RedactionGuard() { orvu_agent::set_redact_secrets(before); }
};

fs::path settings_path(const orvu_test::TempConfig& env) { return env.base / "orvu/k8s/settings.json"; }

// Builds a state as a launch would, but with default model settings instead of reading them. The
// path for saves comes from the loader and can be settings.neu. The model file is derived from the
// requested path, two folders up: orvu/k8s/settings.json gives orvu/llm.json.
std::unique_ptr<SettingsState> state_at(const fs::path& path) {
  auto loaded = load_settings(path);
  return std::make_unique<SettingsState>(loaded.path, loaded.settings, path.parent_path().parent_path() / "llm.json",
                                         orvu_agent::LlmSettings{});
}

// Turns a failure into text too, so a comparison that goes wrong prints the error instead of
// dereferencing a missing value.
std::string compact(const platform::Result<boost::json::value>& r) {
  return r ? platform::json::compact(*r) : "error: " + r.error().describe();
}

// The file as the next launch would read it.
Settings reread(const fs::path& p) {
  // A failed read is recorded as a test failure and defaults are returned, so the caller can go on
  // comparing without touching an empty result.
  auto s = read_settings_file(p);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : Settings{};
}

// One pair of files and what loading makes of them. The expected settings start from the defaults
// and receive the changes in expect, so a case states just what differs.
struct LoadCase {
  const char* name;
  std::optional<std::string> json;  // content of settings.json; nothing: no file
  std::optional<std::string> neu;   // content of settings.neu; nothing: no file
  bool readable;                    // settings.json is taken
  std::function<void(Settings&)> expect = [](Settings&) {};  // changes from the defaults
  std::string error = "";           // part of the warning when not readable
};

TEST(SettingsLoad, Table) {
  const LoadCase cases[] = {
      {"no file", std::nullopt, std::nullopt, true},
      {"tray false and an unknown key", R"({"tray": false, "theme": "dark"})", std::nullopt, true,
       [](Settings& s) { s.tray = false; }},
      {"forward {}", R"({"forward": {}})", std::nullopt, true},
      {"empty bind address kept", R"({"forward": {"bindAddress": ""}})", std::nullopt, true,
       [](Settings& s) { s.forward.bind_address = ""; }},
      {"language null", R"({"language": null})", std::nullopt, true},
      {"language de", R"({"language": "de"})", std::nullopt, true, [](Settings& s) { s.language = Language::De; }},
      {"llm any value, duplicates inside are no fault", R"({"llm": [1, {"a": 1, "a": 2}]})", std::nullopt, true,
       [](Settings& s) { s.llm = boost::json::array{1, boost::json::object{{"a", 2}}}; }},
      {"unknown key twice is skipped", R"({"theme": 1, "theme": 2})", std::nullopt, true},
      {"versions", R"({"updater": {"lastSeenVersion": "2.0.0", "lastLaunchedVersion": null}})", std::nullopt, true,
       [](Settings& s) { s.updater.last_seen_version = "2.0.0"; }},
      {"language fr", R"({"language": "fr"})", std::nullopt, false, [](Settings&) {}, "unknown variant `fr`"},
      {"tray twice", R"({"tray": false, "tray": true})", std::nullopt, false, [](Settings&) {}, "duplicate field `tray`"},
      {"checkOnStart twice", R"({"updater": {"checkOnStart": false, "checkOnStart": true}})", std::nullopt, false,
       [](Settings&) {}, "duplicate field `checkOnStart`"},
      {"updater null", R"({"updater": null})", std::nullopt, false, [](Settings&) {}, "found null"},
      {"forward null", R"({"forward": null})", std::nullopt, false, [](Settings&) {}, "found null"},
      {"tray null", R"({"tray": null})", std::nullopt, false, [](Settings&) {}, "expected a boolean, found null"},
      {"setupCompleted number", R"({"setupCompleted": 1})", std::nullopt, false, [](Settings&) {}, "expected a boolean"},
      {"bindAddress null", R"({"forward": {"bindAddress": null}})", std::nullopt, false, [](Settings&) {},
       "expected a string"},
      {"lastSeenVersion number", R"({"updater": {"lastSeenVersion": 5}})", std::nullopt, false, [](Settings&) {},
       "expected a string"},
      {"text after the object", R"({"tray": false} trailing)", std::nullopt, false, [](Settings&) {}, "line 1 column"},
      {"not an object", R"([])", std::nullopt, false, [](Settings&) {}, "expected an object"},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, false, [](Settings&) {}, "byte-order mark"},
      {"empty file", "", std::nullopt, false},
      {"not UTF-8", "{\"theme\": \"\xC3\x28\"}", std::nullopt, false, [](Settings&) {}, "valid UTF-8"},
      {"unreadable, fallback holds values", R"({"language": "fr"})", R"({"tray": false, "assistant": false})", false,
       [](Settings& s) {
         // These values come from settings.neu; nothing is merged from the unreadable
         // settings.json.
         s.tray = false;
         s.assistant = false;
       }},
      {"both unreadable", R"({"language": "fr"})", R"({"tray": 1})", false},
  };
  for (const auto& c : cases) {
    orvu_test::TempConfig env;
    auto path = settings_path(env);
    auto neu = env.base / "orvu/k8s/settings.neu";
    if (c.json) spit(path, *c.json);
    if (c.neu) spit(neu, *c.neu);
    // Installed after the files are written and emptied right after the load, so the captured
    // lines belong to this one call.
    orvu_test::LogCapture log;
    auto loaded = load_settings(path);
    auto lines = log.take();
    Settings expected;
    c.expect(expected);
    // The same comparison as the next one, made on JSON text first because a mismatch then prints
    // readable values.
    EXPECT_EQ(platform::json::compact(settings_to_json(loaded.settings)), platform::json::compact(settings_to_json(expected)))
        << c.name;
    EXPECT_EQ(loaded.settings, expected) << c.name;
    if (c.readable) {
      EXPECT_EQ(loaded.path, path) << c.name;
      // A readable file and a missing one are both silent; a first launch is no reason for a
      // warning.
      EXPECT_EQ(lines, "") << c.name;
    } else {
      // Saves are redirected to settings.neu even when that file does not exist yet, which keeps
      // the unreadable original for its owner to repair.
      EXPECT_EQ(loaded.path, neu) << c.name;
      EXPECT_NE(lines.find(kNotReadable), std::string::npos) << c.name << "\n" << lines;
      EXPECT_NE(lines.find(c.error), std::string::npos) << c.name << "\n" << lines;
      EXPECT_NE(lines.find(" path=" + path.string()), std::string::npos) << c.name << "\n" << lines;
    }
    // Loading writes nothing.
    EXPECT_EQ(fs::exists(path), c.json.has_value()) << c.name;
    // The fallback is merely chosen at load time; it comes into being with the first save.
    EXPECT_EQ(fs::exists(neu), c.neu.has_value()) << c.name;
  }
}

TEST(SettingsLoad, FolderInPlaceOfTheFileIsUnreadable) {
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  // Creates settings.json itself as a folder, so the path exists but reading it as a file gives
  // "Is a directory", error 21 on Linux. That must count as unreadable, not as missing.
  fs::create_directories(path / "inner");
  orvu_test::LogCapture log;
  auto loaded = load_settings(path);
  auto lines = log.take();
  EXPECT_EQ(loaded.path, env.base / "orvu/k8s/settings.neu");
  EXPECT_NE(lines.find("(os error 21)"), std::string::npos) << lines;
}

TEST(SettingsSave, LayoutOfTheFile) {
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  spit(path, fixture("settings/legacy.json"));
  auto state = state_at(path);
  // Any successful setter would write the file; this one is used because its change is a single
  // flag.
  ASSERT_TRUE(complete_setup(*state));
  auto text = slurp(path);
  EXPECT_EQ(text, fixture("settings/legacy.saved.json"));
  EXPECT_TRUE(text.starts_with("{\n  \"llm\": "));
  // The file ends with the closing brace, without a final newline.
  EXPECT_EQ(text.back(), '}');
  // The temporary file next to the target must be gone after a successful save.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST(SettingsSave, UnknownKeysDroppedAllSevenWritten) {
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  spit(path, fixture("settings/tray-theme.json"));
  auto state = state_at(path);
  // Sets what may already be stored; the point is the rewritten file, which has to match the
  // fixture in full, with known keys filled in and unknown ones gone.
  ASSERT_TRUE(set_tray(*state, false));
  EXPECT_EQ(slurp(path), fixture("settings/tray-theme.saved.json"));
}

TEST(SettingsSave, CreatesTheFolderAndReplacesStaleTemporaryFile) {
  orvu_test::TempConfig env;
  auto path = env.base / "a/b/settings.json";
  // A crash between writing the temporary file and moving it into place would leave such a file;
  // its old content must not end up in the new settings or block the save.
  spit(path.string() + ".tmp", "left over from a crash");
  Settings s;
  s.tray = false;
  ASSERT_TRUE(save_settings_file(path, s));
  EXPECT_EQ(slurp(path), serialize_settings(s));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(reread(path), s);
}

TEST(SettingsSave, FailureIsTheFileSystemCase) {
  orvu_test::TempConfig env;
  // A plain file named orvu makes the path below it impossible to create or open, whatever rights
  // the test runs with. Permission bits would not stop a test run as root.
  spit(env.base / "orvu", "a file where the folder belongs");
  auto r = save_settings_file(env.base / "orvu/k8s/settings.json", Settings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SettingsError::Kind::Io);
  EXPECT_TRUE(r.error().text().starts_with("Einstellungen nicht lesbar: Not a directory (os error 20)")) << r.error().text();
}

// Io and Json share one prefix, so in the text alone just the detail tells them apart; callers
// that need the difference have to look at kind.
TEST(SettingsError, Texts) {
  EXPECT_EQ((SettingsError{SettingsError::Kind::NoConfigDir, ""}.text()), "kein Konfigurationsverzeichnis gefunden");
  EXPECT_EQ((SettingsError{SettingsError::Kind::Io, "Permission denied (os error 13)"}.text()),
            "Einstellungen nicht lesbar: Permission denied (os error 13)");
  EXPECT_EQ((SettingsError{SettingsError::Kind::Json, "x"}.text()), "Einstellungen nicht lesbar: x");
  EXPECT_EQ((SettingsError{SettingsError::Kind::Credentials, "no service"}.text()),
            "Schlüsselbund nicht verfügbar: no service");
}

TEST(SettingsCommands, GetSettingsOnDefaultsWritesNothing) {
  orvu_test::TempConfig env;
  auto state = state_at(settings_path(env));
  EXPECT_EQ(compact(get_settings(*state)), kDefaultSnapshot);
  // Checks the parent folder and not just the file, so even creating an empty folder while reading
  // would fail.
  EXPECT_FALSE(fs::exists(env.base / "orvu"));
}

// One setter with its expected effect stated twice: as a change to the settings struct, and as a
// piece of the JSON answer that fixes the key names the page sees.
struct SetterCase {
  const char* name;
  std::function<CommandResult(SettingsState&)> run;
  std::function<void(Settings&)> change;  // expected change from the settings before
  std::string snapshot_has;              // part of the compact answer
};

TEST(SettingsCommands, SettersChangeSaveAndAnswer) {
  // The "language de" case switches the process-wide catalogue; the guard stops that from reaching
  // later tests.
  LanguageGuard lang(CatLang::English);
  // Goes through the JSON reader because filling in defaults for missing keys happens there, not
  // in the setter. EXPECT is used since ASSERT cannot stand in a function that returns a value.
  auto updater_arg = [](const char* json) {
    auto v = platform::json::parse(json);
    auto u = updater_settings_from_json(*v);
    EXPECT_TRUE(u);
    return *u;
  };
  const SetterCase cases[] = {
      {"forward with an empty bind address", [](SettingsState& s) { return set_forward_settings(s, {"", false}); },
       [](Settings& s) { s.forward = {"", false}; }, R"("forward":{"bindAddress":"","closeWhenPodGone":false})"},
      {"language de", [](SettingsState& s) { return set_language(s, Language::De); },
       [](Settings& s) { s.language = Language::De; }, R"("language":"de","languageChosen":true)"},
      {"assistant off", [](SettingsState& s) { return set_assistant_enabled(s, false); },
       [](Settings& s) { s.assistant = false; }, R"("assistant":false})"},
      {"tray off", [](SettingsState& s) { return set_tray(s, false); }, [](Settings& s) { s.tray = false; },
       R"("tray":false)"},
      {"setup completed", [](SettingsState& s) { return complete_setup(s); },
       [](Settings& s) { s.setup_completed = true; }, R"("setupCompleted":true)"},
      {"updater with checkOnStart only clears the versions",
       [&](SettingsState& s) { return set_updater_settings(s, updater_arg(R"({"checkOnStart": false})")); },
       [](Settings& s) { s.updater = {false, std::nullopt, std::nullopt}; },
       R"("updater":{"checkOnStart":false,"lastSeenVersion":null,"lastLaunchedVersion":null})"},
  };
  for (const auto& c : cases) {
    orvu_test::TempConfig env;
    auto path = settings_path(env);
    // The stored versions give the updater case something to clear, and let the other cases show
    // that they leave the updater alone.
    spit(path, R"({"updater": {"lastSeenVersion": "1.0", "lastLaunchedVersion": "0.9"}, "theme": "x"})");
    auto state = state_at(path);
    // Copied before the setter runs. Untouched values are thus expected to stay as loaded, for
    // example lastSeenVersion "1.0" after set_tray.
    Settings expected = state->settings;
    c.change(expected);
    auto answer = c.run(*state);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().describe();
    EXPECT_NE(compact(answer).find(c.snapshot_has), std::string::npos) << c.name << "\n" << compact(answer);
    // The answer is checked against a fresh snapshot, then memory and file against the same
    // expected struct, so the three cannot drift apart.
    EXPECT_EQ(compact(answer), compact(get_settings(*state))) << c.name;
    EXPECT_EQ(state->settings, expected) << c.name;
    EXPECT_EQ(reread(path), expected) << c.name;
  }
}

TEST(SettingsCommands, SetLanguageSwitchesTheCatalogueEvenWhenTheSaveFails) {
  LanguageGuard lang(CatLang::German);
  orvu_test::TempConfig env;
  // The state is loaded while nothing exists, so its path is settings.json and loading gives no
  // warning. The obstacle comes afterwards and hits the save alone.
  auto state = state_at(settings_path(env));
  spit(env.base / "orvu/k8s", "a file where the folder belongs");
  auto r = set_language(*state, Language::En);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "ipc.settingsNotSaved");
  auto text = orvu_transport::translate(r.error().key, r.error().params);
  // The frame is translated after the switch and is therefore English, while the error parameter
  // keeps its fixed German text.
  EXPECT_EQ(text, "Settings not saved: Einstellungen nicht lesbar: Not a directory (os error 20)");
  EXPECT_EQ(CatalogLanguage::get(), CatLang::English);
  EXPECT_EQ(state->settings.language, Language::En);
  // The failed save may not remove or replace what stands in its way.
  EXPECT_EQ(slurp(env.base / "orvu/k8s"), "a file where the folder belongs");
  // Later texts are English too.
  EXPECT_EQ(orvu_transport::translate("tray.quit"), "Quit");
}

TEST(SettingsCommands, FailedSaveKeepsTheChangeForTheNextSave) {
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  auto state = state_at(path);
  // Placed after loading, one level above the settings folder, so the first save fails and the
  // state still points at settings.json.
  spit(env.base / "orvu", "obstacle");
  auto r = set_tray(*state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "ipc.settingsNotSaved");
  EXPECT_TRUE(r.error().param("error").starts_with("Einstellungen nicht lesbar: ")) << r.error().describe();
  EXPECT_FALSE(tray_enabled(*state));
  fs::remove(env.base / "orvu");
  // A different setter is used on purpose: if the earlier tray change had been rolled back, this
  // save would write tray as true.
  ASSERT_TRUE(set_assistant_enabled(*state, false));
  auto saved = reread(path);
  EXPECT_FALSE(saved.tray);
  EXPECT_FALSE(saved.assistant);
}

TEST(SettingsCommands, UnreadableFileIsNeverOverwritten) {
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  // Well-formed JSON that is refused for its repeated key, so neither value of tray may be taken
  // from it.
  const std::string broken = R"({"tray": false, "tray": true})";
  spit(path, broken);
  auto state = state_at(path);
  // Both saves succeed because the state already points at settings.neu; the broken file is
  // compared byte for byte afterwards.
  ASSERT_TRUE(set_tray(*state, false));
  ASSERT_TRUE(set_language(*state, Language::En));
  EXPECT_EQ(slurp(path), broken);
  auto neu = env.base / "orvu/k8s/settings.neu";
  EXPECT_FALSE(reread(neu).tray);
  // The next launch fails on settings.json again and reads settings.neu.
  auto next = load_settings(path);
  // The redirection is not stored anywhere. It is found again at each launch for as long as
  // settings.json stays unreadable, and the changes made meanwhile are read from settings.neu.
  EXPECT_EQ(next.path, neu);
  EXPECT_FALSE(next.settings.tray);
  EXPECT_EQ(next.settings.language, Language::En);
}

TEST(SettingsCommands, UpdaterReplacementForTheUpdater) {
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  auto state = state_at(path);
  UpdaterSettings u{true, "3.0.0", "2.9.0"};
  // Both versions are given, so the check covers a complete replacement in memory and in the file.
  ASSERT_TRUE(replace_updater_settings(*state, u));
  EXPECT_EQ(current_updater_settings(*state), u);
  EXPECT_EQ(reread(path).updater, u);
}

TEST(SettingsCommands, SetLlmSettingsAnswersTheSnapshot) {
  RedactionGuard guard;
  // Redaction starts switched on, so the later check that it is off can pass only if the command
  // changed it.
  orvu_agent::set_redact_secrets(true);
  orvu_test::TempConfig env;
  auto state = state_at(settings_path(env));
  auto v = platform::json::parse(
      R"({"providers":{"p":{"kind":"anthropic","enabled":true}},"roles":{"chat":{"provider":"p","model":"m"}},)"
      R"("safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":false,"tokenBudget":0,"maxIterations":3}})");
  auto llm = orvu_agent::llm_settings_from_json(*v);
  ASSERT_TRUE(llm);
  auto r = set_llm_settings(*state, *llm);
  ASSERT_TRUE(r) << r.error().describe();
  // The argument named no models; the snapshot shows the empty list filled in by the reader.
  EXPECT_NE(compact(r).find(R"("llm":{"providers":{"p":{"kind":"anthropic","enabled":true,"models":[]}})"), std::string::npos)
      << compact(r);
  EXPECT_NE(compact(r).find(R"("withCredentials":[],"ollamaDetected":false)"), std::string::npos);
  // A successful save also puts the new safety setting into effect for the running process,
  // without a restart.
  EXPECT_FALSE(orvu_agent::redact_secrets_enabled());
  EXPECT_EQ(slurp(env.base / "orvu/llm.json"), orvu_agent::serialize_llm_settings(*llm));
  EXPECT_EQ(current_llm_settings(*state), *llm);
}

TEST(SettingsCommands, SetLlmSettingsIntoAnUnwritableFolder) {
  RedactionGuard guard;
  orvu_agent::set_redact_secrets(true);
  LanguageGuard lang(CatLang::English);
  orvu_test::TempConfig env;
  auto state = state_at(settings_path(env));
  // The model file would be orvu/llm.json, so a plain file named orvu is enough to make its save
  // fail.
  spit(env.base / "orvu", "obstacle");
  orvu_agent::LlmSettings llm;
  llm.safety.redact_secrets = false;
  auto r = set_llm_settings(*state, llm);
  ASSERT_FALSE(r);
  // Unlike a failed settings.json save, the parameter here is the bare system text without the
  // German prefix.
  EXPECT_EQ(orvu_transport::translate(r.error().key, r.error().params), "Settings not saved: Not a directory (os error 20)");
  // After a failed save the two places differ: the process goes on redacting, while the snapshot
  // already shows the requested false. Redaction is thus not loosened by a setting that never
  // reached the disk.
  EXPECT_TRUE(orvu_agent::redact_secrets_enabled());
  EXPECT_NE(compact(get_settings(*state)).find(R"("redactSecrets":false)"), std::string::npos);
}

TEST(SettingsArguments, ReadersRejectBadValues) {
  // Dereferences the parse result directly, so it is meant for well-formed text; the bad values
  // under test are wrong in type or content, not in syntax.
  auto parse = [](const char* t) { return *platform::json::parse(t); };
  EXPECT_FALSE(language_from_json(parse("null")));
  EXPECT_FALSE(language_from_json(parse(R"("fr")")));
  EXPECT_EQ(*language_from_json(parse(R"("de")")), Language::De);
  EXPECT_FALSE(forward_settings_from_json(parse("[]")));
  EXPECT_FALSE(forward_settings_from_json(parse(R"({"bindAddress": 1})")));
  // An unknown key is ignored and the missing ones take their defaults, whereas a known key of the
  // wrong type refuses the whole object.
  EXPECT_EQ(*forward_settings_from_json(parse(R"({"x": 1})")), ForwardSettings{});
  EXPECT_EQ(*updater_settings_from_json(parse("{}")), UpdaterSettings{});
  EXPECT_FALSE(updater_settings_from_json(parse(R"({"checkOnStart": "no"})")));
}

TEST(SettingsLaunch, AdoptsLegacyAssistantSettingsAndSetsTheLanguage) {
  RedactionGuard guard;
  LanguageGuard lang(CatLang::English);
  orvu_test::TempConfig env;
  auto path = settings_path(env);
  spit(path, fixture("settings/legacy.json"));
  const auto before = slurp(path);
  orvu_test::LogCapture log;
  // Takes no path: it finds the files through the environment that TempConfig set up, so env has
  // to be constructed first.
  auto state = load_settings_state();
  auto lines = log.take();
  // The guard started in English, so German here comes from the language stored in the legacy
  // file.
  EXPECT_EQ(CatalogLanguage::get(), CatLang::German);
  EXPECT_EQ(state->path, path);
  auto llm_path = env.base / "orvu/llm.json";
  EXPECT_NE(lines.find("INFO orvu_agent::settings: adopting llm settings into the shared file path=" + llm_path.string()),
            std::string::npos)
      << lines;
  // Read back from the shared file rather than from the state, which shows that the adoption was
  // written to disk and is not just held in memory.
  auto adopted = orvu_agent::load_llm_settings(llm_path);
  ASSERT_EQ(adopted.providers.size(), 1u);
  EXPECT_EQ(adopted.providers.at("old").kind, orvu_agent::ProviderKind::Anthropic);
  EXPECT_EQ(current_llm_settings(*state), adopted);
  EXPECT_EQ(slurp(path), before);  // nothing written to settings.json at launch
  // The legacy value stays and is written back at the next save.
  ASSERT_TRUE(complete_setup(*state));
  // The same fixture as in the layout test: adopting the model settings does not change what a
  // later save writes to settings.json.
  EXPECT_EQ(slurp(path), fixture("settings/legacy.saved.json"));
}

TEST(SettingsLaunch, NoLanguageGivesEnglishAndMigratesFirst) {
  LanguageGuard lang(CatLang::German);
  orvu_test::TempConfig env;
  // This is the older place, one folder above the current one, with a value that differs from the
  // default so that its move can be seen.
  spit(env.base / "orvu/settings.json", R"({"tray": false})");
  auto state = load_settings_state();
  // The catalogue was German before; without a stored language the launch must set English and not
  // leave the previous language standing.
  EXPECT_EQ(CatalogLanguage::get(), CatLang::English);
  EXPECT_EQ(state->path, settings_path(env));
  // False can come only from the old file, since the default is true.
  EXPECT_FALSE(tray_enabled(*state));
  EXPECT_EQ(state->llm.path(), env.base / "orvu/llm.json");
  // The old file held no model settings, so there is nothing to adopt and no empty file is
  // created.
  EXPECT_FALSE(fs::exists(env.base / "orvu/llm.json"));
}

}  // namespace
