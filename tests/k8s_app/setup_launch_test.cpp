// The launch and the context list from the outside: the real program in
// --serve mode with a private home, real kubeconfig files and contexts.json,
// driven through the command bridge; fatal launches observed by their exit
// code and standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "k8s_core/context_store.hpp"
#include "process_run.hpp"
#include "support/serve_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::BridgeClient;
using orvu_test::TempDir;
using orvu_test::invoke_ok;
using orvu_test::slurp;
using orvu_test::spit;

// A kubeconfig with one context per name, each on its own cluster and user.
std::string kubeconfig(const std::vector<std::string>& names) {
  // YAML wants each list in one block, so the names are walked three times. For "b" this gives the
  // cluster b-cluster, the user b-user and a context b that refers to both. Names go in unquoted,
  // so they have to be plain YAML words.
  std::string y = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (const auto& n : names) y += "- name: " + n + "-cluster\n  cluster:\n    server: https://127.0.0.1:6443\n";
  y += "users:\n";
  for (const auto& n : names) y += "- name: " + n + "-user\n  user:\n    token: t\n";
  y += "contexts:\n";
  for (const auto& n : names)
    y += "- name: " + n + "\n  context:\n    cluster: " + n + "-cluster\n    user: " + n + "-user\n";
  return y;
}

// A private home: HOME, XDG_CONFIG_HOME = HOME/.config, the configuration
// directory inside it, and KUBECONFIG as the test sets it (empty: none).
struct Home : orvu_test::ServeHome {
  // This initializer can use home because the base class is constructed before the members of
  // Home.
  fs::path default_kubeconfig = home / ".kube" / "config";
  std::string kubeconfig_env;

  // KUBECONFIG is passed on each start, so a test sets kubeconfig_env first; a later change
  // reaches only the next process.
  std::unique_ptr<BridgeClient> start() const { return ServeHome::start({{"KUBECONFIG", kubeconfig_env}}); }

  // For launches that are expected to fail: the call waits for the process to end, and a launch
  // that succeeds would go on serving. NO_COLOR keeps colour codes out of standard error, which
  // the caller compares by prefix.
  k8s_app::testing::ProcessResult run_until_exit() const {
    return k8s_app::testing::run_process(
        {orvu_test::default_executable().string(), "--serve", "--port", "0"},
        {{"HOME", home.string()}, {"XDG_CONFIG_HOME", xdg.string()}, {"KUBECONFIG", kubeconfig_env},
         {"NO_COLOR", "1"}});
  }

  // contexts.json with the given metadata by context id and sources.
  void write_metadata(const bj::object& contexts, const bj::array& sources = {}) const {
    // The whole document is replaced, so metadata from an earlier call does not survive. Without a
    // sources argument the list is written empty.
    spit(cfg / "contexts.json", bj::serialize(bj::object{{"sources", sources}, {"contexts", contexts}}));
  }
};

// Keeps the order of the snapshot, which is what the sorting tests compare. It returns contextName
// even where a display name decided the position.
std::vector<std::string> names_of(const bj::value& snapshot) {
  std::vector<std::string> out;
  for (const auto& e : snapshot.at("contexts").as_array()) out.emplace_back(e.at("contextName").as_string());
  return out;
}

// Pairs each path with its removable flag, in snapshot order, so one comparison covers the order,
// the spelling and the flag.
std::vector<std::pair<std::string, bool>> sources_of(const bj::value& snapshot) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& s : snapshot.at("sources").as_array())
    out.emplace_back(std::string(s.at("path").as_string()), s.at("removable").as_bool());
  return out;
}

// Parsing and serializing again drops the whitespace of the file, so the result can be compared
// with a bj::serialize of the expected array. Use slurp instead where the exact bytes matter.
std::string file_sources(const Home& h) {
  return bj::serialize(bj::parse(slurp(h.cfg / "contexts.json")).at("sources"));
}

// ---- the launch ----

