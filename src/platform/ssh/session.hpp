#pragma once
// SSH-2 client sessions over libssh, driven from the runtime without ever blocking one of its
// threads.
//
// How libssh is driven. libssh runs in non-blocking mode on one end of a socketpair; the other
// end is ours, and two pumps on the session's strand copy bytes between it and the carrier (the
// TCP connection made by Asio, or a channel of another session for a hop behind a jump host).
// Every call into libssh, for the session and all its channels, runs on that one strand (libssh
// allows one thread per session at a time). An operation that libssh answers with "again" waits
// on the session's wake-up, which fires whenever bytes for libssh arrived and were processed.
// Why a socketpair even for TCP: Asio's epoll reactor is edge-triggered, and libssh reads at most
// a few kilobytes per call, so a readiness wait on a socket libssh has not drained can wait for
// ever. Because our pump is the only writer into libssh's end, it knows exactly when libssh has
// input, and processes it until that end is empty: no edge can be lost.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/ssh/agent.hpp"
#include "platform/ssh/key.hpp"

namespace platform::ssh {

using runtime::Task;

// Client settings, named so that tests can shorten them and readers see why.
// An idle connection through NAT or a firewall is dropped after minutes; 30 s keeps it open.
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
// A server silent for this many keepalives in a row is gone.
inline constexpr int kKeepaliveMaxUnanswered = 3;
// Rekey well before any cipher's safe data limit, and at least hourly.
inline constexpr std::uint64_t kRekeyData = 1ull << 30;
inline constexpr std::uint32_t kRekeyTimeSeconds = 3600;
// Window and packet sizes a bulk tunnel needs. libssh 0.10 has no knob for either (it opens
// channels with its own 64000-byte window and 32 KiB packets); kept as the intended values.
inline constexpr std::uint32_t kChannelWindow = 2u << 20;
inline constexpr std::uint32_t kChannelMaxPacket = 32u << 10;
// A TCP connect that takes longer is to a host that drops packets.
inline constexpr std::chrono::seconds kConnectTimeout{15};
// Key exchange plus authentication; a silent or stalled server must not hold the attempt.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// The originator a direct-tcpip channel names: the local side of a tunnel is always loopback.
inline constexpr const char* kOriginatorHost = "127.0.0.1";
inline constexpr int kOriginatorPort = 0;

// Error keys. `detail` carries libssh's or the OS's text.
inline constexpr const char* kErrResolve = "ssh.resolve";          // param host
inline constexpr const char* kErrConnect = "ssh.connect";          // params host, port
inline constexpr const char* kErrTimeout = "ssh.timeout";          // param limit: "connect" or "handshake"
inline constexpr const char* kErrHandshake = "ssh.handshake";      // key exchange failed
inline constexpr const char* kErrHostKeyRejected = "ssh.hostKeyRejected";
inline constexpr const char* kErrAuthRefused = "ssh.authRefused";  // the server refused the key
inline constexpr const char* kErrAuthFailed = "ssh.authFailed";    // the attempt could not be sent
inline constexpr const char* kErrChannelOpen = "ssh.channelOpen";  // params host, port
inline constexpr const char* kErrClosed = "ssh.closed";            // the session ended
inline constexpr const char* kErrChannel = "ssh.channel";          // a channel read or write failed
inline constexpr const char* kErrCancelled = "ssh.cancelled";
// A session operation ended by an exception of its own (a fault of ours or of the runtime, not
// of the peer); detail: its text.
inline constexpr const char* kErrInternal = "ssh.internal";

// The server's host key as the caller's check sees it.
struct HostKey {
  std::string type;         // SSH type name: "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"
  std::string base64;       // base64 of the key's wire encoding
  std::string fingerprint;  // "SHA256:" + 43 base64 characters
  bool operator==(const HostKey&) const = default;
};
// True accepts the key; false fails the exchange (the session disconnects).
using HostKeyCheck = std::function<bool(const HostKey&)>;

struct Options {
  std::string host;  // name or address to connect to (and the name libssh reports)
  std::uint16_t port = 22;
  std::string user;
  // libssh takes its home from the password database; these are set explicitly so that no
  // file of the machine's own is read.
  std::filesystem::path ssh_dir = "/dev/null";
  std::filesystem::path known_hosts = "/dev/null";
  std::string hostkey_algorithms;  // comma-separated order; empty: libssh's
  std::chrono::seconds keepalive_interval = kKeepaliveInterval;  // 0: none
  runtime::Duration connect_timeout = kConnectTimeout;
  runtime::Duration handshake_timeout = kHandshakeTimeout;
};

class Channel;
struct SessionCore;
struct ChannelState;

// A connected SSH session. Move-only; the session closes (ending its channels with an error)
// when the last of its users goes: this handle and every session running through it. Every
// member is a task that may run on any executor: the work hops to the session's strand.
class Session {
 public:
  Session() = default;
  explicit Session(std::shared_ptr<SessionCore> core);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Resolves and connects over TCP (addresses in turn), runs the key exchange and hands the
  // server's key to `check`. Authentication follows with authenticate().
  static Task<Result<Session>> connect(Options options, HostKeyCheck check);
  // The same through a direct-tcpip channel of `previous` to options.host:options.port, opened
  // within options.connect_timeout (its refusal: kErrChannelOpen with libssh's text). The new
  // session keeps `previous` open while it runs; either one ending ends the other's use of it:
  // `previous` closing ends this session, and this session closing closes `previous` once nothing
  // else uses it.
  static Task<Result<Session>> connect_through(Session& previous, Options options, HostKeyCheck check);

