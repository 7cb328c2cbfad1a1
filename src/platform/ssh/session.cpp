#include "platform/ssh/session.hpp"

#include <libssh/libssh.h>
#include <fcntl.h>
#include <libssh/server.h>  // ssh_send_keepalive, which serves clients too
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "platform/co_try.hpp"
#include "platform/ssh/agent.hpp"

namespace platform::ssh {

namespace asio = boost::asio;
using runtime::use_task;
using tcp = asio::ip::tcp;

// One libssh channel. `freed` turns true on the strand when the channel was freed, so that an
// operation still waiting on it ends instead of touching it.
struct ChannelState {
  ssh_channel channel = nullptr;
  bool freed = false;
};

// At most this many looks at libssh's end per call of take_input (each takes up to 4 KiB): more
// than a full socketpair buffer, so the bound only ever stops a fault of ours from spinning.
constexpr int kMaxInputRounds = 4096;

// Everything of one session; used on `strand` only, except the atomics.
struct SessionCore : std::enable_shared_from_this<SessionCore> {
  explicit SessionCore(runtime::Executor ex)
      : strand(asio::make_strand(ex)),
        carrier(strand),
        ours(strand),
        wake(strand),
        keepalive_timer(strand),
        side_done(strand) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  ~SessionCore() {
    // The socket's poll handle goes back to the session first: ssh_free frees it without taking
    // it out of our event, and freeing the event would then touch the freed session.
    if (event) {
      if (session && in_event) ssh_event_remove_session(event, session);
      ssh_event_free(event);
    }
    if (session) ssh_free(session);  // frees the channels still open, closes libssh's end
    if (previous) release_use(std::move(previous));
  }

  asio::strand<runtime::Executor> strand;
  tcp::socket carrier;
  // For a session behind a jump host: the channel of the previous session that carries it (in
  // place of `carrier`) and that session, which stays open while this one uses it.
  std::optional<Channel> via;
  std::shared_ptr<SessionCore> previous;
  std::atomic<int> users{0};  // Session handles and sessions running through this one
  asio::local::stream_protocol::socket ours;  // our end of the socketpair
  int theirs = -1;                             // libssh's end (libssh closes it)
  asio::steady_timer wake;                     // cancelled to wake every waiting operation
  // Counts the wake-ups. An operation notes it before its libssh call and waits only while it is
  // unchanged: a wake-up that came between its call and its wait (its own call's input, a side
  // thread returning) is not lost.
  std::uint64_t generation = 0;
  ssh_session session = nullptr;
  // libssh's poll of its socket, ours to run: take_input() hands libssh everything waiting in its
  // end of the socketpair, not only what an operation's own call happens to read.
  ssh_event event = nullptr;
  bool in_event = false;
  // What libssh read from its end (libssh counts it): a change means packets were processed,
  // which may be the answer any waiting operation is waiting for.
  ssh_counter_struct socket_counter{};
  ssh_counter_struct packet_counter{};
  std::uint64_t input_seen = 0;
  bool started = false;  // ssh_connect was called: libssh's callbacks are in place
  bool closed = false;
  std::string close_reason;
  std::atomic<bool> alive{false};
  bool disconnected = false;  // ssh_disconnect freed every channel: none may be freed again
  asio::steady_timer keepalive_timer;
  std::uint64_t received = 0;  // reads from the carrier: any packet answers a keepalive
  // Authentication shares the handshake's time limit: both end by this point.
  runtime::Clock::time_point auth_deadline = runtime::Clock::time_point::max();
  runtime::Duration handshake_limit{};
  // libssh talks to an agent with blocking reads. Such a call runs on a thread of its own while
  // the strand stays free to serve the agent's side; `busy` keeps every other libssh call away
  // meanwhile, and what must not wait (a close) is deferred until it returns.
  bool busy = false;
  std::vector<std::function<void()>> deferred;
  asio::steady_timer side_done;  // cancelled when the call on the side thread returned
  int agent_theirs = -1;          // libssh's end of the current agent socketpair (libssh closes it)

  void when_idle(std::function<void()> fn) {
    if (busy) deferred.push_back(std::move(fn));
    else fn();
  }
  void run_deferred() {
    auto fns = std::move(deferred);
    deferred.clear();
    for (auto& fn : fns) fn();
  }

  // Bytes waiting in libssh's end of the socketpair.
  int pending_in() const {
    int n = 0;
    if (theirs >= 0 && ::ioctl(theirs, FIONREAD, &n) != 0) return 0;
    return n;
  }

  void notify() {
    ++generation;
    wake.cancel();
  }

