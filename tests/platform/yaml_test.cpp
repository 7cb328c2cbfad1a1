/*
 * Checks the YAML writer and reader against each other and against yaml-cpp. Written trees are
 * loaded back by two routes: read_back resolves yaml-cpp nodes with the wider YAML 1.1 booleans,
 * and read_one goes through parse_yaml_documents; a string that the writer left unquoted by
 * mistake would change type on one of them. Further tables fix how the reader types plain scalars,
 * splits a stream into documents and reports syntax errors. The rest covers the bounds on alias
 * expansion and nesting, the exact layout of written text, and the errors of write.
 */
#include "platform/yaml.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace {

namespace bj = boost::json;

// The text read back the way YAML readers resolve it: a quoted or block
// scalar is a string; a plain one is null, a boolean (y, yes, on, true, ...
// in YAML 1.1), an integer or a float when it reads as one, else a string.
bj::value read_back(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Sequence: {
      bj::array a;
      for (const auto& e : n) a.push_back(read_back(e));
      return a;
    }
    case YAML::NodeType::Map: {
      bj::object o;
      for (const auto& kv : n) {
        // yaml-cpp gives a plain scalar the tag "?". Keys are stored by their text, so the type
        // would be lost unnoticed; this check makes sure that a key such as "true" or "1" was
        // written in quotes.
        if (kv.first.Tag() == "?") {
          EXPECT_TRUE(read_back(kv.first).is_string()) << kv.first.Scalar();
        }
        o[kv.first.Scalar()] = read_back(kv.second);
      }
      return o;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // Quoted and block scalars carry another tag than "?", so they are text whatever they look
      // like.
      if (n.Tag() != "?") return bj::value(s);
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
      bool b;
      if (YAML::convert<bool>::decode(n, b)) return b;
      long long i;
      // Integers come before floats because "5" decodes as both, and a double would not compare
      // equal to the integer that was written.
      if (YAML::convert<long long>::decode(n, i)) return i;
      double d;
      if (YAML::convert<double>::decode(n, d)) return d;
      return bj::value(s);
    }
    default:
      return "undefined";
  }
}

// The first document of `text` as the product reads it.
bj::value read_one(const std::string& text) {
  auto docs = platform::yaml::parse_yaml_documents(text);
  // The message is evaluated only when the check fails, which is when syntax_error holds a value
  // to dereference.
  EXPECT_FALSE(docs.syntax_error) << *docs.syntax_error << "\n" << text;
  EXPECT_EQ(docs.values.size(), 1u) << text;
  // The placeholder keeps front() off an empty list and makes the caller's comparison fail
  // instead.
  return docs.values.empty() ? bj::value("no document") : docs.values.front();
}

bj::value round_trip(const bj::value& v) {
  auto text = platform::yaml::write(v);
  EXPECT_TRUE(text) << text.error().describe();
  // ASSERT macros return void and cannot be used in a function with a result, so the missing text
  // is caught by hand before Load.
  if (!text) return nullptr;
  YAML::Node n = YAML::Load(*text);
  return read_back(n);
}

