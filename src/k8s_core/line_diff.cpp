/*
 * Turns two texts into a list of context, removed and added lines, and that list into JSON. Both
 * texts are cut into views, dtl computes the edit script over them, and the script is regrouped so
 * that removals come first in each changed region. The views point into the caller's texts, while
 * the resulting lines own copies.
 */
#include "k8s_core/line_diff.hpp"

#include <dtl/dtl.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace k8s_core {

namespace bj = boost::json;

std::string_view diff_kind_name(DiffLine::Kind kind) {
  switch (kind) {
    case DiffLine::Kind::Added: return "added";
    case DiffLine::Kind::Removed: return "removed";
    case DiffLine::Kind::Context: break;
  }
  return "context";
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  // A break at the very end opens no further line: "a\n" gives just "a", while "a\n\nb" gives "a",
  // an empty line and "b".
  while (from < text.size()) {
    const auto end = text.find('\n', from);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

std::vector<DiffLine> line_diff(std::string_view before, std::string_view after) {
  using Lines = std::vector<std::string_view>;
  const Lines a = split_lines(before), b = split_lines(after);
  dtl::Diff<std::string_view, Lines> diff(a, b);
  diff.onHuge();
  diff.compose();
  std::vector<DiffLine> out;
  out.reserve(a.size() + b.size());
  // The edit script may interleave the two sides of a changed region; each
  // region is written removed lines first.
  std::vector<std::string_view> added;
  // Writes the held-back additions: the script -a +x -b +y comes out as -a -b +x +y. Without the
  // call before each context line, additions would slip behind unchanged text; without the last
  // one, those at the end would be lost.
  const auto flush = [&] {
    for (auto t : added) out.push_back(DiffLine{DiffLine::Kind::Added, std::string(t)});
    added.clear();
  };
  for (const auto& [text, info] : diff.getSes().getSequence()) {
    switch (info.type) {
      case dtl::SES_COMMON:
        flush();
        out.push_back(DiffLine{DiffLine::Kind::Context, std::string(text)});
        break;
      case dtl::SES_DELETE: out.push_back(DiffLine{DiffLine::Kind::Removed, std::string(text)}); break;
      case dtl::SES_ADD: added.push_back(text); break;
    }
  }
  flush();
  return out;
}

bj::value to_json(const std::vector<DiffLine>& lines) {
  bj::array out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    bj::object o;
    o.reserve(2);
    o.emplace("kind", diff_kind_name(l.kind));
    o.emplace("text", l.text);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace k8s_core
