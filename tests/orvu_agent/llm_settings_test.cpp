/*
 * Follows the LLM settings from JSON text to the file on disk and back. The parser fills in
 * defaults and rejects bad fields, the serializer writes one fixed layout, and the loader turns an
 * unusable file into defaults plus a warning. A store on top keeps the settings in force, saves
 * them through a temporary file and can take over a legacy value. Saving and adopting also move
 * the process-wide redaction switch, so tests that reach it hold a guard. File tests work below
 * the base folder of a temporary configuration, which has to exist before a path is taken from it.
 */
#include "orvu_agent/settings.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "support/config_env.hpp"

namespace fs = std::filesystem;
using namespace orvu_agent;
using orvu_test::fixture;
using orvu_test::slurp;
using orvu_test::spit;

namespace {

// What a document without a `safety` key must yield. The accepted rows of the read table splice it
// into their expected text, so a changed default or a changed key order fails all of them.
const std::string kDefaultSafety =
    R"("safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":200000,"maxIterations":20})";

// Turns the whole settings value into one string, so a single comparison covers the values, the
// key order and which optional keys are left out.
std::string compact_of(const LlmSettings& s) { return platform::json::compact(llm_settings_to_json(s)); }

// Puts the process-wide redaction switch back after a test.
struct RedactionGuard {
  // Read at construction, so the guard has to be declared before the test's first
  // set_redact_secrets call; declared later, it would restore the test's own value.
  bool before = redact_secrets_enabled();
  ~RedactionGuard() { set_redact_secrets(before); }
};

// A row is either accepted or rejected, and an empty `written` is what marks it as rejected. A
// rejected row needs a non-empty `error`, because searching for an empty string succeeds in
// whatever message comes back.
struct ReadCase {
  const char* name;
  std::string text;
  std::string written;  // compact written form when accepted; empty when rejected
  std::string error;    // part of the error when rejected
};

TEST(LlmSettingsRead, Table) {
  // The two required fields of a provider without the surrounding braces, so a row can append one
  // more field after it and test that field alone.
  const std::string p = R"("kind":"openAiCompatible","enabled":true)";
  // Repeated keys follow two rules. A field the format itself names (`enabled`, `safety`,
  // `contextTokens`) is an error when repeated, while a key chosen by the user (provider, role,
  // model id) takes the later value, and unknown keys are skipped. The row "safety twice" also
  // pins which error is reported: both objects are empty and lack required fields, yet the message
  // is about the duplicate. Numbers are tried just past their limits: 256 for maxIterations, -1
  // and 4294967296 for tokenBudget.
  const ReadCase cases[] = {
      {"empty object gives the defaults", "{}", R"({"providers":{},"roles":{},)" + kDefaultSafety + "}", ""},
      {"no safety gives the five defaults", R"({"providers":{"a":{)" + p + "}}}",
       R"({"providers":{"a":{"kind":"openAiCompatible","enabled":true,"models":[]}},"roles":{},)" + kDefaultSafety + "}", ""},
      {"safety lacking one key", R"({"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":5}})",
       "", "missing field `maxIterations`"},
      {"safety null", R"({"safety":null})", "", "expected an object, found null"},
      {"unknown kind", R"({"providers":{"a":{"kind":"openai","enabled":true}}})", "", "unknown variant `openai`"},
      {"kind missing", R"({"providers":{"a":{"enabled":true}}})", "", "missing field `kind`"},
      {"enabled missing", R"({"providers":{"a":{"kind":"anthropic"}}})", "", "missing field `enabled`"},
      {"enabled null", R"({"providers":{"a":{"kind":"anthropic","enabled":null}}})", "", "expected a boolean, found null"},
      {"enabled twice", R"({"providers":{"a":{"kind":"anthropic","enabled":true,"enabled":false}}})", "",
       "duplicate field `enabled`"},
      {"safety twice", R"({"safety":{},"safety":{}})", "", "duplicate field `safety`"},
      {"redactSecrets twice",
       R"({"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"redactSecrets":false,"tokenBudget":5,"maxIterations":1}})",
       "", "duplicate field `redactSecrets`"},
      {"contextTokens twice", R"({"providers":{"a":{)" + p + R"(,"modelInfo":{"m":{"contextTokens":1,"contextTokens":2}}}}})",
       "", "duplicate field `contextTokens`"},
      {"provider twice: later wins", R"({"providers":{"a":{"kind":"anthropic","enabled":false},"a":{)" + p + "}}}",
       R"({"providers":{"a":{"kind":"openAiCompatible","enabled":true,"models":[]}},"roles":{},)" + kDefaultSafety + "}", ""},
      {"role twice: later wins", R"({"roles":{"chat":{"provider":"x","model":"1"},"chat":{"provider":"y","model":"2"}}})",
       R"({"providers":{},"roles":{"chat":{"provider":"y","model":"2"}},)" + kDefaultSafety + "}", ""},
      {"model id twice: later wins",
       R"({"providers":{"a":{)" + p + R"(,"modelInfo":{"m":{"contextTokens":1},"m":{"contextTokens":2}}}}})",
       R"({"providers":{"a":{"kind":"openAiCompatible","enabled":true,"models":[],"modelInfo":{"m":{"promptUsdPerMillion":null,"completionUsdPerMillion":null,"contextTokens":2}}}},"roles":{},)" +
           kDefaultSafety + "}",
       ""},
      {"unknown key twice is skipped", R"({"theme":1,"theme":2,"x":{"y":1,"y":2}})",
       R"({"providers":{},"roles":{},)" + kDefaultSafety + "}", ""},
      {"maxIterations 256",
       R"({"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":5,"maxIterations":256}})", "",
       "`maxIterations`: 256 is out of range"},
      {"tokenBudget -1",
       R"({"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":-1,"maxIterations":1}})", "",
       "`tokenBudget`: -1 is out of range"},
      {"tokenBudget 2^32",
       R"({"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":4294967296,"maxIterations":1}})",
       "", "out of range"},
      {"tokenBudget fraction",
       R"({"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":1.5,"maxIterations":1}})", "",
       "expected an integer"},
      {"modelInfo entry {} is three unknowns", R"({"providers":{"a":{)" + p + R"(,"modelInfo":{"m":{}}}}})",
       R"({"providers":{"a":{"kind":"openAiCompatible","enabled":true,"models":[],"modelInfo":{"m":{"promptUsdPerMillion":null,"completionUsdPerMillion":null,"contextTokens":null}}}},"roles":{},)" +
           kDefaultSafety + "}",
       ""},
      {"price as text", R"({"providers":{"a":{)" + p + R"(,"modelInfo":{"m":{"promptUsdPerMillion":"1"}}}}})", "",
       "expected a number"},
      {"models null", R"({"providers":{"a":{)" + p + R"(,"models":null}}})", "", "expected an array"},
      {"models of numbers", R"({"providers":{"a":{)" + p + R"(,"models":[1]}}})", "", "expected an array of strings"},
      {"providers null", R"({"providers":null})", "", "expected an object, found null"},
      {"role without model", R"({"roles":{"chat":{"provider":"x"}}})", "", "missing field `model`"},
      {"not an object", "[]", "", "expected an object"},
      {"text after the value", "{} x", "", "line 1 column"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "", "byte-order mark"},
      {"empty text", "", "", "line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_llm_settings(c.text);
    if (!c.written.empty()) {
      // The fatal form is needed because the next line dereferences the result. It also ends the
      // whole table at the first row that is wrongly rejected, whereas a text mismatch lets the
      // later rows run.
      ASSERT_TRUE(r) << c.name << ": " << r.error().describe();
      EXPECT_EQ(compact_of(*r), c.written) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name << " was accepted";
      EXPECT_NE(r.error().describe().find(c.error), std::string::npos) << c.name << ": " << r.error().describe();
    }
  }
}

