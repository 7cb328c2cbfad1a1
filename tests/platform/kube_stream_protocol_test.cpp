// The wire protocols of exec and port-forward, byte by byte: WebSocket
// framing as a client reads and writes it, the hand-shake checks, channel
// splitting, the port prefix and the exec status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/stream_protocol.hpp"

namespace kube = platform::kube;
namespace ws = platform::kube::websocket;

namespace {

using namespace std::string_literals;

// The events of `bytes` fed at once or one byte at a time, with data
// pieces joined per message: "msg:<bytes>", "ping:<p>", "close:<code>:<reason>", "error".
std::string events(const std::string& bytes, bool bytewise) {
  ws::Parser p;
  std::string out, msg;
  auto feed = [&](std::string_view in) {
    while (true) {
      auto e = p.next(in);
      switch (e.kind) {
        case ws::Event::Kind::NeedMore: return true;
        case ws::Event::Kind::Data:
          msg += e.bytes;
          if (e.message_end) {
            out += "msg:" + msg + ";";
            msg.clear();
          }
          break;
        case ws::Event::Kind::Ping: out += "ping:" + std::string(e.bytes) + ";"; break;
        case ws::Event::Kind::Pong: out += "pong;"; break;
        case ws::Event::Kind::Close:
          out += "close:" + std::to_string(e.close_code) + ":" + std::string(e.bytes) + ";";
          break;
        case ws::Event::Kind::Error: out += "error;"; return false;
      }
    }
  };
  if (bytewise) {
    for (char c : bytes)
      if (!feed(std::string_view(&c, 1))) break;
  } else {
    feed(bytes);
  }
  return out;
}

}  // namespace

TEST(StreamProtocol, ParserTable) {
  std::string long200(200, 'a'), long70k(70000, 'b');
  struct Case {
    std::string name, bytes, want;
  };
  std::vector<Case> cases{
      {"binary", "\x82\x03" "abc", "msg:abc;"},
      {"empty", "\x82\x00"s, "msg:;"},
      {"fragmented with a ping between", "\x02\x01" "a" "\x89\x02" "hi" "\x80\x01" "b", "ping:hi;msg:ab;"},
      {"16-bit length", "\x82\x7e\x00\xc8"s + long200, "msg:" + long200 + ";"},
      {"64-bit length", "\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70"s + long70k, "msg:" + long70k + ";"},
      {"close with reason", "\x88\x05\x03\xe8" "bye", "close:1000:bye;"},
      {"close without code", "\x88\x00"s, "close:1005:;"},
      {"masked by the server", "\x82\x81\x01\x02\x03\x04\x05", "error;"},
      {"reserved bit", "\xc2\x00"s, "error;"},
      {"unknown opcode", "\x83\x00"s, "error;"},
      {"continuation without a message", "\x80\x00"s, "error;"},
      {"new message inside a message", "\x02\x01" "a" "\x82\x01" "b", "error;"},
      {"long control frame", "\x89\x7e\x00\x80"s, "error;"},
      {"fragmented control frame", "\x09\x00"s, "error;"},
      {"close with one byte", "\x88\x01\x03"s, "error;"},
      {"close with a reserved code", "\x88\x02\x03\xed"s, "error;"},
      {"length with the top bit", "\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s, "error;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events(c.bytes, false), c.want) << c.name;
    EXPECT_EQ(events(c.bytes, true), c.want) << c.name << " (byte by byte)";
  }
}

TEST(StreamProtocol, ClientFramesAreMaskedWithMinimalLengths) {
  std::array<std::uint8_t, 4> key{0x11, 0x22, 0x33, 0x44};
  for (std::size_t len : {0u, 1u, 125u, 126u, 65535u, 65536u}) {
    std::string payload(len, '\0');
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(i * 31);
    std::string f;
    std::array<std::string_view, 2> parts{std::string_view("\x07", 1), payload};
    ws::append_frame(f, ws::Opcode::Binary, parts, key);
    std::size_t total = len + 1, head = total < 126 ? 2 : total <= 0xFFFF ? 4 : 10;
    ASSERT_EQ(f.size(), head + 4 + total) << len;
    EXPECT_EQ(static_cast<std::uint8_t>(f[0]), 0x82);
    EXPECT_EQ(static_cast<std::uint8_t>(f[1]) & 0x80, 0x80) << "the mask bit";
    std::string body = f.substr(head + 4);
    ws::apply_mask(body.data(), body.size(), key);
    EXPECT_EQ(body, "\x07" + payload) << len;
  }
  // Masking in two steps equals masking at once.
  std::string a(37, 'z'), b = a;
  ws::apply_mask(a.data(), a.size(), key);
  ws::apply_mask(b.data(), 13, key);
  ws::apply_mask(b.data() + 13, b.size() - 13, key, 13);
  EXPECT_EQ(a, b);
}