  void keep_nonblocking() const {
    int flags = ::fcntl(theirs, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(theirs, F_SETFL, flags | O_NONBLOCK);
  }

  // Waits for a wake-up after `seen` (the generation noted before the caller's libssh call): at
  // once when one came since. False when the session closed or the caller was cancelled.
  Task<bool> wait(std::uint64_t seen) {
    if (closed) co_return false;
    if (generation == seen) {
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(use_task, ec));
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    co_return !closed;
  }

  // Hands libssh every byte waiting in its end, 4 KiB per look (libssh's read size), processing
  // the packets in it. An operation's own call looks at the socket once at most, and not at all
  // when its channel already holds data: without this, the rest of a larger delivery (the end of
  // a packet a reader waits for, or another channel's answer) would sit unread while every
  // operation waits for input that already came.
  void take_input() {
    if (!event) return;
    // libssh makes the socket's poll handle at the first look of ssh_connect; from then on it
    // can move into our event.
    if (!in_event) in_event = ssh_event_add_session(event, session) == SSH_OK;
    if (!in_event) return;
    for (int round = 0; round < kMaxInputRounds && pending_in() > 0; ++round) {
      auto before = socket_counter.in_bytes;
      if (ssh_event_dopoll(event, 0) == SSH_ERROR) break;
      if (socket_counter.in_bytes == before) break;  // libssh took nothing (its socket ended)
    }
  }

  // After a libssh call, and whenever input arrived: sends what libssh queued, lets it take all
  // waiting input and, when it read anything, wakes the waiting operations (their answer may
  // have been in it).
  void after_call() {
    if (!started || closed || busy) return;
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) ssh_blocking_flush(session, 0);
    take_input();
    if (socket_counter.in_bytes != input_seen) {
      input_seen = socket_counter.in_bytes;
      notify();
    }
    check_connected();
  }

  void drive() { after_call(); }

  void check_connected() {
    if (started && !closed && !busy && session && !ssh_is_connected(session) && alive)
      end(ssh_get_error(session));
  }

  void end(std::string reason) {
    if (closed) return;
    closed = true;
    alive = false;
    close_reason = std::move(reason);
    boost::system::error_code ec;
    carrier.close(ec);
    if (via) via->close();  // the object stays: a pump may still be inside one of its operations
    if (previous) release_use(std::move(previous));
    ours.close(ec);
    keepalive_timer.cancel();
    notify();
  }

  // Disconnects on the strand (after a call on the side thread returned) and ends the session.
  static void close_now(std::shared_ptr<SessionCore> c) {
    asio::post(c->strand, [c] {
      c->when_idle([c] {
        if (!c->closed && c->session && c->started) {
          ssh_disconnect(c->session);
          c->disconnected = true;
        }
        c->end("closed");
      });
    });
  }
  // One user less; the last one closes the session.
  static void release_use(std::shared_ptr<SessionCore> c) {
    if (c && c->users.fetch_sub(1) == 1) close_now(std::move(c));
  }

  // The carrier's bytes: the TCP connection, or the jump channel.
  Task<Result<std::size_t>> carrier_read(std::span<char> buf) {
    if (via) co_return co_await via->read_some(buf);
    auto [ec, n] = co_await carrier.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(use_task));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return fail(kErrClosed, {}, ec.message());
    co_return n;
  }
  Task<Result<void>> carrier_write(std::span<const char> data) {
    if (via) co_return co_await via->write_all(data);
    auto [ec, n] = co_await asio::async_write(carrier, asio::buffer(data.data(), data.size()), asio::as_tuple(use_task));
    if (ec) co_return fail(kErrClosed, {}, ec.message());
    co_return Result<void>{};
  }
  Task<void> carrier_shutdown_send() {
    if (via) {
      (void)co_await via->shutdown_send();
      co_return;
    }
    boost::system::error_code ignored;
    carrier.shutdown(asio::socket_base::shutdown_send, ignored);
  }

  // Carrier to libssh.
  static Task<void> downlink(std::shared_ptr<SessionCore> self) {
    std::array<char, 32 * 1024> buf;
    for (;;) {
      auto r = co_await self->carrier_read(buf);
      if (!r || *r == 0) {
        // Let libssh see the end too, then stop.
        boost::system::error_code ignored;
        self->ours.shutdown(asio::socket_base::shutdown_send, ignored);
        self->drive();
        self->end(r ? "the server closed the connection" : r.error().detail);
        co_return;
      }
      auto n = *r;
      ++self->received;
      auto [ec2, m] = co_await asio::async_write(self->ours, asio::buffer(buf.data(), n), asio::as_tuple(use_task));
      if (ec2) {
        self->end(ec2.message());
        co_return;
      }
      self->drive();
    }
  }

