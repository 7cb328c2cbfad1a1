#pragma once
// The wire protocols of the streaming subresources of pods (exec, attach,
// port-forward), free of I/O so that every rule can be tested with tables of
// bytes: the client side of WebSocket framing (RFC 6455), the hand-shake
// checks, and the channel protocols the API server and the kubelet speak
// over it ("v5.channel.k8s.io" and "v4.channel.k8s.io": every message starts
// with one byte naming its channel).
//
// The connection layer (streaming.cpp) feeds received bytes to a
// `websocket::Parser`, hands its data events to a `ChannelSplitter`, and
// encodes what it sends with `websocket::append_frame`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace platform::kube {

// Sub-protocols of exec and attach. v5 adds the stream-close signal (channel
// 255) and is served by API servers from 1.30 on; older servers hand the
// request to the kubelet, which picks v4 from the offered list.
inline constexpr std::string_view kChannelProtocolV5 = "v5.channel.k8s.io";
inline constexpr std::string_view kChannelProtocolV4 = "v4.channel.k8s.io";
// Channel numbers of exec and attach.
inline constexpr std::uint8_t kStdinChannel = 0;
inline constexpr std::uint8_t kStdoutChannel = 1;
inline constexpr std::uint8_t kStderrChannel = 2;
inline constexpr std::uint8_t kErrorChannel = 3;   // the final Status document
inline constexpr std::uint8_t kResizeChannel = 4;  // terminal sizes as JSON
inline constexpr std::uint8_t kCloseChannel = 255;  // v5: [255, n] closes channel n

namespace websocket {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close codes (RFC 6455 section 7.4.1).
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseUnsupportedData = 1003;
// Stands for "the Close frame carried no code"; never sent.
inline constexpr std::uint16_t kCloseNoStatus = 1005;
// Control frames carry at most this much (RFC 6455 section 5.5).
inline constexpr std::size_t kMaxControlPayload = 125;
// 2 bytes, 8 bytes of extended length, 4 bytes of mask.
inline constexpr std::size_t kMaxFrameHeader = 14;

// XORs `n` bytes with the masking key, the key's bytes in wire order,
// starting at key byte `offset % 4`.
void apply_mask(char* data, std::size_t n, std::array<std::uint8_t, 4> key, std::size_t offset = 0);

// Appends one complete client frame (FIN set, masked with `key`) whose
// payload is the concatenation of `parts`.
void append_frame(std::string& out, Opcode op, std::span<const std::string_view> parts,
                  std::array<std::uint8_t, 4> key);
void append_frame(std::string& out, Opcode op, std::string_view payload, std::array<std::uint8_t, 4> key);
// The payload of a Close frame: the code in network order, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

struct Event {
  enum class Kind : std::uint8_t {
    NeedMore,  // the input is used up
    Data,      // a piece of a text or binary message
    Ping,      // bytes: the payload to answer with a Pong
    Pong,
    Close,     // close_code (kCloseNoStatus when none) and bytes: the reason
    Error,     // the peer broke the protocol; error says how, close_code is the answer
  };
  Kind kind = Kind::NeedMore;
  // Data: message_start on the first piece of a message, message_end on its
  // last (a piece may be empty: a frame without payload still ends a message).
  std::string_view bytes;
  bool message_start = false;
  bool message_end = false;
  bool text = false;
  std::uint16_t close_code = 0;
  std::string error;
};

// Reads server frames. Data payloads are handed out piece by piece as they
// arrive (a large frame never has to be held whole); control frames whole.
// After an Error every further call returns the same Error.
class Parser {
 public:
  // Consumes bytes from the front of `in` and returns the next event. The
  // bytes of an event point into `in` or into the parser and stay valid until
  // the next call.
  Event next(std::string_view& in);
  // Inside a data message whose last frame has not yet arrived.
  bool in_message() const { return in_message_; }

 private:
  Event fail(std::uint16_t code, std::string why);

  std::array<std::uint8_t, kMaxFrameHeader> head_{};
  std::size_t head_have_ = 0;
  bool in_frame_ = false;  // header read, payload pending
  bool fin_ = false;
  Opcode op_ = Opcode::Continuation;
  std::uint64_t remaining_ = 0;
  bool in_message_ = false;
  bool message_text_ = false;
  bool first_piece_ = false;
  std::string control_;  // payload of the control frame being read
  std::optional<Event> error_;
};

// Sec-WebSocket-Key: 16 random bytes in base64.
std::string make_key();
// The Sec-WebSocket-Accept value a server must answer to `key`.
std::string accept_for(std::string_view key);
// Checks a 101 answer: Upgrade and Connection, the accept value, no
// extensions, and a sub-protocol among the offered ones. Answers the chosen
// sub-protocol. Error "kube.handshake" {cause}.
Result<std::string> check_handshake(const http::Response& response, std::string_view key,
                                    std::span<const std::string> offered);

}  // namespace websocket

// Splits the data messages of the channel protocols into pieces per channel:
// the first byte of every message names the channel of the rest of it.
class ChannelSplitter {
 public:
  struct Piece {
    std::uint8_t channel = 0;
    std::string_view bytes;
    bool message_start = false;  // first bytes after the channel byte
    bool message_end = false;
  };
  // A piece for a Data event, or none while the channel byte has not arrived
  // (a message of a lone channel byte yields an empty piece that ends it).
  std::optional<Piece> take(const websocket::Event& data);

 private:
  int channel_ = -1;
  bool fresh_ = false;
};

// Port-forward over WebSocket: port i of the request has the data channel 2i
// and the error channel 2i+1, and the server opens each of them with the port
// number as two bytes, little endian. This strips that prefix and checks it.
class PortPrefix {
 public:
  explicit PortPrefix(std::uint16_t port = 0) : port_(port) {}
  // The bytes after the prefix (empty while it is incomplete), or an error
  // "kube.streamProtocol" when the prefix names another port.
  Result<std::string_view> strip(std::string_view bytes);
  bool done() const { return have_ == 2; }

 private:
  std::uint16_t port_;
  std::array<std::uint8_t, 2> got_{};
  std::size_t have_ = 0;
};

// The outcome of an exec from the Status document of the error channel:
// success for "Success"; "kube.exitCode" {code, message} for NonZeroExitCode
// (its detail reads "command terminated with exit code N"); "kube.execFailed"
// {reason, message} for any other failure, with the server's message as
// detail ("executable file not found in $PATH", ...); "kube.streamProtocol"
// for a document that is not a Status.
Result<void> exec_outcome(std::string_view status_json);

// The exit code of a "kube.exitCode" error.
std::optional<int> exit_code(const Error& e);

// A terminal size message of the resize channel: {"Width":W,"Height":H}.
std::string resize_message(std::uint16_t cols, std::uint16_t rows);

}  // namespace platform::kube
