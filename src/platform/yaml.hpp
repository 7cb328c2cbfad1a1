#pragma once
// YAML and JSON value trees, both ways.
//
// Reading: YAML nodes and texts (JSON is the YAML subset it is) into JSON
// value trees, typed by YAML 1.2's core schema: quoted and block scalars are
// strings; a plain scalar is null ("", "~", "null"), a boolean ("true",
// "False", ...), an integer (decimal, "0o" octal, "0x" hexadecimal) or a
// float (".5", "1e3", ".inf", ".nan") when it reads as one, else a string.
//
// Writing: the YAML text of a tree, what the object views show and hand out
// as a manifest, and the text previews diff.
//
// One document in block style; the keys of every mapping in ascending byte
// order (sorted while writing, the tree is left as it is). Strings that a
// YAML reader would take for another type ("true", "yes", "off", "null",
// "~", "", "1", "1.5", "0x1F", "1e3", dates) and strings with leading or
// trailing blanks, control characters or line breaks are quoted; multi-line
// texts become literal block scalars where that form carries them exactly.
// Either way the text reads back, by YAML 1.1 and 1.2 readers alike, as the
// same value.
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace YAML {
class Node;
}

namespace platform::yaml {

// The text, ending in a newline. Fails ("yaml.write", the writer's text as
// detail) for a tree nested deeper than json::kMaxDepth, which no parsed
// document reaches.
Result<std::string> write(const boost::json::value& v);

// The tree of one node; nothing when the node cannot be one: a mapping key
// that is not a scalar, nesting deeper than json::kMaxDepth, or more than
// about four million values (aliases are copied where they are used). Mapping keys
// are their scalar texts (a null key is "null"); a repeated key keeps its
// last value.
std::optional<boost::json::value> to_json(const YAML::Node& node);

// The documents of a YAML stream ("---" starts the next one), in text order.
struct Documents {
  // Null documents (empty, only comments, an explicit null) and documents
  // that cannot be a tree are left out; reading goes on after them.
  std::vector<boost::json::value> values;
  // The first syntax error: the parser's text with line and column (both
  // counted from 1), or a document whose aliases expand it past about four
  // million values. Reading ended there; `values` holds the documents that
  // were complete before it.
  std::optional<std::string> syntax_error;
};
Documents parse_yaml_documents(std::string_view text);

}  // namespace platform::yaml
