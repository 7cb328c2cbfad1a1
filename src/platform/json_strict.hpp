#pragma once
// Strict typed reading of stored documents, with errors that say where they
// are. Unlike Fields (which reads loose wire data and takes null for absent),
// a Record treats null as a value: a key that must hold a number, a boolean or
// an array refuses null, and only keys declared optional accept it.
//
// Every error of a Record carries the parameter "pointer", the JSON pointer
// (RFC 6901) of the value it is about, relative to the value the reader was
// given ("" for the object itself, as for a missing field). Readers of nested
// values prefix it with `under`, so the error of a whole document names the
// exact value; `with_position` then turns that into the line and column of the
// value in the document's text.
#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace platform::json {

inline constexpr std::string_view kPointerParam = "pointer";

// The pointer of an error ("" when it has none).
std::string_view pointer_of(const Error& e);
// The error, now about a value one level down: `key` (or `index`) prefixed to
// its pointer.
Error under(Error e, std::string_view key);
Error under(Error e, std::size_t index);
template <class T>
Result<T> under(Result<T>&& r, std::string_view key) {
  if (r) return std::move(r);
  return std::unexpected(under(std::move(r).error(), key));
}
template <class T>
Result<T> under(Result<T>&& r, std::size_t index) {
  if (r) return std::move(r);
  return std::unexpected(under(std::move(r).error(), index));
}

// The byte offset at which the value named by `pointer` begins in `text`, a
// document that parse() accepted. Of a key given twice in one object the later
// one counts, as it does when the document is read. Nothing when the pointer
// names no value.
std::optional<std::size_t> locate(std::string_view text, std::string_view pointer);

// One member of an object as it stands in the text.
struct Member {
  std::string key;
  std::size_t offset = 0;  // where its value begins
  std::size_t size = 0;    // the length of its value's text
};
// The members of the object that `pointer` names in `text` (a document that
// parse() accepted), in the order of the text, keys given twice included; so
// values that the parsed object no longer holds can still be checked.
std::vector<Member> members(std::string_view text, std::string_view pointer);

// A reader's error about the document `text` as a parse error: key
// "json.invalid" with the parameters message, line and column (of the value
// its pointer names; the document's start when it names none) and the detail
// "<message> at line L column C", the form of every other parse error. With
// `base`, the pointer is relative to the value that begins at that offset.
Error with_position(const Error& e, std::string_view text, std::size_t base = 0);

// The reader's error for a value of the wrong kind, at the value itself.
std::unexpected<Error> wrong_kind(std::string_view what, std::string_view expected, const boost::json::value& found);
// An enumeration word that is not one of `words`: "unknown variant `x`,
// expected one of `a`, `b`".
std::unexpected<Error> unknown_word(std::string_view word, std::span<const std::string_view> words);

class Record {
 public:
  // The value as a record, or "invalid type for `what`: expected an object".
  static Result<Record> of(const boost::json::value& v, std::string_view what);

  const boost::json::object& object() const { return *obj_; }
  // The raw value; nullptr when the key is absent.
  const boost::json::value* get(std::string_view key) const { return obj_->if_contains(key); }

  // Texts: required (null refused), with a default (null refused), optional
  // (missing or null give nothing).
  Result<std::string> text(std::string_view key) const;
  Result<std::string> text_or(std::string_view key, std::string_view def) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;

  Result<bool> boolean_or(std::string_view key, bool def) const;

  // Any JSON number, whole or not; required.
  Result<double> number(std::string_view key) const;

  // Whole numbers in the range of T; negatives, fractions and exponents refused.
  template <class T>
  Result<T> whole(std::string_view key) const {
    const auto* v = get(key);
    if (!v) return missing(key);
    return under(Fields::to_integer<T>(*v, key), key);
  }
  template <class T>
  Result<T> whole_or(std::string_view key, T def) const {
    const auto* v = get(key);
    if (!v) return def;
    return under(Fields::to_integer<T>(*v, key), key);
  }
  // Missing or null give nothing.
  template <class T>
  Result<std::optional<T>> optional_whole(std::string_view key) const {
    const auto* v = get(key);
    if (!v || v->is_null()) return std::optional<T>{};
    ORVU_TRY(T n, under(Fields::to_integer<T>(*v, key), key));
    return std::optional<T>{n};
  }

  // One of `words`, as its index; required.
  Result<std::size_t> word(std::string_view key, std::span<const std::string_view> words) const;

  // Arrays: required; or nullptr when missing (null refused).
  Result<const boost::json::array*> array(std::string_view key) const;
  Result<const boost::json::array*> array_or_absent(std::string_view key) const;

  // Objects (the value itself, for a nested reader): required; nullptr when
  // missing (null refused); nullptr when missing or null.
  Result<const boost::json::value*> object_value(std::string_view key) const;
  Result<const boost::json::value*> object_or_absent(std::string_view key) const;
  Result<const boost::json::value*> optional_object(std::string_view key) const;

  // A missing required key, at the object.
  static std::unexpected<Error> missing(std::string_view key);

 private:
  explicit Record(const boost::json::object& o) : obj_(&o) {}
  const boost::json::object* obj_;
};

// Reads every element of an array with `read` (const value& -> Result<T>),
// each error under its index.
template <class T, class F>
Result<std::vector<T>> read_each(const boost::json::array& a, F&& read) {
  std::vector<T> out;
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ORVU_TRY(T item, under(read(a[i]), i));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace platform::json