TEST(SetupLaunch, EmptyConfigurationStartsWithDefaultsAndWritesNothing) {
  // Nothing is put into the home, so each value below is a default of the program.
  Home h;
  auto c = h.start();
  ASSERT_TRUE(c);
  EXPECT_EQ(invoke_ok(*c, "list_contexts"),
            bj::parse(R"({"contexts":[],"failures":[],"sources":[]})"));
  auto s = invoke_ok(*c, "get_settings");
  // The objects are compared without regard to key order, and the line breaks inside the raw
  // string are plain JSON whitespace.
  EXPECT_EQ(s, bj::parse(R"({"llm":{"providers":{},"roles":{},"safety":{"readToolsAuto":true,"execInPodEnabled":false,
      "redactSecrets":true,"tokenBudget":200000,"maxIterations":20}},"forward":{"bindAddress":"127.0.0.1",
      "closeWhenPodGone":true},"updater":{"checkOnStart":true,"lastSeenVersion":null,"lastLaunchedVersion":null},
      "tray":true,"withCredentials":[],"ollamaDetected":false,"language":"en","languageChosen":false,
      "setupCompleted":false,"assistant":true})"));
  // English catalogue.
  EXPECT_EQ(c->invoke("add_kubeconfig", bj::object{{"path", (h.home / "nope").string()}}),
            std::unexpected(std::string("File not found")));
  // Waiting for the end of the discovery makes the check for written files cover that step as
  // well, not just the commands.
  ASSERT_TRUE(c->wait_for_line("kubeconfig discovery finished contexts=0 failures=0"));
  EXPECT_EQ(c->stop(), 0);
  // Nothing was written: no configuration files at all.
  std::vector<std::string> files;
  // The iterator throws on a missing folder, and an untouched home may have none. Directories are
  // tolerated; a single regular file fails the test.
  if (fs::exists(h.xdg))
    for (const auto& e : fs::recursive_directory_iterator(h.xdg))
      if (!e.is_directory()) files.push_back(e.path().string());
  // The message is evaluated only when the expectation fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST(SetupLaunch, FatalMetadataFailuresEndTheStartInGerman) {
  struct Case {
    std::string name;
    // Runs on a fresh home before the program starts and puts the broken state in place.
    std::function<void(const Home&)> prepare;
    std::string prefix;
  };
  // The third document is valid JSON, but an order of -1 is refused, so a value outside the range
  // counts as damaged just like broken syntax. Its settings ask for English, yet the expected
  // message is German, which pins the order of the launch steps.
  std::vector<Case> cases = {
      {"single brace", [](const Home& h) { spit(h.cfg / "contexts.json", "{"); },
       "Failed to setup app: Metadaten sind beschädigt: "},
      // A folder in its place cannot be read (as root, permissions would not stop a read).
      {"unreadable", [](const Home& h) { fs::create_directories(h.cfg / "contexts.json" / "keep"); },
       "Failed to setup app: Metadaten konnten nicht gespeichert werden: "},
      // The language of the settings is applied only after the metadata.
      {"german even with english settings",
       [](const Home& h) {
         spit(h.cfg / "settings.json", R"({"language":"en"})");
         spit(h.cfg / "contexts.json", R"({"contexts":{"x":{"order":-1}}})");
       },
       "Failed to setup app: Metadaten sind beschädigt: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Home h;
    k.prepare(h);
    // Only a regular file has bytes to compare; in the folder case the string stays empty and the
    // check below looks for the inner folder instead.
    auto before = fs::is_regular_file(h.cfg / "contexts.json") ? slurp(h.cfg / "contexts.json") : "";
    auto r = h.run_until_exit();
    EXPECT_EQ(r.exit_code, 101);
    ASSERT_TRUE(r.err.starts_with(k.prefix)) << r.err;
    // One newline together with the expected prefix means that standard error holds the failure
    // message and no other line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // Left as it was.
    if (fs::is_regular_file(h.cfg / "contexts.json")) EXPECT_EQ(slurp(h.cfg / "contexts.json"), before);
    else EXPECT_TRUE(fs::is_directory(h.cfg / "contexts.json" / "keep"));
    // A leftover temporary file would show that the launch had begun to save settings before it
    // gave up.
    EXPECT_FALSE(fs::exists(h.cfg / "settings.json.tmp"));
  }
}

