#include "platform/kube/stream_protocol.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <random>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace platform::kube {

namespace bj = boost::json;

namespace websocket {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool is_control(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

bool known_opcode(std::uint8_t op) { return op <= 2 || (op >= 8 && op <= 10); }

// Codes a peer may send in a Close frame (RFC 6455 section 7.4, and the
// registered 1012-1014); 1005, 1006 and 1015 are never sent.
bool valid_close_code(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token` (case-insensitive).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    if (lower(item) == lower(token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

void apply_mask(char* data, std::size_t n, std::array<std::uint8_t, 4> key, std::size_t offset) {
  // Rotate the key so that data[0] pairs with key[offset % 4], then work in
  // 8-byte words: masking runs over every byte sent, so it must not cost
  // more than a copy.
  std::array<std::uint8_t, 8> k8{};
  for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(offset + i) % 4];
  std::uint64_t word_key;
  std::memcpy(&word_key, k8.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= word_key;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ k8[i % 8]);
}

void append_frame(std::string& out, Opcode op, std::span<const std::string_view> parts,
                  std::array<std::uint8_t, 4> key) {
  std::uint64_t len = 0;
  for (auto p : parts) len += p.size();
  std::size_t start = out.size();
  out.reserve(start + kMaxFrameHeader + len);
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  for (auto b : key) out.push_back(static_cast<char>(b));
  std::size_t payload_at = out.size();
  for (auto p : parts) out.append(p);
  apply_mask(out.data() + payload_at, out.size() - payload_at, key);
  (void)start;
}

void append_frame(std::string& out, Opcode op, std::string_view payload, std::array<std::uint8_t, 4> key) {
  std::array<std::string_view, 1> parts{payload};
  append_frame(out, op, parts, key);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  // A control frame holds 125 bytes; the reason is cut to fit.
  p.append(reason.substr(0, kMaxControlPayload - 2));
  return p;
}

Event Parser::fail(std::uint16_t code, std::string why) {
  Event e;
  e.kind = Event::Kind::Error;
  e.close_code = code;
  e.error = std::move(why);
  error_ = e;
  return e;
}

Event Parser::next(std::string_view& in) {
  if (error_) return *error_;
  while (true) {
    if (!in_frame_) {
      // The header: 2 bytes, then the extended length.
      auto need = [&]() -> std::size_t {
        if (head_have_ < 2) return 2;
        std::uint8_t len7 = head_[1] & 0x7F;
        return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      };
      while (head_have_ < need()) {
        if (in.empty()) return Event{};
        head_[head_have_++] = static_cast<std::uint8_t>(in.front());
        in.remove_prefix(1);
        if (head_have_ == 2) {
          std::uint8_t b0 = head_[0], b1 = head_[1];
          if (b0 & 0x70) return fail(kCloseProtocolError, "a frame has reserved bits set, but no extension was agreed");
          if (!known_opcode(b0 & 0x0F))
            return fail(kCloseProtocolError, fmt::format("unknown frame opcode {}", b0 & 0x0F));
          if (b1 & 0x80) return fail(kCloseProtocolError, "the server masked a frame");
          auto op = static_cast<Opcode>(b0 & 0x0F);
          if (is_control(op) && (!(b0 & 0x80) || (b1 & 0x7F) > kMaxControlPayload))
            return fail(kCloseProtocolError, "a control frame is fragmented or longer than 125 bytes");
        }
      }
      std::uint8_t len7 = head_[1] & 0x7F;
      std::uint64_t len = len7;
      if (len7 == 126) {
        len = (std::uint64_t{head_[2]} << 8) | head_[3];
      } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | head_[2 + i];
        if (len >> 63) return fail(kCloseProtocolError, "a frame length has its most significant bit set");
      }
      fin_ = (head_[0] & 0x80) != 0;
      op_ = static_cast<Opcode>(head_[0] & 0x0F);
      remaining_ = len;
      head_have_ = 0;
      in_frame_ = true;
      if (!is_control(op_)) {
        if (op_ == Opcode::Continuation) {
          if (!in_message_) return fail(kCloseProtocolError, "a continuation frame without a message to continue");
        } else {
          if (in_message_) return fail(kCloseProtocolError, "a new message began before the previous one ended");
          in_message_ = true;
          message_text_ = op_ == Opcode::Text;
          first_piece_ = true;
        }
      } else {
        control_.clear();
      }
    }

    if (is_control(op_)) {
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
      control_.append(in.substr(0, take));
      in.remove_prefix(take);
      remaining_ -= take;
      if (remaining_ != 0) return Event{};
      in_frame_ = false;
      Event e;
      if (op_ == Opcode::Ping) {
        e.kind = Event::Kind::Ping;
        e.bytes = control_;
      } else if (op_ == Opcode::Pong) {
        e.kind = Event::Kind::Pong;
        e.bytes = control_;
      } else {
        e.kind = Event::Kind::Close;
        if (control_.empty()) {
          e.close_code = kCloseNoStatus;
        } else if (control_.size() == 1) {
          return fail(kCloseProtocolError, "a Close frame with a one-byte payload");
        } else {
          e.close_code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                                    static_cast<std::uint8_t>(control_[1]));
          if (!valid_close_code(e.close_code))
            return fail(kCloseProtocolError, fmt::format("a Close frame with the invalid code {}", e.close_code));
          e.bytes = std::string_view(control_).substr(2);
        }
      }
      return e;
    }

    // Data: hand out what is there of the payload.
    if (remaining_ != 0 && in.empty()) return Event{};
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    Event e;
    e.kind = Event::Kind::Data;
    e.bytes = in.substr(0, take);
    in.remove_prefix(take);
    remaining_ -= take;
    e.text = message_text_;
    e.message_start = first_piece_;
    first_piece_ = false;
    if (remaining_ == 0) {
      in_frame_ = false;
      if (fin_) {
        e.message_end = true;
        in_message_ = false;
      }
    }
    // An empty piece that neither starts nor ends a message says nothing.
    if (e.bytes.empty() && !e.message_start && !e.message_end) continue;
    return e;
  }
}

std::string make_key() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The key only proves that the server understood the hand-shake; it
    // guards no secret, so the system's generator will do.
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string accept_for(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> check_handshake(const http::Response& r, std::string_view key, std::span<const std::string> offered) {
  auto bad = [](std::string cause) {
    return fail("kube.handshake", {{"cause", cause}}, "the API server's WebSocket hand-shake is invalid: " + cause);
  };
  if (r.status != 101) return bad(fmt::format("status {} instead of 101", r.status));
  if (lower(trim(r.header("Upgrade"))) != "websocket") return bad("the answer does not upgrade to websocket");
  if (!has_token(r.header("Connection"), "upgrade")) return bad("the answer's Connection header lacks \"upgrade\"");
  if (trim(r.header("Sec-WebSocket-Accept")) != accept_for(key)) return bad("Sec-WebSocket-Accept does not match the key");
  if (!trim(r.header("Sec-WebSocket-Extensions")).empty())
    return bad("the server chose an extension although none was offered");
  std::string chosen(trim(r.header("Sec-WebSocket-Protocol")));
  if (chosen.empty()) return bad("the server chose no sub-protocol");
  for (const auto& p : offered)
    if (p == chosen) return chosen;
  return bad(fmt::format("the server chose the sub-protocol \"{}\", which was not offered", chosen));
}

}  // namespace websocket

std::optional<ChannelSplitter::Piece> ChannelSplitter::take(const websocket::Event& e) {
  std::string_view bytes = e.bytes;
  if (e.message_start) channel_ = -1;
  if (channel_ < 0) {
    if (bytes.empty()) {
      if (e.message_end) channel_ = -1;  // an empty message: no channel, nothing to say
      return std::nullopt;
    }
    channel_ = static_cast<std::uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    fresh_ = true;
  }
  Piece p;
  p.channel = static_cast<std::uint8_t>(channel_);
  p.bytes = bytes;
  p.message_start = fresh_;
  p.message_end = e.message_end;
  fresh_ = false;
  if (e.message_end) channel_ = -1;
  return p;
}

Result<std::string_view> PortPrefix::strip(std::string_view bytes) {
  while (have_ < 2 && !bytes.empty()) {
    got_[have_++] = static_cast<std::uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    if (have_ == 2) {
      std::uint16_t named = static_cast<std::uint16_t>(got_[0] | (got_[1] << 8));
      if (named != port_)
        return fail("kube.streamProtocol", {{"cause", "port prefix"}},
                    fmt::format("the port-forward stream for port {} opened with port {}", port_, named));
    }
  }
  return bytes;
}

Result<void> exec_outcome(std::string_view status_json) {
  auto bad = [&](std::string why) {
    return fail("kube.streamProtocol", {{"cause", "status"}},
                "the exec stream's status is unreadable: " + why);
  };
  auto doc = json::parse(status_json);
  if (!doc) return bad(doc.error().detail);
  auto* o = doc->if_object();
  if (!o) return bad("not an object");
  auto text = [](const bj::object& obj, std::string_view k) -> std::string {
    auto* v = obj.if_contains(k);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  std::string status = text(*o, "status");
  if (status == "Success") return {};
  if (status != "Failure") return bad(fmt::format("unknown status \"{}\"", status));
  std::string reason = text(*o, "reason");
  std::string message = text(*o, "message");
  if (reason == "NonZeroExitCode") {
    const bj::array* causes = nullptr;
    if (auto* d = o->if_contains("details"); d && d->is_object())
      if (auto* c = d->get_object().if_contains("causes"); c && c->is_array()) causes = &c->get_array();
    if (causes) {
      for (const auto& c : *causes) {
        if (!c.is_object() || text(c.get_object(), "reason") != "ExitCode") continue;
        std::string m = text(c.get_object(), "message");
        int code = 0;
        bool digits = !m.empty() && m.size() <= 9;
        for (char ch : m) digits = digits && std::isdigit(static_cast<unsigned char>(ch));
        if (!digits) return bad(fmt::format("the exit code \"{}\" is not a number", m));
        code = std::stoi(m);
        return fail("kube.exitCode", {{"code", std::to_string(code)}, {"message", message}},
                    fmt::format("command terminated with exit code {}", code));
      }
    }
    return bad("NonZeroExitCode without an ExitCode cause");
  }
  return fail("kube.execFailed", {{"reason", reason}, {"message", message}},
              message.empty() ? "the command failed" + (reason.empty() ? std::string() : " (" + reason + ")") : message);
}

std::optional<int> exit_code(const Error& e) {
  if (e.key != "kube.exitCode") return std::nullopt;
  try {
    return std::stoi(e.param("code"));
  } catch (...) {
    return std::nullopt;
  }
}

std::string resize_message(std::uint16_t cols, std::uint16_t rows) {
  return fmt::format(R"({{"Width":{},"Height":{}}})", cols, rows);
}

}  // namespace platform::kube
