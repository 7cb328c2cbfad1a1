/*
 * Reads the page's call messages into InvokeMessage values and writes the JSON text of the frames
 * that go back. Incoming text is checked step by step and the first broken rule decides the error;
 * outgoing frames are strings put together around a value that is serialised here or handed in as
 * finished JSON. The functions keep no state between calls, so ids and channel indexes are the
 * caller's to count.
 */
#include "platform/shell/bridge_protocol.hpp"

#include <charconv>

#include <boost/json.hpp>

#include "platform/json.hpp"

namespace platform::shell::protocol {

namespace bj = boost::json;

namespace {

std::unexpected<Error> malformed(std::string reason) { return fail("bridge.malformed", {{"reason", std::move(reason)}}); }

// Boost.JSON keeps a whole number as int64, uint64 or double depending on how it was written, so
// all three kinds are tried; any other kind, a string "7" included, gives nullopt.
std::optional<std::uint64_t> as_id(const bj::value& v) {
  if (v.is_uint64()) {
    if (v.get_uint64() <= kMaxId) return v.get_uint64();
  } else if (v.is_int64()) {
    if (v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= kMaxId) return v.get_int64();
  } else if (v.is_double()) {
    // JSON.stringify writes whole numbers without a fraction, but a reader may
    // still see 3.0 from another writer.
    double d = v.get_double();
    // The range is tested before the cast because converting a double outside the integer's range
    // is undefined. 3.5 casts to 3, compares unequal and is refused; NaN already fails the first
    // comparison.
    if (d >= 0 && d <= static_cast<double>(kMaxId) && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

// The id is read before `cmd`: {"id":7,"cmd":""} fails with id "7" among the error's parameters,
// while {"cmd":"x"} fails without one.
Result<InvokeMessage> parse_invoke(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return malformed("not JSON: " + parsed.error().param("message"));
  if (!parsed->is_object()) return malformed("not an object");
  auto& o = parsed->as_object();
  InvokeMessage m;
  const bj::value* id = o.if_contains("id");
  if (!id) return malformed("no `id`");
  auto idv = as_id(*id);
  if (!idv) return malformed("`id` is not a whole number from 0 to 2^53-1");
  m.id = *idv;
  const bj::value* cmd = o.if_contains("cmd");
  // With the id read, the error carries it so the call can still be answered.
  auto bad_cmd = [&](std::string reason) {
    return fail("bridge.malformed", {{"reason", std::move(reason)}, {"id", std::to_string(m.id)}});
  };
  if (!cmd || !cmd->is_string()) return bad_cmd("`cmd` is not a string");
  if (cmd->as_string().empty()) return bad_cmd("`cmd` is empty");
  m.cmd = std::string(cmd->as_string());
  // Not const, so that large arguments are moved out of the parsed message. Their kind is not
  // checked here: an array passes through as it is.
  bj::value* args = o.if_contains("args");
  if (!args || args->is_null())
    m.args = bj::object();
  else
    m.args = std::move(*args);
  return m;
}

std::string answer_ok(std::uint64_t id, const bj::value& value) {
  // Built by concatenation so a large answer is serialised once, not copied
  // into an envelope first.
  std::string body = bj::serialize(value);
  std::string out;
  // The two fixed parts take 6 characters each, an id up to kMaxId has at most 16 digits and the
  // brace is 1, so 29 in all fit the 32.
  out.reserve(body.size() + 32);
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"ok\":";
  out += body;
  out += '}';
  return out;
}

std::string answer_ok_text(std::uint64_t id, std::string_view json) {
  std::string out;
  out.reserve(json.size() + 32);
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"ok\":";
  // Inserted as it stands, so `json` must be one complete JSON value or the whole frame becomes
  // unreadable.
  out += json;
  out += '}';
  return out;
}

// Serialising the text as a JSON string adds the quotes and escapes, so quotes or line breaks in
// an error text cannot break the frame.
std::string answer_err(std::uint64_t id, std::string_view text) {
  return "{\"id\":" + std::to_string(id) + ",\"err\":" + bj::serialize(bj::string_view(text.data(), text.size())) + "}";
}

std::string callback(std::uint64_t cb, const bj::value& payload) {
  std::string body = bj::serialize(payload);
  std::string out;
  out.reserve(body.size() + 32);
  out += "{\"cb\":";
  out += std::to_string(cb);
  out += ",\"payload\":";
  out += body;
  out += '}';
  return out;
}

// Leaves two objects open, which kChannelMessageTail closes: for cb 5 and index 0 the head is
// {"cb":5,"payload":{"index":0,"message":.
std::string channel_message_head(std::uint64_t cb, std::uint64_t index) {
  std::string out = "{\"cb\":";
  out += std::to_string(cb);
  out += ",\"payload\":{\"index\":";
  out += std::to_string(index);
  out += ",\"message\":";
  return out;
}

std::string channel_message(std::uint64_t cb, std::uint64_t index, const bj::value& message) {
  std::string body = bj::serialize(message);
  std::string out = channel_message_head(cb, index);
  out.reserve(out.size() + body.size() + kChannelMessageTail.size());
  out += body;
  out += kChannelMessageTail;
  return out;
}

std::string channel_end(std::uint64_t cb, std::uint64_t index) {
  return "{\"cb\":" + std::to_string(cb) + ",\"payload\":{\"index\":" + std::to_string(index) + ",\"end\":true}}";
}

std::optional<std::uint64_t> parse_channel_arg(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  text.remove_prefix(kChannelPrefix.size());
  // kMaxId has 16 digits, so longer text cannot be an id, and 16 digits cannot overflow the 64-bit
  // value below.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must have been digits: "12x" stops at the x and is refused, and so is a sign.
  // 9999999999999999 parses but exceeds kMaxId.
  if (ec != std::errc() || p != text.data() + text.size() || v > kMaxId) return std::nullopt;
  return v;
}

std::string channel_arg(std::uint64_t cb) { return std::string(kChannelPrefix) + std::to_string(cb); }

// default-src 'none' refuses whatever kind of load is not listed. script-src has no
// 'unsafe-inline', so inline handlers do not run, while inline styles do.
std::string content_security_policy(std::optional<std::uint16_t> serve_port) {
  std::string connect = "connect-src 'self'";
  if (serve_port) connect += " ws://127.0.0.1:" + std::to_string(*serve_port);
  return "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
         "font-src 'self' data:; " +
         connect + "; base-uri 'none'; form-action 'none'; object-src 'none'; frame-src 'none'; frame-ancestors 'none'";
}

}  // namespace platform::shell::protocol
