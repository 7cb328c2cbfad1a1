// SPDY/3.1 framing of the tunnelled port-forward, byte by byte: the wire
// layout of what we send, and what the decoder makes of a byte stream that
// arrives whole, a byte at a time, or cut anywhere (the WebSocket messages
// that carry it may end in the middle of a frame).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/kube/spdy.hpp"

namespace spdy = platform::kube::spdy;

namespace {

using namespace std::string_literals;

std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The events of the pieces fed one after another, data joined per frame:
// "data S[ fin]:<bytes>;", "syn S k=v,...;", "reply S[ fin] ...;", "rst S STATUS;",
// "settings id=v;", "ping N;", "goaway S N;", "window S N;", "skipped T;", "error: why;".
std::string events(const std::vector<std::string_view>& pieces) {
  spdy::Decoder d;
  std::string out, data;
  auto headers = [](const spdy::Headers& h) {
    std::string s;
    for (const auto& [k, v] : h) s += (s.empty() ? "" : ",") + k + "=" + v;
    return s;
  };
  using K = spdy::Event::Kind;
  for (auto in : pieces) {
    bool more = true;
    while (more) {
      auto e = d.next(in);
      std::string fin = e.fin() ? " fin" : "";
      switch (e.kind) {
        case K::NeedMore: more = false; break;
        case K::Data:
          data += e.bytes;
          if (e.frame_end) {
            out += "data " + std::to_string(e.stream) + fin + ":" + data + ";";
            data.clear();
          }
          break;
        case K::SynStream: out += "syn " + std::to_string(e.stream) + fin + " " + headers(e.headers) + ";"; break;
        case K::SynReply: out += "reply " + std::to_string(e.stream) + fin + " " + headers(e.headers) + ";"; break;
        case K::Headers: out += "headers " + std::to_string(e.stream) + fin + " " + headers(e.headers) + ";"; break;
        case K::RstStream: out += "rst " + std::to_string(e.stream) + " " + spdy::status_name(e.value) + ";"; break;
        case K::Settings:
          out += "settings";
          for (auto [id, v] : e.settings) out += " " + std::to_string(id) + "=" + std::to_string(v);
          out += ";";
          break;
        case K::Ping: out += "ping " + std::to_string(e.value) + ";"; break;
        case K::GoAway: out += "goaway " + std::to_string(e.stream) + " " + std::to_string(e.value) + ";"; break;
        case K::WindowUpdate: out += "window " + std::to_string(e.stream) + " " + std::to_string(e.value) + ";"; break;
        case K::Skipped: out += "skipped " + std::to_string(e.type) + ";"; break;
        case K::Error: return out + "error: " + e.error + ";";
      }
    }
  }
  return out;
}

std::string data_frame(std::uint32_t stream, std::uint8_t flags, std::string_view payload) {
  std::string f;
  spdy::append_data_header(f, stream, flags, static_cast<std::uint32_t>(payload.size()));
  return f + std::string(payload);
}

}  // namespace

