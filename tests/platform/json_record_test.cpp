/*
 * Checks how JSON documents are read. parse_records() takes a predicate that says which keys are
 * fields of a record: a repeated field is an error, while a repeated key elsewhere is accepted and
 * the later value wins. The UTF-8 checks work on raw bytes, and the file tests separate a missing
 * document from one that cannot be read.
 */
#include "platform/json_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/json.hpp"

namespace fs = std::filesystem;
using namespace platform::json;

namespace {

// Records: the root and every object directly inside "list" (an array);
// "map" and everything under "free" are maps.
bool fields_of_test_document(KeyPath path, std::string_view key) {
  // The path leads to the object that holds the key, and an entry without a value stands for an
  // array position. In {"list":[{"x":1}]} the path for x is "list" and then an empty entry, so x
  // is a field. Keys one level deeper have a path of three entries and are map keys.
  if (path.empty()) return key != "free";
  if (path.size() == 2 && path[0] && *path[0] == "list" && !path[1]) return true;
  return false;
}

struct DupCase {
  const char* name;
  std::string text;
  std::string error;   // empty: accepted
  std::string result;  // compact form when accepted
};

TEST(JsonRecords, DuplicatesOnlyFailInRecords) {
  // Positions count from 1 and point to the closing quote of the second key: column 10 in
  // {"a":1,"a":2}, and column 4 on the second line of the split text.
  const DupCase cases[] = {
      {"record field twice", R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10", ""},
      {"map key twice keeps the later", R"({"map":{"k":1,"k":2}})", "", R"({"map":{"k":2}})"},
      {"unlisted key twice at the root", R"({"free":1,"free":2})", "", R"({"free":2})"},
      {"record inside an array", R"({"list":[{"x":1},{"y":1,"y":2}]})", "duplicate field `y`", ""},
      {"map inside an array element is a map", R"({"list":[{"x":{"z":1,"z":2}}]})", "", R"({"list":[{"x":{"z":2}}]})"},
      {"same key in sibling objects", R"({"list":[{"x":1},{"x":2}]})", "", R"({"list":[{"x":1},{"x":2}]})"},
      {"second line position", "{\"a\":1,\n \"a\":2}", "line 2 column 4", ""},
      {"syntax error", R"({"a":)", "line 1 column", ""},
      {"text after the value", R"({} {})", "extra data", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_records(c.text, fields_of_test_document);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().describe();
      EXPECT_EQ(compact(*r), c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().key, "json.invalid") << c.name;
      // Only part of the detail is compared, so a case may give just the position or just the
      // field.
      EXPECT_NE(r.error().detail.find(c.error), std::string::npos) << c.name << ": " << r.error().detail;
    }
  }
}

TEST(JsonRecords, KeysSplitAcrossEscapesAreCompared) {
  // The parser delivers escaped keys in parts; "a\u0062" is "ab".
  auto r = parse_records(R"({"ab":1,"a\u0062":2})", fields_of_test_document);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail.find("duplicate field `ab`"), std::string::npos);
}

TEST(Utf8, Validation) {
  const std::pair<std::string, bool> cases[] = {
      {"plain", true},
      {"Schl\xC3\xBC" "ssel", true},
      {"\xE2\x80\x94", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3\x28", false},          // bad continuation
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"\xE2\x80", false},          // cut short
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_utf8(text), ok) << text;
  EXPECT_TRUE(starts_with_bom("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(starts_with_bom("{}"));
}

TEST(DocumentBytes, MissingIsNothingOtherFailuresAreErrors) {
  auto dir = fs::temp_directory_path() / ("orvu-docbytes-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  {
    std::ofstream(dir / "doc.json", std::ios::binary) << "{\"k\":1}";
  }
  auto missing = read_document_bytes(dir / "absent.json");
  ASSERT_TRUE(missing);
  // A missing file is a success that holds no bytes.
  EXPECT_FALSE(*missing);
  auto present = read_document_bytes(dir / "doc.json");
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, "{\"k\":1}");
  auto folder = read_document_bytes(dir / "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().key, "io.read");
  EXPECT_EQ(folder.error().param("error"), "Is a directory (os error 21)");
  // A path that goes through a regular file is an error, not a missing document.
  auto below_file = read_document_bytes(dir / "doc.json" / "x");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().param("error"), "Not a directory (os error 20)");
  fs::remove_all(dir);
}

}  // namespace