TEST(SetupLaunch, BrokenKubeconfigIsCountedAndTheOthersLoad) {
  Home h;
  spit(h.default_kubeconfig, kubeconfig({"good"}));
  spit(h.home / "broken.yaml", "{{{ not: yaml: [");
  // The default file is loaded in addition to the one in KUBECONFIG, unlike in kubectl, where the
  // variable replaces the default. That is why one good and one broken file are both counted.
  h.kubeconfig_env = (h.home / "broken.yaml").string();
  auto c = h.start();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait_for_line("kubeconfig discovery finished contexts=1 failures=1"));
  auto snap = invoke_ok(*c, "list_contexts");
  EXPECT_EQ(names_of(snap), std::vector<std::string>{"good"});
  ASSERT_EQ(snap.at("failures").as_array().size(), 1u);
  // The failure carries the path of the broken file, so the user can tell which of several files
  // was skipped.
  EXPECT_EQ(snap.at("failures").at(0).at("path"), bj::value((h.home / "broken.yaml").string()));
  EXPECT_FALSE(snap.at("failures").at(0).at("message").as_string().empty());
}

TEST(SetupLaunch, SettingsLanguageSetsTheCatalogue) {
  Home h;
  spit(h.cfg / "settings.json", R"({"language":"de"})");
  auto c = h.start();
  ASSERT_TRUE(c);
  // The home folder exists but is not a file, which is enough to get the error text and read the
  // language from it.
  EXPECT_EQ(c->invoke("add_kubeconfig", bj::object{{"path", h.home.string()}}),
            std::unexpected(std::string("Datei nicht gefunden")));
}

TEST(SetupLaunch, LegacyAssistantSettingsAreAdoptedOnlyWithoutLlmJson) {
  const std::string legacy =
      R"({"llm":{"providers":{"old":{"kind":"anthropic","enabled":true,"models":["m"]}},"roles":{},
          "safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":false,"tokenBudget":0,"maxIterations":20}}})";
  {
    // First half: no llm.json exists, so the llm part of settings.json is copied into the shared
    // file and is in effect in the same launch.
    Home h;
    spit(h.cfg / "settings.json", legacy);
    auto c = h.start();
    ASSERT_TRUE(c);
    auto s = invoke_ok(*c, "get_settings");
    EXPECT_TRUE(s.at("llm").at("providers").as_object().contains("old"));
    ASSERT_TRUE(fs::exists(h.llm));
    EXPECT_TRUE(bj::parse(slurp(h.llm)).at("providers").as_object().contains("old"));
    ASSERT_TRUE(c->wait_for_line("adopting llm settings into the shared file"));
    // The legacy value stays where it was.
    EXPECT_EQ(slurp(h.cfg / "settings.json"), legacy);
  }
  {
    // Second half: an llm.json is present. It lists no providers, and still it wins over the old
    // provider in settings.json: the existence of the file decides, not its content.
    Home h;
    spit(h.cfg / "settings.json", legacy);
    const std::string own = R"({"providers":{},"roles":{},"safety":{"readToolsAuto":true,"execInPodEnabled":false,"redactSecrets":true,"tokenBudget":0,"maxIterations":20}})";
    spit(h.llm, own);
    auto c = h.start();
    ASSERT_TRUE(c);
    auto s = invoke_ok(*c, "get_settings");
    EXPECT_TRUE(s.at("llm").at("providers").as_object().empty());
    EXPECT_EQ(slurp(h.llm), own);
  }
}

TEST(SetupLaunch, UnreadableLlmJsonGivesDefaultsAndStaysUntouched) {
  Home h;
  // A truncated object, as an interrupted write might leave it. Unlike a damaged contexts.json,
  // this does not end the launch.
  spit(h.llm, "{\"providers\":");
  auto c = h.start();
  ASSERT_TRUE(c);
  auto s = invoke_ok(*c, "get_settings");
  EXPECT_TRUE(s.at("llm").at("providers").as_object().empty());
  EXPECT_TRUE(c->wait_for_line("llm settings unreadable"));
  // The defaults are used in memory and not written over the damaged file, so its content can
  // still be repaired by hand.
  EXPECT_EQ(slurp(h.llm), "{\"providers\":");
}

