/*
 * Checks that errors found while reading JSON can be traced back to a place in the source text. A
 * parsed value holds no positions, so a reader's error carries a pointer, and with_position
 * resolves it against the same text that was parsed to add line and column. The first tests cover
 * that lookup on raw text. The next ones drive it from end to end through small sample readers,
 * where outer_from calls inner_from for the elements of an array. The last one covers the
 * temporary file that stays behind when a rename fails.
 */
#include "platform/json_strict.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/json.hpp"

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace platform::json;

namespace {

struct LocateCase {
  const char* name;
  std::string text;
  std::string pointer;
  std::optional<std::string> rest;  // the text from the located offset on; nothing: not found
};

TEST(JsonLocate, FindsTheValueAPointerNames) {
  const LocateCase cases[] = {
      {"root", R"(  {"a": 1})", "", R"({"a": 1})"},
      {"key", R"({"a": 1, "b": [true]})", "/b", "[true]}"},
      {"nested through arrays", R"({"a": [{"x": 1}, {"x": {"y": "z"}}]})", "/a/1/x/y", R"("z"}}]})"},
      {"the later of two equal keys", R"({"k": 1, "k": 2})", "/k", "2}"},
      {"key with escapes", R"({"a\u0062": 7})", "/ab", "7}"},
      {"strings holding brackets and quotes are skipped",
       R"({"s": "}]\"{", "t": {"u": "]"}, "v": 3})", "/v", "3}"},
      {"slash and tilde escaped in the pointer", R"({"a/b": {"c~d": 5}})", "/a~1b/c~0d", "5}}"},
      {"index past the end", R"([1, 2])", "/2", std::nullopt},
      {"index that is no number", R"([1, 2])", "/x", std::nullopt},
      {"absent key", R"({"a": 1})", "/b", std::nullopt},
      {"into a scalar", R"({"a": 1})", "/a/b", std::nullopt},
      {"empty containers", R"({"a": {}, "b": [], "c": 0})", "/c", "0}"},
  };
  // The text is parsed first, so a failure further down lies in the lookup and not in a malformed
  // case. ASSERT leaves the whole test at once, while EXPECT lets the later cases run.
  for (const auto& c : cases) {
    ASSERT_TRUE(parse(c.text)) << c.name;
    auto at = locate(c.text, c.pointer);
    if (!c.rest) {
      EXPECT_FALSE(at) << c.name;
      continue;
    }
    ASSERT_TRUE(at) << c.name;
    // Comparing the tail of the text pins down where the value starts, not where it ends. In the
    // "key" case /b lies at offset 14, so the tail is the array plus the closing brace of the
    // object around it.
    EXPECT_EQ(std::string(c.text).substr(*at), *c.rest) << c.name;
  }
}

TEST(JsonLocate, MembersKeepKeysGivenTwice) {
  // The string holding a bracket inside x checks that the size of b is not cut short at a bracket
  // within quotes.
  std::string text = R"({"m": {"a": 1, "b": {"x": [1, "]"]}, "a": "two"}, "n": 0})";
  auto ms = members(text, "/m");
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].key, "a");
  EXPECT_EQ(text.substr(ms[0].offset, ms[0].size), "1");
  EXPECT_EQ(ms[1].key, "b");
  EXPECT_EQ(text.substr(ms[1].offset, ms[1].size), R"({"x": [1, "]"]})");
  EXPECT_EQ(text.substr(ms[2].offset, ms[2].size), R"("two")");
  // A scalar and an absent pointer both give an empty list, so a caller cannot tell them apart
  // from the list alone.
  EXPECT_TRUE(members(text, "/n").empty());
  EXPECT_TRUE(members(text, "/none").empty());

  // An error about one of them is placed relative to where it begins.
  auto e = platform::Error::make("json.field", {{"message", "bad"}, {"pointer", "/x/1"}});
  // The pointer /x/1 is relative to member b, whose value starts at offset 20. Within that value
  // the string lies 10 bytes in, so it is at offset 30 of the whole text, which is column 31
  // counted from 1.
  EXPECT_EQ(with_position(e, text, ms[1].offset).detail, "bad at line 1 column 31");
}

