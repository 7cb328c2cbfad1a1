/*
 * Turns the JSON arguments of a call into typed values, checks that results can be written as
 * JSON, and keeps the table of commands by name. Reading goes in two steps: lookup finds the
 * argument in the payload, then a to_... function converts it without coercion and answers a bare
 * cause on a mismatch. The reader that knows the command and key wraps that cause with
 * invalid_args. check_writable serves the opposite direction, on a command's result.
 */
#include "k8s_app/command_table.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "k8s_app/utf8.hpp"
#include "platform/json_strict.hpp"

namespace k8s_app {

namespace args {

namespace {

// The longest text value quoted in a cause.
constexpr std::size_t kQuotedTextLimit = 64;

// How a mismatched value is named in a cause: its kind and, for scalars, the value.
std::string describe(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case bj::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case bj::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case bj::kind::double_: return fmt::format("floating point `{}`", v.get_double());
    case bj::kind::string: {
      // A long value (a whole manifest in the wrong place) is cut: the text
      // ends up in a toast.
      std::string_view text = v.get_string();
      if (text.size() <= kQuotedTextLimit) return fmt::format("string {:?}", text);
      // Steps back over UTF-8 continuation bytes so that no character is split: if a three-byte
      // character starts at byte 63, byte 64 is a continuation byte and the cut moves to 63.
      // Reading text[cut] is within bounds because the text is longer than the limit.
      std::size_t cut = kQuotedTextLimit;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      return fmt::format("string {:?}...", text.substr(0, cut));
    }
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  return "value";
}

// Produces texts such as "invalid type: integer `5`, expected a string".
std::string mismatch(const bj::value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Both integer kinds need handling because Boost.JSON parses a whole number that fits into int64
// and uses uint64 only above that range. A number out of range is an "invalid value", such as
// 70000 for u16; any other kind is an "invalid type".
template <class T>
std::expected<T, std::string> to_unsigned(const bj::value& v, std::string_view name) {
  if (v.is_uint64()) {
    auto n = v.get_uint64();
    if (n > std::numeric_limits<T>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  if (v.is_int64()) {
    auto n = v.get_int64();
    // The sign is tested before the cast: -1 would turn into the largest uint64 value, which is
    // not above the limit for T = uint64, and so would pass.
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max())
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return static_cast<T>(n);
  }
  // A number written with a fraction or an exponent is not an integer, even
  // when its value is whole.
  return std::unexpected(mismatch(v, name));
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  std::string s;
  s.reserve(40 + key.size() + command.size() + cause.size());
  s.append("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(cause);
  return s;
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  std::string s;
  s.append("state not managed for field `")
      .append(key)
      .append("` on command `")
      .append(command)
      .append("`. You must call `.manage()` before using this command");
  return s;
}

// A null pointer without an error means the argument is absent, and the caller decides whether
// that is allowed. It arises from no payload, a JSON null payload or a missing key. A key given as
// null is different: it yields a pointer to a null value. The pointer leads into the payload and
// is valid only as long as that is unchanged.
std::expected<const bj::value*, std::string> lookup(const ReadContext& c, std::string_view key) {
  if (c.payload == nullptr) return static_cast<const bj::value*>(nullptr);
  if (std::holds_alternative<Bytes>(*c.payload)) {
    return std::unexpected(invalid_args(key, c.command,
                                        std::string("command ")
                                            .append(c.command)
                                            .append(" expected a value for key ")
                                            .append(key)
                                            .append(" but the IPC call used a bytes payload")));
  }
  const auto& json = std::get<bj::value>(*c.payload);
  if (json.is_null()) return static_cast<const bj::value*>(nullptr);
  if (!json.is_object()) return std::unexpected(invalid_args(key, c.command, mismatch(json, "a map of arguments")));
  return json.get_object().if_contains(key);
}

// Works on the source text of the call, because a parsed object holds each key once and no longer
// shows a repetition. It looks at the members inside the argument `key` and answers the first name
// seen a second time. Without source text it answers nothing, which then does not prove that the
// keys are unique.
std::optional<std::string> key_given_twice(const ReadContext& c, std::string_view key) {
  if (c.source.empty()) return std::nullopt;
  // The path is a JSON Pointer, where `~` and `/` inside a name must be escaped: the argument
  // "a/b" is found at "/args/a~1b".
  std::string pointer = "/args/";
  for (char ch : key) {
    if (ch == '~')
      pointer += "~0";
    else if (ch == '/')
      pointer += "~1";
    else
      pointer += ch;
  }
  std::set<std::string, std::less<>> seen;
  for (auto& m : platform::json::members(c.source, pointer))
    if (!seen.insert(m.key).second) return std::move(m.key);
  return std::nullopt;
}

std::expected<std::string, std::string> to_text(const bj::value& v) {
  if (!v.is_string()) return std::unexpected(mismatch(v, "a string"));
  return std::string(v.get_string());
}

std::expected<bool, std::string> to_bool(const bj::value& v) {
  if (!v.is_bool()) return std::unexpected(mismatch(v, "a boolean"));
  return v.get_bool();
}

std::expected<std::uint64_t, std::string> to_u64(const bj::value& v) { return to_unsigned<std::uint64_t>(v, "u64"); }
std::expected<std::uint16_t, std::string> to_u16(const bj::value& v) { return to_unsigned<std::uint16_t>(v, "u16"); }

// One element that is not a string refuses the whole list; the cause describes that element but
// not its position. to_u64_list behaves the same way.
std::expected<std::vector<std::string>, std::string> to_text_list(const bj::value& v) {
  if (!v.is_array()) return std::unexpected(mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    auto s = to_text(e);
    if (!s) return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::expected<std::vector<std::uint64_t>, std::string> to_u64_list(const bj::value& v) {
  if (!v.is_array()) return std::unexpected(mismatch(v, "a sequence"));
  std::vector<std::uint64_t> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    auto n = to_u64(e);
    if (!n) return std::unexpected(std::move(n).error());
    out.push_back(*n);
  }
  return out;
}

std::expected<std::uint64_t, std::string> to_channel_id(const bj::value& v) {
  constexpr std::string_view expected = "a channel reference `__CHANNEL__:<id>`";
  if (!v.is_string()) return std::unexpected(mismatch(v, expected));
  auto id = platform::shell::protocol::parse_channel_arg(v.get_string());
  // Text that does not parse as a reference gets the same cause as a value of the wrong kind, so
  // the expected form is named in both cases.
  if (!id) return std::unexpected(mismatch(v, expected));
  return *id;
}

// A channel needs both an id from the arguments and the page that made the call. The argument is
// judged first, so a missing or malformed reference is reported even when there is no page either.
// An explicit null is not "missing": it fails in to_channel_id as a type mismatch.
std::expected<platform::shell::Channel, std::string> ChannelArg::read(const ReadContext& c) const {
  auto v = lookup(c, key);
  if (!v) return std::unexpected(std::move(v).error());
  if (*v == nullptr)
    return std::unexpected(invalid_args(
        key, c.command, std::string("command ").append(c.command).append(" missing required key ").append(key)));
  auto id = to_channel_id(**v);
  if (!id) return std::unexpected(invalid_args(key, c.command, id.error()));
  // The pointer is tested before the handle it leads to, as either may be empty.
  if (c.page == nullptr || !*c.page)
    return std::unexpected(invalid_args(key, c.command, "the call came from no page that could take a channel"));
  return platform::shell::Channel(*c.page, *id);
}

std::expected<platform::shell::Shell*, std::string> Application::read(const ReadContext& c) const {
  if (c.shell == nullptr) return std::unexpected(state_not_managed("application", c.command));
  return c.shell;
}

namespace {
void append_pointer(std::string& path, std::string_view token) {
  path += '/';
  for (char ch : token) {
    if (ch == '~') path += "~0";
    else if (ch == '/') path += "~1";
    else path += ch;
  }
}

// Walks depth first and names the first value that cannot be written. `path` is one shared buffer:
// each step appends its token and cuts it off again after success. On failure it is left as it is,
// since the message has already been built. For {"items": ["ok", NaN]} the message names
// `/items/1`.
std::expected<void, std::string> check_at(const bj::value& v, std::string& path) {
  auto bad_text = [&](std::string_view what) {
    return std::unexpected(
        fmt::format("the result cannot be written as JSON: {} at `{}` is not valid UTF-8", what, path.empty() ? "/" : path));
  };
  switch (v.kind()) {
    case bj::kind::string:
      if (!valid_utf8(v.get_string())) return bad_text("a string");
      return {};
    case bj::kind::double_:
      // JSON has no notation for infinity or NaN.
      if (!std::isfinite(v.get_double()))
        return std::unexpected(fmt::format("the result cannot be written as JSON: the number at `{}` is not finite",
                                           path.empty() ? "/" : path));
      return {};
    case bj::kind::array: {
      std::size_t i = 0;
      for (const auto& e : v.get_array()) {
        auto n = path.size();
        append_pointer(path, std::to_string(i++));
        if (auto r = check_at(e, path); !r) return r;
        path.resize(n);
      }
      return {};
    }
    case bj::kind::object:
      for (const auto& kv : v.get_object()) {
        auto n = path.size();
        // The key is tested before it joins the path, so the message points to the enclosing
        // object and contains none of the invalid bytes.
        if (!valid_utf8(kv.key())) return bad_text("a key");
        append_pointer(path, kv.key());
        if (auto r = check_at(kv.value(), path); !r) return r;
        path.resize(n);
      }
      return {};
    default:
      return {};
  }
}
// The same judgement without the pointer: results are nearly always
// writable, and building the path to every element costs more than the check.
bool writable(const bj::value& v) {
  // Must accept and refuse exactly what check_at does: check_writable returns check_at's answer
  // after a refusal here, so a rule added only here would still end in success.
  switch (v.kind()) {
    case bj::kind::string:
      return valid_utf8(v.get_string());
    case bj::kind::double_:
      return std::isfinite(v.get_double());
    case bj::kind::array:
      for (const auto& e : v.get_array())
        if (!writable(e)) return false;
      return true;
    case bj::kind::object:
      for (const auto& kv : v.get_object())
        if (!valid_utf8(kv.key()) || !writable(kv.value())) return false;
      return true;
    default:
      return true;
  }
}
}  // namespace

std::expected<void, std::string> check_writable(const bj::value& v) {
  // The common case ends here without building a path; only a refused value is walked a second
  // time to find its place.
  if (writable(v)) return {};
  std::string path;
  return check_at(v, path);
}

}  // namespace args

// The first row under a name stays; a later one is dropped and its name is noted in duplicates_,
// so a clash can be reported after the table is filled.
bool CommandTable::add(CommandRow row) {
  // A copy, because the row is moved into the table together with its own name.
  auto name = row.name;
  if (rows_.contains(name)) {
    duplicates_.push_back(std::move(name));
    return false;
  }
  rows_.emplace(std::move(name), std::move(row));
  return true;
}

// The pointer leads into the table, which keeps ownership; an unknown name gives a null pointer.
const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [n, _] : rows_) out.push_back(n);
  return out;
}

}  // namespace k8s_app