// A bad value deep in the document must be reported with its dotted path. The check reads the
// `message` parameter, so the path has to be in the error's data and not just in its rendered
// description.
TEST(LlmSettingsRead, ErrorNamesWhereItHappened) {
  auto r = parse_llm_settings(R"({"providers":{"work":{"kind":"anthropic","enabled":"yes"}}})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().param("message").find("providers.work"), std::string::npos) << r.error().describe();
}

TEST(LlmSettingsWrite, LayoutOrderAndOmissions) {
  auto r = parse_llm_settings(fixture("llm/unordered.json"));
  ASSERT_TRUE(r) << r.error().describe();
  // Compared as raw text, so indentation, key order and omitted fields all count. Changing the
  // serializer's layout means changing the fixture too.
  EXPECT_EQ(serialize_llm_settings(*r), fixture("llm/written.json"));
  // What is written reads back and is written again unchanged (the infinite
  // price of "huge" became unknown on the way).
  auto again = parse_llm_settings(serialize_llm_settings(*r));
  ASSERT_TRUE(again);
  EXPECT_EQ(serialize_llm_settings(*again), fixture("llm/written.json"));
}

// JSON has no notation for NaN or infinity, so the settings are built in memory instead of parsed.
// Both must come out as null, the written form of an unknown price, and the result must still be
// readable.
TEST(LlmSettingsWrite, NonFinitePriceIsWrittenAsNull) {
  LlmSettings s;
  ProviderConfig p;
  p.model_info["m"].prompt_usd_per_million = std::numeric_limits<double>::quiet_NaN();
  p.model_info["m"].completion_usd_per_million = -std::numeric_limits<double>::infinity();
  s.providers["a"] = p;
  auto text = serialize_llm_settings(s);
  // The space after the colon and the trailing comma belong to the search, so this also depends on
  // the indented layout and on another field following the price.
  EXPECT_NE(text.find(R"("promptUsdPerMillion": null,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("completionUsdPerMillion": null,)"), std::string::npos) << text;
  EXPECT_TRUE(parse_llm_settings(text)) << text;
}

// Covers the entry point that takes an already parsed JSON value instead of text. The unknown key
// `x` is skipped as in the text parser, and a value that is not an object, here a string and a
// null, is refused and does not turn into defaults.
TEST(LlmSettingsRead, ArgumentValueUsesTheSameRules) {
  auto v = platform::json::parse(R"({"providers":{"a":{"kind":"anthropic","enabled":true,"models":["m"],"x":1}}})");
  ASSERT_TRUE(v);
  auto r = llm_settings_from_json(*v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->providers.at("a").models, std::vector<std::string>{"m"});
  EXPECT_FALSE(llm_settings_from_json(boost::json::value("text")));
  EXPECT_FALSE(llm_settings_from_json(boost::json::value(nullptr)));
}

TEST(LlmSettingsPath, SharedFileInTheFamilyFolder) {
  EXPECT_EQ(llm_settings_path_in(fs::path("/c")), fs::path("/c/orvu/llm.json"));
  // Without a configuration folder the result is the bare relative file name, with no `orvu`
  // folder in front.
  EXPECT_EQ(llm_settings_path_in(std::nullopt), fs::path("llm.json"));
  // Has to be alive before the call without arguments, which works out the configuration folder by
  // itself and is expected to land below env.base.
  orvu_test::TempConfig env;
  EXPECT_EQ(llm_settings_path(), env.base / "orvu/llm.json");
}

// There is no fallback to another role: with only "quick" set the lookup is empty, and it gives a
// model once "chat" exists.
TEST(LlmSettings, ChatRoleOnlyFromChat) {
  LlmSettings s;
  s.roles["quick"] = {"p", "m"};
  EXPECT_FALSE(chat_role(s));
  s.roles["chat"] = {"p", "big"};
  ASSERT_TRUE(chat_role(s));
  EXPECT_EQ(chat_role(s)->model, "big");
}

// `log` holds just the start of the expected record. The test appends the path and " error=",
// since the temporary path is not known when the table is built.
struct LoadCase {
  const char* name;
  std::function<void(const fs::path&)> prepare;  // gets the path of llm.json
  std::string log;                               // expected record, empty for none
};

// Loading hands its caller no error: each row must give default settings, and the log alone tells
// the cases apart. A missing file is normal and stays silent. "unreadable" stands for text that
// was read but not accepted as settings, "not readable" for content that could not be read as
// UTF-8 text at all, such as a stray 0xFF byte or a folder at that path.
TEST(LlmSettingsLoad, DefaultsAndWarnings) {
  const LoadCase cases[] = {
      {"missing file", [](const fs::path&) {}, ""},
      {"safety lacking a key", [](const fs::path& p) { spit(p, fixture("llm/safety-missing-key.json")); },
       "WARN orvu_agent::settings: llm settings unreadable path="},
      {"kind openai", [](const fs::path& p) { spit(p, R"({"providers":{"a":{"kind":"openai","enabled":true}}})"); },
       "WARN orvu_agent::settings: llm settings unreadable path="},
      {"byte-order mark", [](const fs::path& p) { spit(p, "\xEF\xBB\xBF{}"); },
       "WARN orvu_agent::settings: llm settings unreadable path="},
      {"not UTF-8", [](const fs::path& p) { spit(p, "{\"providers\":{\"\xFF\":{}}}"); },
       "WARN orvu_agent::settings: llm settings not readable path="},
      {"a folder in its place", [](const fs::path& p) { fs::create_directories(p / "x"); },
       "WARN orvu_agent::settings: llm settings not readable path="},
  };
  for (const auto& c : cases) {
    orvu_test::TempConfig env;
    auto path = env.base / "orvu/llm.json";
    c.prepare(path);
    bool existed = fs::exists(path);
    // In the folder row the path exists but has no content to read, so the bytes are taken and
    // compared for regular files only.
    std::string before = fs::is_regular_file(path) ? slurp(path) : "";
    // Starts after the file is prepared and ends before the checks, so the captured lines come
    // from the load alone.
    orvu_test::LogCapture log;
    auto s = load_llm_settings(path);
    auto lines = log.take();
    EXPECT_EQ(s, LlmSettings{}) << c.name;
    if (c.log.empty()) {
      EXPECT_EQ(lines, "") << c.name;
    } else {
      EXPECT_NE(lines.find(c.log + path.string() + " error="), std::string::npos) << c.name << "\n" << lines;
    }
    // Loading must leave the disk as it was: no default file where there was none, and no repair
    // of a broken one, which may still hold settings the user wants to rescue.
    EXPECT_EQ(fs::exists(path), existed) << c.name;
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(slurp(path), before) << c.name << ": the file was changed";
    }
  }
}

