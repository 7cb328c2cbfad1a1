// The alert rule commands from the outside: the real program in --serve mode
// over a private home with a prepared kubeconfig and contexts.json, driven
// through the command bridge; contexts.json checked on disk. The kubeconfig's
// cluster does not exist: nothing here may connect.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/offline_serve.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using orvu_test::invoke_ok;
using orvu_test::slurp;
using orvu_test::spit;

// A complete rule as the interface sends it.
bj::object rule(const std::string& id, const std::string& name, const std::string& kind = "Pod") {
  return bj::object{{"id", id},
                    {"name", name},
                    {"enabled", true},
                    {"severity", "warning"},
                    {"source",
                     {{"source", "resources"},
                      {"gvk", {{"group", ""}, {"version", "v1"}, {"kind", kind}}},
                      {"namespace", nullptr},
                      {"predicate", {{"kind", "statusIs"}, {"status", "error"}}}}},
                    {"forSeconds", 0},
                    {"cooldownSeconds", 900},
                    {"investigate", false}};
}

std::vector<std::string> names(const bj::value& list) {
  std::vector<std::string> out;
  for (const auto& r : list.as_array()) out.emplace_back(r.at("name").as_string());
  return out;
}

struct Served : orvu_test::OfflineServe {
  fs::path file = home.cfg / "contexts.json";

  // `rules`: the stored rule list of the context, if any.
  explicit Served(const bj::array* rules = nullptr) {
    if (rules) spit(file, bj::serialize(bj::object{{"contexts", {{id, {{"alerts", *rules}}}}}}));
    start();
    if (c) invoke_ok(*c, "set_language", {{"language", "en"}});
  }
  bj::value stored_rules() const { return bj::parse(slurp(file)).at("contexts").at(id).at("alerts"); }
};

TEST(AlertCommandsServe, RulesAreListedSavedAndDeletedInStoredOrder) {
  Served s;
  ASSERT_TRUE(s.c);
  auto& c = *s.c;
  EXPECT_EQ(invoke_ok(c, "list_alert_rules", {{"id", s.id}}), bj::array());

  // Appended in order; the answer is the stored list, written in the rule's
  // own form with every key.
  invoke_ok(c, "save_alert_rule", {{"id", s.id}, {"rule", rule("a", "first")}});
  auto list = invoke_ok(c, "save_alert_rule", {{"id", s.id}, {"rule", rule("b", "second")}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(list.at(0), bj::value(rule("a", "first")));
  EXPECT_EQ(s.stored_rules(), list);
  EXPECT_EQ(invoke_ok(c, "list_alert_rules", {{"id", s.id}}), list);

  // A rule with a known id replaces it in place.
  list = invoke_ok(c, "save_alert_rule", {{"id", s.id}, {"rule", rule("a", "first, edited", "Service")}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"first, edited", "second"}));
  EXPECT_EQ(s.stored_rules(), list);

  // Deleting an id nobody has is no failure, and the file is still written.
  fs::remove(s.file);
  list = invoke_ok(c, "delete_alert_rule", {{"id", s.id}, {"ruleId", "nope"}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"first, edited", "second"}));
  EXPECT_EQ(s.stored_rules(), list);
  list = invoke_ok(c, "delete_alert_rule", {{"id", s.id}, {"ruleId", "a"}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"second"}));
  EXPECT_EQ(s.stored_rules(), list);

  // Saving never connects: the context stays disconnected, and nothing is stalled.
  EXPECT_EQ(invoke_ok(c, "stalled_alert_rules", {{"id", s.id}}), bj::array());
  auto contexts = invoke_ok(c, "list_contexts");
  EXPECT_EQ(contexts.at("contexts").at(0).at("status"), bj::value("disconnected"));
  for (const auto& line : c.stdout_lines()) EXPECT_EQ(line.find("verbunden"), std::string::npos) << line;
}