// ---- the context list ----

TEST(ContextList, SortOrder) {
  // One home serves all cases. This works because write_metadata replaces the whole document and
  // each case starts its own process, which reads it afresh.
  Home h;
  spit(h.default_kubeconfig, kubeconfig({"b", "A", "c"}));
  // The id depends on the file path and the context name, so it has to be built from the path of
  // this home.
  auto id = [&](const char* n) { return k8s_core::context_id(h.default_kubeconfig, n); };
  struct Case {
    std::string name;
    bj::object meta;
    std::vector<std::string> order;
  };
  // The keys apply in this sequence: pinned first, then the lower order, then the lower-cased
  // name. With c pinned at 5 and A at 0, c leads, and A and b tie at order 0 and fall back to the
  // name. With A at order 1, b and c keep the default 0 and come before it. An empty display name
  // is not replaced by the context name, and the empty string sorts before "a".
  std::vector<Case> cases = {
      {"by name, case-blind", {}, {"A", "b", "c"}},
      {"display name counts", {{id("A"), bj::object{{"displayName", "z"}}}}, {"b", "c", "A"}},
      {"an empty display name counts as a name", {{id("c"), bj::object{{"displayName", ""}}}}, {"c", "A", "b"}},
      {"pinned with order 5 before unpinned 0",
       {{id("c"), bj::object{{"pinned", true}, {"order", 5}}}, {id("A"), bj::object{{"order", 0}}}},
       {"c", "A", "b"}},
      {"pinned orders 2 and 1", {{id("b"), bj::object{{"pinned", true}, {"order", 2}}},
                                 {id("c"), bj::object{{"pinned", true}, {"order", 1}}}},
       {"c", "b", "A"}},
      {"order applies to unpinned entries", {{id("A"), bj::object{{"order", 1}}}}, {"b", "c", "A"}},
      // Full lower-casing: İ becomes "i̇", which sorts after "c".
      {"unicode lowercase", {{id("b"), bj::object{{"displayName", "İ"}}}}, {"A", "c", "b"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.write_metadata(k.meta);
    auto c = h.start();
    ASSERT_TRUE(c);
    EXPECT_EQ(names_of(invoke_ok(*c, "list_contexts")), k.order);
  }
}

TEST(ContextList, EqualKeysKeepLoadOrderAndEntriesHaveEveryKey) {
  Home h;
  // Both files define a context of the same name, so pinned, order and name are all equal and only
  // the load order is left: the default kubeconfig first, then the one from KUBECONFIG.
  spit(h.default_kubeconfig, kubeconfig({"same"}));
  spit(h.home / "second.yaml", kubeconfig({"same"}));
  h.kubeconfig_env = (h.home / "second.yaml").string();
  auto c = h.start();
  ASSERT_TRUE(c);
  auto snap = invoke_ok(*c, "list_contexts");
  ASSERT_EQ(snap.at("contexts").as_array().size(), 2u);
  EXPECT_EQ(snap.at("contexts").at(0).at("sourceFile"), bj::value(h.default_kubeconfig.string()));
  EXPECT_EQ(snap.at("contexts").at(1).at("sourceFile"), bj::value((h.home / "second.yaml").string()));
  // A context without metadata: every key, in order, with the defaults.
  const auto& e = snap.at("contexts").at(0).as_object();
  std::vector<std::string> keys;
  // Boost.JSON objects keep insertion order when iterated, but their equality ignores it. The key
  // sequence therefore needs this check of its own, beside the comparison of values further down.
  for (const auto& kv : e) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sourceFile", "contextName", "clusterName", "userName", "clusterUrl",
                                            "defaultNamespace", "usesExecPlugin", "execCommand", "displayName", "color",
                                            "icon", "pinned", "order", "isProduction", "tunnel", "alerts",
                                            "prometheus", "status"}));
  // Values that are not set appear as null and are not left out, so a reader of the entry can
  // count on each key. A new field in the entry has to be added both here and in the key list
  // above.
  bj::object expected{{"id", k8s_core::context_id(h.default_kubeconfig, "same")},
                      {"sourceFile", h.default_kubeconfig.string()},
                      {"contextName", "same"},
                      {"clusterName", "same-cluster"},
                      {"userName", "same-user"},
                      {"clusterUrl", "https://127.0.0.1:6443"},
                      {"defaultNamespace", nullptr},
                      {"usesExecPlugin", false},
                      {"execCommand", nullptr},
                      {"displayName", nullptr},
                      {"color", nullptr},
                      {"icon", nullptr},
                      {"pinned", false},
                      {"order", 0},
                      {"isProduction", false},
                      {"tunnel", nullptr},
                      {"alerts", bj::array{}},
                      {"prometheus", nullptr},
                      {"status", "disconnected"}};
  EXPECT_EQ(e, expected);
  EXPECT_EQ(sources_of(snap), (std::vector<std::pair<std::string, bool>>{
                                  {h.default_kubeconfig.string(), false}, {(h.home / "second.yaml").string(), false}}));
}

