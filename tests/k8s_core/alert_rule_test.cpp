/*
 * Checks how alert rules are read from JSON and written back, mostly by comparing text. A table
 * sends single rules through reread, which parses, reads and writes them, and compares the result
 * with the expected rule or with the message and the place of the error. The small builders around
 * it supply the parts that do not matter to a case, so each entry shows just the source or key it
 * is about. A second test starts from rules built in C++ and sends a whole list through text and
 * back, and a last one covers a list that is no array.
 */
#include "k8s_core/alert_rule.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/json_strict.hpp"

namespace bj = boost::json;
using namespace k8s_core;

namespace {

// Reads a rule and writes it back (compact), or the reader's message.
std::string reread(std::string_view text) {
  // A syntax error gets its own prefix, so a typing mistake in a table entry cannot pass for a
  // message of the rule reader, which starts with "error: ".
  auto v = platform::json::parse(text);
  if (!v) return "syntax: " + v.error().detail;
  auto rule = alert_rule_from_json(*v);
  // The part after @ is the JSON pointer to the offending value, such as
  // /source/condition/contains/1 for the second word. A missing key is reported at the object that
  // lacks it, so a missing id has nothing after the @.
  if (!rule) return "error: " + rule.error().detail + " @" + std::string(platform::json::pointer_of(rule.error()));
  return platform::json::compact(alert_rule_to_json(*rule));
}

// Already in the form the writer produces, with the empty group and the null namespace spelled
// out, so the same text serves as input and as expected output. Changing its key order or spacing
// would break the cases that expect it back.
const std::string kPodErrorSource =
    R"({"source":"resources","gvk":{"group":"","version":"v1","kind":"Pod"},"namespace":null,)"
    R"("predicate":{"kind":"statusIs","status":"error"}})";

// Holds only the keys a rule must have. The extra text is pasted straight after the source, so it
// has to bring its own leading comma, as in ,"enabled":null.
std::string rule_with(std::string_view source, std::string_view extra = "") {
  return R"({"id":"r1","name":"n","severity":"warning","source":)" + std::string(source) + std::string(extra) + "}";
}

// The rule that rule_with's text turns into: the writer adds enabled as true, and the default tail
// holds the values used when forSeconds, cooldownSeconds and investigate are absent. Unlike extra
// above, the tail takes no leading comma, because one is added here.
std::string written(std::string_view source, std::string_view tail = R"("forSeconds":0,"cooldownSeconds":900,"investigate":false)") {
  return R"({"id":"r1","name":"n","enabled":true,"severity":"warning","source":)" + std::string(source) + "," +
         std::string(tail) + "}";
}

struct RuleCase {
  const char* name;
  std::string text;
  std::string expected;  // the rule written back, or "error: <message> @<pointer>" (a prefix)
};

// Comparing text and not rules also pins the order of the keys, the defaults that are written out
// and the form of the numbers.
TEST(AlertRuleJson, ReadAndWrittenBack) {
  // Several numbers sit right at a limit. 18446744073709551615 is the largest unsigned 64-bit
  // value and would not survive a detour through a signed integer or a double. 4294967296 is 2 to
  // the power of 32, one more than minHits can hold. 1e999 is valid JSON but larger than a double
  // can be. Whole numbers given for above and value come back with a fraction, 250 as 250.0,
  // because those fields are doubles, while a fraction given for forSeconds or minHits is refused
  // and not rounded.
  const RuleCase cases[] = {
      {"only the required keys take the defaults", rule_with(kPodErrorSource), written(kPodErrorSource)},
      {"unknown keys dropped at every level",
       rule_with(R"({"source":"resources","gvk":{"version":"v1","kind":"Pod","extra":1},"predicate":)"
                 R"({"kind":"statusIs","status":"error","x":[]},"y":true})",
                 R"(,"colour":"red")"),
       written(kPodErrorSource)},
      {"tags last", rule_with(R"({"predicate":{"value":5,"column":"restarts","kind":"columnAbove"},)"
                              R"("gvk":{"version":"v1","kind":"Pod"},"source":"resources"})"),
       written(R"({"source":"resources","gvk":{"group":"","version":"v1","kind":"Pod"},"namespace":null,)"
               R"("predicate":{"kind":"columnAbove","column":"restarts","value":5.0}})")},
      {"metrics without namespace writes null",
       rule_with(R"({"source":"metrics","target":"node","measure":"cpu","above":250})"),
       written(R"({"source":"metrics","target":"node","namespace":null,"namePrefix":"","measure":"cpu","above":250.0})")},
      {"a log condition with only its words",
       rule_with(R"({"source":"logs","namespace":"default","condition":{"contains":["error"]}})"),
       written(R"({"source":"logs","namespace":"default","podPrefix":"","condition":)"
               R"({"contains":["error"],"windowSeconds":60,"minHits":1}})")},
      {"fractions for above and value", rule_with(R"({"source":"metrics","target":"pod","measure":"memory","above":0.5})"),
       written(R"({"source":"metrics","target":"pod","namespace":null,"namePrefix":"","measure":"memory","above":0.5})")},
      {"every key given", R"({"investigate":true,"cooldownSeconds":60,"forSeconds":18446744073709551615,)"
                          R"("enabled":false,"severity":"critical","name":"n","id":"r1","source":)" +
                              kPodErrorSource + "}",
       R"({"id":"r1","name":"n","enabled":false,"severity":"critical","source":)" + kPodErrorSource +
           R"(,"forSeconds":18446744073709551615,"cooldownSeconds":60,"investigate":true})"},

      {"severity error names the three words", R"({"id":"r1","name":"n","severity":"error","source":)" + kPodErrorSource + "}",
       "error: unknown variant `error`, expected one of `info`, `warning`, `critical` @/severity"},
      {"unknown source tag", rule_with(R"({"source":"events"})"),
       "error: unknown variant `events`, expected one of `metrics`, `logs`, `resources` @/source/source"},
      {"missing source tag", rule_with(R"({"namespace":"default"})"), "error: missing field `source` @/source"},
      {"unknown predicate tag",
       rule_with(R"({"source":"resources","gvk":{"version":"v1","kind":"Pod"},"predicate":{"kind":"isBad"}})"),
       "error: unknown variant `isBad`, expected one of `statusIs`, `reasonContains`, `columnAbove` @/source/predicate/kind"},
      {"unknown row status",
       rule_with(R"({"source":"resources","gvk":{"version":"v1","kind":"Pod"},"predicate":{"kind":"statusIs","status":"bad"}})"),
       "error: unknown variant `bad`, expected one of `ok`, `warning`, `error`, `unknown` @/source/predicate/status"},
      {"unknown target", rule_with(R"({"source":"metrics","target":"pods","measure":"cpu","above":1})"),
       "error: unknown variant `pods`, expected one of `pod`, `node` @/source/target"},
      {"unknown measure", rule_with(R"({"source":"metrics","target":"pod","measure":"disk","above":1})"),
       "error: unknown variant `disk`, expected one of `cpu`, `memory` @/source/measure"},
      {"gvk without version", rule_with(R"({"source":"resources","gvk":{"kind":"Pod"},"predicate":{"kind":"statusIs","status":"ok"}})"),
       "error: missing field `version` @/source/gvk"},
      {"contains as one string",
       rule_with(R"({"source":"logs","namespace":"default","condition":{"contains":"error"}})"),
       "error: invalid type for `contains`: expected an array, found a string @/source/condition/contains"},
      {"a word that is no text",
       rule_with(R"({"source":"logs","namespace":"default","condition":{"contains":["a",1]}})"),
       "error: invalid type for `element`: expected a string, found an integer @/source/condition/contains/1"},
      {"fractional forSeconds", rule_with(kPodErrorSource, R"(,"forSeconds":1.5)"),
       "error: invalid type for `forSeconds`: expected an integer, found a floating-point number @/forSeconds"},
      {"negative cooldownSeconds", rule_with(kPodErrorSource, R"(,"cooldownSeconds":-1)"),
       "error: invalid value for `cooldownSeconds`: -1 is out of range @/cooldownSeconds"},
      {"negative windowSeconds",
       rule_with(R"({"source":"logs","namespace":"d","condition":{"contains":[],"windowSeconds":-60}})"),
       "error: invalid value for `windowSeconds`: -60 is out of range @/source/condition/windowSeconds"},
      {"minHits beyond 32 bits",
       rule_with(R"({"source":"logs","namespace":"d","condition":{"contains":[],"minHits":4294967296}})"),
       "error: invalid value for `minHits`: 4294967296 is out of range @/source/condition/minHits"},
      {"fractional minHits",
       rule_with(R"({"source":"logs","namespace":"d","condition":{"contains":[],"minHits":2.5}})"),
       "error: invalid type for `minHits`: expected an integer, found a floating-point number @/source/condition/minHits"},
      {"enabled null", rule_with(kPodErrorSource, R"(,"enabled":null)"),
       "error: invalid type for `enabled`: expected a boolean, found null @/enabled"},
      {"logs without namespace", rule_with(R"({"source":"logs","condition":{"contains":[]}})"),
       "error: missing field `namespace` @/source"},
      {"metrics without above", rule_with(R"({"source":"metrics","target":"pod","measure":"cpu"})"),
       "error: missing field `above` @/source"},
      {"above as text", rule_with(R"({"source":"metrics","target":"pod","measure":"cpu","above":"1"})"),
       "error: invalid type for `above`: expected a number, found a string @/source/above"},
      {"value beyond a double", rule_with(R"({"source":"resources","gvk":{"version":"v1","kind":"Pod"},)"
                                          R"("predicate":{"kind":"columnAbove","column":"c","value":1e999}})"),
       "error: invalid value for `value`"},
      {"missing id", R"({"name":"n","severity":"info","source":)" + kPodErrorSource + "}", "error: missing field `id` @"},
  };
  for (const auto& c : cases) {
    auto got = reread(c.text);
    // The expected text picks the branch, so a rule that is accepted by mistake fails here, as its
    // output starts with a brace. Errors are compared by prefix, which lets the case with 1e999
    // leave the rest of its message open; a rule written back has to match in full.
    if (c.expected.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
}

// One rule of each source and predicate, with values other than the defaults.
std::vector<AlertRule> every_kind_of_rule() {
  // The initialisers go by position, in the order of the written keys: id, name, enabled,
  // severity, source, forSeconds, cooldownSeconds, investigate. The two durations stand side by
  // side as plain numbers, so swapping them would still compile.
  std::vector<AlertRule> rules;
  rules.push_back({"r1", "Pod in error state", true, Severity::Warning,
                   ResourcesSource{{"", "v1", "Pod"}, std::nullopt, StatusIs{RowStatus::Error}}, 120, 900, false});
  // The group and the namespace are filled here, whereas the first rule leaves one empty and the
  // other unset, so both forms make the round trip.
  rules.push_back({"r2", "CrashLoopBackOff", true, Severity::Critical,
                   ResourcesSource{{"apps", "v1", "Deployment"}, "prod", ReasonContains{"CrashLoopBackOff"}}, 60, 900,
                   true});
  rules.push_back({"r3", "Many restarts", false, Severity::Info,
                   ResourcesSource{{"", "v1", "Pod"}, std::nullopt, ColumnAbove{"restarts", 5.25}}, 0, 3600, false});
  // The two numbers inside the condition are windowSeconds and minHits; 30 and 5 differ from the
  // defaults of 60 and 1, so a value lost on the way would show.
  rules.push_back({"r4", "Error in the log", true, Severity::Warning,
                   LogsSource{"default", "api-", LogCondition{{"error", "panic"}, 30, 5}}, 0, 900, false});
  // 1073741824 is 1024 times 1024 times 1024, the bytes in one GiB. It is a whole number held in a
  // double, which the round trip test uses to check the written fraction.
  rules.push_back({"r5", "Memory above 1 GiB", true, Severity::Warning,
                   MetricsSource{MetricTarget::Pod, std::nullopt, "", Measure::Memory, 1073741824.0}, 300, 3600, false});
  rules.push_back({"r6", "Node CPU", true, Severity::Critical,
                   MetricsSource{MetricTarget::Node, "kube-system", "worker-", Measure::Cpu, 1500}, 0, 0, false});
  return rules;
}

// The rules pass through actual text and not just through a JSON value in memory, so the printing
// and parsing of numbers is covered as well.
TEST(AlertRuleJson, EverySourceAndPredicateRoundTrips) {
  auto rules = every_kind_of_rule();
  auto text = platform::json::pretty(alert_rules_to_json(rules));
  auto v = platform::json::parse(text);
  // An ASSERT, because the lines below dereference v; an EXPECT would carry on with a result that
  // holds no value.
  ASSERT_TRUE(v);
  auto back = alert_rules_from_json(*v);
  ASSERT_TRUE(back) << back.error().describe();
  EXPECT_EQ(*back, rules);
  // The tag leads its object; the memory template's threshold keeps its
  // fraction marker so that it reads back as a number of the same kind.
  EXPECT_NE(text.find("\"source\": {\n      \"source\": \"metrics\",\n      \"target\": \"pod\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"above\": 1073741824.0"), std::string::npos);
  // Each level indents by two blanks. A predicate sits in a source, in a rule, in the list, so its
  // keys start after eight, against six for those of the source.
  EXPECT_NE(text.find("\"predicate\": {\n        \"kind\": \"columnAbove\""), std::string::npos);
}

// The text is valid JSON and parses, so the refusal has to come from the list reader. Its message
// calls the list `alerts`, although the input has no such key.
TEST(AlertRuleJson, ListMustBeAnArray) {
  auto v = platform::json::parse(R"({"id":"r1"})");
  ASSERT_TRUE(v);
  auto r = alert_rules_from_json(*v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "invalid type for `alerts`: expected an array, found an object");
}

}  // namespace
