/*
 * Covers the two ways of reading JSON, the typed access to fields, the printed forms and the
 * replacement of files on disk. parse_document refuses duplicate keys and very deep nesting, while
 * parse, the wire parser, keeps the last duplicate. Fields then reads typed values out of a parsed
 * object and words its errors by key. The write tests rely on the temporary file being the
 * target's name plus ".tmp" in the same directory, and each works in its own directory from
 * temp_dir.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace bj = boost::json;
using namespace platform::json;

namespace {

// Builds depth objects, one inside the other, around the number 1: nested(2) gives {"a":{"a":1}}.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "}";
  return s;
}

// Gives an empty directory whose name holds the process id and the test's name, so parallel runs
// do not meet. It must be called from within a running test, since current_test_info() is null
// elsewhere. The caller removes the directory.
std::filesystem::path temp_dir() {
  auto base = std::filesystem::temp_directory_path() / ("orvu-json-" + std::to_string(::getpid()) + "-" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  return base;
}

// Reads the file byte for byte. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

struct DocCase {
  const char* name;
  std::string text;
  bool ok;
  const char* message;  // substring of the error's detail
};

TEST(JsonDocument, StrictReaderTable) {
  const DocCase cases[] = {
      {"plain object", R"({"a": 1, "b": [true, null]})", true, ""},
      {"duplicate key", R"({"a": 1, "a": 2})", false, "duplicate field `a` at line 1"},
      {"duplicate key in nested object on line 3", "{\n \"x\": {\n  \"k\": 1, \"k\": 2}}", false,
       "duplicate field `k` at line 3"},
      {"same key in sibling objects", R"([{"a": 1}, {"a": 2}])", true, ""},
      {"syntax error", R"({"a": })", false, "line 1 column"},
      {"trailing text", R"({} x)", false, "line 1"},
      {"empty", "", false, ""},
      {"depth 100", nested(100), true, ""},
      {"depth beyond limit", nested(600), false, "too deep"},
  };
  for (const auto& c : cases) {
    auto r = parse_document(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // A document accepted by mistake was already reported above and has no error to look at, so
    // both conditions are needed. An empty message matches any detail, because find("") returns 0.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().key, "json.invalid") << c.name;
      EXPECT_NE(r.error().detail.find(c.message), std::string::npos) << c.name << ": " << r.error().detail;
    }
  }
}

// The wire parser accepts duplicates, so a syntax error after one is placed
// where it is, not at the duplicate.
TEST(JsonDocument, WireParserPlacesSyntaxErrorAfterADuplicate) {
  auto r = parse("{\"a\": 1, \"a\": 2,\n\n \"b\": }");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("line 3"), std::string::npos) << r.error().detail;
}

// A link planted under the temporary name is removed, never written through.
TEST(JsonAtomicWrite, PlantedTempSymlinkIsNotFollowed) {
  auto dir = temp_dir();
  auto target = dir / "doc.json";
  auto victim = dir / "victim";
  { std::ofstream(victim) << "keep"; }
  // The symbolic link comes first, then a hard link, which is an ordinary file to open() and so
  // has to be unlinked instead of detected. The second round also needs the temporary name to be
  // free again, since create_hard_link throws if it exists.
  for (bool hard : {false, true}) {
    if (hard) std::filesystem::create_hard_link(victim, target.string() + ".tmp");
    else std::filesystem::create_symlink(victim, target.string() + ".tmp");
    ASSERT_TRUE(write_file_atomic(target, hard ? "new, hard" : "new"));
    // Opening the planted name for writing would have truncated the victim through either kind of
    // link.
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(slurp(target), hard ? "new, hard" : "new");
    // Had the link itself been renamed into place, the target would now be a link to the victim.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
  }
  std::filesystem::remove_all(dir);
}

TEST(JsonDocument, WireParserKeepsLastDuplicateAndReadsDeepObjects) {
  auto r = parse(R"({"a": 1, "a": 2})");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->at("a").as_int64(), 2);
  // Depth 200 lies beyond the 100 shown for the strict reader, so the wire parser needs to allow
  // at least this much.
  auto deep = parse(nested(200));
  ASSERT_TRUE(deep) << deep.error().describe();
}

TEST(JsonFields, TypedReaderTable) {
  auto doc = parse_document(R"({"s": "x", "n": 5, "neg": -1, "frac": 1.5, "exp": 1e3, "big": 70000,
                                "b": true, "nul": null, "o": {}, "a": [], "unknown": {"deep": 1}})");
  ASSERT_TRUE(doc);
  auto f = Fields::of(*doc);
  ASSERT_TRUE(f);

  EXPECT_EQ(*f->str("s"), "x");
  EXPECT_EQ(f->str("missing").error().detail, "missing field `missing`");
  EXPECT_EQ(f->str("nul").error().detail, "missing field `nul`");  // null for a required key
  EXPECT_EQ(f->str("n").error().detail, "invalid type for `n`: expected a string, found an integer");
  EXPECT_EQ(*f->str_or("missing", "dflt"), "dflt");
  // There are two layers here: the read succeeds, and the optional inside it is empty. A null for
  // an optional key is no error.
  EXPECT_FALSE(f->opt_str("nul")->has_value());

  EXPECT_EQ(*f->integer<std::uint64_t>("n"), 5u);
  EXPECT_FALSE(f->integer<std::uint64_t>("neg"));
  EXPECT_FALSE(f->integer<std::uint64_t>("frac"));
  // 1e3 is a whole number in value, but it is written as a floating-point number, and that form is
  // refused for integers just as 1.5 is.
  EXPECT_FALSE(f->integer<std::uint64_t>("exp"));
  EXPECT_EQ(f->integer<std::uint16_t>("big").error().detail, "invalid value for `big`: 70000 is out of range");
  EXPECT_EQ(*f->integer<std::int32_t>("neg"), -1);
  EXPECT_EQ(*f->integer_or<std::uint32_t>("missing", 7u), 7u);

  EXPECT_TRUE(*f->boolean("b"));
  EXPECT_FALSE(f->boolean("s"));
  EXPECT_TRUE(*f->bool_or("missing", true));
  EXPECT_TRUE(f->obj("o"));
  // An absent optional object is a success that holds a null pointer, so callers must test the
  // pointer as well as the result.
  EXPECT_EQ(*f->opt_obj("missing"), nullptr);
  EXPECT_FALSE(f->arr("o"));
  EXPECT_DOUBLE_EQ(*f->number("frac"), 1.5);

  EXPECT_FALSE(Fields::of(bj::value(3), "settings"));
  EXPECT_EQ(Fields::of(bj::value(3), "settings").error().detail,
            "invalid type for `settings`: expected an object, found an integer");
}

TEST(JsonPretty, ExactOutput) {
  auto v = parse(R"({"name":"a\"b\n","list":[1,-2,1.5,2.0,true,null],"empty":{},"none":[],
                    "nested":{"x":{"y":[]}},"ctl":"\u0001","utf8":"grüße"})");
  ASSERT_TRUE(v);
  // Fixes the format exactly: keys stay in input order, empty containers close on the same line,
  // and 2.0 keeps its fraction so that it reads back as a floating-point number. Control
  // characters are escaped while UTF-8 is written as it is. There is no final newline;
  // write_document adds that.
  EXPECT_EQ(pretty(*v),
            "{\n"
            "  \"name\": \"a\\\"b\\n\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    2.0,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"nested\": {\n"
            "    \"x\": {\n"
            "      \"y\": []\n"
            "    }\n"
            "  },\n"
            "  \"ctl\": \"\\u0001\",\n"
            "  \"utf8\": \"grüße\"\n"
            "}");
  EXPECT_EQ(compact(*v),
            R"({"name":"a\"b\n","list":[1,-2,1.5,2.0,true,null],"empty":{},"none":[],"nested":{"x":{"y":[]}},"ctl":"\u0001","utf8":"grüße"})");
}

TEST(JsonPretty, RoundTripsLargeAndSmallNumbers) {
  // These are the ends of the ranges: the largest unsigned and smallest signed 64-bit integers,
  // and the smallest positive double. Passing the first through a double would round it up to
  // 2^64, and the comparison would fail.
  auto v = parse(R"([18446744073709551615, -9223372036854775808, 1e300, 0.1, 5e-324])");
  ASSERT_TRUE(v);
  auto again = parse(compact(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*v, *again);
}

TEST(JsonAtomicWrite, WritesDocumentAndCreatesParent) {
  auto dir = temp_dir();
  // Neither a nor b exists yet, so the write has to create both levels.
  auto target = dir / "a" / "b" / "doc.json";
  auto r = write_document(target, bj::value{{"k", 1}});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(slurp(target), "{\n  \"k\": 1\n}\n");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
  std::filesystem::remove_all(dir);
}

TEST(JsonAtomicWrite, FailureLeavesTargetUntouchedAndNoTmp) {
  if (::geteuid() == 0) {
    // root ignores directory permissions; make the rename fail instead by
    // putting a non-empty directory where the target is.
    auto dir = temp_dir();
    auto target = dir / "doc.json";
    std::filesystem::create_directories(target / "child");
    auto r = write_document(target, bj::value{{"k", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "io.write");
    // The system's own error text has to survive into the parameter.
    EXPECT_NE(r.error().param("error").find("(os error"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_directory(target / "child"));
    EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
    std::filesystem::remove_all(dir);
    return;
  }
  auto dir = temp_dir();
  auto target = dir / "doc.json";
  ASSERT_TRUE(write_document(target, bj::value{{"old", true}}));
  ::chmod(dir.c_str(), 0500);
  // Mode 0500 allows reading the directory but not creating the temporary file in it. The mode is
  // restored before the ASSERT, which may leave the test, and remove_all needs the write
  // permission back too.
  auto r = write_document(target, bj::value{{"new", true}});
  ::chmod(dir.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(target), "{\n  \"old\": true\n}\n");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".tmp"));
  std::filesystem::remove_all(dir);
}

TEST(JsonAtomicWrite, ReplacesExistingTarget) {
  auto dir = temp_dir();
  auto target = dir / "doc.json";
  // The first content is the longer one, so writing over the old file in place without truncating
  // it would leave a tail behind "second".
  ASSERT_TRUE(write_file_atomic(target, "first version, longer than the second"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  std::filesystem::remove_all(dir);
}