TEST(LlmSettingsLoad, ReadsAWrittenFile) {
  orvu_test::TempConfig env;
  auto path = env.base / "orvu/llm.json";
  spit(path, fixture("llm/written.json"));
  auto s = load_llm_settings(path);
  EXPECT_EQ(s.providers.size(), 3u);
  // 255 and 4294967295 are the largest values accepted, one below the 256 and 4294967296 that the
  // read table rejects. Together they fix both limits from either side.
  EXPECT_EQ(s.safety.max_iterations, 255);
  EXPECT_EQ(s.safety.token_budget, 4294967295u);
}

TEST(LlmStoreWrite, TemporaryFileThenRename) {
  orvu_test::TempConfig env;
  auto path = env.base / "orvu/llm.json";
  // A temporary file left behind must neither stop the write nor survive it: afterwards the target
  // holds exactly the serialized settings and the .tmp name is gone.
  spit(env.base / "orvu/llm.json.tmp", "stale leftover of an earlier crash, longer than the new content will be......");
  LlmStore store(path, {});
  LlmSettings s;
  s.providers["a"] = ProviderConfig{ProviderKind::Anthropic, true, std::nullopt, {}, {}};
  ASSERT_TRUE(store.write(s));
  EXPECT_EQ(slurp(path), serialize_llm_settings(s));
  EXPECT_FALSE(fs::exists(env.base / "orvu/llm.json.tmp"));
  EXPECT_EQ(store.current(), s);
  // The file ends with the closing brace, without a final line feed.
  EXPECT_EQ(slurp(path).back(), '}');
}

