/*
 * Runs the program as a child process with a given home, reads the address it prints, and talks to
 * its WebSocket bridge the way a page would. Two reader threads gather the child's output lines,
 * while an io thread does the asynchronous reads and writes on the socket. Incoming frames are
 * sorted into answers by call id and payloads by callback id, under one mutex, and the waiting
 * methods sleep on one condition variable until their entry appears. A client comes from start, or
 * from open_page for a further connection to the same process. Plain HTTP helpers at the end use a
 * connection of their own for one request.
 */
#include "support/bridge_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

// POSIX leaves it to the program to declare this variable; start copies the inherited environment
// from it.
extern char** environ;

namespace orvu_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A non-empty ORVU_BIN wins over the path set at build time; an empty one counts as unset.
std::filesystem::path default_executable() {
  if (const char* b = std::getenv("ORVU_BIN"); b && *b) return b;
#ifdef ORVU_BINARY_DIR
  return std::filesystem::path(ORVU_BINARY_DIR) / "orvu-k8s";
#else
  // execve does not search PATH, so this bare name is taken relative to the current directory.
  return "orvu-k8s";
#endif
}

// mkdtemp writes the chosen name over the XXXXXX in place, so the string's own buffer is passed
// and holds the real path afterwards.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvu-test.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}
// The error_code overload keeps a failed removal from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// `mu` guards the line lists, `out_eof`, `ws_open`, the id counters and the maps below, and `cv`
// is notified when one of the awaited ones changes. `ws`, `writes` and `writing` have no lock:
// they are touched on the io thread alone, so other threads must post to `io` to reach them.
struct BridgeClient::Impl {
  // Stays -1 for a page opened on another client's process, which keeps this object from
  // signalling or reaping it.
  pid_t pid = -1;
  // Set once the child has been reaped. From then on the pid may belong to some other process, so
  // it must not be signalled or waited for again.
  std::optional<int> exit_code;
  std::thread out_thread, err_thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> out_lines, err_lines;
  // Lets the waits for a line give up as soon as no further line can come, instead of running to
  // their deadline.
  bool out_eof = false;

  std::string url, token;
  std::uint16_t port = 0;

  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; close_ws and send need that
  // thread alive.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread io_thread;
  std::shared_ptr<websocket::stream<beast::tcp_stream>> ws;
  // Frames wait here because a Beast stream allows one async_write at a time.
  std::deque<std::string> writes;
  bool writing = false;
  bool ws_open = false;
  std::uint64_t next_id = 1;
  std::uint64_t next_cb = 1;
  std::map<std::uint64_t, std::expected<bj::value, std::string>> answers;
  std::map<std::uint64_t, std::deque<bj::value>> callbacks;       // raw payloads by callback id
  std::map<std::uint64_t, std::map<std::uint64_t, ChannelItem>> held;  // channel items waiting for their turn
  // The index due next for a callback; a new entry starts at 0.
  std::map<std::uint64_t, std::uint64_t> next_index;

  // The order matters. The socket is closed while the io thread still runs, because close_ws posts
  // to it; then that thread is joined, so no handler can use this object any more. The child is
  // ended before the readers are joined, since they return when its ends of the pipes close. This
  // also cleans up after a start that failed halfway.
  ~Impl() {
    close_ws();
    work.reset();
    io.stop();
    if (io_thread.joinable()) io_thread.join();
    if (pid > 0 && !exit_code) {
      ::kill(pid, SIGTERM);
      if (!wait_exit(5s)) {
        ::kill(pid, SIGKILL);
        wait_exit(5s);
      }
    }
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }

  // A read may end in the middle of a line, so the rest stays in `buf`: the chunks "ab\ncd" and
  // "e\n" give the lines "ab" and "cde".
  void read_lines(int fd, bool is_out) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu);
        (is_out ? out_lines : err_lines).push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    // A last line without a newline is kept too.
    if (!buf.empty()) (is_out ? out_lines : err_lines).push_back(buf);
    if (is_out) out_eof = true;
    cv.notify_all();
    ::close(fd);
  }

  // Polls every 10 ms and returns nothing if the child is still running at the deadline. The first
  // poll comes before the deadline check, so a timeout of zero still notices a child that has
  // already ended.
  std::optional<int> wait_exit(Millis timeout) {
    if (exit_code) return exit_code;
    if (pid <= 0) return std::nullopt;  // a page of another client's process
    auto deadline = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Every line the process wrote is read before its end is reported.
        if (out_thread.joinable()) out_thread.join();
        if (err_thread.joinable()) err_thread.join();
        return exit_code;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // ---- bridge (all socket work on the io thread) ----

  void on_frame(std::string_view text) {
    // Frames that are not objects are ignored. {"id":3,"ok":null} answers call 3 with null,
    // {"id":3,"err":"x"} rejects it with the text x, and {"cb":2,"payload":...} queues a payload
    // for callback 2.
    auto v = bj::parse(text);
    if (!v.is_object()) return;
    auto& o = v.as_object();
    std::lock_guard lock(mu);
    if (auto* id = o.if_contains("id")) {
      std::uint64_t call = id->to_number<std::uint64_t>();
      if (auto* ok = o.if_contains("ok"))
        answers[call] = std::move(*ok);
      else if (auto* err = o.if_contains("err"))
        answers[call] = std::unexpected(err->is_string() ? std::string(err->as_string()) : bj::serialize(*err));
    } else if (auto* cb = o.if_contains("cb")) {
      auto* p = o.if_contains("payload");
      // A frame without a payload still counts as a delivery and is queued as null.
      callbacks[cb->to_number<std::uint64_t>()].push_back(p ? std::move(*p) : bj::value());
    }
    cv.notify_all();
  }

  // Handles one message, then arms the next read. The handler holds the stream and the buffer, so
  // both outlive a pending read even after close_ws has let go of `ws`.
  static void read_loop(Impl* self, std::shared_ptr<websocket::stream<beast::tcp_stream>> ws,
                        std::shared_ptr<beast::flat_buffer> buf) {
    ws->async_read(*buf, [self, ws, buf](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(self->mu);
        // A late error from a replaced connection must not mark the new one as closed.
        if (self->ws == ws) self->ws_open = false;
        self->cv.notify_all();
        return;
      }
      auto d = buf->cdata();
      self->on_frame(std::string_view(static_cast<const char*>(d.data()), d.size()));
      // Without this the next message would be appended behind the one just handled.
      buf->consume(buf->size());
      read_loop(self, ws, buf);
    });
  }

  void write_next() {  // io thread
    if (writing || writes.empty() || !ws) return;
    writing = true;
    // async_write does not copy its buffer, so the handler shares ownership of the frame until the
    // write is done.
    auto frame = std::make_shared<std::string>(std::move(writes.front()));
    writes.pop_front();
    auto w = ws;
    w->text(true);
    w->async_write(asio::buffer(*frame), [this, frame, w](beast::error_code, std::size_t) {
      writing = false;
      // Goes on with the queue only if this stream is still the current one.
      if (w == ws) write_next();
    });
  }

  // May be called from any thread and returns before the frame is written; posting keeps the
  // frames of one caller in order.
  void send(std::string text) {
    asio::post(io, [this, t = std::move(text)]() mutable {
      writes.push_back(std::move(t));
      write_next();
    });
  }

  // Connects and shakes hands synchronously on the caller's thread, which is fine because the io
  // thread does not know the stream until it is handed over below.
  std::expected<void, std::string> connect() {
    auto ws_new = std::make_shared<websocket::stream<beast::tcp_stream>>(io);
    beast::error_code ec;
    beast::get_lowest_layer(*ws_new).connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (ec) return std::unexpected("bridge: connect: " + ec.message());
    beast::get_lowest_layer(*ws_new).socket().set_option(tcp::no_delay(true), ec);
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // Gives the handshake the Origin header a browser would send for a page loaded from the
    // printed address.
    ws_new->set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    // Allows messages up to 1 GiB, well above Beast's default limit.
    ws_new->read_message_max(1ull << 30);
    ws_new->handshake("127.0.0.1:" + std::to_string(port), "/bridge?token=" + token, ec);
    if (ec) return std::unexpected("bridge: handshake: " + ec.message());
    {
      // Set before the first read is armed; set later, it could overwrite the false that an early
      // disconnect stores.
      std::lock_guard lock(mu);
      ws_open = true;
    }
    std::promise<void> done;
    // The handler refers to the local `done`, so connect waits for it. Once connect returns, a
    // frame that is sent finds the new stream in place.
    asio::post(io, [this, ws_new, &done] {
      ws = ws_new;
      writing = false;
      // Frames still queued from before this connection are dropped, not sent on the new one.
      writes.clear();
      read_loop(this, ws_new, std::make_shared<beast::flat_buffer>());
      done.set_value();
    });
    done.get_future().wait();
    return {};
  }

  // Drops the TCP connection without a WebSocket close frame. Calling it with no connection open
  // is harmless.
  void close_ws() {
    std::promise<void> done;
    auto f = done.get_future();
    // With no io thread, as after a start that failed early, the posted handler would not run and
    // the wait below would be pointless.
    if (io.stopped() || !io_thread.joinable()) return;
    asio::post(io, [this, &done] {
      if (ws) {
        beast::error_code ec;
        beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(*ws).socket().close(ec);
        ws.reset();
      }
      done.set_value();
    });
    f.wait_for(5s);
    std::lock_guard lock(mu);
    // Wakes wait_answer, which then reports the closed connection rather than waiting out its
    // timeout.
    ws_open = false;
    cv.notify_all();
  }
};

