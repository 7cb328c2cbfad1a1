#pragma once
// Every JSON parse goes through these entry points: they raise Boost.JSON's
// nesting limit (Kubernetes objects and CRD schemas nest far deeper than its
// default of 32), detect duplicate keys in documents, and write documents with
// a two-space indent atomically.
#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.hpp"

namespace platform::json {

namespace bj = boost::json;

// Deeper than any real object or schema; deep enough that a hostile document
// is refused before it exhausts the stack.
inline constexpr std::size_t kMaxDepth = 512;

// Parses wire data (API responses, messages): syntax and depth checked, the
// last of duplicate keys kept. Errors carry the key "json.invalid" with the
// parameters message, line and column.
Result<bj::value> parse(std::string_view text);

// Parses a stored document: like parse(), and a key that occurs twice in one
// object makes the whole document unreadable ("duplicate field `k`").
Result<bj::value> parse_document(std::string_view text);

// Two-space indent, "key": value, {} and [] for empty containers, no trailing
// newline. Doubles keep a fraction or exponent so they read back as doubles.
std::string pretty(const bj::value& v);
// The same writer without whitespace.
std::string compact(const bj::value& v);
// Reorders the keys of every object in the tree into ascending byte order
// (the order the back end answers and renders objects in; parsed trees keep
// the sender's order). Values are moved, not copied.
void sort_keys(bj::value& v);

// Appends `text` as a JSON string literal, quotes included, escaped exactly as
// Boost.JSON's serializer escapes it (control characters, '"' and '\\'; all
// other bytes as they are). For writers that make JSON text directly.
void append_quoted(std::string& out, std::string_view text);

// What becomes of the ".tmp" file when it was written but could not be renamed
// over the target. Documents whose format keeps the complete new text beside
// the old one (a later save replaces it) keep it; the default removes it.
enum class FailedRename { RemoveTemp, KeepTemp };

// Writes bytes atomically: parent created, written to the name plus ".tmp",
// flushed and fsynced, renamed over the target, parent fsynced. On failure the
// ".tmp" is removed (after a failed rename only with RemoveTemp) and the
// target left untouched. Error key "io.write" with path and error
// ("<os text> (os error N)").
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               FailedRename failed_rename = FailedRename::RemoveTemp);
// pretty(v) plus a final newline, written atomically.
Result<void> write_document(const std::filesystem::path& path, const bj::value& v);

// Reads the fields of one object for a typed reader: missing keys take
// defaults, unknown keys are ignored, a wrong type or a missing required key
// is an error naming the key. Errors carry the key "json.field" with the
// parameter message (for example "missing field `host`").
class Fields {
 public:
  explicit Fields(const bj::object& o) : obj_(&o) {}
  // The value as an object, or "invalid type: expected an object" for `what`.
  static Result<Fields> of(const bj::value& v, std::string_view what = "value");

  const bj::object& object() const { return *obj_; }
  // The raw value; null when absent.
  const bj::value* get(std::string_view key) const;
  bool has(std::string_view key) const;  // present and not null

  Result<std::string> str(std::string_view key) const;
  Result<std::optional<std::string>> opt_str(std::string_view key) const;
  Result<std::string> str_or(std::string_view key, std::string_view def) const;
  Result<bool> boolean(std::string_view key) const;
  Result<bool> bool_or(std::string_view key, bool def) const;
  Result<double> number(std::string_view key) const;
  Result<const bj::object*> obj(std::string_view key) const;
  Result<const bj::object*> opt_obj(std::string_view key) const;  // nullptr when absent or null
  Result<const bj::array*> arr(std::string_view key) const;
  Result<const bj::array*> opt_arr(std::string_view key) const;

  // Whole numbers in the range of T; negatives, fractions and exponents refused.
  template <class T>
  Result<T> integer(std::string_view key) const {
    const bj::value* v = get(key);
    if (!v || v->is_null()) return missing(key);
    return to_integer<T>(*v, key);
  }
  template <class T>
  Result<T> integer_or(std::string_view key, T def) const {
    const bj::value* v = get(key);
    if (!v || v->is_null()) return def;
    return to_integer<T>(*v, key);
  }
  template <class T>
  Result<std::optional<T>> opt_integer(std::string_view key) const {
    const bj::value* v = get(key);
    if (!v || v->is_null()) return std::optional<T>{};
    ORVU_TRY(T n, to_integer<T>(*v, key));
    return std::optional<T>{n};
  }

  template <class T>
  static Result<T> to_integer(const bj::value& v, std::string_view key) {
    static_assert(std::is_integral_v<T>);
    if (v.is_int64()) {
      auto n = v.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0) return out_of_range(key, std::to_string(n));
        if (static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return out_of_range(key, std::to_string(n));
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
          return out_of_range(key, std::to_string(n));
      }
      return static_cast<T>(n);
    }
    if (v.is_uint64()) {
      auto n = v.get_uint64();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(key, std::to_string(n));
      return static_cast<T>(n);
    }
    return wrong_type(key, "an integer", v);
  }

  static std::unexpected<Error> missing(std::string_view key);
  static std::unexpected<Error> wrong_type(std::string_view key, std::string_view expected, const bj::value& found);
  static std::unexpected<Error> out_of_range(std::string_view key, std::string_view value);

 private:
  const bj::object* obj_;
};

// "a string", "a number", ... for messages.
std::string_view kind_name(const bj::value& v);

}  // namespace platform::json