  // libssh to the carrier.
  static Task<void> uplink(std::shared_ptr<SessionCore> self) {
    std::array<char, 32 * 1024> buf;
    for (;;) {
      auto [ec, n] = co_await self->ours.async_read_some(asio::buffer(buf), asio::as_tuple(use_task));
      if (ec) {
        if (!self->closed) co_await self->carrier_shutdown_send();
        co_return;
      }
      auto written = co_await self->carrier_write(std::span<const char>(buf.data(), n));
      if (!written) {
        self->end(written.error().detail);
        co_return;
      }
      // Room again in libssh's end: let it send what it still holds.
      if (self->started && !self->closed && !self->busy && (ssh_get_poll_flags(self->session) & SSH_WRITE_PENDING))
        self->drive();
    }
  }

  // Sends a keepalive every `every`; a keepalive counts as answered when anything arrived from
  // the server since it was sent. The kKeepaliveMaxUnanswered-th unanswered one ends the session.
  static Task<void> keepalive(std::shared_ptr<SessionCore> self, std::chrono::seconds every) {
    int unanswered = 0;
    bool sent = false;
    std::uint64_t seen = self->received;
    for (;;) {
      self->keepalive_timer.expires_after(every);
      auto [ec] = co_await self->keepalive_timer.async_wait(asio::as_tuple(use_task));
      if (ec || self->closed) co_return;
      if (sent && self->received == seen) ++unanswered;
      else unanswered = 0;
      if (unanswered >= kKeepaliveMaxUnanswered) {
        self->end("the server did not answer " + std::to_string(unanswered) + " keepalives");
        co_return;
      }
      seen = self->received;
      if (self->busy) {
        sent = false;  // libssh is in use on the side thread; the next interval sends
        continue;
      }
      sent = ssh_send_keepalive(self->session) == SSH_OK;
      self->after_call();
    }
  }

  Error closed_error() const { return Error::make(kErrClosed, {}, close_reason); }
};

namespace {

template <class T>
Task<T> keeping_signal(std::shared_ptr<asio::cancellation_signal> signal, Task<T> work) {
  (void)signal;  // held by this frame until the operation's coroutine is gone
  co_return co_await std::move(work);
}

// Runs `work` as a coroutine of its own on the session's strand, where every libssh call must
// run, and forwards the caller's cancellation to it. Asio's own forwarding (co_spawn with the
// caller's slot) posts the cancellation to the strand with a pointer into the caller's slot,
// which the caller frees as soon as the operation completed: a cancellation that crosses a
// completion (a task aborted while its session closes, as at the end of the process) then
// touches freed memory. Here the signal is shared by the caller's slot, the posted cancellation
// and the operation's own frame, so it outlives all three; it is only ever emitted on the strand.
template <class T>
Task<T> on_strand(asio::strand<runtime::Executor> strand, Task<T> work) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected())
    caller.assign([strand, signal](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  auto token = asio::bind_cancellation_slot(signal->slot(), use_task);
  T result = co_await asio::co_spawn(strand, keeping_signal(signal, std::move(work)), token);
  if (caller.is_connected()) caller.clear();
  co_return result;
}

}  // namespace

namespace {

// "the connect time limit of 15 s": the error names the limit that passed, with its value.
std::string limit_text(const char* which, runtime::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::string value = ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100);
  return std::string("the ") + which + " time limit of " + value + " s";
}

std::string libssh_error(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e ? e : "";
}

Result<void> set_options(SessionCore& c, const Options& o) {
  ssh_session s = c.session;
  int no = 0;
  long timeout_s = std::max<long>(1, std::chrono::duration_cast<std::chrono::seconds>(o.handshake_timeout).count());
  std::uint64_t rekey_data = kRekeyData;
  std::uint32_t rekey_time = kRekeyTimeSeconds;
  unsigned port = o.port;
  std::string ssh_dir = o.ssh_dir.string(), known = o.known_hosts.string();
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_FD, &c.theirs) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_SSH_DIR, ssh_dir.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_NODELAY, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekey_data) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekey_time) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_s) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GSSAPI_DELEGATE_CREDENTIALS, &no) == SSH_OK;
  if (ok && !o.user.empty()) ok = ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str()) == SSH_OK;
  if (ok && !o.hostkey_algorithms.empty())
    ok = ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, o.hostkey_algorithms.c_str()) == SSH_OK;
  if (!ok) return fail(kErrHandshake, {}, libssh_error(s));
  return {};
}