  // Public-key authentication with a private key. Refused: kErrAuthRefused.
  Task<Result<void>> authenticate(Key key);
  // Public-key authentication with one identity of the agent, which signs through `agent`.
  // Refused: kErrAuthRefused; the agent refused to sign or broke off: kErrAuthFailed with its
  // text. A certificate is never offered (kErrAuthFailed).
  Task<Result<void>> authenticate_with_agent(AgentConnection agent, AgentIdentity identity);

  // What is left of the login's time limit (authentication shares the handshake's): the caller's
  // own steps of a login, such as asking the agent for its keys, end by it too.
  runtime::Duration login_time_left() const;

  // A direct-tcpip channel to host:port as seen from the server.
  Task<Result<Channel>> open_direct_tcpip(std::string host, std::uint16_t port);

  // False once the connection closed.
  bool is_alive() const;
  // Disconnects now, whoever else uses the session; open channels end with kErrClosed. Idempotent.
  void close();
  // The same disconnect, keeping this handle (later operations on it fail with kErrClosed): for
  // an owner that ends a session other tasks still use through this very handle, which must not
  // change under them. Safe from any thread. Idempotent.
  void disconnect() const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::shared_ptr<SessionCore> core_;
};

// A channel as an async byte stream. Move-only; the destructor closes it.
class Channel {
 public:
  Channel() = default;
  Channel(std::shared_ptr<SessionCore> core, std::shared_ptr<ChannelState> state)
      : core_(std::move(core)), state_(std::move(state)) {}
  Channel(Channel&& o) noexcept : core_(std::move(o.core_)), state_(std::move(o.state_)) {}
  Channel& operator=(Channel&& o) noexcept;
  ~Channel();

  // Up to buf.size() bytes; 0 at the end of the stream (the peer shut its sending side).
  Task<Result<std::size_t>> read_some(std::span<char> buf);
  // Writes at most what the channel's window allows (at least one byte), waiting for room.
  Task<Result<std::size_t>> write_some(std::span<const char> data);
  // Writes everything.
  Task<Result<void>> write_all(std::span<const char> data);
  // Ends our sending side (EOF to the peer); reading goes on.
  Task<Result<void>> shutdown_send();
  void close();

 private:
  std::shared_ptr<SessionCore> core_;
  std::shared_ptr<ChannelState> state_;  // the libssh channel, used on the session's strand only
};

}  // namespace platform::ssh
