/*
 * Ties errors about a parsed value back to places in its source text, and reads record fields
 * strictly. A failed Record reader attaches a JSON Pointer to the bad value, and callers add outer
 * steps with under() as the error travels up. with_position() then follows the finished pointer
 * through the raw text with locate() and turns the byte offset into a line and column. The text
 * walk relies on the text having been accepted by parse() beforehand, since it does not check
 * syntax itself.
 */
#include "platform/json_strict.hpp"

#include "platform/json_scan.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <charconv>
#include <algorithm>
#include <cmath>

namespace platform::json {

namespace bj = boost::json;

namespace {

// Makes one JSON Pointer step out of a key: a/b~c becomes /a~1b~0c. Working character by character
// keeps the '~' of a fresh escape from being escaped again.
std::string pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size() + 1);
  out.push_back('/');
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
  return out;
}

// Steps are added from the inside out, so each new one goes in front. An error at "/id" wrapped
// with index 2 and then with the key "items" ends as "/items/2/id". An error without a pointer
// gets the step as its first.
Error with_pointer_prefix(Error e, const std::string& prefix) {
  for (auto& [k, v] : e.params) {
    if (k == kPointerParam) {
      v.insert(0, prefix);
      return e;
    }
  }
  e.params.emplace_back(std::string(kPointerParam), prefix);
  return e;
}

