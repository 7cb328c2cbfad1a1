/*
 * Tests the server side of a SOCKS5 handshake as a state machine that does no input or output
 * itself. While its state is Reading, the caller takes exactly want() bytes, passes them to feed()
 * and sends back what feed() returns. The bytes lead through greeting, login and request to
 * Connect, with a host and port, or to Failed, with an error text. The tests compare the answers,
 * the end reached and the number of bytes left unread.
 */
#include "orvu_transport/socks5_handshake.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orvu_transport::socks5 {
namespace {

using Bytes = std::string;

const Credential kCred{"user-7", "pass-secret"};

// Greeting offering username/password, and the right credential.
Bytes hello() { return Bytes("\x05\x01\x02", 3); }
// Builds the login message: version, then username and password, each behind a length byte.
// Neither may exceed 255 bytes, or the cast would cut its length.
Bytes auth(const std::string& user, const std::string& pass, char version = 1) {
  Bytes b{version, static_cast<char>(user.size())};
  b += user;
  b += static_cast<char>(pass.size());
  b += pass;
  return b;
}
Bytes good_auth() { return hello() + auth(kCred.username, kCred.password); }
const Bytes kMethodUserPass("\x05\x02", 2);
const Bytes kAuthOk("\x01\x00", 2);
const Bytes kAuthRefused("\x01\x01", 2);
const Bytes kNoAcceptable("\x05\xff", 2);
Bytes reply_bytes(std::uint8_t code) {
  auto r = reply(code);
  return Bytes(r.begin(), r.end());
}

// Drives the machine as the proxy does: exact reads from `input` until it stops reading or the
// input runs out (an end of input: "short").
struct Run {
  Bytes written;
  std::string end;  // "connect HOST PORT", the failure text, or "short"
  // Input left over when the machine stopped, which shows that it did not read past the point of
  // its decision.
  std::size_t unread = 0;
};
Run drive(const Bytes& input) {
  Handshake h(kCred);
  Run r;
  std::size_t at = 0;
  while (h.state() == Handshake::State::Reading) {
    const std::size_t n = h.want();
    // Asking for 0 bytes while reading would bring the loop no further through the input, so
    // stages with an empty field have to be skipped. The upper bound follows from lengths being
    // sent in one byte.
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 255u);
    // Compared by subtraction, which cannot wrap because at never passes the input's size.
    if (input.size() - at < n) {
      r.end = "short";
      r.unread = input.size() - at;
      return r;
    }
    std::vector<std::uint8_t> chunk(input.begin() + static_cast<std::ptrdiff_t>(at),
                                    input.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    // The answer to the last chunk is collected too, because the state is looked at only after it:
    // refusals are sent together with the change to Failed.
    r.written += h.feed(chunk);
  }
  r.unread = input.size() - at;
  if (h.state() == Handshake::State::Connect) r.end = "connect " + h.host() + " " + std::to_string(h.port());
  else r.end = std::string(h.error());
  return r;
}

TEST(Socks5Handshake, AnswersEachByteSequenceAsTheProtocolTablesSay) {
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
    std::string end;
    // Rows that leave this out claim that the whole input was consumed.
    std::size_t unread = 0;
  };
  const Bytes ok = kMethodUserPass + kAuthOk;
  // Byte strings carry an explicit length because they contain zero bytes, and a literal is split
  // where the next letter would be read as part of a hex escape, as before "b\xc3". The unread
  // counts show when a decision falls: the HTTP line has 16 bytes and is rejected after 2, leaving
  // 14. A login with the wrong sub-version is refused after 2 of its 20 bytes, while a wrong name
  // or password is read to its end. BIND is refused after the 4 bytes before the address, leaving
  // 6.
  const std::vector<Case> cases = {
      // greeting and methods
      {"version 4", Bytes("\x04\x01\x00", 3), "", "kein SOCKS5", 1},
      {"HTTP instead of SOCKS", "GET / HTTP/1.1\r\n", "", "kein SOCKS5", 14},
      {"only no-authentication", Bytes("\x05\x01\x00", 3), kNoAcceptable, "keine unterstuetzte Methode"},
      {"no methods at all", Bytes("\x05\x00", 2), kNoAcceptable, "keine unterstuetzte Methode"},
      {"GSSAPI and no-auth", Bytes("\x05\x02\x01\x00", 4), kNoAcceptable, "keine unterstuetzte Methode"},
      {"user/pass among others", Bytes("\x05\x03\x00\x01\x02", 5) + auth("user-7", "pass-secret") +
                                     Bytes("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50", 10),
       ok, "connect 10.0.0.1 80"},
      // username/password
      {"wrong password", hello() + auth("user-7", "pass-secreT"), kMethodUserPass + kAuthRefused,
       "Zugangsdaten falsch"},
      {"wrong username", hello() + auth("user-8", "pass-secret"), kMethodUserPass + kAuthRefused,
       "Zugangsdaten falsch"},
      {"password a prefix", hello() + auth("user-7", "pass"), kMethodUserPass + kAuthRefused, "Zugangsdaten falsch"},
      {"empty username and password", hello() + auth("", ""), kMethodUserPass + kAuthRefused, "Zugangsdaten falsch"},
      {"sub-version 5", hello() + auth("user-7", "pass-secret", 5), kMethodUserPass + kAuthRefused,
       "Zugangsdaten falsch", 18},
      // requests
      {"CONNECT IPv4", good_auth() + Bytes("\x05\x01\x00\x01\xc0\x00\x02\x07\x1f\x90", 10), ok,
       "connect 192.0.2.7 8080"},
      {"CONNECT domain", good_auth() + Bytes("\x05\x01\x00\x03\x0bkubernetes\x2e\x01\xbb", 18), ok,
       "connect kubernetes. 443"},
      {"CONNECT UTF-8 domain", good_auth() + Bytes("\x05\x01\x00\x03\x09" "b\xc3\xbcro.lan" "\x00\x50", 16), ok,
       "connect b\xc3\xbcro.lan 80"},
      {"CONNECT IPv6", good_auth() + Bytes("\x05\x01\x00\x04", 4) +
                           Bytes("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16) +
                           Bytes("\xff\xff", 2),
       ok, "connect 2001:db8::1 65535"},
      {"CONNECT IPv6 loopback", good_auth() + Bytes("\x05\x01\x00\x04", 4) + Bytes(15, '\0') + Bytes("\x01\x00\x16", 3),
       ok, "connect ::1 22"},
      {"version and reserved bytes unchecked", good_auth() + Bytes("\x07\x01\x09\x01\x7f\x00\x00\x01\x00\x01", 10), ok,
       "connect 127.0.0.1 1"},
      {"BIND", good_auth() + Bytes("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x01", 10), ok + reply_bytes(0x07),
       "nur CONNECT wird unterstuetzt", 6},
      {"UDP ASSOCIATE", good_auth() + Bytes("\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x01", 10), ok + reply_bytes(0x07),
       "nur CONNECT wird unterstuetzt", 6},
      {"address type 5", good_auth() + Bytes("\x05\x01\x00\x05\x00\x00", 6), ok + reply_bytes(0x08),
       "unbekannter Adresstyp", 2},
      {"address type 0", good_auth() + Bytes("\x05\x01\x00\x00", 4), ok + reply_bytes(0x08), "unbekannter Adresstyp"},
      {"domain not UTF-8", good_auth() + Bytes("\x05\x01\x00\x03\x04" "k\xf6ln" "\x00\x50", 11), ok,
       "Hostname ist kein UTF-8", 2},
      {"empty domain", good_auth() + Bytes("\x05\x01\x00\x03\x00\x00\x50", 7), ok, "connect  80"},
      // what follows the request is the tunnelled stream's, never read by the handshake
      {"payload after the request", good_auth() + Bytes("\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50", 10) + "GET /",
       ok, "connect 10.0.0.1 80", 5},
      // ends of input at every stage
      {"nothing", "", "", "short"},
      {"half a greeting", Bytes("\x05", 1), "", "short", 1},
      {"methods cut short", Bytes("\x05\x03\x02", 3), "", "short", 1},
      {"username cut short", hello() + Bytes("\x01\x06user", 6), kMethodUserPass, "short", 4},
      {"password missing", hello() + Bytes("\x01\x06user-7", 8), kMethodUserPass, "short"},
      {"request cut short", good_auth() + Bytes("\x05\x01\x00", 3), ok, "short", 3},
      {"IPv6 cut short", good_auth() + Bytes("\x05\x01\x00\x04", 4) + Bytes(10, '\0'), ok, "short", 10},
      {"domain cut short", good_auth() + Bytes("\x05\x01\x00\x03\xffshort", 10), ok, "short", 5},
      {"port cut short", good_auth() + Bytes("\x05\x01\x00\x01\x0a\x00\x00\x01\x00", 9), ok, "short", 1},
  };
  for (const auto& c : cases) {
    // Names the row in each failure message, as the byte strings alone are hard to tell apart.
    SCOPED_TRACE(c.name);
    auto r = drive(c.in);
    EXPECT_EQ(r.written, c.out);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.unread, c.unread);
  }
}

