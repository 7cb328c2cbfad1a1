#pragma once
// Exec, attach and port-forward of pods over WebSocket, on the connection of
// the Kubernetes API client (its credentials, TLS, SOCKS5 proxy and
// time-outs).
//
// Exec and attach speak "v5.channel.k8s.io", falling back to
// "v4.channel.k8s.io" on servers older than 1.30 (both are offered in one
// hand-shake; the server picks). Port-forward offers SPDY/3.1 tunnelled in
// the WebSocket first ("SPDY/3.1+portforward.k8s.io": API servers from 1.31
// end the WebSocket themselves and speak SPDY to the kubelet, see spdy.hpp)
// and the kubelet's WebSocket port-forward ("v4.channel.k8s.io", which the
// API server passes through) after it; the answer's sub-protocol decides the
// framing. Either way: one WebSocket per forwarded connection, a data and an
// error stream (channel) per requested port.
//
// Threads: each stream runs on a strand of its own over the client's
// executor; every operation may be awaited from any task. What an operation
// can do at once (take a chunk already received, queue a write while there
// is room) it does on the caller's thread under the connection's lock; only
// what has to wait goes through the strand. One task at a time
// reads a stream; writes from several tasks are each sent whole, in the order
// they were queued. Cancelling an awaiting task ends only its wait: a write
// is either queued whole or not at all, so the connection never carries half
// a frame.
//
// Backpressure: what arrives is queued up to kMaxQueuedInput bytes per
// reader; beyond that the connection is not read until the reader catches
// up, so a slow reader slows the sender down instead of filling memory.
// Writes wait while more than kMaxQueuedOutput bytes wait to be sent.
//
// Errors (besides those of the client: "kube.status" for refusals such as a
// 403 with the server's message, "http.*" for the connection):
//   kube.handshake      {cause}          the 101 answer is not a valid WebSocket hand-shake
//   kube.streamProtocol {cause}          the server broke the framing or channel protocol
//   kube.streamEnded    {}               the connection ended before the exec's status
//   kube.streamClosed   {}               writing to a stream that was closed or has ended
//   kube.exitCode       {code, message}  the command exited with a non-zero code
//   kube.execFailed     {reason, message} the command could not run (missing executable, ...)
//   kube.stdinClose     {}               v4 cannot close standard input alone
//   kube.portForward    {port, message}  the error channel of a forwarded port
//   kube.badPort        {port}           a port outside 1-65535
//   kube.localConnection {cause}         splice(): the local connection failed
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/kube/stream_protocol.hpp"

namespace platform::kube {

// Received bytes held per reader before the connection is read no further.
// Enough to keep a fast network busy while the reader writes elsewhere.
inline constexpr std::size_t kMaxQueuedInput = std::size_t{1} << 20;
// Bytes waiting to be sent before writers wait.
inline constexpr std::size_t kMaxQueuedOutput = std::size_t{1} << 20;
// One read from the connection, and the largest chunk a reader gets.
inline constexpr std::size_t kStreamReadSize = std::size_t{64} << 10;
// A Status document of the error channel is a few hundred bytes; a longer
// one is a broken server, not a status to keep.
inline constexpr std::size_t kMaxStatusBytes = std::size_t{64} << 10;
// The same bound for the error text of a forwarded port.
inline constexpr std::size_t kMaxPortErrorBytes = std::size_t{64} << 10;
// A clean close waits this long for the server's Close frame before it drops
// the connection.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// The WebSocket port-forward has no half-close: after close_write() the
// connection stays open while the pod still sends, and closes once the pod
// has been quiet this long. Long enough for the answer to a request whose
// sender half-closed; short enough that a local client that went away does
// not hold a connection to the pod for long.
inline constexpr std::chrono::seconds kHalfCloseLinger{2};

struct TerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
};

// The tunnelled SPDY port-forward.
inline constexpr std::string_view kSpdyPortForwardProtocol = "SPDY/3.1+portforward.k8s.io";
// The receive window announced to a SPDY peer, per stream and for the
// session. Granted again as bytes arrive; the memory bound is kMaxQueuedInput
// (beyond it the connection is not read), not this window.
inline constexpr std::uint32_t kSpdyReceiveWindow = std::uint32_t{1} << 20;

struct ForwardOptions {
  // Sub-protocols offered, most wanted first.
  std::vector<std::string> protocols{std::string(kSpdyPortForwardProtocol), std::string(kChannelProtocolV4)};
};

struct ExecOptions {
  std::string container;             // empty: the API server's default container
  std::vector<std::string> command;  // exec only
  bool stdin = false;
  bool stdout = true;
  bool stderr = true;  // no separate error output with a terminal
  bool tty = false;
  // With a terminal: the first size, sent before anything else.
  std::optional<TerminalSize> size;
  // Sub-protocols offered, most wanted first.
  std::vector<std::string> protocols{std::string(kChannelProtocolV5), std::string(kChannelProtocolV4)};
};

enum class ExecStream : std::uint8_t { Stdout = 1, Stderr = 2 };

struct ExecOutput {
  ExecStream stream = ExecStream::Stdout;
  std::string data;
};

struct StreamConnection;  // defined in the implementation

// A running exec or attach. Dropping it drops the connection at once; the
// server then ends the process's input (and the node agent or kubelet the
// process).
class ExecSession {
 public:
  ExecSession(ExecSession&&) noexcept;
  ExecSession& operator=(ExecSession&&) noexcept;
  ~ExecSession();