TEST(YamlWrite, AwkwardStringsReadBackUnchanged) {
  const std::vector<std::string> strings = {
      "true", "false", "yes", "Yes", "no", "off", "On", "y", "N", "null", "Null", "~", "", "1", "-1", "+1", "1.5",
      ".5", "0x1F", "0o17", "017", "1e3", "1_000", "1:20", ".inf", "-.Inf", ".NaN", "2024-05-01", "2024-05-01T12:00:00Z",
      " x", "x ", "  ", "a\nb", "a\nb\n", "a\n\n", "\n x\n", "line one\n  indented\n\nlast\n", "a: b", "a #b", "- x",
      "-", "?", ": x", "*ref", "&anchor", "!tag", "|", ">", "%x", "@x", "`x", "'q'", "\"q\"", "{a: 1}", "[1]", "#c",
      "a\tb", "\tlead\n", "a\rb", "a\x01z", "a\x7f", "a\u2028b", "a\u2029b", "\ufeffbom", "a\u0085b", "<<", "=", "---",
      "--- x", "...", "Ärger", "10Gi", "100m", "nginx:1.25", "http://x:80/y", "it's", "key=value,other=x"};
  bj::object data;
  // Keys k100, k101 and so on read as plain strings, so these entries test the values alone; the
  // next loop tests the same strings as keys.
  for (std::size_t i = 0; i < strings.size(); ++i) data["k" + std::to_string(100 + i)] = strings[i];
  // Keys that read as other types as well.
  for (const auto& s : strings) data[s] = "v";
  // The strings appear as list items too, where a leading "-" or "?" stands right after the item's
  // own dash.
  const bj::value v = bj::object{{"data", data}, {"list", bj::value_from(strings)}};
  // Boost.JSON compares objects without regard to member order, so the sorted keys of the written
  // text do not matter here.
  EXPECT_EQ(round_trip(v), v);
  // The product's own reader takes the text back to the same tree.
  auto text = platform::yaml::write(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(read_one(*text), v);
}

TEST(YamlWrite, ScalarsOfEveryKindReadBack) {
  const bj::value v = bj::object{{"int", -5},
                                 {"big", std::uint64_t{18446744073709551615ull}},
                                 {"float", 0.1},
                                 {"whole float", 2.0},
                                 {"huge", 1e300},
                                 {"tiny", -1.5e-7},
                                 {"bool", false},
                                 {"null", nullptr},
                                 {"empty map", bj::object{}},
                                 {"empty list", bj::array{}},
                                 {"nested", bj::array{bj::array{1, 2}, bj::object{{"a", bj::array{}}}, "x"}}};
  auto back = round_trip(v);
  // yaml-cpp's own integers stop at long long; the text itself is exact.
  back.as_object()["big"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(back, v);
  auto text = platform::yaml::write(v);
  ASSERT_TRUE(text);
  // Without ".0" the number would read back as an integer, which Boost.JSON does not count as
  // equal to a double.
  EXPECT_NE(text->find("whole float: 2.0\n"), std::string::npos) << *text;
  // An empty map has no lines in block style, and a key with nothing after it would read as null.
  EXPECT_NE(text->find("empty map: {}\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("empty list: []\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("big: 18446744073709551615\n"), std::string::npos) << *text;
  // The product's reader keeps even the largest integers exact.
  const bj::value large = bj::object{{"v", v},
                                     {"min", std::numeric_limits<std::int64_t>::min()},
                                     {"max", std::numeric_limits<std::int64_t>::max()},
                                     {"multi", "first\nsecond\n"},
                                     {"trailing", "first\nsecond"},
                                     {"empty", ""}};
  auto large_text = platform::yaml::write(large);
  ASSERT_TRUE(large_text);
  // The members "multi" and "trailing" differ only in their final newline, so the writer has to
  // record whether a block of lines ends with one.
  EXPECT_EQ(read_one(*large_text), large) << *large_text;
}

// Plain scalars by YAML 1.2's core schema; quoted ones stay text.
TEST(YamlRead, PlainScalarsAreTypedByTheCoreSchema) {
  struct Case {
    std::string plain;
    bj::value value;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"", nullptr},
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nULL", "nULL"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"false", false},
      {"FALSE", false},
      {"yes", "yes"},
      {"off", "off"},
      {"y", "y"},
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"007", 7},
      {"0o17", 15},
      {"0x1F", 31},
      {"0x", "0x"},
      {"0b101", "0b101"},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.", 1.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"+1.5e+2", 150.0},
      {".inf", inf},
      {"-.Inf", -inf},
      {"1_000", "1_000"},
      {"1:20", "1:20"},
      {"2024-05-01", "2024-05-01"},
      {"10Gi", "10Gi"},
      {".", "."},
      {"e3", "e3"},
      {"1e", "1e"},
      {"nginx:1.25", "nginx:1.25"},
  };
  for (const auto& c : cases) {
    const bj::value plain = read_one("v: " + c.plain + "\n").at("v");
    // The empty first row becomes "v: ", a key without a value, and reads as null.
    EXPECT_EQ(plain, c.value) << "plain " << c.plain << " read as " << bj::serialize(plain);
    // Equality alone is too weak, since Boost.JSON takes a signed and an unsigned 17 as equal. The
    // kind fixes the steps: signed up to 9223372036854775807, unsigned up to 18446744073709551615,
    // and a double one past that.
    EXPECT_EQ(plain.kind(), c.value.kind()) << "plain " << c.plain;
    // In either kind of quotes each text must come back character for character as a string: ''
    // gives an empty string where the bare row gave null.
    for (const std::string quote : {"'", "\""}) {
      const bj::value quoted = read_one("v: " + quote + c.plain + quote + "\n").at("v");
      EXPECT_EQ(quoted, bj::value(c.plain)) << "quoted " << quote << c.plain;
    }
  }
  // NaN is not equal to itself, so it cannot be a row of the table above.
  const bj::value nan = read_one("v: .nan\n").at("v");
  ASSERT_TRUE(nan.is_double());
  EXPECT_TRUE(std::isnan(nan.get_double()));
  // A block scalar and an explicit string tag are text too.
  EXPECT_EQ(read_one("v: |\n  123\n").at("v"), "123\n");
  EXPECT_EQ(read_one("v: !!str 123\n").at("v"), "123");
  EXPECT_EQ(read_one("v: !!int 123\n").at("v"), 123);
  // Keys are their texts; a repeated key keeps its last value.
  EXPECT_EQ(read_one("1: a\ntrue: b\n~: c\nk: 1\nk: 2\n"),
            (bj::object{{"1", "a"}, {"true", "b"}, {"null", "c"}, {"k", 2}}));
  // Anchors and aliases are copied where they are used.
  EXPECT_EQ(read_one("a: &x {b: [1, two]}\nc: *x\n"),
            (bj::object{{"a", {{"b", {1, "two"}}}}, {"c", {{"b", {1, "two"}}}}}));
}

TEST(YamlRead, DocumentsOfAStream) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> values;  // serialised, in order
    std::string error;                // part of the syntax error; empty: none
  };
  // Documents that are empty or null leave no value. A mapping key that is itself a list drops
  // only its own document, without an error, while a syntax error ends the reading but keeps the
  // documents before it. Positions count from one: in "b: c: d" the second colon is column 5.
  const std::vector<Case> cases = {
      {"empty", "", {}, ""},
      {"blanks", "  \n\n", {}, ""},
      {"comments", "# a\n# b\n", {}, ""},
      {"separators only", "---\n---\n...\n---\n", {}, ""},
      {"explicit null", "null\n---\n~\n", {}, ""},
      {"one", "a: 1\n", {R"({"a":1})"}, ""},
      {"one followed by a separator", "a: 1\n---\n", {R"({"a":1})"}, ""},
      {"two", "a: 1\n---\nb: 2\n", {R"({"a":1})", R"({"b":2})"}, ""},
      {"empty between", "a: 1\n---\n---\nb: 2\n", {R"({"a":1})", R"({"b":2})"}, ""},
      {"scalar and list documents", "--- x\n--- [1]\n", {R"("x")", "[1]"}, ""},
      {"json", R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "a"}, "n": 1.0})",
       {R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"a"},"n":1E0})"}, ""},
      {"mapping key skipped, reading goes on", "? [a]\n: 1\n---\nb: 2\n", {R"({"b":2})"}, ""},
      {"syntax error first", "a: [1\nb: 2\n", {}, "line "},
      {"syntax error after a complete document", "a: 1\n---\nb: c: d\n", {R"({"a":1})"},
       "error at line 3, column 5"},
  };
  for (const auto& c : cases) {
    auto docs = platform::yaml::parse_yaml_documents(c.text);
    std::vector<std::string> got;
    for (const auto& v : docs.values) got.push_back(bj::serialize(v));
    EXPECT_EQ(got, c.values) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(docs.syntax_error) << c.name << ": " << *docs.syntax_error;
    } else {
      // This stops the whole test, not just the row, because the next lines dereference the error.
      ASSERT_TRUE(docs.syntax_error) << c.name;
      EXPECT_NE(docs.syntax_error->find(c.error), std::string::npos) << c.name << ": " << *docs.syntax_error;
      EXPECT_NE(docs.syntax_error->find("column"), std::string::npos) << c.name << ": " << *docs.syntax_error;
    }
  }
}