// A small record reader in the way the stored documents use Record.
struct Inner {
  std::uint16_t port = 22;
};
platform::Result<Inner> inner_from(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "inner"));
  Inner i;
  // The target type sets the accepted range: for 16 unsigned bits, 70000 and -1 are refused
  // instead of being wrapped. The default passed here replaces the initializer in Inner, so the
  // two must be kept equal.
  ORVU_TRY(i.port, r.whole_or<std::uint16_t>("port", 22));
  return i;
}
struct Outer {
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
  std::vector<Inner> inners;
};
platform::Result<Outer> outer_from(const bj::value& v) {
  ORVU_TRY(Record r, Record::of(v, "outer"));
  Outer o;
  ORVU_TRY(o.name, r.text("name"));
  ORVU_TRY(o.flag, r.boolean_or("flag", false));
  ORVU_TRY(o.note, r.optional_text("note"));
  // The pointer is null when the key is absent, which leaves the vector empty. A JSON null is not
  // treated as absence here, unlike for note, and ends in a type error.
  ORVU_TRY(const bj::array* inners, r.array_or_absent("inners"));
  if (inners) {
    // The error's pointer is completed on the way out. For a bad port in the second element, the
    // index and then "inners" go in front, giving /inners/1/port, which the table below sees as
    // column 39.
    ORVU_TRY(o.inners, under(read_each<Inner>(*inners, inner_from), "inners"));
  }
  return o;
}

struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // the whole detail of the positioned error; empty: reads
};

TEST(JsonRecordReader, ErrorsNameTheValueWithLineAndColumn) {
  const ReadCase cases[] = {
      {"defaults", R"({"name": "n"})", ""},
      {"note null is no note", R"({"name": "n", "note": null})", ""},
      {"missing field at the object", "{\n  \"flag\": true\n}", "missing field `name` at line 1 column 1"},
      {"null where a boolean is required", "{\"name\": \"n\",\n \"flag\": null}",
       "invalid type for `flag`: expected a boolean, found null at line 2 column 10"},
      {"null where a text is required", R"({"name": null})",
       "invalid type for `name`: expected a string, found null at line 1 column 10"},
      {"array null refused", R"({"name": "n", "inners": null})",
       "invalid type for `inners`: expected an array, found null at line 1 column 25"},
      {"out of range inside an array", "{\"name\": \"n\", \"inners\": [{}, {\"port\": 70000}]}",
       "invalid value for `port`: 70000 is out of range at line 1 column 39"},
      {"negative", R"({"name": "n", "inners": [{"port": -1}]})",
       "invalid value for `port`: -1 is out of range at line 1 column 35"},
      {"decimal", R"({"name": "n", "inners": [{"port": 1.5}]})",
       "invalid type for `port`: expected an integer, found a floating-point number at line 1 column 35"},
      {"exponent", R"({"name": "n", "inners": [{"port": 1e2}]})",
       "invalid type for `port`: expected an integer, found a floating-point number at line 1 column 35"},
      {"element not an object", R"({"name": "n", "inners": [5]})",
       "invalid type for `inner`: expected an object, found an integer at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.name;
    auto r = outer_from(*v);
    if (c.error.empty()) {
      // The streamed message is evaluated just when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r) << c.name << ": " << r.error().describe();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // This must be the text that v was parsed from, or the pointer would resolve to a wrong place.
    auto e = with_position(r.error(), c.text);
    EXPECT_EQ(e.key, "json.invalid") << c.name;
    EXPECT_EQ(e.detail, c.error) << c.name;
  }
}

TEST(JsonRecordReader, WordsAndNumbers) {
  auto v = parse(R"({"w": "b", "bad": "z", "n": 2, "f": 0.5, "s": "1"})");
  ASSERT_TRUE(v);
  auto r = Record::of(*v, "x");
  ASSERT_TRUE(r);
  constexpr std::array<std::string_view, 2> words = {"a", "b"};
  // word yields the index in the list, so "b" gives 1. Reordering the list changes the meaning of
  // the result.
  EXPECT_EQ(r->word("w", words).value(), 1u);
  auto bad = r->word("bad", words);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "unknown variant `z`, expected one of `a`, `b`");
  EXPECT_EQ(pointer_of(bad.error()), "/bad");
  EXPECT_EQ(r->number("n").value(), 2.0);
  EXPECT_EQ(r->number("f").value(), 0.5);
  EXPECT_FALSE(r->number("s"));
  EXPECT_EQ(pointer_of(r->number("missing").error()), "");
}

TEST(JsonAtomicWrite, KeepTempLeavesTheWrittenTempAfterAFailedRename) {
  auto dir = fs::temp_directory_path() / ("orvu-strict-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  auto target = dir / "doc.json";
  // A non-empty directory cannot be replaced by a file, not even by root.
  fs::create_directories(target / "child");
  // The content goes to doc.json.tmp first and is then renamed onto the target. The rename is the
  // step that fails here, so the complete new content is in the temporary file by then.
  auto r = write_file_atomic(target, "new", FailedRename::KeepTemp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "io.write");
  EXPECT_TRUE(fs::is_directory(target / "child"));
  std::ifstream tmp(target.string() + ".tmp");
  std::string content((std::istreambuf_iterator<char>(tmp)), {});
  EXPECT_EQ(content, "new");
  fs::remove_all(dir);
}

}  // namespace