TEST(AlertCommandsServe, SharedIdsReplaceTheFirstAndDeleteAll) {
  bj::array stored{rule("x", "one"), rule("y", "two"), rule("x", "three")};
  Served s(&stored);
  ASSERT_TRUE(s.c);
  auto& c = *s.c;
  EXPECT_EQ(names(invoke_ok(c, "list_alert_rules", {{"id", s.id}})), (std::vector<std::string>{"one", "two", "three"}));
  auto list = invoke_ok(c, "save_alert_rule", {{"id", s.id}, {"rule", rule("x", "new")}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"new", "two", "three"}));
  list = invoke_ok(c, "delete_alert_rule", {{"id", s.id}, {"ruleId", "x"}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"two"}));
  EXPECT_EQ(s.stored_rules(), list);
}

TEST(AlertCommandsServe, BadInputAndFailedWritesChangeNothing) {
  bj::array stored{rule("a", "kept")};
  Served s(&stored);
  ASSERT_TRUE(s.c);
  auto& c = *s.c;
  const std::string before = slurp(s.file);

  struct Case {
    const char* what;
    bj::object args;
    std::string error_start;
  };
  bj::object bad_severity = rule("b", "bad");
  bad_severity["severity"] = "error";
  bj::object no_source = rule("b", "bad");
  no_source.erase("source");
  const std::vector<Case> cases = {
      {"a severity the model lacks", {{"id", s.id}, {"rule", bad_severity}},
       "invalid args `rule` for command `save_alert_rule`: unknown variant `error`, expected one of `info`, "
       "`warning`, `critical`"},
      {"no source", {{"id", s.id}, {"rule", no_source}},
       "invalid args `rule` for command `save_alert_rule`: missing field `source`"},
      {"a rule that is no object", {{"id", s.id}, {"rule", "a"}},
       "invalid args `rule` for command `save_alert_rule`: "},
      {"no rule", {{"id", s.id}}, "invalid args `rule` for command `save_alert_rule`: "},
      {"an unknown context", {{"id", "nope"}, {"rule", rule("b", "b")}}, "unknown context: nope"},
  };
  for (const auto& k : cases) {
    auto r = c.invoke("save_alert_rule", k.args);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().starts_with(k.error_start)) << k.what << ": " << r.error();
  }
  EXPECT_EQ(c.invoke("delete_alert_rule", bj::object{{"id", "nope"}, {"ruleId", "a"}}),
            std::unexpected(std::string("unknown context: nope")));
  EXPECT_EQ(c.invoke("list_alert_rules", bj::object{{"id", "nope"}}),
            std::unexpected(std::string("unknown context: nope")));
  EXPECT_EQ(slurp(s.file), before);

  // contexts.json cannot be written (its temporary sibling is a folder): the
  // command answers the store's text, and neither the file nor the list the
  // commands answer changes, for a save and a delete alike.
  fs::create_directories(fs::path(s.file.string() + ".tmp"));
  for (const char* cmd : {"save_alert_rule", "delete_alert_rule"}) {
    bj::object args{{"id", s.id}};
    if (std::string(cmd) == "save_alert_rule")
      args["rule"] = rule("b", "never stored");
    else
      args["ruleId"] = "a";
    auto r = c.invoke(cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error(), "Could not save the metadata: Is a directory (os error 21)") << cmd;
    EXPECT_EQ(slurp(s.file), before) << cmd;
    EXPECT_EQ(names(invoke_ok(c, "list_alert_rules", {{"id", s.id}})), (std::vector<std::string>{"kept"})) << cmd;
  }
  // Once it can be written again, the next save holds only its own change.
  fs::remove_all(fs::path(s.file.string() + ".tmp"));
  auto list = invoke_ok(c, "save_alert_rule", {{"id", s.id}, {"rule", rule("c", "later")}});
  EXPECT_EQ(names(list), (std::vector<std::string>{"kept", "later"}));
  EXPECT_EQ(s.stored_rules(), list);
}

}  // namespace