// Nested aliases that stand for a billion values end the reading at once.
TEST(YamlRead, AliasesThatExpandBeyondBoundsAreRefused) {
  // Each level lists the one before it ten times: l0 holds 10 leaves, l1 100, and l6 already ten
  // million, past the bound of 4194304. The small documents before and after show what survives.
  std::string bomb = "a: 1\n---\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  bomb += "---\nb: 2\n";
  auto docs = platform::yaml::parse_yaml_documents(bomb);
  // Only the document before the aliases is kept; "b: 2" after them is not read.
  ASSERT_EQ(docs.values.size(), 1u);
  EXPECT_EQ(docs.values.front(), (bj::object{{"a", 1}}));
  ASSERT_TRUE(docs.syntax_error);
  EXPECT_NE(docs.syntax_error->find("more than 4194304 values"), std::string::npos) << *docs.syntax_error;
  EXPECT_TRUE(docs.syntax_error->starts_with("error at line ")) << *docs.syntax_error;
  // The same through a node: its aliases are shared nodes, walked once each
  // until the bound.
  EXPECT_FALSE(platform::yaml::to_json(YAML::Load(bomb.substr(bomb.find("l0:")))));
  // Aliases within the bound are copied where they are used.
  EXPECT_EQ(read_one("l0: &l0 [x, x]\nl1: [*l0, *l0]\n"),
            (bj::object{{"l0", {"x", "x"}}, {"l1", {bj::array{"x", "x"}, bj::array{"x", "x"}}}}));
}

