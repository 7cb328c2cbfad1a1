#pragma once
// Strict reading of stored documents whose objects are of two sorts: records,
// with a fixed set of fields, and maps, keyed by names the user chose. A field
// given twice in a record makes the document unreadable; a name given twice in
// a map is no fault (the later entry wins, as JSON readers usually do), and
// neither is a key twice inside a value the reader does not interpret.
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace platform::json {

// The place of an object inside the document: the keys leading to it from the
// root, with std::nullopt for each array element on the way.
using KeyPath = std::span<const std::optional<std::string>>;

// Decides whether `key`, met a second time in the object at `path`, is a field
// of a record (and so an error).
using IsRecordField = std::function<bool(KeyPath path, std::string_view key)>;

// Parses like parse(): syntax, depth and trailing text checked, the last of
// duplicate keys kept. A duplicate that `is_field` calls a record field fails
// with "json.invalid", message "duplicate field `k`" and its line and column.
Result<boost::json::value> parse_records(std::string_view text, const IsRecordField& is_field);

// Reads a stored document's bytes whole. Nothing when no entry exists at the
// path; any other failure (a folder in its place, no permission, ...) is
// "io.read" with the parameters path and error ("<os text> (os error N)").
Result<std::optional<std::string>> read_document_bytes(const std::filesystem::path& path);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// True when the text begins with the UTF-8 byte-order mark.
bool starts_with_bom(std::string_view text) noexcept;

}  // namespace platform::json
