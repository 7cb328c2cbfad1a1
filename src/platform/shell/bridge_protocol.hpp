#pragma once
// The frames of the command bridge, shared by every backend (the loopback
// WebSocket and the window's script message handler). BRIDGE.md beside this
// file describes them for the page's side.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/error.hpp"

namespace platform::shell::protocol {

// A Channel argument travels as this prefix followed by the page's callback id.
inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The largest page-to-back-end message: CSV exports and manifests travel as
// command arguments and may be large; anything beyond this is refused.
inline constexpr std::size_t kMaxIncomingBytes = 64u * 1024 * 1024;

// The bound of each page's outgoing queue for channel messages. Large enough
// that a burst of rows never waits on a healthy page, small enough that a page
// that stopped reading holds back its producers within a few megabytes.
inline constexpr std::size_t kPageQueueBytes = 8u * 1024 * 1024;

// Page ids (callback and call ids) are JavaScript numbers: whole and at most
// 2^53 - 1 so they survive the round trip through a double.
inline constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

// Page to back end: {"id": N, "cmd": "name", "args": {...}}; `args` absent or
// null reads as {}.
struct InvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  boost::json::value args;
};
// Error key "bridge.malformed" with a `reason` parameter, and an `id`
// parameter when the message's id could be read.
Result<InvokeMessage> parse_invoke(std::string_view text);

// Back end to page.
std::string answer_ok(std::uint64_t id, const boost::json::value& value);  // {"id":N,"ok":value}
std::string answer_err(std::uint64_t id, std::string_view text);           // {"id":N,"err":"text"}
// {"id":N,"ok":json} for an answer already written as JSON text.
std::string answer_ok_text(std::uint64_t id, std::string_view json);
std::string callback(std::uint64_t cb, const boost::json::value& payload);   // {"cb":N,"payload":value}
// Channel traffic is a callback whose payload carries the running index.
std::string channel_message(std::uint64_t cb, std::uint64_t index, const boost::json::value& message);
std::string channel_end(std::uint64_t cb, std::uint64_t index);  // payload {"index":i,"end":true}
// A channel message whose JSON text is already written: the frame is this
// head, the message text and kChannelMessageTail.
std::string channel_message_head(std::uint64_t cb, std::uint64_t index);
inline constexpr std::string_view kChannelMessageTail = "}}";

// "__CHANNEL__:<id>" -> id; nullopt for anything else.
std::optional<std::uint64_t> parse_channel_arg(std::string_view text);
std::string channel_arg(std::uint64_t cb);

// The Content-Security-Policy every backend sends with the page as a response
// header: text from a cluster or a model that ends up in markup must never run
// as script and reach the bridge. `serve_port` adds the loopback WebSocket of
// --serve to connect-src.
std::string content_security_policy(std::optional<std::uint16_t> serve_port);

}  // namespace platform::shell::protocol