  // The sub-protocol the server chose.
  const std::string& protocol() const;

  // The next piece of output (at most max_bytes), in the order it arrived;
  // an empty optional at the end of the output. No time-out: a quiet
  // process is ended by the caller's cancellation or close().
  boost::asio::awaitable<Result<std::optional<ExecOutput>>> read(std::size_t max_bytes = kStreamReadSize);
  // Queues bytes for standard input.
  boost::asio::awaitable<Result<void>> write(std::string bytes);
  // Ends standard input (v5: the close signal of channel 255); the process
  // reads end of file. On v4 this fails with "kube.stdinClose".
  boost::asio::awaitable<Result<void>> close_stdin();
  // A new terminal size.
  boost::asio::awaitable<Result<void>> resize(TerminalSize size);
  // Waits for the end of the stream, dropping output nobody read, and
  // answers the outcome: success, "kube.exitCode", "kube.execFailed",
  // "kube.streamEnded" or the connection's error.
  boost::asio::awaitable<Result<void>> finish();
  // Closes cleanly: a Close frame, then up to kCloseTimeout for the server's.
  boost::asio::awaitable<void> close();
  // Drops the connection now.
  void abort();

  explicit ExecSession(std::shared_ptr<StreamConnection> c);

 private:
  std::shared_ptr<StreamConnection> c_;
};

// The byte stream of one forwarded port.
class PortStream {
 public:
  PortStream(PortStream&&) noexcept;
  PortStream& operator=(PortStream&&) noexcept;
  ~PortStream();

  std::uint16_t port() const;
  // Bytes from the pod's port (at most max_bytes); an empty optional when
  // the connection ended. The text of the port's error channel arrives as
  // "kube.portForward" {port, message} after the data that came before it.
  boost::asio::awaitable<Result<std::optional<std::string>>> read(std::size_t max_bytes = kStreamReadSize);
  // Queues bytes for the pod's port.
  boost::asio::awaitable<Result<void>> write(std::string bytes);
  // The same for bytes the caller keeps: they are copied into the frames
  // before the write is queued, so the view may change once this returns
  // (or is cancelled).
  boost::asio::awaitable<Result<void>> write_view(std::string_view bytes);
  // Hands a chunk that read() gave back to the connection, which reuses its
  // buffer for a later chunk. Optional; a long stream saves an allocation
  // (and the page faults of a fresh block) per chunk.
  void recycle(std::string buffer);
  // Nothing more will be written. Over SPDY the pod's side reads the end of
  // its input (the data stream's FIN) and read() reaches the end once the
  // pod has closed its side too. The WebSocket port-forward cannot tell the
  // pod so alone: what the pod still sends keeps arriving, and once it has
  // been quiet for kHalfCloseLinger (and every port of the connection is done
  // writing) the connection is closed cleanly and read() reaches the end.
  boost::asio::awaitable<void> close_write();
  // This port is done: what still arrives for it is dropped. When every
  // port of the connection is done it is closed cleanly.
  boost::asio::awaitable<void> close();

  PortStream(std::shared_ptr<StreamConnection> c, std::size_t index);

 private:
  std::shared_ptr<StreamConnection> c_;
  std::size_t index_ = 0;
};

// One port-forward connection. The connection stays open while this object
// or any stream taken from it lives.
class PortForward {
 public:
  PortForward(PortForward&&) noexcept;
  PortForward& operator=(PortForward&&) noexcept;
  ~PortForward();

  // The sub-protocol the server chose.
  const std::string& protocol() const;
  // The stream of a requested port, once; none for a port not requested or
  // already taken.
  std::optional<PortStream> take_stream(std::uint16_t port);
  // Closes cleanly, for all ports.
  boost::asio::awaitable<void> close();
  void abort();

  PortForward(std::shared_ptr<StreamConnection> c, std::vector<std::uint16_t> ports);

 private:
  std::shared_ptr<StreamConnection> c_;
  std::vector<std::uint16_t> ports_;
  std::vector<bool> taken_;
};

// Copies bytes both ways between a local TCP connection and a forwarded
// port until both directions have ended: the end of the local input becomes
// close_write(), the end of the pod's stream a shutdown of the local
// socket's sending side. A failure of either side ends both; it is answered
// (the port's "kube.portForward" text, a transport error) after both ended.
// Run it on one strand (a task); the socket is closed at the end.
boost::asio::awaitable<Result<void>> splice(boost::asio::ip::tcp::socket& local, PortStream& remote);

// Runs `command` in a container of the pod.
boost::asio::awaitable<Result<ExecSession>> pod_exec(const Client& client, std::string ns, std::string pod,
                                                     ExecOptions options);
// Attaches to the main process of a container (the command is ignored).
boost::asio::awaitable<Result<ExecSession>> pod_attach(const Client& client, std::string ns, std::string pod,
                                                       ExecOptions options);
// Forwards the pod's ports (at least one, each 1-65535) over one connection.
boost::asio::awaitable<Result<PortForward>> pod_port_forward(const Client& client, std::string ns, std::string pod,
                                                             std::vector<std::uint16_t> ports);
boost::asio::awaitable<Result<PortForward>> pod_port_forward(const Client& client, std::string ns, std::string pod,
                                                             std::vector<std::uint16_t> ports, ForwardOptions options);

}  // namespace platform::kube