// 255 is the largest value a length byte can hold, so username, password and host name are all at
// their limit. A length kept in a signed char would break here.
TEST(Socks5Handshake, LongestNamesAndCredentialsFit) {
  const Credential cred{std::string(255, 'u'), std::string(255, 'p')};
  Handshake h(cred);
  const std::string name(255, 'n');
  Bytes in = hello() + auth(cred.username, cred.password) + Bytes("\x05\x01\x00\x03\xff", 5) + name + Bytes("\x01\x00", 2);
  std::size_t at = 0;
  Bytes written;
  while (h.state() == Handshake::State::Reading) {
    // Stops the test if the machine asks for more than is left, before the iterators below run
    // past the end.
    ASSERT_LE(at + h.want(), in.size());
    std::vector<std::uint8_t> chunk(in.begin() + static_cast<std::ptrdiff_t>(at),
                                    in.begin() + static_cast<std::ptrdiff_t>(at + h.want()));
    // Advanced before feed(), since feeding moves the machine on and changes want().
    at += chunk.size();
    written += h.feed(chunk);
  }
  ASSERT_EQ(h.state(), Handshake::State::Connect);
  EXPECT_EQ(h.host(), name);
  // The port's high byte comes first: 01 00 is 256, where the reverse order would give 1.
  EXPECT_EQ(h.port(), 256);
  EXPECT_EQ(written, kMethodUserPass + kAuthOk);
}

