#pragma once
// The line diff of previews: every line of both texts exactly once, in
// order; unchanged lines as context, and inside each changed region the
// removed lines before the added ones. The same two texts always give the
// same lines: execution compares a fresh diff with the stored one line by
// line.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace k8s_core {

struct DiffLine {
  enum class Kind { Context, Added, Removed };
  Kind kind = Kind::Context;
  std::string text;  // without its line break
  bool operator==(const DiffLine&) const = default;
};

// "context", "added", "removed".
std::string_view diff_kind_name(DiffLine::Kind kind);

// The lines of a text, split after each line break; a last line without one
// counts too, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

// A minimal line diff (Myers' algorithm) of `before` and `after`.
std::vector<DiffLine> line_diff(std::string_view before, std::string_view after);

// [{"kind", "text"}, ...]
boost::json::value to_json(const std::vector<DiffLine>& lines);

}  // namespace k8s_core