BridgeClient::BridgeClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
BridgeClient::~BridgeClient() = default;

// The environment and argument arrays are built before the fork, because the child of a process
// with several threads may do little more than exec. From the moment the pid is stored, an error
// return destroys `impl`, which ends the child.
std::expected<std::unique_ptr<BridgeClient>, std::string> BridgeClient::start(ServeProcess o) {
  auto impl = std::make_unique<Impl>();
  if (o.executable.empty()) o.executable = default_executable();
  if (o.home.empty()) return std::unexpected("BridgeClient: a HOME is required");
  if (o.xdg_config_home.empty()) o.xdg_config_home = o.home / ".config";

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // A token inherited from the caller's environment is not passed on; one given in `o.env` is,
  // since those entries are applied last and override the others, HOME included.
  env.erase("ORVU_SERVE_TOKEN");
  env["HOME"] = o.home.string();
  env["XDG_CONFIG_HOME"] = o.xdg_config_home.string();
  env["NO_COLOR"] = "1";
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers refer into `env_strings`, which must not grow or change from here until the
  // exec.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{o.executable.string(), "--serve", "--port", "0"};
  args.insert(args.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  // With O_CLOEXEC the child keeps just the copies dup2 makes as its stdout and stderr. A pipe end
  // leaking into another child would hold back the end of file the readers wait for.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  // If the exec fails, the child leaves through _exit, so it runs none of the parent's exit
  // handlers; the parent sees its stdout end and an exit code of 127.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  impl->pid = pid;
  // Stays valid when `impl` moves into the client, since moving the unique_ptr leaves the object
  // where it is.
  Impl* raw = impl.get();
  impl->out_thread = std::thread([raw, fd = out[0]] { raw->read_lines(fd, true); });
  impl->err_thread = std::thread([raw, fd = err[0]] { raw->read_lines(fd, false); });

  // The address line: http://127.0.0.1:<port>/#token=<64 hex>
  {
    std::unique_lock lock(impl->mu);
    auto deadline = Clock::now() + o.start_timeout;
    for (;;) {
      for (auto& l : impl->out_lines) {
        if (l.starts_with("http://127.0.0.1:")) impl->url = l;
      }
      // The end of stdout stops the wait early, so a program that dies at startup is reported at
      // once with its stderr.
      if (!impl->url.empty() || impl->out_eof) break;
      if (impl->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    if (impl->url.empty()) {
      std::string msg = "orvu-k8s printed no address; stderr:";
      for (auto& l : impl->err_lines) msg += "\n" + l;
      lock.unlock();
      return std::unexpected(msg);
    }
  }
  auto colon = impl->url.find(':', 7);
  auto slash = impl->url.find('/', colon);
  impl->port = static_cast<std::uint16_t>(std::stoi(impl->url.substr(colon + 1, slash - colon - 1)));
  auto t = impl->url.find("token=");
  if (t == std::string::npos) return std::unexpected("address without token: the line is malformed");
  impl->token = impl->url.substr(t + 6);

  // The guard must exist before the thread starts, or run() would find no work and return.
  impl->work.emplace(impl->io.get_executor());
  impl->io_thread = std::thread([raw] { raw->io.run(); });
  if (auto c = impl->connect(); !c) return std::unexpected(c.error());
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(impl)));
}

// The new page shares the address and token but has its own ids, callbacks and io thread. It has
// no output readers, so its line lists stay empty, and stop on it returns -1 without touching the
// process.
std::expected<std::unique_ptr<BridgeClient>, std::string> BridgeClient::open_page() const {
  auto impl = std::make_unique<Impl>();  // no pid: the process is not this page's to end
  impl->url = impl_->url;
  impl->token = impl_->token;
  impl->port = impl_->port;
  Impl* raw = impl.get();
  impl->work.emplace(impl->io.get_executor());
  impl->io_thread = std::thread([raw] { raw->io.run(); });
  if (auto c = impl->connect(); !c) return std::unexpected(c.error());
  return std::unique_ptr<BridgeClient>(new BridgeClient(std::move(impl)));
}

const std::string& BridgeClient::url() const { return impl_->url; }
std::uint16_t BridgeClient::port() const { return impl_->port; }
const std::string& BridgeClient::token() const { return impl_->token; }
std::string BridgeClient::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
pid_t BridgeClient::pid() const { return impl_->pid; }

// Returns the call's id without waiting. Answers are matched by id, so several calls may be open
// at once and be answered in any order.
std::uint64_t BridgeClient::send_invoke(std::string_view cmd, bj::value args) {
  std::uint64_t id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
  }
  bj::object m;
  m["id"] = id;
  m["cmd"] = bj::string_view(cmd.data(), cmd.size());
  m["args"] = std::move(args);
  impl_->send(bj::serialize(m));
  return id;
}