Result<HostKey> server_key(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return fail(kErrHandshake, {}, libssh_error(s));
  Key owned(key);
  HostKey hk;
  hk.type = owned.type_name();
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return fail(kErrHandshake, {}, "cannot encode the host key");
  hk.base64 = b64;
  ssh_string_free_char(b64);
  unsigned char* hash = nullptr;
  size_t hlen = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) != SSH_OK)
    return fail(kErrHandshake, {}, "cannot hash the host key");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return fail(kErrHandshake, {}, "cannot hash the host key");
  hk.fingerprint = fp;
  ssh_string_free_char(fp);
  return hk;
}

Task<Result<tcp::socket>> tcp_connect(runtime::Executor ex, std::string host, std::uint16_t port) {
  tcp::resolver resolver(ex);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(use_task));
  if (rec || results.empty())
    co_return fail(kErrResolve, {{"host", host}}, rec ? rec.message() : "could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : results) {
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(entry.endpoint(), asio::as_tuple(use_task));
    if (!ec) co_return std::move(sock);
    last = ec;
  }
  co_return fail(kErrConnect, {{"host", host}, {"port", std::to_string(port)}}, last.message());
}

// The key exchange and the host-key check; runs on the strand.
Task<Result<void>> handshake(std::shared_ptr<SessionCore> c, HostKeyCheck check) {
  c->started = true;
  for (;;) {
    auto seen = c->generation;
    int rc = ssh_connect(c->session);
    // libssh turns its socket to blocking once it sees it connected, and then sends all it has
    // queued in one call: with more queued than the socketpair holds, that send would block the
    // strand, whose uplink is the one that drains the pair. Non-blocking, the send takes what
    // fits and libssh keeps the rest for the next flush.
    c->keep_nonblocking();
    c->after_call();
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) co_return fail(kErrHandshake, {}, c->closed ? c->close_reason : libssh_error(c->session));
    if (!co_await c->wait(seen)) co_return fail(kErrHandshake, {}, c->closed ? c->close_reason : "cancelled");
  }
  c->alive = true;
  ORVU_CO_TRY(auto hk, server_key(c->session));
  if (!check || !check(hk)) {
    ssh_disconnect(c->session);
    c->disconnected = true;
    c->end("host key rejected");
    co_return fail(kErrHostKeyRejected, {{"type", hk.type}, {"fingerprint", hk.fingerprint}});
  }
  co_return Result<void>{};
}

Task<Result<std::shared_ptr<SessionCore>>> connect_on_strand(std::shared_ptr<SessionCore> c, Options o, HostKeyCheck check) {
  // Every libssh call from here on runs on the strand.
  c->auth_deadline = runtime::Clock::now() + o.handshake_timeout;
  c->handshake_limit = o.handshake_timeout;
  auto timed = co_await runtime::timeout(o.handshake_timeout, handshake(c, std::move(check)));
  if (!timed) {
    c->end("handshake time limit");
    co_return fail(kErrTimeout, {{"limit", "handshake"}},
                   "no key exchange within " + limit_text("handshake", o.handshake_timeout));
  }
  if (!*timed) {
    c->end(timed->error().detail);
    co_return std::unexpected(timed->error());
  }
  co_return c;
}

// Starts libssh on a session whose carrier is in place: the socketpair, the pumps, the handshake.
Task<Result<std::shared_ptr<SessionCore>>> start_session(std::shared_ptr<SessionCore> c, Options o, HostKeyCheck check) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
    co_return fail(kErrConnect, {{"host", o.host}, {"port", std::to_string(o.port)}}, std::strerror(errno));
  boost::system::error_code ec;
  c->ours.assign(asio::local::stream_protocol(), sv[0], ec);
  c->theirs = sv[1];
  c->session = ssh_new();
  if (!c->session) {
    ::close(c->theirs);
    c->theirs = -1;
    co_return fail(kErrHandshake, {}, "ssh_new failed");
  }
  ssh_set_blocking(c->session, 0);
  ssh_set_counters(c->session, &c->socket_counter, &c->packet_counter);
  c->event = ssh_event_new();
  if (!c->event) co_return fail(kErrHandshake, {}, "ssh_event_new failed");
  if (auto r = set_options(*c, o); !r) co_return std::unexpected(r.error());
  auto keepalive = o.keepalive_interval;
  asio::co_spawn(c->strand, SessionCore::downlink(c), asio::detached);
  asio::co_spawn(c->strand, SessionCore::uplink(c), asio::detached);
  auto r = co_await on_strand(c->strand, connect_on_strand(c, std::move(o), std::move(check)));
  if (!r) co_return std::unexpected(r.error());
  if (keepalive.count() > 0) asio::co_spawn(c->strand, SessionCore::keepalive(c, keepalive), asio::detached);
  co_return c;
}

