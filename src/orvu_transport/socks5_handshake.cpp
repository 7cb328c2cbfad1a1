/*
 * Runs the server side of a SOCKS5 handshake one exact-length block at a time. Each call to feed
 * handles the block of the current phase, then next sets the following phase and its size, often
 * from a length byte the client sent. The path leads from method choice through the login to the
 * CONNECT request, its address and its port. Once the state is Connect or Failed, further input is
 * ignored.
 */
#include "orvu_transport/socks5_handshake.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>

#include "platform/crypto.hpp"
#include "platform/socks5_wire.hpp"
#include "platform/utf8.hpp"

namespace orvu_transport::socks5 {

namespace wire = platform::socks5_wire;

Credential Credential::generate() {
  // 128 bits each; hex keeps them printable for clients that take them on a command line.
  return Credential{platform::crypto::random_hex(16), platform::crypto::random_hex(16)};
}

std::array<std::uint8_t, 10> reply(std::uint8_t code) {
  return {wire::kVersion, code, 0x00, wire::kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

namespace {

std::string bytes(std::initializer_list<std::uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string reply_text(std::uint8_t code) {
  auto r = reply(code);
  return std::string(r.begin(), r.end());
}

}  // namespace

Handshake::Handshake(Credential credential) : credential_(std::move(credential)) {}

// error_ keeps a view and not a copy, so text must outlive the handshake; the callers pass
// constants.
std::string Handshake::fail(std::string_view text, std::string answer) {
  state_ = State::Failed;
  error_ = text;
  return answer;
}

std::string Handshake::feed(std::span<const std::uint8_t> in) {
  // A block of the wrong size changes nothing and gets an empty answer. The check also makes the
  // fixed indexes below valid, since each phase asked for enough bytes.
  if (state_ != State::Reading || in.size() != want_) return {};
  const std::string text(in.begin(), in.end());
  switch (phase_) {
    case Phase::Greeting:
      if (in[0] != wire::kVersion) return fail(kNotSocks5, {});
      // Refused here because a list of zero methods would need a read of zero bytes, which want()
      // never asks for while Reading.
      if (in[1] == 0) return fail(kNoMethod, bytes({wire::kVersion, wire::kMethodRefused}));
      next(Phase::Methods, in[1]);
      return {};
    case Phase::Methods:
      if (std::find(in.begin(), in.end(), wire::kMethodUserPass) == in.end())
        return fail(kNoMethod, bytes({wire::kVersion, wire::kMethodRefused}));
      next(Phase::AuthHead, 2);
      return bytes({wire::kVersion, wire::kMethodUserPass});
    case Phase::AuthHead:
      if (in[0] != wire::kAuthVersion) return fail(kBadCredentials, bytes({wire::kAuthVersion, wire::kAuthFailed}));
      // An empty username has no bytes to read, so its phase is skipped and user_ stays empty.
      if (in[1] == 0) next(Phase::AuthPassLen, 1);
      else next(Phase::AuthUser, in[1]);
      return {};
    case Phase::AuthUser:
      user_ = text;
      next(Phase::AuthPassLen, 1);
      return {};
    case Phase::AuthPassLen:
      if (in[0] != 0) {
        next(Phase::AuthPass, in[0]);
        return {};
      }
      // An empty password is checked at once, without waiting for a block that would hold nothing.
      [[fallthrough]];
    case Phase::AuthPass: {
      // After the fall-through, text holds the length byte and not a password, hence the test of
      // the phase.
      const std::string password = phase_ == Phase::AuthPass ? text : std::string();
      // Both compared whatever the first gives, each in constant time.
      const bool user_ok = platform::crypto::constant_time_equal(user_, credential_.username);
      const bool pass_ok = platform::crypto::constant_time_equal(password, credential_.password);
      user_.clear();
      // Both mistakes get the same answer, so the client does not learn which half was wrong.
      if (!(user_ok & pass_ok)) return fail(kBadCredentials, bytes({wire::kAuthVersion, wire::kAuthFailed}));
      next(Phase::Request, 4);
      return bytes({wire::kAuthVersion, wire::kAuthOk});
    }
    case Phase::Request:
      // The version and reserved bytes are not checked.
      if (in[1] != wire::kCmdConnect) return fail(kConnectOnly, reply_text(wire::kReplyCommandNotSupported));
      // The address type decides the next read: 4 or 16 bytes for an address, or one length byte
      // for a name.
      switch (in[3]) {
        case wire::kAtypIpv4: next(Phase::Ipv4, 4); return {};
        case wire::kAtypDomain: next(Phase::DomainLen, 1); return {};
        case wire::kAtypIpv6: next(Phase::Ipv6, 16); return {};
        default: return fail(kUnknownAddressType, reply_text(wire::kReplyAddressTypeNotSupported));
      }
    case Phase::Ipv4: {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(in.begin(), in.end(), b.begin());
      // Stored as text so that host() has one form for addresses and names alike.
      host_ = boost::asio::ip::address_v4(b).to_string();
      next(Phase::Port, 2);
      return {};
    }
    case Phase::Ipv6: {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(in.begin(), in.end(), b.begin());
      host_ = boost::asio::ip::address_v6(b).to_string();
      next(Phase::Port, 2);
      return {};
    }
    case Phase::DomainLen:
      if (in[0] == 0) next(Phase::Port, 2);  // an empty name: the bastion refuses to open it
      else next(Phase::Domain, in[0]);
      return {};
    case Phase::Domain:
      if (!platform::utf8::valid(text)) return fail(kHostNotUtf8, {});
      host_ = text;
      next(Phase::Port, 2);
      return {};
    case Phase::Port:
      // The port arrives high byte first: 01 BB gives (1 << 8) | 187 = 443.
      port_ = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
      state_ = State::Connect;
      want_ = 0;
      return {};
  }
  return {};
}

}  // namespace orvu_transport::socks5