TEST(StreamProtocol, HandshakeChecks) {
  EXPECT_EQ(ws::accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string key = ws::make_key();
  std::vector<std::string> offered{"v5.channel.k8s.io", "v4.channel.k8s.io"};
  auto answer = [&](std::string upgrade, std::string connection, std::string accept, std::string proto,
                    std::string ext) {
    platform::http::Response r;
    r.status = 101;
    r.headers = {{"Upgrade", upgrade}, {"Connection", connection}, {"Sec-WebSocket-Accept", accept}};
    if (!proto.empty()) r.headers.emplace_back("Sec-WebSocket-Protocol", proto);
    if (!ext.empty()) r.headers.emplace_back("Sec-WebSocket-Extensions", ext);
    auto c = ws::check_handshake(r, key, offered);
    return c ? *c : c.error().key + " " + c.error().param("cause");
  };
  auto good = ws::accept_for(key);
  EXPECT_EQ(answer("websocket", "Upgrade", good, "v4.channel.k8s.io", ""), "v4.channel.k8s.io");
  EXPECT_EQ(answer("WebSocket", "keep-alive, upgrade", good, "v5.channel.k8s.io", ""), "v5.channel.k8s.io");
  EXPECT_EQ(answer("websocket", "Upgrade", "x" + good, "v5.channel.k8s.io", ""),
            "kube.handshake Sec-WebSocket-Accept does not match the key");
  EXPECT_EQ(answer("h2c", "Upgrade", good, "v5.channel.k8s.io", ""),
            "kube.handshake the answer does not upgrade to websocket");
  EXPECT_EQ(answer("websocket", "Upgrade", good, "", ""), "kube.handshake the server chose no sub-protocol");
  EXPECT_EQ(answer("websocket", "Upgrade", good, "base64.channel.k8s.io", ""),
            "kube.handshake the server chose the sub-protocol \"base64.channel.k8s.io\", which was not offered");
  EXPECT_EQ(answer("websocket", "Upgrade", good, "v5.channel.k8s.io", "permessage-deflate"),
            "kube.handshake the server chose an extension although none was offered");
}

TEST(StreamProtocol, ChannelsAndPortPrefix) {
  kube::ChannelSplitter split;
  auto piece = [&](std::string bytes, bool start, bool end) {
    ws::Event e;
    e.kind = ws::Event::Kind::Data;
    e.bytes = bytes;
    e.message_start = start;
    e.message_end = end;
    auto p = split.take(e);
    return p ? std::to_string(p->channel) + ":" + std::string(p->bytes) + (p->message_end ? "." : "") : "-";
  };
  EXPECT_EQ(piece("\x01" "ab", true, true), "1:ab.");
  EXPECT_EQ(piece("", true, false), "-");  // the channel byte comes in the next frame
  EXPECT_EQ(piece("\x02" "x", false, false), "2:x");
  EXPECT_EQ(piece("yz", false, true), "2:yz.");
  EXPECT_EQ(piece("\x03", true, true), "3:.");

  // Port 7000 is 0x1b58: 58 1b on the wire, possibly split.
  kube::PortPrefix pp(7000);
  auto a = pp.strip("\x58");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "");
  auto b = pp.strip("\x1b" "data");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "data");
  EXPECT_EQ(*pp.strip("more"), "more");
  kube::PortPrefix other(7000);
  auto wrong = other.strip("\x59\x1b");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().key, "kube.streamProtocol");
}

TEST(StreamProtocol, ExecStatusTable) {
  struct Case {
    std::string json, want;
  };
  std::vector<Case> cases{
      {R"({"metadata":{},"status":"Success"})", "ok"},
      {R"({"status":"Failure","reason":"NonZeroExitCode","message":"command terminated with non-zero exit code: exit 3",
          "details":{"causes":[{"reason":"ExitCode","message":"3"}]}})",
       "kube.exitCode command terminated with exit code 3"},
      {R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[]}})", "kube.streamProtocol"},
      {R"({"status":"Failure","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"x"}]}})",
       "kube.streamProtocol"},
      {R"({"status":"Failure","reason":"InternalError","message":"exec: \"nope\": executable file not found in $PATH"})",
       "kube.execFailed exec: \"nope\": executable file not found in $PATH"},
      {R"({"status":"Odd"})", "kube.streamProtocol"},
      {"not json", "kube.streamProtocol"},
  };
  for (const auto& c : cases) {
    auto r = kube::exec_outcome(c.json);
    std::string got = r ? "ok" : r.error().key;
    if (!r && r.error().key != "kube.streamProtocol") got += " " + r.error().detail;
    EXPECT_EQ(got, c.want) << c.json;
  }
  auto three = kube::exec_outcome(cases[1].json);
  EXPECT_EQ(kube::exit_code(three.error()), 3);
  EXPECT_EQ(kube::resize_message(101, 33), R"({"Width":101,"Height":33})");
}