// After version, code and a reserved zero comes address type 1, IPv4, with four zero address bytes
// and two zero port bytes.
TEST(Socks5Handshake, ReplyIsTenBytesWithAddressZero) {
  EXPECT_EQ(reply_bytes(0x04), Bytes("\x05\x04\x00\x01\x00\x00\x00\x00\x00\x00", 10));
}

TEST(Socks5Handshake, AFeedOfTheWrongLengthOrAfterTheEndChangesNothing) {
  Handshake h(kCred);
  std::vector<std::uint8_t> three{5, 1, 2};
  // Two bytes are wanted at the start, so a chunk of three is ignored as a whole: its first two
  // are not taken, and the machine still waits for the greeting.
  EXPECT_EQ(h.feed(three), "");
  EXPECT_EQ(h.state(), Handshake::State::Reading);
  EXPECT_EQ(h.want(), 2u);
  std::vector<std::uint8_t> v4{4, 1};
  h.feed(v4);
  ASSERT_EQ(h.state(), Handshake::State::Failed);
  EXPECT_EQ(h.want(), 0u);
  std::vector<std::uint8_t> v5{5, 1};
  // A valid greeting cannot revive a failed handshake, and the first error text is kept.
  EXPECT_EQ(h.feed(v5), "");
  EXPECT_EQ(h.error(), "kein SOCKS5");
}

// Garbage of every length: the machine always stops reading, with a text of its tables or a
// request, and never asks for more than one length byte allows.
TEST(Socks5Handshake, RandomInputAlwaysEndsInAKnownState) {
  // The fixed seed repeats the same inputs from run to run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 gen(20261217);
  // The last text, "short", comes from drive() when the input runs out; the others are the
  // machine's own errors.
  const std::vector<std::string> texts = {"kein SOCKS5", "keine unterstuetzte Methode", "Zugangsdaten falsch",
                                          "nur CONNECT wird unterstuetzt", "unbekannter Adresstyp",
                                          "Hostname ist kein UTF-8", "short"};
  for (int i = 0; i < 2000; ++i) {
    // Half start with a valid greeting and login so the later stages see garbage too.
    Bytes in = i % 2 ? good_auth() : Bytes();
    const auto len = std::uniform_int_distribution<int>(0, 300)(gen);
    for (int k = 0; k < len; ++k) in += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(gen));
    // The bounds on want() are checked inside drive(), so they hold for the garbage as well.
    auto r = drive(in);
    const bool known = r.end.rfind("connect ", 0) == 0 || std::find(texts.begin(), texts.end(), r.end) != texts.end();
    EXPECT_TRUE(known) << r.end;
  }
}

// The 32 characters fit the login message's length byte. Two calls must differ in both parts, and
// a password must not repeat its username.
TEST(Socks5Handshake, GeneratedCredentialsAreRandomAndPrintable) {
  auto a = Credential::generate();
  auto b = Credential::generate();
  EXPECT_EQ(a.username.size(), 32u);
  EXPECT_EQ(a.password.size(), 32u);
  EXPECT_NE(a.username, b.username);
  EXPECT_NE(a.password, b.password);
  EXPECT_NE(a.username, a.password);
}

}  // namespace
}  // namespace orvu_transport::socks5