TEST(LlmStoreReplace, FailedWriteKeepsNewSettingsButNotTheRedactionSwitch) {
  RedactionGuard guard;
  set_redact_secrets(true);
  orvu_test::TempConfig env;
  // With a regular file where a directory is needed, creating anything below it fails with "not a
  // directory", which is errno 20 on Linux and the number looked for in the error.
  spit(env.base / "orvu", "a file where the folder belongs");
  LlmStore store(env.base / "orvu/llm.json", {});
  LlmSettings s;
  s.safety.redact_secrets = false;
  auto r = store.replace(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "ipc.settingsNotSaved");
  EXPECT_NE(r.error().param("error").find("(os error 20)"), std::string::npos) << r.error().describe();
  // After a failed save the two states part on purpose: the store already answers with the new
  // settings, while the process keeps redacting. Switching redaction off takes effect through
  // replace only once the file is written.
  EXPECT_FALSE(store.current().safety.redact_secrets);
  EXPECT_TRUE(redact_secrets_enabled());
}

TEST(LlmStoreReplace, SuccessfulWriteSetsTheRedactionSwitch) {
  RedactionGuard guard;
  set_redact_secrets(true);
  orvu_test::TempConfig env;
  LlmStore store(env.base / "orvu/llm.json", {});
  LlmSettings s;
  s.safety.redact_secrets = false;
  ASSERT_TRUE(store.replace(s));
  EXPECT_FALSE(redact_secrets_enabled());
  EXPECT_EQ(slurp(env.base / "orvu/llm.json"), serialize_llm_settings(s));
  // The second round goes the opposite way, so a switch that could only be turned off would fail
  // here.
  s.safety.redact_secrets = true;
  ASSERT_TRUE(store.replace(s));
  EXPECT_TRUE(redact_secrets_enabled());
}

