/*
 * Checks line_diff in two ways: a table of small before/after pairs with the exact lines expected,
 * and one longer pair whose two texts must be rebuildable from the result. The marks helper folds
 * each line's kind and text into one string, so a single comparison covers kind, text and order.
 */
#include "k8s_core/line_diff.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace k8s_core {
namespace {

namespace bj = boost::json;

// "+a", "-b", " c": the lines in the diff's order.
std::vector<std::string> marks(const std::vector<DiffLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    out.push_back((l.kind == DiffLine::Kind::Added ? "+" : l.kind == DiffLine::Kind::Removed ? "-" : " ") + l.text);
  return out;
}

TEST(LineDiff, Table) {
  struct Case {
    std::string name;
    std::string before, after;
    std::vector<std::string> lines;
  };
  // Inputs are whole texts, expectations are lines without their break. So "a\nb" against "a\nb\n"
  // gives only context lines, while the empty line in "a\n\nb\n" shows up as a bare "-".
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", "a\nb\n", {" a", " b"}},
      {"insert", "a\nc\n", "a\nb\nc\n", {" a", "+b", " c"}},
      {"delete", "a\nb\nc\n", "a\nc\n", {" a", "-b", " c"}},
      {"replaced region: removed before added", "a\nb\nc\nd\n", "a\nx\ny\nd\n", {" a", "-b", "-c", "+x", "+y", " d"}},
      {"two regions", "a\nb\nc\nd\ne\n", "a\nB\nc\nd\nE\n", {" a", "-b", "+B", " c", " d", "-e", "+E"}},
      {"empty before", "", "a\nb\n", {"+a", "+b"}},
      {"empty after", "a\nb\n", "", {"-a", "-b"}},
      {"both empty", "", "", {}},
      {"no final line break counts as a line", "a\nb", "a\nc", {" a", "-b", "+c"}},
      {"a final line break alone changes nothing", "a\nb", "a\nb\n", {" a", " b"}},
      {"empty lines are lines", "a\n\nb\n", "a\nb\n", {" a", "-", " b"}},
  };
  for (const auto& c : cases) {
    const auto lines = line_diff(c.before, c.after);
    EXPECT_EQ(marks(lines), c.lines) << c.name;
    // The same two texts always give the same lines.
    EXPECT_EQ(line_diff(c.before, c.after), lines) << c.name;
  }
}

TEST(LineDiff, EveryLineOnceInOrderAndJson) {
  // x and y swap places, so a diff in order cannot keep both as context.
  const std::string before = "k: 1\nx: a\ny: b\nz: c\nw: 9\n", after = "k: 1\ny: b\nx: a\nz: C\nv: 0\nw: 9\n";
  const auto lines = line_diff(before, after);
  std::string rebuilt_before, rebuilt_after;
  for (const auto& l : lines) {
    // Context lines go into both texts, removed and added ones into one each, so a dropped,
    // doubled or misplaced line breaks a comparison below. Appending a break fits because both
    // inputs end in one.
    if (l.kind != DiffLine::Kind::Added) rebuilt_before += l.text + "\n";
    if (l.kind != DiffLine::Kind::Removed) rebuilt_after += l.text + "\n";
  }
  EXPECT_EQ(rebuilt_before, before);
  EXPECT_EQ(rebuilt_after, after);
  EXPECT_EQ(bj::serialize(to_json(line_diff("a\n", "b\na\n"))),
            R"([{"kind":"added","text":"b"},{"kind":"context","text":"a"}])");
}

}  // namespace
}  // namespace k8s_core