Task<Result<std::shared_ptr<SessionCore>>> connect_impl(Options o, HostKeyCheck check) {
  auto ex = co_await asio::this_coro::executor;
  auto timed = co_await runtime::timeout(o.connect_timeout, tcp_connect(ex, o.host, o.port));
  if (!timed)
    co_return fail(kErrTimeout, {{"limit", "connect"}}, "no TCP connection within " + limit_text("connect", o.connect_timeout));
  ORVU_CO_TRY(auto sock, std::move(*timed));
  auto c = std::make_shared<SessionCore>(ex);
  boost::system::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  auto fd = sock.release(ec);
  c->carrier = tcp::socket(c->strand, protocol, fd);
  co_return co_await start_session(std::move(c), std::move(o), std::move(check));
}

Task<Result<void>> auth_on_strand(std::shared_ptr<SessionCore> c, Key key) {
  if (c->closed) co_return std::unexpected(c->closed_error());
  ssh_session s = c->session;
  // An RSA key signs with rsa-sha2-256 only, for this attempt.
  if (key.is_rsa()) ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, "rsa-sha2-256");
  int rc;
  for (;;) {
    auto seen = c->generation;
    rc = ssh_userauth_publickey(s, nullptr, static_cast<ssh_key>(key.get()));
    c->after_call();
    if (rc != SSH_AUTH_AGAIN) break;
    if (!co_await c->wait(seen)) break;
  }
  if (key.is_rsa())
    ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256");
  if (rc == SSH_AUTH_SUCCESS) co_return Result<void>{};
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) co_return fail(kErrAuthRefused, {{"key", key.type_name()}});
  if (c->closed) co_return std::unexpected(c->closed_error());
  co_return fail(kErrAuthFailed, {}, libssh_error(s));
}

// Runs `call` (a libssh call that may block on the agent) on a thread of its own and waits,
// without holding the strand, until it returned. Not cancellable: libssh is in use until then.
Task<int> on_side_thread(std::shared_ptr<SessionCore> c, std::function<int()> call) {
  auto done = std::make_shared<bool>(false);
  auto result = std::make_shared<int>(SSH_AUTH_ERROR);
  c->busy = true;
  c->side_done.expires_at(asio::steady_timer::time_point::max());
  std::jthread side([c, call = std::move(call), done, result] {
    int rc = call();
    asio::post(c->strand, [c, done, result, rc] {
      *result = rc;
      *done = true;
      c->side_done.cancel();
    });
  });
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!*done)
    co_await c->side_done.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(use_task)));
  co_await asio::this_coro::throw_if_cancelled(true);
  side.join();
  c->busy = false;
  c->run_deferred();
  // Input that came while libssh was busy on the side thread was left for now: take it.
  c->after_call();
  co_return *result;
}

// The agent as libssh sees it during one attempt: it lists exactly the chosen identity and passes
// sign requests on to the real agent. `failure` keeps why the conversation broke off.
Task<void> serve_agent(std::shared_ptr<asio::local::stream_protocol::socket> libssh_side, AgentConnection agent,
                       AgentIdentity identity, std::shared_ptr<std::string> failure,
                       runtime::Clock::time_point deadline) {
  for (;;) {
    char head[4];
    auto [hec, hn] = co_await asio::async_read(*libssh_side, asio::buffer(head), asio::as_tuple(use_task));
    if (hec) co_return;
    auto len = get_u32(head);
    if (len == 0 || len > kAgentMaxMessage) co_return;
    std::string message(len, '\0');
    auto [bec, bn] = co_await asio::async_read(*libssh_side, asio::buffer(message), asio::as_tuple(use_task));
    if (bec) co_return;
    std::string answer;
    auto type = static_cast<unsigned char>(message[0]);
    if (type == kAgentRequestIdentities) {
      answer.push_back(static_cast<char>(kAgentIdentitiesAnswer));
      put_u32(answer, 1);
      put_string(answer, identity.blob);
      put_string(answer, identity.comment);
    } else if (type == kAgentSignRequest) {
      // libssh waits for this answer on the side thread: a silent agent must not hold it past the
      // attempt's limit.
      auto left = std::max(deadline - runtime::Clock::now(), runtime::Duration::zero());
      auto timed = co_await runtime::timeout(left, agent.request(std::move(message)));
      auto signed_answer = timed ? std::move(*timed) : fail(kErrNoAgent, {}, "the agent did not answer in time");
      if (!signed_answer) {
        *failure = signed_answer.error().detail;
        boost::system::error_code ec;
        libssh_side->shutdown(asio::socket_base::shutdown_both, ec);  // libssh's read ends: the attempt fails
        co_return;
      }
      if (!signed_answer->empty() && static_cast<unsigned char>((*signed_answer)[0]) == kAgentFailure)
        *failure = "the agent refused to sign";
      answer = std::move(*signed_answer);
    } else {
      answer.push_back(static_cast<char>(kAgentFailure));
    }
    std::string framed;
    put_string(framed, answer);
    auto [wec, wn] = co_await asio::async_write(*libssh_side, asio::buffer(framed), asio::as_tuple(use_task));
    if (wec) co_return;
  }
}