TEST(YamlRead, NodesAsTrees) {
  EXPECT_EQ(platform::yaml::to_json(YAML::Load("a: [1, '2', x]\nb: {}\nc:\n")),
            (bj::object{{"a", {1, "2", "x"}}, {"b", bj::object{}}, {"c", nullptr}}));
  // A map as a key has no counterpart in a JSON object, so the whole conversion gives no value.
  EXPECT_FALSE(platform::yaml::to_json(YAML::Load("? {a: 1}\n: b\n")));
  // Nested deeper than a tree may be.
  std::vector<YAML::Node> chain{YAML::Node("leaf")};
  // The loop runs kMaxDepth + 1 times, so chain[n] is the leaf inside n lists. Every level is kept
  // so that a shallower one can be checked too.
  for (std::size_t i = 0; i <= platform::json::kMaxDepth; ++i) {
    YAML::Node outer(YAML::NodeType::Sequence);
    outer.push_back(chain.back());
    chain.push_back(outer);
  }
  // The last node has kMaxDepth + 1 lists around the leaf and is refused; the one two places
  // before it has kMaxDepth - 1 and converts.
  EXPECT_FALSE(platform::yaml::to_json(chain.back()));
  EXPECT_TRUE(platform::yaml::to_json(chain[chain.size() - 3]));
  // The parser itself stops a text nested that deep, with its own text.
  std::string deep(platform::json::kMaxDepth + 2, '[');
  deep += std::string(platform::json::kMaxDepth + 2, ']');
  auto docs = platform::yaml::parse_yaml_documents("a: 1\n---\n" + deep);
  // The document before the nested one is still returned along with the error.
  EXPECT_EQ(docs.values.size(), 1u);
  EXPECT_TRUE(docs.syntax_error);
}

TEST(YamlWrite, OneBlockDocumentWithKeysInByteOrder) {
  auto v = platform::json::parse(
      R"({"metadata":{"name":"x","labels":{"b":"1","B":"2","_":"3","\u00e9":"4","a":"5"}},"kind":"ConfigMap",)"
      R"("apiVersion":"v1","data":{"script":"#!/bin/sh\necho hi\n"}})");
  ASSERT_TRUE(v);
  // The copy is compared as serialised text at the end, because == on the trees would not notice a
  // changed member order.
  const bj::value before = *v;
  auto text = platform::yaml::write(*v);
  ASSERT_TRUE(text) << text.error().describe();
  // Byte order puts "B" (0x42) before "_" (0x5F), then "a" and "b", and the two-byte é last as it
  // starts with 0xC3. The label values keep their quotes because plain 2 would read as a number.
  EXPECT_EQ(*text,
            "apiVersion: v1\n"
            "data:\n"
            "  script: |\n"
            "    #!/bin/sh\n"
            "    echo hi\n"
            "kind: ConfigMap\n"
            "metadata:\n"
            "  labels:\n"
            "    B: \"2\"\n"
            "    _: \"3\"\n"
            "    a: \"5\"\n"
            "    b: \"1\"\n"
            "    \u00e9: \"4\"\n"
            "  name: x\n");
  // The tree keeps its own order.
  EXPECT_EQ(bj::serialize(*v), bj::serialize(before));
}

TEST(YamlWrite, FailuresNameTheCause) {
  // Deeper than any parsed document can be.
  bj::value deep = "leaf";
  // This wraps the leaf in kMaxDepth + 2 lists, and the move hands the tree on instead of copying
  // it at every level.
  for (std::size_t i = 0; i <= platform::json::kMaxDepth + 1; ++i) deep = bj::array{std::move(deep)};
  auto d = platform::yaml::write(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().key, "yaml.write");
  EXPECT_NE(d.error().detail.find("nesting deeper than 512"), std::string::npos) << d.error().detail;

  // The emitter would turn a noncharacter into U+FFFD: refused, not changed.
  auto nc = platform::yaml::write(bj::object{{"a", "x\xEF\xBF\xBEy"}});
  ASSERT_FALSE(nc);
  EXPECT_NE(nc.error().detail.find("U+FFFE"), std::string::npos) << nc.error().detail;

  // 0xC3 opens a two-byte character, but "(" is no continuation byte, so the string is not UTF-8.
  auto bad = platform::yaml::write(bj::object{{"a", "\xC3("}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().detail.find("UTF-8"), std::string::npos);
}

}  // namespace