// An answer that came before the connection closed is still handed out. Taking it removes it, so a
// call can be waited for successfully just once.
std::expected<bj::value, std::string> BridgeClient::wait_answer(std::uint64_t call_id, Millis timeout) {
  std::unique_lock lock(impl_->mu);
  bool got = impl_->cv.wait_for(lock, timeout, [&] { return impl_->answers.count(call_id) || !impl_->ws_open; });
  auto it = impl_->answers.find(call_id);
  if (it == impl_->answers.end())
    return std::unexpected(got ? "bridge: connection closed before the answer" : "bridge: no answer in time");
  auto r = std::move(it->second);
  impl_->answers.erase(it);
  return r;
}

std::expected<bj::value, std::string> BridgeClient::invoke(std::string_view cmd, bj::value args, Millis timeout) {
  return wait_answer(send_invoke(cmd, std::move(args)), timeout);
}

// The ids are chosen on this side and unique within this client, across reconnects too.
std::uint64_t BridgeClient::new_callback() {
  std::lock_guard lock(impl_->mu);
  return impl_->next_cb++;
}

std::string BridgeClient::channel_arg(std::uint64_t callback) { return "__CHANNEL__:" + std::to_string(callback); }

// Hands out items by index, not by arrival: if 1 arrives before 0, it is held until 0 has been
// returned. A second item with an index still held is discarded. A closed connection does not end
// the wait; the deadline does.
std::optional<ChannelItem> BridgeClient::next_channel_item(std::uint64_t cb, Millis timeout) {
  std::unique_lock lock(impl_->mu);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // References to map entries stay valid while other entries are added, so `q` and `held` can be
    // used across the locked steps below.
    auto& q = impl_->callbacks[cb];
    auto& held = impl_->held[cb];
    while (!q.empty()) {
      auto& p = q.front();
      ChannelItem item;
      if (p.is_object()) {
        auto& o = p.as_object();
        if (auto* i = o.if_contains("index")) item.index = i->to_number<std::uint64_t>();
        if (auto* e = o.if_contains("end")) item.end = e->is_bool() && e->as_bool();
        if (auto* m = o.if_contains("message")) item.message = *m;
      }
      held.emplace(item.index, std::move(item));
      q.pop_front();
    }
    auto& next = impl_->next_index[cb];
    auto it = held.find(next);
    if (it != held.end()) {
      ChannelItem item = std::move(it->second);
      held.erase(it);
      ++next;
      return item;
    }
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::expected<std::vector<bj::value>, std::string> BridgeClient::collect_channel(std::uint64_t cb, Millis timeout) {
  std::vector<bj::value> out;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    // One deadline covers the whole collection. Once it has passed, a timeout of zero still picks
    // up items that have already arrived.
    auto item = next_channel_item(cb, left > 0ms ? left : 0ms);
    if (!item) return std::unexpected("channel " + std::to_string(cb) + ": no end marker after " + std::to_string(out.size()) + " messages");
    // The end marker closes the list; a message it carries is not added.
    if (item->end) return out;
    out.push_back(std::move(item->message));
  }
}