// What we send, against the frame layout written out by hand.
TEST(Spdy, EncodedFramesHaveTheWireLayout) {
  struct Case {
    std::string name, bytes, want;
  };
  auto built = [](auto fn) {
    std::string s;
    fn(s);
    return s;
  };
  std::vector<Case> cases{
      {"data header", built([](std::string& s) { spdy::append_data_header(s, 3, spdy::kFlagFin, 0x10203); }),
       "0000000301010203"},
      {"rst", built([](std::string& s) { spdy::append_rst_stream(s, 5, spdy::kCancel); }),
       "80030003000000080000000500000005"},
      {"window update", built([](std::string& s) { spdy::append_window_update(s, 0, 0x7FFFFFFF); }),
       "8003000900000008000000007fffffff"},
      {"settings", built([](std::string& s) { spdy::append_settings(s, {{7, 1 << 20}}); }),
       "800300040000000c000000010000000700100000"},
      {"ping", built([](std::string& s) { spdy::append_ping(s, 2); }), "800300060000000400000002"},
      {"goaway", built([](std::string& s) { spdy::append_goaway(s, 7, 0); }),
       "80030007000000080000000700000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.want) << c.name;

  // SYN_STREAM: fixed part, then the compressed block (a zlib stream primed
  // with the dictionary: FDICT set in its header).
  spdy::HeaderDeflater z;
  std::string syn;
  spdy::append_syn_stream(syn, z, 3, spdy::kFlagFin, {{"streamtype", "data"}}, 0);
  ASSERT_GT(syn.size(), 18u);
  EXPECT_EQ(hex(syn.substr(0, 5)), "8003000101") << "control bit, version 3, type 1, FIN";
  EXPECT_EQ(syn.size() - 8, (std::size_t(std::uint8_t(syn[5])) << 16) | (std::uint8_t(syn[6]) << 8) |
                                std::uint8_t(syn[7]));
  EXPECT_EQ(hex(syn.substr(8, 10)), "00000003000000000000");
  EXPECT_EQ(std::uint8_t(syn[19]) & 0x20, 0x20) << "the zlib header names a dictionary";
}

// A byte stream of frames, decoded whole, a byte at a time and cut in two at
// every position: always the same events.
TEST(Spdy, DecoderTable) {
  // Header blocks share one compression context in order, as on the wire.
  spdy::HeaderDeflater z;
  auto syn = [&](std::uint32_t stream, std::uint8_t flags, spdy::Headers h) {
    std::string s;
    spdy::append_syn_stream(s, z, stream, flags, h);
    return s;
  };
  auto reply = [&](std::uint32_t stream, std::uint8_t flags, spdy::Headers h) {
    std::string s;
    spdy::append_syn_reply(s, z, stream, flags, h);
    return s;
  };
  auto ctl = [](auto fn) {
    std::string s;
    fn(s);
    return s;
  };
  std::string big(70000, 'x');
  // One after another: the blocks must be compressed in wire order.
  std::string opened = syn(1, 0, {{"streamtype", "error"}, {"port", "80"}});
  opened += syn(3, 0, {{"streamtype", "data"}, {"port", "80"}});
  opened += reply(1, 0, {});
  opened += reply(3, spdy::kFlagFin, {{"a", "b\0c"s}});
  opened += ctl([](std::string& s) { spdy::append_rst_stream(s, 3, spdy::kCancel); });
  struct Case {
    std::string name, bytes, want;
  };
  std::vector<Case> cases{
      {"data", data_frame(3, 0, "hello"), "data 3:hello;"},
      {"empty data with FIN", data_frame(3, spdy::kFlagFin, ""), "data 3 fin:;"},
      {"data larger than a message", data_frame(3, 0, big), "data 3:" + big + ";"},
      {"streams opened, answered and reset", opened,
       "syn 1 streamtype=error,port=80;syn 3 streamtype=data,port=80;reply 1 ;reply 3 fin a=b\0c;rst 3 CANCEL;"s},
      {"settings, ping, window update, goaway",
       ctl([](std::string& s) {
         spdy::append_settings(s, {{4, 100}, {7, 1 << 20}});
         spdy::append_ping(s, 2);
         spdy::append_window_update(s, 3, 4096);
         spdy::append_goaway(s, 5, 0);
       }),
       "settings 4=100 7=1048576;ping 2;window 3 4096;goaway 5 0;"},
      {"unknown control frames are skipped",
       ctl([](std::string& s) {
         spdy::append_control(s, 10, 0, "a frame of a later revision");
         spdy::append_control(s, 5, 0, "");  // NOOP of an older one
       }) + data_frame(1, 0, "after"),
       "skipped 10;skipped 5;data 1:after;"},
      {"a huge control frame is refused, not buffered",
       "\x80\x03\x00\x04\x00\xff\xff\xff"s + std::string(64, '\0'),
       "error: a SPDY control frame of type 4 announces 16777215 bytes; at most 262144 are accepted;"},
      {"another version", "\x80\x02\x00\x06\x00\x00\x00\x04\x00\x00\x00\x01"s,
       "error: the SPDY peer speaks version 2, not 3;"},
      {"a short RST_STREAM", "\x80\x03\x00\x03\x00\x00\x00\x04\x00\x00\x00\x01"s + data_frame(1, 0, "never"),
       "error: a SPDY RST_STREAM frame of 4 bytes is too short;"},
      {"a header block that is not zlib", "\x80\x03\x00\x02\x00\x00\x00\x08\x00\x00\x00\x01garbage!"s,
       "error: the SPDY header block is not valid zlib data (incorrect header check);"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(events({c.bytes}), c.want) << c.name << " (whole)";
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytewise.emplace_back(c.bytes.data() + i, 1);
    EXPECT_EQ(events(bytewise), c.want) << c.name << " (a byte at a time)";
    // Cutting re-reads the header blocks with a fresh context each time, so
    // only the frames without compressed headers are cut everywhere.
    if (c.bytes.find("\x80\x03\x00\x01"s) != std::string::npos || c.bytes.find("\x80\x03\x00\x02"s) != std::string::npos)
      continue;
    const std::string_view all(c.bytes);
    for (std::size_t cut = 1; cut < all.size(); cut += (all.size() > 1000 ? 997 : 1))
      EXPECT_EQ(events({all.substr(0, cut), all.substr(cut)}), c.want) << c.name << " (cut at " << cut << ")";
  }
}

// After an error the decoder answers the same error and consumes nothing.
TEST(Spdy, ErrorsStick) {
  spdy::Decoder d;
  std::string bad = "\x80\x02\x00\x06\x00\x00\x00\x04\x00\x00\x00\x01"s;
  std::string_view in(bad);
  EXPECT_EQ(d.next(in).kind, spdy::Event::Kind::Error);
  std::string good = data_frame(1, 0, "x");
  std::string_view next(good);
  auto e = d.next(next);
  EXPECT_EQ(e.kind, spdy::Event::Kind::Error);
  EXPECT_EQ(e.error, "the SPDY peer speaks version 2, not 3");
  EXPECT_EQ(next.size(), good.size());
}

// Header blocks in both directions: what one side compresses the other
// reads, block after block, and a block that unpacks beyond the bound is
// refused.
TEST(Spdy, HeaderBlocksRoundTripAndAreBounded) {
  spdy::HeaderDeflater out;
  spdy::HeaderInflater in;
  std::vector<spdy::Headers> blocks{
      {{"streamtype", "error"}, {"port", "8080"}, {"requestid", "0"}},
      {{"streamtype", "data"}, {"port", "8080"}, {"requestid", "0"}},
      {},
      {{"x-many", std::string(5000, 'v')}},
  };
  for (const auto& h : blocks) {
    std::string z;
    out.append(z, h);
    auto got = in.decode(z);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(*got, h);
  }
  spdy::HeaderDeflater big_out;
  spdy::HeaderInflater big_in;
  std::string z;
  big_out.append(z, {{"big", std::string(spdy::kMaxHeaderBlock, 'a')}});
  auto got = big_in.decode(z);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().key, "kube.streamProtocol");
  EXPECT_EQ(got.error().detail, "a SPDY header block is larger than 262144 bytes");
  // The context is broken for good: the next block is refused too.
  EXPECT_FALSE(big_in.decode(z));
}