Task<Result<void>> agent_auth_on_strand(std::shared_ptr<SessionCore> c, AgentConnection agent, AgentIdentity identity) {
  if (c->closed) co_return std::unexpected(c->closed_error());
  ssh_session s = c->session;
  // First ask the server whether it would take the key at all (no signature, no agent): a refusal
  // is known without libssh's agent login, which leaks its previous key list each time it runs
  // again on a session.
  ssh_key public_key = nullptr;
  auto b64 = identity.base64();
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(identity.type.c_str()), &public_key) != SSH_OK ||
      !public_key)
    co_return fail(kErrAuthFailed, {{"key", identity.type}}, "the agent's key cannot be read");
  Key offered(public_key);
  int tried = SSH_AUTH_ERROR;
  for (;;) {
    auto seen = c->generation;
    tried = ssh_userauth_try_publickey(s, nullptr, public_key);
    c->after_call();
    if (tried != SSH_AUTH_AGAIN) break;
    if (!co_await c->wait(seen)) break;
  }
  if (tried == SSH_AUTH_DENIED || tried == SSH_AUTH_PARTIAL) co_return fail(kErrAuthRefused, {{"key", identity.type}});
  if (tried != SSH_AUTH_SUCCESS) {
    if (c->closed) co_return std::unexpected(c->closed_error());
    co_return fail(kErrAuthFailed, {{"key", identity.type}}, libssh_error(s));
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) co_return fail(kErrAuthFailed, {}, std::strerror(errno));
  if (ssh_set_agent_socket(s, sv[1]) != SSH_OK) {
    ::close(sv[0]);
    ::close(sv[1]);
    co_return fail(kErrAuthFailed, {}, libssh_error(s));
  }
  // libssh forgets the previous attempt's end without closing it.
  if (c->agent_theirs >= 0) ::close(c->agent_theirs);
  c->agent_theirs = sv[1];
  auto ours = std::make_shared<asio::local::stream_protocol::socket>(c->strand);
  boost::system::error_code ec;
  ours->assign(asio::local::stream_protocol(), sv[0], ec);
  auto failure = std::make_shared<std::string>();
  asio::co_spawn(c->strand, serve_agent(ours, std::move(agent), identity, failure, c->auth_deadline), asio::detached);
  struct Hangup {
    std::shared_ptr<asio::local::stream_protocol::socket> s;
    ~Hangup() {
      boost::system::error_code ec;
      s->shutdown(asio::socket_base::shutdown_both, ec);
      s->close(ec);
    }
  } hangup{ours};
  int rc = SSH_AUTH_ERROR;
  for (;;) {
    // Noted before the side thread starts: input that arrives while it runs is taken when it
    // returns, and that wake-up must count for this wait.
    auto seen = c->generation;
    rc = co_await on_side_thread(c, [s] { return ssh_userauth_agent(s, nullptr); });
    c->after_call();
    if (rc != SSH_AUTH_AGAIN) break;
    if (!co_await c->wait(seen)) break;
  }
  if (rc == SSH_AUTH_SUCCESS) co_return Result<void>{};
  if (!failure->empty()) co_return fail(kErrAuthFailed, {{"key", identity.type}}, *failure);
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) co_return fail(kErrAuthRefused, {{"key", identity.type}});
  if (c->closed) co_return std::unexpected(c->closed_error());
  co_return fail(kErrAuthFailed, {{"key", identity.type}}, libssh_error(s));
}

// Bounds an authentication by what is left of the handshake's time limit.
template <class T>
Task<Result<T>> within_auth_limit(std::shared_ptr<SessionCore> c, Task<Result<T>> work) {
  auto left = c->auth_deadline - runtime::Clock::now();
  const auto expired = "no authentication within " + limit_text("handshake", c->handshake_limit);
  if (left <= runtime::Duration::zero()) co_return fail(kErrTimeout, {{"limit", "handshake"}}, expired);
  auto timed = co_await runtime::timeout(left, std::move(work));
  if (!timed) co_return fail(kErrTimeout, {{"limit", "handshake"}}, expired);
  co_return std::move(*timed);
}

