#include "platform/yaml.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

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
        if (kv.first.Tag() == "?") {
          EXPECT_TRUE(read_back(kv.first).is_string()) << kv.first.Scalar();
        }
        o[kv.first.Scalar()] = read_back(kv.second);
      }
      return o;
    }
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      if (n.Tag() != "?") return bj::value(s);
      if (s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
      bool b;
      if (YAML::convert<bool>::decode(n, b)) return b;
      long long i;
      if (YAML::convert<long long>::decode(n, i)) return i;
      double d;
      if (YAML::convert<double>::decode(n, d)) return d;
      return bj::value(s);
    }
    default:
      return "undefined";
  }
}

bj::value round_trip(const bj::value& v) {
  auto text = platform::yaml::write(v);
  EXPECT_TRUE(text) << text.error().describe();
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
  for (std::size_t i = 0; i < strings.size(); ++i) data["k" + std::to_string(100 + i)] = strings[i];
  // Keys that read as other types as well.
  for (const auto& s : strings) data[s] = "v";
  const bj::value v = bj::object{{"data", data}, {"list", bj::value_from(strings)}};
  EXPECT_EQ(round_trip(v), v);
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
  EXPECT_NE(text->find("whole float: 2.0\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("empty map: {}\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("empty list: []\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("big: 18446744073709551615\n"), std::string::npos) << *text;
}

TEST(YamlWrite, OneBlockDocumentWithKeysInByteOrder) {
  auto v = platform::json::parse(
      R"({"metadata":{"name":"x","labels":{"b":"1","B":"2","_":"3","\u00e9":"4","a":"5"}},"kind":"ConfigMap",)"
      R"("apiVersion":"v1","data":{"script":"#!/bin/sh\necho hi\n"}})");
  ASSERT_TRUE(v);
  const bj::value before = *v;
  auto text = platform::yaml::write(*v);
  ASSERT_TRUE(text) << text.error().describe();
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
  for (std::size_t i = 0; i <= platform::json::kMaxDepth + 1; ++i) deep = bj::array{std::move(deep)};
  auto d = platform::yaml::write(deep);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().key, "yaml.write");
  EXPECT_NE(d.error().detail.find("nesting deeper than 512"), std::string::npos) << d.error().detail;

  // The emitter would turn a noncharacter into U+FFFD: refused, not changed.
  auto nc = platform::yaml::write(bj::object{{"a", "x\xEF\xBF\xBEy"}});
  ASSERT_FALSE(nc);
  EXPECT_NE(nc.error().detail.find("U+FFFE"), std::string::npos) << nc.error().detail;

  auto bad = platform::yaml::write(bj::object{{"a", "\xC3("}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().detail.find("UTF-8"), std::string::npos);
}

}  // namespace