// redactSecrets is false here while the tests expect adoption to change the switch; with true, a
// successful adoption would look the same as none.
const char* kLegacyOneProvider =
    R"({"providers":{"old":{"kind":"openAiCompatible","enabled":true,"models":["m"]}},)"
    R"("safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":false,"tokenBudget":1,"maxIterations":2}})";

// `adopted` is about the settings in force, not about the file: the row whose write fails still
// counts as adopted.
struct AdoptCase {
  const char* name;
  std::string legacy;                             // JSON text of the legacy value
  std::function<void(const fs::path&)> prepare;  // gets the path of llm.json
  bool adopted;
  std::string log;  // expected record, empty for none
};

TEST(LlmLegacyAdoption, Table) {
  // Adoption needs a legacy value that parses and has at least one provider, and nothing at the
  // path yet. A file that exists but is malformed blocks it as well, so the user's broken file is
  // not overwritten by old settings.
  const AdoptCase cases[] = {
      {"one provider and no file", kLegacyOneProvider, [](const fs::path&) {}, true,
       "INFO orvu_agent::settings: adopting llm settings into the shared file path="},
      {"file exists", kLegacyOneProvider, [](const fs::path& p) { spit(p, "{}"); }, false, ""},
      {"malformed file blocks adoption", kLegacyOneProvider, [](const fs::path& p) { spit(p, "{oops"); }, false, ""},
      {"no providers", R"({"providers":{}})", [](const fs::path&) {}, false, ""},
      {"null", "null", [](const fs::path&) {}, false, ""},
      {"not settings", R"({"providers":{"a":{"kind":"openai","enabled":true}}})", [](const fs::path&) {}, false, ""},
      {"write fails", kLegacyOneProvider, [](const fs::path& p) { spit(p.parent_path(), "file"); }, true,
       "WARN k8s_app_lib::settings: could not adopt the llm settings error="},
  };
  for (const auto& c : cases) {
    RedactionGuard guard;
    // Starts on, so that the legacy value's false becomes visible as a change and a row without
    // adoption can show that nothing moved.
    set_redact_secrets(true);
    orvu_test::TempConfig env;
    auto path = env.base / "orvu/llm.json";
    c.prepare(path);
    std::string before = fs::is_regular_file(path) ? slurp(path) : "";
    bool existed = fs::exists(path);
    // Loaded before the log capture begins, because the malformed row already logs a warning here
    // that has nothing to do with adoption.
    auto loaded = load_llm_settings(path);
    LlmStore store(path, loaded);
    auto legacy = platform::json::parse(c.legacy);
    ASSERT_TRUE(legacy) << c.name;
    orvu_test::LogCapture log;
    adopt_legacy_llm_settings(store, *legacy);
    auto lines = log.take();
    auto expected_legacy = llm_settings_from_json(*legacy);
    if (c.adopted) {
      ASSERT_TRUE(expected_legacy) << c.name;
      EXPECT_EQ(store.current(), *expected_legacy) << c.name;
      // Holds for the row with the failed write too. This differs from replace, where a failed
      // write leaves the switch alone.
      EXPECT_FALSE(redact_secrets_enabled()) << c.name << ": the switch follows the settings in force";
      // In the failing row the parent is a regular file, so there is no settings file to compare.
      if (fs::is_directory(path.parent_path())) {
        EXPECT_EQ(slurp(path), serialize_llm_settings(*expected_legacy)) << c.name;
      }
    } else {
      // A refused adoption must leave no trace: the store, the switch and the file all stay as
      // they were before the call.
      EXPECT_EQ(store.current(), loaded) << c.name;
      EXPECT_TRUE(redact_secrets_enabled()) << c.name;
      EXPECT_EQ(fs::exists(path), existed) << c.name;
      if (existed) {
        EXPECT_EQ(slurp(path), before) << c.name;
      }
    }
    if (c.log.empty()) {
      // Looks only for the word "adopt", so unrelated records do not fail the row.
      EXPECT_EQ(lines.find("adopt"), std::string::npos) << c.name << "\n" << lines;
    } else {
      EXPECT_NE(lines.find(c.log), std::string::npos) << c.name << "\n" << lines;
    }
  }
}

TEST(LlmLegacyAdoption, NextStartIgnoresTheLegacyValue) {
  // Needed although the test does not check the switch: the first adoption turns it off for the
  // whole process.
  RedactionGuard guard;
  orvu_test::TempConfig env;
  auto path = env.base / "orvu/llm.json";
  auto legacy = platform::json::parse(kLegacyOneProvider);
  {
    // The inner block plays the first start of the program. Its adoption creates the shared file,
    // and the store is gone before the second start builds a new one from disk.
    LlmStore store(path, load_llm_settings(path));
    adopt_legacy_llm_settings(store, *legacy);
  }
  // The user changes the shared file; the legacy value must not come back.
  LlmSettings changed;
  // These settings have a role but no providers, so what blocks the second adoption is the
  // existing file and not a provider found in it.
  changed.roles["chat"] = {"old", "m"};
  // Written past any store, like a change made from outside, so the second store can learn of it
  // only by loading the file.
  ASSERT_TRUE(write_llm_settings_file(path, changed));
  LlmStore store(path, load_llm_settings(path));
  adopt_legacy_llm_settings(store, *legacy);
  EXPECT_EQ(store.current(), changed);
  EXPECT_EQ(slurp(path), serialize_llm_settings(changed));
}

}  // namespace