Task<Result<std::shared_ptr<ChannelState>>> open_on_strand(std::shared_ptr<SessionCore> c, std::string host,
                                                           std::uint16_t port) {
  if (c->closed) co_return std::unexpected(c->closed_error());
  ssh_channel ch = ssh_channel_new(c->session);
  if (!ch) co_return fail(kErrChannelOpen, {{"host", host}, {"port", std::to_string(port)}}, libssh_error(c->session));
  for (;;) {
    auto seen = c->generation;
    int rc = ssh_channel_open_forward(ch, host.c_str(), port, kOriginatorHost, kOriginatorPort);
    c->after_call();
    if (rc == SSH_OK) co_return std::make_shared<ChannelState>(ch);
    if (rc == SSH_ERROR || !co_await c->wait(seen)) {
      std::string why = c->closed ? c->close_reason : libssh_error(c->session);
      // A close while the open waited disconnected the session, and libssh freed every channel
      // with it, this one too.
      if (!c->disconnected) ssh_channel_free(ch);
      co_return fail(kErrChannelOpen, {{"host", host}, {"port", std::to_string(port)}}, why);
    }
  }
}

Result<void> channel_gone(const ChannelState& st) {
  if (st.freed) return fail(kErrChannel, {}, "the channel is closed");
  return {};
}

Task<Result<std::size_t>> read_on_strand(std::shared_ptr<SessionCore> c, std::shared_ptr<ChannelState> st,
                                         std::span<char> buf) {
  auto ch = st->channel;
  for (;;) {
    if (c->closed) co_return std::unexpected(c->closed_error());
    ORVU_CO_CHECK(channel_gone(*st));
    auto seen = c->generation;
    int n = ssh_channel_read_nonblocking(ch, buf.data(), static_cast<uint32_t>(std::min<std::size_t>(buf.size(), 1u << 20)), 0);
    c->after_call();
    if (n > 0) co_return static_cast<std::size_t>(n);
    if (n == SSH_ERROR) co_return fail(kErrChannel, {}, libssh_error(c->session));
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) co_return std::size_t{0};
    if (!co_await c->wait(seen)) {
      if (c->closed) co_return std::unexpected(c->closed_error());
      co_return fail(kErrCancelled);
    }
  }
}

Task<Result<std::size_t>> write_on_strand(std::shared_ptr<SessionCore> c, std::shared_ptr<ChannelState> st,
                                          std::span<const char> data) {
  auto ch = st->channel;
  for (;;) {
    if (c->closed) co_return std::unexpected(c->closed_error());
    ORVU_CO_CHECK(channel_gone(*st));
    if (ssh_channel_is_closed(ch)) co_return fail(kErrChannel, {}, "the channel is closed");
    auto seen = c->generation;
    std::uint32_t window = ssh_channel_window_size(ch);
    if (window > 0) {
      auto len = std::min<std::size_t>({data.size(), window, kChannelMaxPacket});
      int n = ssh_channel_write(ch, data.data(), static_cast<uint32_t>(len));
      c->after_call();
      if (n == SSH_ERROR) co_return fail(kErrChannel, {}, libssh_error(c->session));
      if (n > 0) co_return static_cast<std::size_t>(n);
    }
    if (!co_await c->wait(seen)) {
      if (c->closed) co_return std::unexpected(c->closed_error());
      co_return fail(kErrCancelled);
    }
  }
}

Task<Result<void>> eof_on_strand(std::shared_ptr<SessionCore> c, std::shared_ptr<ChannelState> st) {
  if (c->closed) co_return std::unexpected(c->closed_error());
  ORVU_CO_CHECK(channel_gone(*st));
  int rc = ssh_channel_send_eof(st->channel);
  c->after_call();
  if (rc == SSH_ERROR) co_return fail(kErrChannel, {}, libssh_error(c->session));
  co_return Result<void>{};
}

template <class T>
Task<Result<T>> guarded(Task<Result<T>> work) {
  try {
    co_return co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    // The caller's cancellation reaches a co_spawn'ed operation as "operation aborted".
    if (e.code() == boost::asio::error::operation_aborted) co_return fail(kErrCancelled, {}, e.what());
    co_return fail(kErrInternal, {}, e.what());
  } catch (const std::exception& e) {
    co_return fail(kErrInternal, {}, e.what());
  }
}

}  // namespace

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    if (core_) SessionCore::release_use(std::move(core_));
    core_ = std::move(o.core_);
  }
  return *this;
}

Session::Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {
  if (core_) ++core_->users;
}

Session::~Session() {
  if (core_) SessionCore::release_use(std::move(core_));
}