std::expected<Listener, std::string> BridgeClient::listen(std::string_view event) {
  Listener l;
  l.event = std::string(event);
  // The callback id exists before the call is sent, so an event that overtakes the answer is
  // already queued under it.
  l.callback = new_callback();
  bj::object args;
  args["event"] = l.event;
  args["target"] = bj::object{{"kind", "Any"}};
  args["handler"] = l.callback;
  auto r = invoke("plugin:event|listen", std::move(args));
  if (!r) return std::unexpected(r.error());
  if (!r->is_number()) return std::unexpected("plugin:event|listen answered no event id: " + bj::serialize(*r));
  l.event_id = r->to_number<std::uint64_t>();
  return l;
}

// Uses the event id from the answer to listen, not the callback id. Events queued earlier remain
// readable through next_event.
std::expected<void, std::string> BridgeClient::unlisten(const Listener& l) {
  auto r = invoke("plugin:event|unlisten", bj::object{{"event", l.event}, {"eventId", l.event_id}});
  if (!r) return std::unexpected(r.error());
  return {};
}

// Returns events in order of arrival, with no index involved. It draws on the same queues as
// next_channel_item, so a callback id should be read through one of the two.
std::optional<EventItem> BridgeClient::next_event(const Listener& l, Millis timeout) {
  std::unique_lock lock(impl_->mu);
  auto& q = impl_->callbacks[l.callback];
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !q.empty(); })) return std::nullopt;
  bj::value p = std::move(q.front());
  q.pop_front();
  EventItem e;
  if (p.is_object()) {
    auto& o = p.as_object();
    if (auto* v = o.if_contains("event"); v && v->is_string()) e.event = std::string(v->as_string());
    if (auto* v = o.if_contains("id")) e.event_id = v->to_number<std::uint64_t>();
    if (auto* v = o.if_contains("payload")) e.payload = *v;
  }
  return e;
}

// Sends the text as it is, without adding an id or checking that it is JSON.
void BridgeClient::send_raw(std::string text) { impl_->send(std::move(text)); }
void BridgeClient::disconnect() { impl_->close_ws(); }
// Uses the same port and token. The id counters and the answers and payloads already received are
// kept.
std::expected<void, std::string> BridgeClient::reconnect() {
  impl_->close_ws();
  return impl_->connect();
}
bool BridgeClient::connected() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_open;
}