TEST(ContextList, MetadataIsWrittenIntoTheEntry) {
  Home h;
  spit(h.default_kubeconfig, kubeconfig({"one"}));
  auto id = k8s_core::context_id(h.default_kubeconfig, "one");
  // The metadata is deliberately partial and unpolished: a colour in upper case without "#", a
  // tunnel with two keys and a prometheus block with just its url. The checks show what the
  // program makes of it.
  h.write_metadata(bj::object{{id, bj::parse(R"({"displayName":"Prod","color":"1A2B3C","icon":"★","pinned":true,
      "order":4294967295,"isProduction":true,"tunnel":{"host":"b","user":"u"},
      "prometheus":{"url":"http://p:9090"}})")}});
  auto c = h.start();
  ASSERT_TRUE(c);
  auto e = invoke_ok(*c, "list_contexts").at("contexts").at(0);
  EXPECT_EQ(e.at("displayName"), bj::value("Prod"));
  EXPECT_EQ(e.at("color"), bj::value("#1a2b3c"));
  // This is 2^32 - 1, the largest unsigned 32-bit value; it has to come through without turning
  // negative or being cut.
  EXPECT_EQ(e.at("order"), bj::value(4294967295u));
  // Two keys went in and six come out, so the program fills in the rest; likewise prometheus grows
  // from one key to five, with ten queries.
  EXPECT_EQ(e.at("tunnel").as_object().size(), 6u);
  EXPECT_EQ(e.at("prometheus").as_object().size(), 5u);
  EXPECT_EQ(e.at("prometheus").at("queries").as_object().size(), 10u);
}

TEST(ContextList, ReloadSeesAnEditedFile) {
  Home h;
  spit(h.default_kubeconfig, kubeconfig({"one"}));
  auto c = h.start();
  ASSERT_TRUE(c);
  EXPECT_EQ(names_of(invoke_ok(*c, "list_contexts")), std::vector<std::string>{"one"});
  // The file changes while the program is running, and reload_contexts has to read it again
  // without a restart.
  spit(h.default_kubeconfig, kubeconfig({"one", "two"}));
  EXPECT_EQ(names_of(invoke_ok(*c, "reload_contexts")), (std::vector<std::string>{"one", "two"}));
  spit(h.default_kubeconfig, "{{{ not: yaml: [");
  auto snap = invoke_ok(*c, "reload_contexts");
  // A file that no longer parses loses its contexts from the list; the entries of the previous
  // load are not kept as a fallback.
  EXPECT_TRUE(snap.at("contexts").as_array().empty());
  EXPECT_EQ(snap.at("failures").as_array().size(), 1u);
}

TEST(ContextList, AddAndRemoveKubeconfig) {
  Home h;
  spit(h.default_kubeconfig, kubeconfig({"home"}));
  fs::path added = h.home / "added.yaml";
  spit(added, kubeconfig({"a-added"}));
  auto c = h.start();
  ASSERT_TRUE(c);

  // A folder is not a file: nothing changes, nothing is written.
  EXPECT_EQ(c->invoke("add_kubeconfig", bj::object{{"path", h.home.string()}}),
            std::unexpected(std::string("File not found")));
  // The path is checked before anything is saved, so a refused add does not even create the
  // document.
  EXPECT_FALSE(fs::exists(h.cfg / "contexts.json"));

  auto snap = invoke_ok(*c, "add_kubeconfig", {{"path", added.string()}});
  // The contexts are sorted by name, while the sources below keep their load order with the
  // default file first. The added file therefore leads one list and ends the other.
  EXPECT_EQ(names_of(snap), (std::vector<std::string>{"a-added", "home"}));
  EXPECT_EQ(sources_of(snap), (std::vector<std::pair<std::string, bool>>{{h.default_kubeconfig.string(), false},
                                                                          {added.string(), true}}));
  EXPECT_EQ(file_sources(h), bj::serialize(bj::array{added.string()}));

  // Adding it again saves nothing (the file's own bytes stay).
  spit(h.cfg / "contexts.json", R"({ "sources": [")" + added.string() + R"("], "contexts": {} })");
  auto bytes = slurp(h.cfg / "contexts.json");
  EXPECT_EQ(names_of(invoke_ok(*c, "add_kubeconfig", {{"path", added.string()}})),
            (std::vector<std::string>{"a-added", "home"}));
  EXPECT_EQ(slurp(h.cfg / "contexts.json"), bytes);

  // Deleted: out of the sources and the list after a load, kept in the document.
  fs::remove(added);
  // The missing file drops out of the snapshot, but its path stays in the document, so a file that
  // is gone for a while, such as one on an unmounted drive, is not forgotten.
  snap = invoke_ok(*c, "reload_contexts");
  EXPECT_EQ(names_of(snap), std::vector<std::string>{"home"});
  EXPECT_EQ(sources_of(snap).size(), 1u);
  EXPECT_EQ(file_sources(h), bj::serialize(bj::array{added.string()}));
  spit(added, kubeconfig({"a-added"}));
  snap = invoke_ok(*c, "reload_contexts");
  EXPECT_EQ(names_of(snap), (std::vector<std::string>{"a-added", "home"}));
  // The file came back under the same path and is listed again, still removable, without a second
  // add_kubeconfig.
  EXPECT_EQ(sources_of(snap).back(), std::make_pair(added.string(), true));

  // Removing the default kubeconfig: still listed and loaded, not removable;
  // the document is saved all the same.
  snap = invoke_ok(*c, "remove_kubeconfig", {{"path", h.default_kubeconfig.string()}});
  EXPECT_EQ(names_of(snap), (std::vector<std::string>{"a-added", "home"}));
  EXPECT_EQ(sources_of(snap).front(), std::make_pair(h.default_kubeconfig.string(), false));
  // The spaced opening written by hand above is gone, which proves that the document was
  // serialized anew although its sources did not change.
  EXPECT_EQ(slurp(h.cfg / "contexts.json").find("{ \"sources\""), std::string::npos);

  snap = invoke_ok(*c, "remove_kubeconfig", {{"path", added.string()}});
  EXPECT_EQ(names_of(snap), std::vector<std::string>{"home"});
  EXPECT_EQ(file_sources(h), "[]");

  // The sources persist across launches.
  invoke_ok(*c, "add_kubeconfig", {{"path", added.string()}});
  // The first process has to end before the second starts. Assigning the result of start()
  // directly would launch the new one while the old one still ran on the same home.
  c.reset();
  c = h.start();
  ASSERT_TRUE(c);
  EXPECT_EQ(sources_of(invoke_ok(*c, "list_contexts")).back(), std::make_pair(added.string(), true));
}

TEST(ContextList, AddingAFileFromKubeconfigIsRemovableOnlyInEqualSpelling) {
  struct Case {
    std::string name;
    std::string added;  // relative to the folder
    bool removable;
  };
  // std::filesystem::path compares by components: "k//kc.yaml" splits into the same parts as
  // "k/kc.yaml", while "k/./kc.yaml" has an extra "." part and so is unequal, although it names
  // the same file.
  std::vector<Case> cases = {
      {"same spelling", "k/kc.yaml", true},
      {"a doubled separator is the same components", "k//kc.yaml", true},
      {"a dot component is another spelling", "k/./kc.yaml", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Home h;
    spit(h.home / "k" / "kc.yaml", kubeconfig({"x"}));
    h.kubeconfig_env = (h.home / "k" / "kc.yaml").string();
    auto c = h.start();
    ASSERT_TRUE(c);
    // Joined as plain strings so that the doubled separator and the dot reach the program exactly
    // as written in the case.
    std::string added = h.home.string() + "/" + k.added;
    auto snap = invoke_ok(*c, "add_kubeconfig", {{"path", added}});
    EXPECT_EQ(names_of(snap), std::vector<std::string>{"x"});  // loaded once
    // One source is listed, in the spelling from KUBECONFIG. It becomes removable when the added
    // path equals it by components; otherwise it counts as coming from the environment alone.
    EXPECT_EQ(sources_of(snap), (std::vector<std::pair<std::string, bool>>{{h.kubeconfig_env, k.removable}}));
    // The document stores the path as it was given, also where the list shows the other spelling.
    EXPECT_EQ(file_sources(h), bj::serialize(bj::array{added}));
  }
}

TEST(ContextList, FailedSaveKeepsTheChangeInMemoryWithoutALoad) {
  Home h;
  fs::path added = h.home / "added.yaml";
  spit(added, kubeconfig({"later"}));
  // The save writes contexts.json.tmp first; a folder there makes it fail.
  fs::create_directories(h.cfg / "contexts.json.tmp" / "x");
  auto c = h.start();
  ASSERT_TRUE(c);
  // The command changes the list of sources, then tries to save, and loads only after a successful
  // save. The failure therefore leaves the new source in memory with no contexts read from it.
  auto r = c->invoke("add_kubeconfig", bj::object{{"path", added.string()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Could not save the metadata: ")) << r.error();
  auto snap = invoke_ok(*c, "list_contexts");
  EXPECT_TRUE(snap.at("contexts").as_array().empty());  // no load ran
  EXPECT_EQ(sources_of(snap), (std::vector<std::pair<std::string, bool>>{{added.string(), true}}));
  // An explicit reload works from the sources in memory, so the file is loaded even though it was
  // never saved.
  EXPECT_EQ(names_of(invoke_ok(*c, "reload_contexts")), std::vector<std::string>{"later"});

  // remove_kubeconfig likewise: the removal stays in memory.
  r = c->invoke("remove_kubeconfig", bj::object{{"path", added.string()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(sources_of(invoke_ok(*c, "list_contexts")).empty());
  // Neither failed command left a document behind, so both changes existed only in this process.
  EXPECT_FALSE(fs::exists(h.cfg / "contexts.json"));
}

TEST(ContextList, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  Home h;
  // The byte 0xFF cannot occur in UTF-8. The dot after it also ends the hex escape, which would
  // otherwise take in any hex digits that follow.
  fs::path odd = h.home / std::string("k\xff.yaml");
  spit(odd, kubeconfig({"odd"}));
  spit(h.home / std::string("bad\xfe.yaml"), "{{{ not: yaml: [");
  // KUBECONFIG takes several paths separated by ":" on Unix; here one file loads and one fails, so
  // both lists of the snapshot have a path to show.
  h.kubeconfig_env = odd.string() + ":" + (h.home / std::string("bad\xfe.yaml")).string();
  auto c = h.start();
  ASSERT_TRUE(c);
  auto snap = invoke_ok(*c, "list_contexts");
  // The bytes EF BF BD are the UTF-8 form of U+FFFD, the replacement character, here one for the
  // single invalid byte.
  const std::string shown = h.home.string() + "/k\xef\xbf\xbd.yaml";
  ASSERT_EQ(snap.at("contexts").as_array().size(), 1u);
  EXPECT_EQ(snap.at("contexts").at(0).at("sourceFile"), bj::value(shown));
  // The id still derives from the raw bytes.
  EXPECT_EQ(snap.at("contexts").at(0).at("id"), bj::value(k8s_core::context_id(odd, "odd")));
  EXPECT_EQ(sources_of(snap).at(0), std::make_pair(shown, false));
  EXPECT_EQ(snap.at("failures").at(0).at("path"), bj::value(h.home.string() + "/bad\xef\xbf\xbd.yaml"));
}

}  // namespace