Task<Result<Session>> Session::connect(Options options, HostKeyCheck check) {
  auto r = co_await guarded(connect_impl(std::move(options), std::move(check)));
  if (!r) co_return std::unexpected(r.error());
  co_return Session(std::move(*r));
}

Task<Result<Session>> Session::connect_through(Session& previous, Options options, HostKeyCheck check) {
  if (!previous.core_) co_return fail(kErrClosed);
  auto timed = co_await runtime::timeout(options.connect_timeout, previous.open_direct_tcpip(options.host, options.port));
  if (!timed)
    co_return fail(kErrTimeout, {{"limit", "connect"}},
                   "no channel to the next host within " + limit_text("connect", options.connect_timeout));
  ORVU_CO_TRY(auto channel, std::move(*timed));
  auto c = std::make_shared<SessionCore>(co_await asio::this_coro::executor);
  c->via.emplace(std::move(channel));
  ++previous.core_->users;
  c->previous = previous.core_;
  auto r = co_await guarded(start_session(std::move(c), std::move(options), std::move(check)));
  if (!r) co_return std::unexpected(r.error());
  co_return Session(std::move(*r));
}

Task<Result<void>> Session::authenticate(Key key) {
  if (!core_) co_return fail(kErrClosed);
  co_return co_await guarded(
      within_auth_limit(core_, on_strand(core_->strand, auth_on_strand(core_, std::move(key)))));
}

Task<Result<void>> Session::authenticate_with_agent(AgentConnection agent, AgentIdentity identity) {
  if (!core_) co_return fail(kErrClosed);
  if (identity.certificate) co_return fail(kErrAuthFailed, {{"key", identity.type}}, "certificates are not offered");
  co_return co_await guarded(within_auth_limit(
      core_, on_strand(core_->strand, agent_auth_on_strand(core_, std::move(agent), std::move(identity)))));
}

Task<Result<Channel>> Session::open_direct_tcpip(std::string host, std::uint16_t port) {
  if (!core_) co_return fail(kErrClosed);
  auto r = co_await guarded(on_strand(core_->strand, open_on_strand(core_, std::move(host), port)));
  if (!r) co_return std::unexpected(r.error());
  co_return Channel(core_, std::move(*r));
}

runtime::Duration Session::login_time_left() const {
  if (!core_) return runtime::Duration::zero();
  // Set before the session was handed out and never changed after.
  return std::max(core_->auth_deadline - runtime::Clock::now(), runtime::Duration::zero());
}

bool Session::is_alive() const { return core_ && core_->alive; }

void Session::close() {
  if (!core_) return;
  auto c = std::move(core_);
  SessionCore::close_now(c);
  SessionCore::release_use(std::move(c));
}

void Session::disconnect() const {
  if (core_) SessionCore::close_now(core_);
}

Channel& Channel::operator=(Channel&& o) noexcept {
  if (this != &o) {
    close();
    core_ = std::move(o.core_);
    state_ = std::move(o.state_);
  }
  return *this;
}

Channel::~Channel() { close(); }

Task<Result<std::size_t>> Channel::read_some(std::span<char> buf) {
  if (!core_) co_return fail(kErrChannel, {}, "the channel is closed");
  co_return co_await guarded(on_strand(core_->strand, read_on_strand(core_, state_, buf)));
}

Task<Result<std::size_t>> Channel::write_some(std::span<const char> data) {
  if (!core_) co_return fail(kErrChannel, {}, "the channel is closed");
  co_return co_await guarded(on_strand(core_->strand, write_on_strand(core_, state_, data)));
}

Task<Result<void>> Channel::write_all(std::span<const char> data) {
  while (!data.empty()) {
    ORVU_CO_TRY(auto n, co_await write_some(data));
    data = data.subspan(n);
  }
  co_return Result<void>{};
}

Task<Result<void>> Channel::shutdown_send() {
  if (!core_) co_return fail(kErrChannel, {}, "the channel is closed");
  co_return co_await guarded(on_strand(core_->strand, eof_on_strand(core_, state_)));
}

void Channel::close() {
  if (!core_) return;
  auto c = std::move(core_);
  auto st = std::move(state_);
  asio::post(c->strand, [c, st] {
    c->when_idle([c, st] {
      if (st->freed) return;
      st->freed = true;
      c->notify();  // an operation still waiting on the channel ends
      if (c->disconnected) return;  // libssh freed it with the session
      if (!c->closed && ssh_channel_is_open(st->channel)) {
        ssh_channel_close(st->channel);
        ssh_blocking_flush(c->session, 0);
      }
      ssh_channel_free(st->channel);
    });
  });
}

}  // namespace platform::ssh