// Walks a document that parse() already accepted, so it only has to find its
// way, never to judge the text.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::size_t pos() const { return i_; }
  void seek(std::size_t i) { i_ = i; }
  bool done() const { return i_ >= t_.size(); }
  char peek() const { return done() ? '\0' : t_[i_]; }
  void bump() { ++i_; }

  void space() {
    while (!done() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  // The raw text of the string at the position, quotes included.
  std::string_view string() {
    // A backslash and the byte after it are skipped together, so an escaped quote does not end the
    // string. The position can pass the end of the text, which is why done() compares with >= and
    // the length is clamped below.
    auto start = i_;
    ++i_;  // opening quote
    while (!done() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    ++i_;  // closing quote
    return t_.substr(start, std::min(i_, t_.size()) - start);
  }

  // Moves past one value without decoding it. A number or literal runs until a comma, a closing
  // bracket or whitespace.
  void value() {
    char c = peek();
    if (c == '"') {
      string();
      return;
    }
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds, which is enough because accepted text has them
      // properly paired.
      int depth = 0;
      while (!done()) {
        char d = t_[i_];
        // Strings are skipped whole, so brackets inside them do not change the depth.
        if (d == '"') {
          string();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
      return;
    }
    while (!done() && std::string_view(",}] \t\r\n").find(t_[i_]) == std::string_view::npos) ++i_;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

std::string decode_key(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  boost::system::error_code ec;
  auto v = bj::parse(raw, ec);
  if (ec || !v.is_string()) return {};
  return std::string(v.get_string());
}

// Reverses pointer_token() in a single pass. "~01" gives "~1": the first two characters become '~'
// and the 1 is then copied. Replacing "~1" in a separate later pass would wrongly make it a slash.
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out.push_back(token[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

}  // namespace

std::string_view pointer_of(const Error& e) { return e.param(kPointerParam); }

Error under(Error e, std::string_view key) { return with_pointer_prefix(std::move(e), pointer_token(key)); }

Error under(Error e, std::size_t index) { return with_pointer_prefix(std::move(e), "/" + std::to_string(index)); }

// Follows the pointer one step at a time and returns the offset where the value starts, or nothing
// when a step leads nowhere. For {"a":[10,20]} and "/a/1" the first step stops at the bracket at
// offset 5, the second passes over 10 and gives 9. An empty pointer gives the first byte after
// leading whitespace.
std::optional<std::size_t> locate(std::string_view text, std::string_view pointer) {
  Scanner s(text);
  s.space();
  while (!pointer.empty()) {
    if (pointer.front() != '/') return std::nullopt;
    pointer.remove_prefix(1);
    auto end = pointer.find('/');
    auto token = unescape_token(pointer.substr(0, end));
    // The rest keeps its leading slash, which the test at the top of the loop requires.
    pointer = end == std::string_view::npos ? std::string_view{} : pointer.substr(end);

    std::optional<std::size_t> found;
    if (s.peek() == '{') {
      s.bump();
      s.space();
      while (!s.done() && s.peek() != '}') {
        auto key = decode_key(s.string());
        s.space();
        s.bump();  // ':'
        s.space();
        // The walk goes on after a match, because parse() keeps the last of equal keys and the
        // offset has to belong to the value that was kept.
        if (key == token) found = s.pos();  // the later of two equal keys wins
        s.value();
        s.space();
        if (s.peek() == ',') s.bump();
        s.space();
      }
    } else if (s.peek() == '[') {
      std::size_t wanted = 0;
      auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), wanted);
      // The whole token has to be a number; "2x" stops the conversion early and is refused.
      if (ec != std::errc{} || p != token.data() + token.size() || token.empty()) return std::nullopt;
      s.bump();
      s.space();
      for (std::size_t index = 0; !s.done() && s.peek() != ']'; ++index) {
        if (index == wanted) {
          found = s.pos();
          break;
        }
        s.value();
        s.space();
        if (s.peek() == ',') s.bump();
        s.space();
      }
    }
    // Also reached when the current value is a string, number or literal, which has nothing to
    // step into.
    if (!found) return std::nullopt;
    s.seek(*found);
  }
  return s.pos();
}

// Lists the entries of the object at `pointer` in text order, repeated keys included. Offsets
// count from the start of `text`: in {"a": 12} the value has offset 6 and size 2. The result is
// empty both for an empty object and when the pointer leads to no object.
std::vector<Member> members(std::string_view text, std::string_view pointer) {
  std::vector<Member> out;
  auto at = locate(text, pointer);
  if (!at) return out;
  Scanner s(text);
  s.seek(*at);
  if (s.peek() != '{') return out;
  s.bump();
  s.space();
  while (!s.done() && s.peek() != '}') {
    Member m;
    m.key = decode_key(s.string());
    s.space();
    s.bump();  // ':'
    s.space();
    m.offset = s.pos();
    s.value();
    m.size = s.pos() - m.offset;
    out.push_back(std::move(m));
    s.space();
    if (s.peek() == ',') s.bump();
    s.space();
  }
  return out;
}

// `base` is where the document begins inside a larger text. The pointer is followed from there and
// the base added back, so line and column count from the start of the whole text: base 10 and a
// local offset of 9 give 19. A pointer that leads nowhere falls back to the base itself.
Error with_position(const Error& e, std::string_view text, std::size_t base) {
  auto message = e.param("message");
  if (message.empty()) message = e.detail.empty() ? e.describe() : e.detail;
  base = std::min(base, text.size());
  auto offset = base + locate(text.substr(base), pointer_of(e)).value_or(0);
  return detail::invalid_at(text, offset, std::move(message));
}

std::unexpected<Error> wrong_kind(std::string_view what, std::string_view expected, const bj::value& found) {
  return Fields::wrong_type(what, expected, found);
}

// The words are listed in the caller's order, for example "unknown variant `x`, expected one of
// `on`, `off`".
std::unexpected<Error> unknown_word(std::string_view word, std::span<const std::string_view> words) {
  std::string list;
  for (auto w : words) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", w);
  }
  auto m = fmt::format("unknown variant `{}`, expected one of {}", word, list);
  return fail("json.field", {{"message", m}}, m);
}

Result<Record> Record::of(const bj::value& v, std::string_view what) {
  if (!v.is_object()) return Fields::wrong_type(what, "an object", v);
  return Record(v.get_object());
}

// Gets no pointer step for the key, unlike the wrong-type errors below: an absent key has no place
// in the text, so the position falls on the object that lacks it.
std::unexpected<Error> Record::missing(std::string_view key) { return Fields::missing(key); }

Result<std::string> Record::text(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return missing(key);
  if (!v->is_string()) return std::unexpected(under(Fields::wrong_type(key, "a string", *v).error(), key));
  return std::string(v->get_string());
}

Result<std::string> Record::text_or(std::string_view key, std::string_view def) const {
  if (!get(key)) return std::string(def);
  return text(key);
}

// Null is accepted as "no text" here, whereas text() and text_or() have no case for null, and one
// that get() returns fails their string test.
Result<std::optional<std::string>> Record::optional_text(std::string_view key) const {
  const auto* v = get(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  ORVU_TRY(auto s, text(key));
  return std::optional<std::string>{std::move(s)};
}

Result<bool> Record::boolean_or(std::string_view key, bool def) const {
  const auto* v = get(key);
  if (!v) return def;
  if (!v->is_bool()) return std::unexpected(under(Fields::wrong_type(key, "a boolean", *v).error(), key));
  return v->get_bool();
}

Result<double> Record::number(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return missing(key);
  double d;
  if (v->is_double())
    d = v->get_double();
  else if (v->is_int64())
    d = static_cast<double>(v->get_int64());
  else if (v->is_uint64())
    d = static_cast<double>(v->get_uint64());
  else
    return std::unexpected(under(Fields::wrong_type(key, "a number", *v).error(), key));
  // A literal beyond the range of a double reads as infinity, which no
  // document can hold again.
  if (!std::isfinite(d)) return std::unexpected(under(Fields::out_of_range(key, "the number").error(), key));
  return d;
}

// Returns the index of the match, so the order of `words` is part of the contract with the caller:
// with "on", "off" the text "off" gives 1. The comparison is exact, case included.
Result<std::size_t> Record::word(std::string_view key, std::span<const std::string_view> words) const {
  const auto* v = get(key);
  if (!v) return missing(key);
  if (!v->is_string()) return std::unexpected(under(Fields::wrong_type(key, "a string", *v).error(), key));
  std::string_view s = v->get_string();
  std::size_t i = 0;
  for (auto w : words) {
    if (w == s) return i;
    ++i;
  }
  return std::unexpected(under(unknown_word(s, words).error(), key));
}

Result<const bj::array*> Record::array(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return missing(key);
  if (!v->is_array()) return std::unexpected(under(Fields::wrong_type(key, "an array", *v).error(), key));
  return &v->get_array();
}

Result<const bj::array*> Record::array_or_absent(std::string_view key) const {
  if (!get(key)) return static_cast<const bj::array*>(nullptr);
  return array(key);
}

// Hands back the value and not the object inside it, which is the form Record::of() takes for
// reading the nested record.
Result<const bj::value*> Record::object_value(std::string_view key) const {
  const auto* v = get(key);
  if (!v) return missing(key);
  if (!v->is_object()) return std::unexpected(under(Fields::wrong_type(key, "an object", *v).error(), key));
  return v;
}

// Only an absent key gives nullptr here; optional_object() below gives it for a null as well.
Result<const bj::value*> Record::object_or_absent(std::string_view key) const {
  if (!get(key)) return static_cast<const bj::value*>(nullptr);
  return object_value(key);
}

Result<const bj::value*> Record::optional_object(std::string_view key) const {
  const auto* v = get(key);
  if (!v || v->is_null()) return static_cast<const bj::value*>(nullptr);
  return object_value(key);
}

}  // namespace platform::json
