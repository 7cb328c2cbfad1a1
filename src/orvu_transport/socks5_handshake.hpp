#pragma once
// The server side of a SOCKS5 handshake (RFC 1928 with RFC 1929 username/password, CONNECT
// only) as a state machine without I/O: the caller reads exactly want() bytes, hands them to
// feed() and writes what it answers. Keeping the protocol apart from the sockets lets every byte
// sequence be tested directly, and lets the proxy read exact lengths and never past the request
// (what follows it belongs to the tunnelled connection).
//
// Only username/password is accepted, never "no authentication": the proxy opens connections
// from inside the bastion's network under the user's SSH identity, so any other process or user
// of this machine must not be able to use it. Its own clients get the credential with its URL.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvu_transport::socks5 {

inline constexpr std::string_view kLogTarget = "orvu_transport::socks5";

// The texts a refused handshake ends with. German in either language: they do not pass
// through the catalogue.
inline constexpr std::string_view kNotSocks5 = "kein SOCKS5";
inline constexpr std::string_view kNoMethod = "keine unterstuetzte Methode";
inline constexpr std::string_view kBadCredentials = "Zugangsdaten falsch";
inline constexpr std::string_view kConnectOnly = "nur CONNECT wird unterstuetzt";
inline constexpr std::string_view kUnknownAddressType = "unbekannter Adresstyp";
inline constexpr std::string_view kHostNotUtf8 = "Hostname ist kein UTF-8";

// The proxy's username and password. Never logged or shown.
struct Credential {
  std::string username;
  std::string password;
  // A fresh random pair from the operating system's generator.
  static Credential generate();
};

// The 10-byte reply: version, code, reserved, IPv4 address 0.0.0.0 and port 0.
std::array<std::uint8_t, 10> reply(std::uint8_t code);

class Handshake {
 public:
  enum class State : std::uint8_t {
    Reading,  // read exactly want() bytes and feed them
    Connect,  // the request is complete: open host():port(), then answer with reply()
    Failed,   // write what feed() answered, then end the connection with error()
  };

  explicit Handshake(Credential credential);

  State state() const { return state_; }
  // The number of bytes the next read must fill exactly (1..255 while Reading, else 0).
  std::size_t want() const { return state_ == State::Reading ? want_ : 0; }
  // Takes exactly want() bytes while Reading; answers the bytes to send to the client.
  std::string feed(std::span<const std::uint8_t> bytes);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  std::string_view error() const { return error_; }

 private:
  enum class Phase : std::uint8_t {
    Greeting,
    Methods,
    AuthHead,
    AuthUser,
    AuthPassLen,
    AuthPass,
    Request,
    Ipv4,
    DomainLen,
    Domain,
    Ipv6,
    Port,
  };
  std::string fail(std::string_view text, std::string answer);
  void next(Phase phase, std::size_t want) {
    phase_ = phase;
    want_ = want;
  }

  Credential credential_;
  State state_ = State::Reading;
  Phase phase_ = Phase::Greeting;
  std::size_t want_ = 2;
  std::string user_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string_view error_;
};

}  // namespace orvu_transport::socks5
