#pragma once
// SPDY/3.1 framing, free of I/O, for the port-forward tunnel: API servers
// from 1.31 on accept the WebSocket sub-protocol "SPDY/3.1+portforward.k8s.io",
// end the WebSocket themselves and carry the SPDY byte stream inside its
// binary messages on to the kubelet's SPDY port-forward. The message
// boundaries mean nothing: the messages' payloads are one byte stream.
//
// Frames (all numbers in network order):
//   control: 1 bit set, 15 bits version (3), 16 bits type, 8 bits flags,
//            24 bits length, then the type's payload
//   data:    1 bit clear, 31 bits stream id, 8 bits flags, 24 bits length,
//            then the payload
// Name/value header blocks (SYN_STREAM, SYN_REPLY, HEADERS) are compressed
// with zlib, primed with the protocol's dictionary; one compression context
// per direction lives as long as the connection.
//
// The connection layer (streaming.cpp) feeds the payloads of the WebSocket
// messages to a `Decoder` and builds what it sends with the append_*
// functions.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::kube::spdy {

inline constexpr std::uint16_t kVersion = 3;
inline constexpr std::size_t kFrameHeader = 8;
// The 24-bit length field's largest value.
inline constexpr std::uint32_t kMaxLength = (std::uint32_t{1} << 24) - 1;
// A control frame is held whole until it is complete; the port-forward's
// are a few dozen bytes. A larger one is refused rather than buffered.
inline constexpr std::uint32_t kMaxControlFrame = std::uint32_t{256} << 10;
// The same bound for a header block once decompressed.
inline constexpr std::size_t kMaxHeaderBlock = std::size_t{256} << 10;
// Every stream's window (and the session's) until SETTINGS or
// WINDOW_UPDATE say otherwise.
inline constexpr std::uint32_t kDefaultWindow = 65536;

enum class Type : std::uint16_t {
  SynStream = 1,
  SynReply = 2,
  RstStream = 3,
  Settings = 4,
  Ping = 6,
  GoAway = 7,
  Headers = 8,
  WindowUpdate = 9,
};

inline constexpr std::uint8_t kFlagFin = 0x01;
inline constexpr std::uint8_t kFlagUnidirectional = 0x02;

// RST_STREAM status codes.
inline constexpr std::uint32_t kProtocolError = 1;
inline constexpr std::uint32_t kInvalidStream = 2;
inline constexpr std::uint32_t kRefusedStream = 3;
inline constexpr std::uint32_t kCancel = 5;
inline constexpr std::uint32_t kFlowControlError = 7;

// SETTINGS ids.
inline constexpr std::uint32_t kSettingInitialWindow = 7;

// A status code of RST_STREAM in words ("CANCEL", "REFUSED_STREAM", ...).
std::string status_name(std::uint32_t status);

// Name/value pairs in the order they were sent; a name appears once, its
// values separated by NUL bytes.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Compresses header blocks: one per connection and direction.
class HeaderDeflater {
 public:
  HeaderDeflater();
  ~HeaderDeflater();
  HeaderDeflater(HeaderDeflater&&) noexcept;
  HeaderDeflater& operator=(HeaderDeflater&&) noexcept;
  // Appends the compressed block of `headers`.
  void append(std::string& out, const Headers& headers);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Decompresses and parses header blocks: one per connection and direction.
class HeaderInflater {
 public:
  HeaderInflater();
  ~HeaderInflater();
  HeaderInflater(HeaderInflater&&) noexcept;
  HeaderInflater& operator=(HeaderInflater&&) noexcept;
  // The pairs of one compressed block; "kube.streamProtocol" {cause} for a
  // broken stream, a block beyond kMaxHeaderBlock or a malformed pair list.
  Result<Headers> decode(std::string_view block);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

struct Event {
  enum class Kind : std::uint8_t {
    NeedMore,      // the input is used up
    Data,          // a piece of a data frame's payload
    SynStream,     // stream, flags, headers (associated stream in value)
    SynReply,      // stream, flags, headers
    RstStream,     // stream, value: the status
    Settings,      // flags, settings
    Ping,          // value: the id
    GoAway,        // stream: the last good stream id, value: the status
    Headers,       // stream, flags, headers
    WindowUpdate,  // stream (0: the session), value: the delta
    Skipped,       // a control frame of a type this side does not know (type)
    Error,         // the peer broke the framing; error says how
  };
  Kind kind = Kind::NeedMore;
  std::uint32_t stream = 0;
  std::uint8_t flags = 0;
  // Data: the piece (pointing into the input), frame_end on the last piece
  // of its frame (a frame without payload yields one empty piece).
  std::string_view bytes;
  bool frame_end = false;
  std::uint32_t value = 0;
  std::uint16_t type = 0;
  Headers headers;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> settings;  // id, value
  std::string error;

  // The last piece of a data frame that ends its stream, or a control frame
  // with FIN.
  bool fin() const { return (flags & kFlagFin) != 0 && (kind != Kind::Data || frame_end); }
};

// Reads frames from a byte stream. Data payloads are handed out piece by
// piece as they arrive (a frame of up to 16 MiB is never held whole),
// control frames whole. After an Error every further call returns it.
class Decoder {
 public:
  // Consumes bytes from the front of `in` and returns the next event.
  Event next(std::string_view& in);

 private:
  Event fail(std::string why);
  Event control_event();

  std::uint8_t head_[kFrameHeader] = {};
  std::size_t head_have_ = 0;
  enum class State : std::uint8_t { Header, DataPayload, ControlPayload, Skip } state_ = State::Header;
  std::uint32_t stream_ = 0;
  std::uint8_t flags_ = 0;
  std::uint16_t type_ = 0;
  std::uint32_t remaining_ = 0;
  std::string control_;
  HeaderInflater inflater_;
  bool failed_ = false;
  std::string error_;
};

// The 8 bytes that open a data frame of `length` payload bytes.
void append_data_header(std::string& out, std::uint32_t stream, std::uint8_t flags, std::uint32_t length);
void append_syn_stream(std::string& out, HeaderDeflater& deflater, std::uint32_t stream, std::uint8_t flags,
                       const Headers& headers, std::uint8_t priority = 0);
void append_syn_reply(std::string& out, HeaderDeflater& deflater, std::uint32_t stream, std::uint8_t flags,
                      const Headers& headers);
void append_rst_stream(std::string& out, std::uint32_t stream, std::uint32_t status);
void append_settings(std::string& out, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& settings);
void append_ping(std::string& out, std::uint32_t id);
void append_goaway(std::string& out, std::uint32_t last_good, std::uint32_t status);
void append_window_update(std::string& out, std::uint32_t stream, std::uint32_t delta);
// Any control frame, for frames of types this side never sends itself.
void append_control(std::string& out, std::uint16_t type, std::uint8_t flags, std::string_view payload);

}  // namespace platform::kube::spdy