// Returns a copy, because the reader thread may append to the list at any moment.
std::vector<std::string> BridgeClient::stdout_lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->out_lines;
}
std::vector<std::string> BridgeClient::stderr_lines() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err_lines;
}

// Searches from the first line printed, so a line from before the call matches too. `seen` keeps
// later rounds from scanning the same lines again.
std::optional<std::string> BridgeClient::wait_for_line(std::string_view needle, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  std::size_t seen = 0;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; seen < impl_->out_lines.size(); ++seen)
      if (impl_->out_lines[seen].find(needle) != std::string::npos) return impl_->out_lines[seen];
    if (impl_->out_eof) return std::nullopt;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

// Counts lines, not occurrences: a line holding the needle twice counts once.
bool BridgeClient::wait_for_lines(std::string_view needle, std::size_t count, Millis timeout) const {
  std::unique_lock lock(impl_->mu);
  std::size_t seen = 0, found = 0;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    for (; seen < impl_->out_lines.size(); ++seen)
      if (impl_->out_lines[seen].find(needle) != std::string::npos && ++found >= count) return true;
    if (impl_->out_eof) return false;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

std::optional<int> BridgeClient::wait_exit(Millis timeout) { return impl_->wait_exit(timeout); }

// Asks with SIGTERM first and uses SIGKILL after the timeout, in which case the code is normally
// 137, 128 + 9. A child that was already reaped is not signalled; its stored code is returned.
int BridgeClient::stop(Millis timeout) {
  if (auto c = impl_->exit_code) return *c;
  if (impl_->pid <= 0) return -1;  // the process is another client's
  ::kill(impl_->pid, SIGTERM);
  if (auto c = impl_->wait_exit(timeout)) return *c;
  ::kill(impl_->pid, SIGKILL);
  return impl_->wait_exit(5s).value_or(-1);
}

namespace {

// The socket is bound to `io`, which must outlive it.
std::expected<tcp::socket, std::string> connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  beast::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return std::unexpected("connect: " + ec.message());
  return s;
}

}  // namespace

std::expected<HttpAnswer, std::string> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                                    const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context io;
  auto s = connect_to(io, port);
  if (!s) return std::unexpected(s.error());
  http::request<http::empty_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  // insert adds rather than replaces, so a name given twice is sent twice. No Host header is added
  // here; the caller supplies it if wanted.
  for (auto& [k, v] : headers) req.insert(k, v);
  beast::error_code ec;
  http::write(*s, req, ec);
  if (ec) return std::unexpected("write: " + ec.message());
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  // An answer to HEAD may state a Content-Length with no body behind it, and without this the
  // parser would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(*s, buf, parser, ec);
  if (ec) return std::unexpected("read: " + ec.message());
  auto res = parser.release();
  HttpAnswer a;
  a.status = static_cast<int>(res.result_int());
  for (auto& f : res) {
    std::string name(f.name_string());
    // Lower-case names let callers look a header up whatever its spelling; the cast matters
    // because tolower is undefined for negative values.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For a repeated header the last value stays.
    a.headers[name] = std::string(f.value());
  }
  a.body = std::move(res.body());
  return a;
}

// Sends the upgrade as an ordinary request and reports just the status: 101 if the server accepts
// it, otherwise the status of its refusal. No WebSocket session follows, since the connection
// closes when http_request returns.
std::expected<int, std::string> websocket_upgrade_status(
    std::uint16_t port, std::string_view target, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> h = headers;
  h.emplace_back("Connection", "Upgrade");
  h.emplace_back("Upgrade", "websocket");
  h.emplace_back("Sec-WebSocket-Version", "13");
  h.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto r = http_request(port, "GET", target, h);
  if (!r) return std::unexpected(r.error());
  return r->status;
}

}  // namespace orvu_test
