#pragma once
// YAML text of JSON value trees: what the object views show and hand out as
// a manifest, and the text previews diff.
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

#include <string>

#include "platform/error.hpp"

namespace platform::yaml {

// The text, ending in a newline. Fails ("yaml.write", the writer's text as
// detail) for a tree nested deeper than json::kMaxDepth, which no parsed
// document reaches.
Result<std::string> write(const boost::json::value& v);

}  // namespace platform::yaml
