#include "platform/kube/streaming.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <utility>

#include "platform/co_try.hpp"
#include "platform/kube/query.hpp"
#include "platform/kube/spdy.hpp"
#include "platform/log.hpp"

namespace platform::kube {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr std::string_view kLog = "platform::kube::stream";
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

std::array<std::uint8_t, 4> mask_key() {
  std::array<std::uint8_t, 4> k{};
  if (RAND_bytes(k.data(), 4) != 1) {
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uint32_t v = gen();
    std::memcpy(k.data(), &v, 4);
  }
  return k;
}

std::unexpected<Error> cancelled_error() { return fail("http.cancelled", {}, "the request was cancelled"); }
std::unexpected<Error> closed_error() {
  return fail("kube.streamClosed", {}, "the stream is closed");
}

// The cancellation of one caller's operation. The caller's cancellation
// handler never touches the operation: it posts to the connection's strand,
// holding this and the connection, and the operation sees the flag there at
// its next wake-up. So a cancellation that arrives after the operation ended
// finds live objects and does nothing.
struct OpCancel {
  bool requested = false;  // strand only
};
using OpPtr = std::shared_ptr<OpCancel>;

// Tasks on the strand wait on this until something they wait for may have
// changed; they check their condition again after every wake-up. The timer
// never expires; notify() cancels the pending waits.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // False when the operation `op` (if any) was cancelled.
  asio::awaitable<bool> wait(const OpCancel* op = nullptr) {
    if (op && op->requested) co_return false;
    ++waiting_;
    auto [ec] = co_await timer_.async_wait(nothrow);
    --waiting_;
    (void)ec;
    co_return !(op && op->requested);
  }
  // Cancelling a timer costs a trip through the scheduler's lock; most
  // notifications (one per read from the network) find nobody waiting.
  void notify() {
    if (waiting_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  int waiting_ = 0;  // strand only
};

// Chunk buffers a connection keeps for reuse. A fresh 64 KiB string per
// chunk costs more than its copy: the allocator hands freed blocks of that
// size back to the system, and every new one page-faults again.
inline constexpr std::size_t kSpareBuffers = 8;
inline constexpr std::size_t kSpareSize = kStreamReadSize + 64;  // a chunk, or a frame of one with its header
// Smaller pieces get strings of their own size.
inline constexpr std::size_t kSpareWorthy = kStreamReadSize / 4;
// A reader loop held back by a full queue reads on once the queue is down
// to this.
inline constexpr std::size_t kInputLowWater = kMaxQueuedInput / 2;

}  // namespace

// One WebSocket of a streaming subresource. All of its state belongs to its
// strand: the reader and writer loops and every operation run there.
//
// Callers read and write without a hop onto the strand when that can be
// done at once: a chunk is queued for the reader, or there is room for a
// write (the fast paths, try_take and try_enqueue). What those touch is
// guarded by `mu`: the queues' items and byte counts, the output queue, the
// spare buffers, and the flags a fast path must see (aborted, ended,
// close_queued, stdin_closed and each queue's done, error_queued,
// write_closed). The strand writes those flags only under `mu`, and reads
// the shared containers only under it; everything else stays strand-only.
// Whatever has to wait still goes through the strand, which is also where
// every wake-up happens.
struct StreamConnection : std::enable_shared_from_this<StreamConnection> {
  enum class Kind : std::uint8_t { Exec, Forward };

  struct Item {
    std::uint8_t channel = 0;
    std::string data;
    bool error = false;  // port-forward: the port's error text stands here
    // Bytes at the front of data already handed to a reader that asked for
    // less than the whole chunk: skipped, not erased, so that reading a chunk
    // in small pieces does not move its rest each time.
    std::size_t taken = 0;
  };
  struct Queue {
    std::deque<Item> items;
    std::size_t bytes = 0;
    bool done = false;  // its reader is gone: drop what arrives
    // Port-forward.
    std::uint16_t port = 0;
    PortPrefix data_prefix;
    PortPrefix error_prefix;
    std::string error_text;
    bool error_queued = false;
    bool write_closed = false;
    // SPDY: the port's two streams.
    std::uint32_t data_stream = 0;
    std::uint32_t error_stream = 0;
    bool data_ended = false;    // strand: the peer's FIN or RST on the data stream
    bool error_ended = false;   // strand: the same on the error stream
    bool fin_sent = false;      // strand: our FIN (or RST) on the data stream went out
    bool remote_ended = false;  // under mu: both streams ended; the reader gets the end after the items
    bool peer_reset = false;    // under mu: the peer reset the data stream, nothing more may be sent
    std::uint32_t recv_unacked = 0;                 // strand: received since the last WINDOW_UPDATE
    std::int64_t send_window = spdy::kDefaultWindow;  // under mu
  };
  struct Frame {
    std::string bytes;
    bool close = false;
  };

  StreamConnection(asio::strand<asio::any_io_executor> s, http::UpgradedStream u, std::string proto, Kind k)
      : strand(std::move(s)),
        up(std::move(u)),
        protocol(std::move(proto)),
        kind(k),
        readable(strand),
        room(strand),
        out_ready(strand),
        out_room(strand) {}

  asio::strand<asio::any_io_executor> strand;
  http::UpgradedStream up;
  std::string protocol;
  Kind kind;
  std::atomic<int> handles{0};

  websocket::Parser parser;
  ChannelSplitter splitter;
  std::vector<Queue> queues;
  Wakeup readable;  // readers: items arrived or the input ended
  Wakeup room;      // the reader loop: a queue got room

  // Exec.
  bool stdin_enabled = false;
  bool stdin_closed = false;
  bool want_stdout = true, want_stderr = true;
  std::string status_text;
  std::optional<Result<void>> outcome;

  std::deque<Frame> out;
  std::size_t out_bytes = 0;
  Wakeup out_ready;  // the writer loop: frames queued or stop
  Wakeup out_room;   // writers: room in the output queue

  std::mutex mu;
  std::vector<std::string> spare;  // under mu
  bool writer_idle = false;        // under mu: the writer loop waits for frames
  int room_waiters = 0;            // under mu: writers waiting on the strand for room

  std::uint64_t received = 0;  // bytes read so far
  bool lingering = false;      // every port is done writing; closing once the pod is quiet
  bool close_queued = false;  // our Close frame is queued; nothing may follow it
  bool ended = false;         // no more input will come
  bool aborted = false;
  bool finished = false;      // both loops are done and the connection is closed
  int loops = 0;
  std::optional<Error> failure;

  // SPDY tunnel (port-forward only).
  bool spdy = false;
  spdy::Decoder sdec;            // strand (the reader loop)
  spdy::HeaderDeflater deflater;  // before the loops start only
  std::uint32_t session_unacked = 0;                    // strand
  std::int64_t session_window = spdy::kDefaultWindow;    // under mu
  std::int64_t peer_initial_window = spdy::kDefaultWindow;  // under mu
  // Under mu. The node side of Kubernetes port-forward (spdystream) neither
  // announces nor grants windows: its peers send without limit. A peer that
  // announces an initial window or grants one is held to its windows.
  bool flow_enforced = false;

  bool v5() const { return protocol == kChannelProtocolV5; }

  void notify_all() {
    readable.notify();
    room.notify();
    out_ready.notify();
    out_room.notify();
  }

  // Some reader's queue holds more than `limit` bytes.
  bool queued_over(std::size_t limit) {
    std::lock_guard lock(mu);
    for (const auto& q : queues)
      if (!q.done && q.bytes > limit) return true;
    return false;
  }

  // A buffer for `size` bytes: a spare one when it is chunk-sized. With mu held.
  std::string buffer_for(std::size_t size) {
    std::string s;
    if (size < kSpareWorthy) return s;
    if (!spare.empty()) {
      s = std::move(spare.back());
      spare.pop_back();
      s.clear();
    }
    s.reserve(kSpareSize);
    return s;
  }
  // Keeps a chunk-sized buffer for later; others are freed. With mu held.
  void keep_spare(std::string&& s) {
    if (spare.size() < kSpareBuffers && s.capacity() >= kSpareSize && s.capacity() <= 2 * kSpareSize)
      spare.push_back(std::move(s));
  }
  void recycle(std::string&& s) {
    std::lock_guard lock(mu);
    keep_spare(std::move(s));
  }

  void push(Queue& q, std::uint8_t channel, std::string_view bytes) {
    if (q.done || bytes.empty()) return;
    std::lock_guard lock(mu);
    // Consecutive pieces of one channel become one chunk, so a reader gets
    // what arrived in one read in one go.
    if (!q.items.empty() && !q.items.back().error && q.items.back().channel == channel &&
        q.items.back().data.size() + bytes.size() <= kStreamReadSize) {
      q.items.back().data.append(bytes);
    } else {
      Item item{channel, buffer_for(bytes.size()), false};
      item.data.assign(bytes);
      q.items.push_back(std::move(item));
    }
    q.bytes += bytes.size();
  }

  // Drops the rest of a queue whose reader went away.
  void drop(Queue& q) {
    {
      std::lock_guard lock(mu);
      q.done = true;
      q.items.clear();
      q.bytes = 0;
    }
    room.notify();
  }

  // The next chunk of `q` (at most `max` bytes; 0: no limit), which must
  // hold one that is not the error. With mu held. `room_made`: the reader
  // loop, held back by this queue, may read on (the queue fell to the low
  // water mark).
  Item take_front(Queue& q, std::size_t max, bool& room_made) {
    auto& front = q.items.front();
    Item item;
    const std::size_t left = front.data.size() - front.taken;
    if (left > max && max > 0) {
      item.channel = front.channel;
      item.data.assign(front.data, front.taken, max);
      front.taken += max;
    } else if (front.taken > 0) {
      // The rest of a chunk read in pieces; its buffer serves a later chunk.
      item.channel = front.channel;
      item.data.assign(front.data, front.taken, left);
      keep_spare(std::move(front.data));
      q.items.pop_front();
    } else {
      item = std::move(front);
      q.items.pop_front();
    }
    const bool was_over = q.bytes > kInputLowWater;
    q.bytes -= item.data.size();
    room_made = was_over && q.bytes <= kInputLowWater;
    return item;
  }

  // Fast path of a read: the next chunk of queue `index` when one is there
  // (not the port's error), from any thread.
  std::optional<Item> try_take(std::size_t index, std::size_t max) {
    bool room_made = false;
    std::optional<Item> item;
    {
      std::lock_guard lock(mu);
      auto& q = queues[index];
      if (q.done || q.items.empty() || q.items.front().error) return std::nullopt;
      item = take_front(q, max, room_made);
    }
    if (room_made) asio::post(strand, [self = shared_from_this()] { self->room.notify(); });
    return item;
  }

  // Fast path of a write, from any thread: queues `frames` when nothing
  // stands in the way and there is room (and no earlier writer waits for
  // room, so writes keep their order). False leaves `frames` as they were,
  // for the strand to decide (wait, or answer why not).
  bool try_enqueue(std::vector<std::string>& frames, std::size_t index, bool stdin_write, std::size_t credit = 0) {
    std::size_t total = 0;
    for (const auto& f : frames) total += f.size();
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (aborted || ended || close_queued || room_waiters > 0) return false;
      if (kind == Kind::Forward) {
        auto& q = queues[index];
        if (q.error_queued || q.done || q.write_closed || q.peer_reset) return false;
        if (spdy) {
          if (!window_open(q, credit)) return false;
          q.send_window -= static_cast<std::int64_t>(credit);
          session_window -= static_cast<std::int64_t>(credit);
        }
      } else if (stdin_write && (!stdin_enabled || stdin_closed)) {
        return false;
      }
      if (out_bytes != 0 && out_bytes + total > kMaxQueuedOutput) return false;
      for (auto& f : frames) {
        out_bytes += f.size();
        out.push_back(Frame{std::move(f), false});
      }
      wake = std::exchange(writer_idle, false);
    }
    if (wake) asio::post(strand, [self = shared_from_this()] { self->out_ready.notify(); });
    return true;
  }

  // SPDY: whether `credit` payload bytes may go out on the port's data
  // stream now. With mu held. A write larger than a whole window goes out
  // once the window is fully open again (a caller's write is queued whole or
  // not at all).
  bool window_open(const Queue& q, std::size_t credit) const {
    if (!flow_enforced || credit == 0) return true;
    const auto need = static_cast<std::int64_t>(credit);
    if (q.send_window >= need && session_window >= need) return true;
    return q.send_window >= peer_initial_window && session_window >= static_cast<std::int64_t>(spdy::kDefaultWindow);
  }

  // SPDY: the frames of one write on a data stream, each a WebSocket message
  // of one data frame of at most kStreamReadSize payload bytes. Built by the
  // writing task, off the strand, in spare buffers: the bytes are copied
  // (and masked) once, straight into the message.
  std::vector<std::string> data_frames(std::uint32_t stream, std::string_view bytes) {
    std::vector<std::string> frames;
    do {
      auto piece = bytes.substr(0, kStreamReadSize);
      bytes.remove_prefix(piece.size());
      std::string head;
      head.reserve(spdy::kFrameHeader);
      spdy::append_data_header(head, stream, 0, static_cast<std::uint32_t>(piece.size()));
      std::array<std::string_view, 2> parts{std::string_view(head), piece};
      std::string f;
      if (piece.size() >= kSpareWorthy) {
        std::lock_guard lock(mu);
        f = buffer_for(piece.size());
      }
      websocket::append_frame(f, websocket::Opcode::Binary, parts, mask_key());
      frames.push_back(std::move(f));
    } while (!bytes.empty());
    return frames;
  }

  // SPDY: queues control frames (or an empty data frame) as one message.
  // Nothing follows our Close.
  void queue_spdy(std::string_view frames) {
    if (close_queued) return;
    queue_frame(websocket::Opcode::Binary, frames);
  }

  // The queue of a SPDY stream id, and whether it is the error stream.
  Queue* queue_of(std::uint32_t stream, bool& is_error) {
    if (stream == 0 || stream % 2 == 0) return nullptr;
    const std::size_t index = (stream - 1) / 4;
    if (index >= queues.size()) return nullptr;
    auto& q = queues[index];
    if (stream == q.error_stream) {
      is_error = true;
      return &q;
    }
    if (stream == q.data_stream) {
      is_error = false;
      return &q;
    }
    return nullptr;
  }

  // SPDY: grants the peer again what arrived, so that it never waits for a
  // window: what bounds memory is that the connection is not read while a
  // reader's queue is full.
  void grant(Queue& q, std::uint32_t stream, std::size_t n) {
    q.recv_unacked += static_cast<std::uint32_t>(n);
    session_unacked += static_cast<std::uint32_t>(n);
    constexpr std::uint32_t threshold = kSpdyReceiveWindow / 2;
    if (q.recv_unacked < threshold && session_unacked < threshold) return;
    std::string f;
    if (q.recv_unacked >= threshold) {
      spdy::append_window_update(f, stream, q.recv_unacked);
      q.recv_unacked = 0;
    }
    if (session_unacked >= threshold) {
      spdy::append_window_update(f, 0, session_unacked);
      session_unacked = 0;
    }
    queue_spdy(f);
  }

  // SPDY: more of the port's error text (the kubelet's words for a port it
  // could not reach).
  Result<void> add_error_text(Queue& q, std::string_view text) {
    if (q.error_text.size() + text.size() > kMaxPortErrorBytes)
      return fail("kube.streamProtocol", {{"cause", "error text too large"}},
                  fmt::format("the error text of port {} is larger than {} bytes", q.port, kMaxPortErrorBytes));
    q.error_text.append(text);
    return {};
  }

  // SPDY: both streams of the port have ended. Its error text (if any)
  // follows the data already queued, then the reader gets the end.
  void port_ended(Queue& q) {
    if (!q.data_ended || !q.error_ended) return;
    std::lock_guard lock(mu);
    if (!q.error_text.empty() && !q.error_queued && !q.done) {
      q.error_queued = true;
      q.items.push_back(Item{1, {}, true});
    }
    q.remote_ended = true;
  }

  void end_data(Queue& q) {
    if (q.data_ended) return;
    q.data_ended = true;
    port_ended(q);
  }
  void end_error(Queue& q) {
    if (q.error_ended) return;
    q.error_ended = true;
    port_ended(q);
  }

  // Every port is done both ways: nothing can come or go any more.
  bool spdy_all_done() {
    std::lock_guard lock(mu);
    for (const auto& q : queues)
      if (!q.done && !(q.remote_ended && (q.write_closed || q.peer_reset))) return false;
    return true;
  }

  // The frames of one write on a channel: messages of at most
  // kStreamReadSize bytes, each opening with the channel byte, masked.
  // Built by the writing task, off the strand, in spare buffers.
  std::vector<std::string> channel_frames(std::uint8_t ch_number, std::string_view bytes) {
    std::vector<std::string> frames;
    const char ch = static_cast<char>(ch_number);
    do {
      auto piece = bytes.substr(0, kStreamReadSize);
      bytes.remove_prefix(piece.size());
      std::array<std::string_view, 2> parts{std::string_view(&ch, 1), piece};
      std::string f;
      if (piece.size() >= kSpareWorthy) {
        std::lock_guard lock(mu);
        f = buffer_for(piece.size());
      }
      websocket::append_frame(f, websocket::Opcode::Binary, parts, mask_key());
      frames.push_back(std::move(f));
    } while (!bytes.empty());
    return frames;
  }

  // Routes one piece of a received message. An error breaks the connection.
  Result<void> route(const ChannelSplitter::Piece& p) {
    if (kind == Kind::Exec) {
      if ((p.channel == kStdoutChannel && want_stdout) || (p.channel == kStderrChannel && want_stderr)) {
        push(queues[0], p.channel, p.bytes);
      } else if (p.channel == kErrorChannel) {
        if (status_text.size() + p.bytes.size() > kMaxStatusBytes)
          return fail("kube.streamProtocol", {{"cause", "status too large"}},
                      fmt::format("the exec stream's status is larger than {} bytes", kMaxStatusBytes));
        status_text.append(p.bytes);
        if (p.message_end && !status_text.empty() && !outcome) outcome = exec_outcome(status_text);
      }
      // Anything else is not ours to read (the server's side of stdin or
      // resize, or channels of a later protocol): ignored.
      return {};
    }
    std::size_t index = p.channel / 2;
    if (index >= queues.size())
      return fail("kube.streamProtocol", {{"cause", "channel"}},
                  fmt::format("the port-forward stream used channel {}, but only {} ports were requested", p.channel,
                              queues.size()));
    auto& q = queues[index];
    if (p.channel % 2 == 0) {
      ORVU_TRY(auto data, q.data_prefix.strip(p.bytes));
      push(q, p.channel, data);
    } else {
      ORVU_TRY(auto text, q.error_prefix.strip(p.bytes));
      if (q.error_text.size() + text.size() > kMaxPortErrorBytes)
        return fail("kube.streamProtocol", {{"cause", "error text too large"}},
                    fmt::format("the error text of port {} is larger than {} bytes", q.port, kMaxPortErrorBytes));
      q.error_text.append(text);
      if (p.message_end && !q.error_text.empty() && !q.error_queued && !q.done) {
        std::lock_guard lock(mu);
        q.error_queued = true;
        q.items.push_back(Item{p.channel, {}, true});
      }
    }
    return {};
  }

  // SPDY: the frames in the payload of received messages (their boundaries
  // mean nothing). An error breaks the connection.
  Result<void> route_spdy(std::string_view bytes) {
    using K = spdy::Event::Kind;
    while (true) {
      auto e = sdec.next(bytes);
      switch (e.kind) {
        case K::NeedMore: return {};
        case K::Data: {
          bool is_error = false;
          Queue* q = queue_of(e.stream, is_error);
          if (!q) break;  // a stream that is not (or no longer) ours
          grant(*q, e.stream, e.bytes.size());
          if (is_error) {
            if (!q->error_ended)
              if (auto r = add_error_text(*q, e.bytes); !r) return r;
            if (e.fin()) end_error(*q);
          } else {
            if (!q->data_ended) push(*q, 0, e.bytes);
            if (e.fin()) end_data(*q);
          }
          break;
        }
        case K::SynReply:
        case K::Headers: {
          // A reply with FIN: the kubelet refused the stream.
          bool is_error = false;
          Queue* q = queue_of(e.stream, is_error);
          if (q && e.fin()) is_error ? end_error(*q) : end_data(*q);
          break;
        }
        case K::RstStream: {
          bool is_error = false;
          Queue* q = queue_of(e.stream, is_error);
          if (!q) break;
          if (is_error) {
            end_error(*q);
            break;
          }
          {
            std::lock_guard lock(mu);
            q->peer_reset = true;
          }
          q->fin_sent = true;  // nothing may follow a reset, not even our FIN
          // The kubelet resets a port's streams after writing why; a reset
          // for another reason than a cancel is the only word there is.
          if (e.value != spdy::kCancel && q->error_text.empty())
            q->error_text = "the server reset the port's stream: " + spdy::status_name(e.value);
          end_data(*q);
          break;
        }
        case K::Settings: {
          std::lock_guard lock(mu);
          for (auto [id, value] : e.settings) {
            if (id != spdy::kSettingInitialWindow) continue;
            const auto delta = static_cast<std::int64_t>(value) - peer_initial_window;
            for (auto& q : queues) q.send_window += delta;
            peer_initial_window = value;
            flow_enforced = true;
          }
          break;
        }
        case K::WindowUpdate: {
          {
            std::lock_guard lock(mu);
            flow_enforced = true;
            if (e.stream == 0) {
              session_window += e.value;
            } else {
              bool is_error = false;
              if (Queue* q = queue_of(e.stream, is_error); q && !is_error) q->send_window += e.value;
            }
          }
          out_room.notify();
          break;
        }
        case K::Ping: {
          std::string f;
          spdy::append_ping(f, e.value);
          queue_spdy(f);
          break;
        }
        case K::GoAway: {
          // Streams after the last one the peer took will never be served.
          for (auto& q : queues) {
            if (q.data_stream <= e.stream && q.error_stream <= e.stream) continue;
            if (q.error_text.empty() && !q.data_ended)
              q.error_text = "the server went away before it served the port";
            {
              std::lock_guard lock(mu);
              q.peer_reset = true;
            }
            q.fin_sent = true;
            end_error(q);
            end_data(q);
          }
          break;
        }
        case K::SynStream: {
          // Nothing is pushed to a port-forward client.
          std::string f;
          spdy::append_rst_stream(f, e.stream, spdy::kRefusedStream);
          queue_spdy(f);
          break;
        }
        case K::Skipped: break;
        case K::Error:
          return fail("kube.streamProtocol", {{"cause", "spdy"}}, "the server broke the SPDY framing: " + e.error);
      }
    }
  }

  Error port_error(const Queue& q) const {
    return Error::make("kube.portForward", {{"port", std::to_string(q.port)}, {"message", q.error_text}},
                       q.error_text);
  }

  void queue_frame(websocket::Opcode op, std::string_view payload) {
    Frame f;
    websocket::append_frame(f.bytes, op, payload, mask_key());
    f.close = op == websocket::Opcode::Close;
    {
      std::lock_guard lock(mu);
      if (f.close) close_queued = true;
      out_bytes += f.bytes.size();
      out.push_back(std::move(f));
      writer_idle = false;
    }
    out_ready.notify();
  }

  // Drops what waits to be sent (nothing more is to go out but a Close).
  void clear_output() {
    std::lock_guard lock(mu);
    out.clear();
    out_bytes = 0;
  }

  // The input ended: cleanly (no error) or not.
  void end(std::optional<Error> why) {
    if (why && !failure) failure = std::move(why);
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    notify_all();
  }

  void abort_now(std::optional<Error> why) {
    if (why && !failure) failure = std::move(why);
    if (aborted) return;
    {
      std::lock_guard lock(mu);
      aborted = true;
      ended = true;
      out.clear();
      out_bytes = 0;
    }
    up.close();
    notify_all();
  }

  void loop_done() {
    if (--loops > 0) return;
    finished = true;
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    up.close();
    notify_all();
  }

  bool writer_should_stop() const { return aborted || (ended && !close_queued); }
};

namespace {

using ConnPtr = std::shared_ptr<StreamConnection>;

void begin_close(const ConnPtr& c);

asio::awaitable<void> reader_loop(ConnPtr c) {
  std::string buf(kStreamReadSize, '\0');
  try {
    while (!c->aborted) {
      auto n = co_await c->up.read_some(std::span<char>(buf.data(), buf.size()));
      if (c->aborted) break;
      if (!n) {
        c->end(n.error());
        break;
      }
      if (*n == 0) {
        // The connection ended without a Close frame: the end of the input
        // all the same (the exec's outcome says whether anything is missing).
        c->end(std::nullopt);
        break;
      }
      c->received += *n;
      std::string_view in(buf.data(), *n);
      bool stop = false;
      while (!stop) {
        auto ev = c->parser.next(in);
        using K = websocket::Event::Kind;
        switch (ev.kind) {
          case K::NeedMore: stop = true; break;
          case K::Data: {
            if (ev.text) {
              auto e = Error::make("kube.streamProtocol", {{"cause", "text message"}},
                                   "the server sent a text message on a binary channel protocol");
              c->queue_frame(websocket::Opcode::Close,
                             websocket::close_payload(websocket::kCloseUnsupportedData, "binary messages only"));
              c->end(std::move(e));
              stop = true;
              break;
            }
            if (c->spdy) {
              if (auto r = c->route_spdy(ev.bytes); !r) {
                LOG_DEBUG(kLog, "stream protocol error", {"error", r.error().detail});
                c->queue_frame(websocket::Opcode::Close,
                               websocket::close_payload(websocket::kCloseProtocolError, "protocol error"));
                c->end(r.error());
                stop = true;
              }
            } else if (auto piece = c->splitter.take(ev)) {
              if (auto r = c->route(*piece); !r) {
                LOG_DEBUG(kLog, "stream protocol error", {"error", r.error().detail});
                c->queue_frame(websocket::Opcode::Close,
                               websocket::close_payload(websocket::kCloseProtocolError, "protocol error"));
                c->end(r.error());
                stop = true;
              }
            }
            break;
          }
          case K::Ping:
            if (!c->close_queued) c->queue_frame(websocket::Opcode::Pong, ev.bytes);
            break;
          case K::Pong: break;
          case K::Close: {
            // The server is done: answer its Close (unless ours is already
            // on the way) and send nothing else.
            if (!c->close_queued) {
              c->clear_output();
              std::uint16_t code = ev.close_code == websocket::kCloseNoStatus ? websocket::kCloseNormal : ev.close_code;
              c->queue_frame(websocket::Opcode::Close, websocket::close_payload(code));
            }
            std::optional<Error> why;
            if (ev.close_code != websocket::kCloseNormal && ev.close_code != websocket::kCloseNoStatus)
              why = Error::make("kube.streamProtocol", {{"cause", "close"}},
                                fmt::format("the server closed the stream with code {}{}", ev.close_code,
                                            ev.bytes.empty() ? std::string() : ": " + std::string(ev.bytes)));
            c->end(std::move(why));
            stop = true;
            break;
          }
          case K::Error: {
            LOG_DEBUG(kLog, "stream framing error", {"error", ev.error});
            c->queue_frame(websocket::Opcode::Close, websocket::close_payload(ev.close_code, "protocol error"));
            c->end(Error::make("kube.streamProtocol", {{"cause", ev.error}},
                               "the server broke the WebSocket protocol: " + ev.error));
            stop = true;
            break;
          }
        }
      }
      if (c->ended) break;
      if (c->spdy && c->spdy_all_done()) begin_close(c);
      c->readable.notify();
      // Backpressure: beyond kMaxQueuedInput, read on only once the readers
      // have taken the queue down to the low water mark. Resuming at the
      // limit itself would stop and start the reading for every chunk taken.
      if (c->queued_over(kMaxQueuedInput))
        while (!c->aborted && c->queued_over(kInputLowWater)) co_await c->room.wait();
    }
  } catch (const std::exception& e) {
    c->abort_now(Error::make("kube.streamProtocol", {{"cause", e.what()}}, std::string("stream failed: ") + e.what()));
  }
  c->loop_done();
}

asio::awaitable<void> writer_loop(ConnPtr c) {
  try {
    while (true) {
      StreamConnection::Frame f;
      bool stop = false;
      while (true) {
        {
          std::lock_guard lock(c->mu);
          if (c->aborted) {
            stop = true;
            break;
          }
          if (!c->out.empty()) {
            f = std::move(c->out.front());
            c->out.pop_front();
            c->out_bytes -= f.bytes.size();
            break;
          }
          if (c->writer_should_stop()) {
            stop = true;
            break;
          }
          c->writer_idle = true;
        }
        co_await c->out_ready.wait();
        std::lock_guard lock(c->mu);
        c->writer_idle = false;
      }
      if (stop) break;
      c->out_room.notify();
      auto r = co_await c->up.write(f.bytes);
      if (!r) {
        c->abort_now(r.error());
        break;
      }
      if (f.close) break;  // nothing may follow a Close frame
      c->recycle(std::move(f.bytes));
    }
  } catch (const std::exception& e) {
    c->abort_now(Error::make("kube.streamProtocol", {{"cause", e.what()}}, std::string("stream failed: ") + e.what()));
  }
  c->loop_done();
}

// Aborts the connection if a clean close takes too long.
asio::awaitable<void> close_watchdog(ConnPtr c) {
  asio::steady_timer t(c->strand, kCloseTimeout);
  auto [ec] = co_await t.async_wait(nothrow);
  (void)ec;
  if (!c->finished) c->abort_now(std::nullopt);
}

// ---- Operations, each run on the connection's strand --------------------------

// A writer waiting on the strand for room in the output queue; while one
// does, the fast path queues nothing, so that writes keep their order.
struct RoomWait {
  StreamConnection& c;
  bool counted = false;
  void count() {  // with c.mu held
    if (!counted) ++c.room_waiters;
    counted = true;
  }
  void uncount() {  // with c.mu held
    if (counted) --c.room_waiters;
    counted = false;
  }
  ~RoomWait() {
    if (!counted) return;
    std::lock_guard lock(c.mu);
    uncount();
  }
};

// `credit`: SPDY payload bytes of a port's data stream (`index`), which
// must fit its window.
asio::awaitable<Result<void>> enqueue(ConnPtr c, OpPtr op, std::vector<std::string> frames, std::size_t index = 0,
                                      std::size_t credit = 0) {
  std::size_t total = 0;
  for (const auto& f : frames) total += f.size();
  RoomWait waiting{*c};
  while (true) {
    if (c->aborted || c->ended || c->close_queued) {
      if (c->failure) co_return std::unexpected(*c->failure);
      co_return closed_error();
    }
    if (c->spdy) {
      auto& q = c->queues[index];
      if (q.error_queued) co_return std::unexpected(c->port_error(q));
      if (q.done || q.peer_reset) co_return closed_error();
    }
    {
      std::lock_guard lock(c->mu);
      const bool room = c->out_bytes == 0 || c->out_bytes + total <= kMaxQueuedOutput;
      if (room && (!c->spdy || c->window_open(c->queues[index], credit))) {
        waiting.uncount();
        if (c->spdy) {
          c->queues[index].send_window -= static_cast<std::int64_t>(credit);
          c->session_window -= static_cast<std::int64_t>(credit);
        }
        for (auto& f : frames) {
          c->out_bytes += f.size();
          c->out.push_back(StreamConnection::Frame{std::move(f), false});
        }
        c->writer_idle = false;
        break;
      }
      waiting.count();
    }
    if (!co_await c->out_room.wait(op.get())) co_return cancelled_error();
  }
  c->out_ready.notify();
  co_return Result<void>{};
}

// The next chunk of queue `index`, or the end.
asio::awaitable<Result<std::optional<StreamConnection::Item>>> take(ConnPtr c, OpPtr op, std::size_t index,
                                                                   std::size_t max) {
  auto& q = c->queues[index];
  auto has_items = [&] {
    std::lock_guard lock(c->mu);
    return !q.items.empty() || q.remote_ended;
  };
  while (!has_items() && !c->ended && !q.done)
    if (!co_await c->readable.wait(op.get())) co_return cancelled_error();
  {
    std::unique_lock lock(c->mu);
    if (!q.items.empty()) {
      auto& front = q.items.front();
      if (front.error) co_return std::optional<StreamConnection::Item>(front);  // it stays: the port has failed
      bool room_made = false;
      auto item = c->take_front(q, max, room_made);
      lock.unlock();
      if (room_made) c->room.notify();
      co_return std::optional<StreamConnection::Item>(std::move(item));
    }
  }
  if (q.done) co_return closed_error();
  if (q.remote_ended) co_return std::optional<StreamConnection::Item>{};
  if (c->failure) co_return std::unexpected(*c->failure);
  co_return std::optional<StreamConnection::Item>{};
}

asio::awaitable<Result<std::optional<ExecOutput>>> exec_read(ConnPtr c, OpPtr op, std::size_t max) {
  ORVU_CO_TRY(auto item, co_await take(c, std::move(op), 0, max));
  if (!item) co_return std::optional<ExecOutput>{};
  ExecOutput o;
  o.stream = item->channel == kStderrChannel ? ExecStream::Stderr : ExecStream::Stdout;
  o.data = std::move(item->data);
  co_return std::optional<ExecOutput>(std::move(o));
}

asio::awaitable<Result<void>> exec_close_stdin(ConnPtr c, OpPtr op) {
  if (!c->v5())
    co_return fail("kube.stdinClose", {},
                   fmt::format("the server speaks {}, which cannot end standard input alone; close the stream instead",
                               c->protocol));
  if (!c->stdin_enabled) co_return closed_error();
  if (c->stdin_closed) co_return Result<void>{};
  std::string signal{static_cast<char>(kCloseChannel), static_cast<char>(kStdinChannel)};
  std::string f;
  websocket::append_frame(f, websocket::Opcode::Binary, signal, mask_key());
  std::vector<std::string> frames;
  frames.push_back(std::move(f));
  ORVU_CO_CHECK(co_await enqueue(c, std::move(op), std::move(frames)));
  {
    std::lock_guard lock(c->mu);
    c->stdin_closed = true;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> exec_write(ConnPtr c, OpPtr op, std::vector<std::string> frames) {
  if (!c->stdin_enabled || c->stdin_closed) co_return closed_error();
  co_return co_await enqueue(c, std::move(op), std::move(frames));
}

asio::awaitable<Result<void>> exec_finish(ConnPtr c, OpPtr op) {
  c->drop(c->queues[0]);
  while (!c->ended) {
    if (!co_await c->readable.wait(op.get())) co_return cancelled_error();
  }
  Result<void> r;
  if (c->outcome)
    r = *c->outcome;
  else if (c->failure)
    r = std::unexpected(*c->failure);
  else
    r = fail("kube.streamEnded", {}, "the exec stream ended without the command's status");
  co_return r;
}

// Sends our Close frame; the server answers with its own, and the reader
// loop then ends the connection (or the watchdog does).
void begin_close(const ConnPtr& c) {
  if (c->finished || c->close_queued) return;
  if (c->ended) {
    c->abort_now(std::nullopt);
    return;
  }
  c->queue_frame(websocket::Opcode::Close, websocket::close_payload(websocket::kCloseNormal));
  asio::co_spawn(c->strand, close_watchdog(c), asio::detached);
}

asio::awaitable<void> close_now(ConnPtr c, OpPtr op) {
  for (auto& q : c->queues) c->drop(q);
  begin_close(c);
  while (!c->finished) {
    if (!co_await c->readable.wait(op.get())) {
      c->abort_now(std::nullopt);
      co_return;
    }
  }
}

asio::awaitable<Result<std::optional<std::string>>> port_read(ConnPtr c, OpPtr op, std::size_t index,
                                                             std::size_t max) {
  ORVU_CO_TRY(auto item, co_await take(c, std::move(op), index, max));
  if (!item) co_return std::optional<std::string>{};
  if (item->error) co_return std::unexpected(c->port_error(c->queues[index]));
  co_return std::optional<std::string>(std::move(item->data));
}

asio::awaitable<Result<void>> port_write(ConnPtr c, OpPtr op, std::size_t index, std::vector<std::string> frames,
                                         std::size_t credit) {
  auto& q = c->queues[index];
  if (q.error_queued) co_return std::unexpected(c->port_error(q));
  if (q.done || q.write_closed || q.peer_reset) co_return closed_error();
  co_return co_await enqueue(c, std::move(op), std::move(frames), index, credit);
}

// Every port is done writing: close once the pod has been quiet for a while.
asio::awaitable<void> linger(ConnPtr c) {
  asio::steady_timer t(c->strand);
  std::uint64_t seen = c->received;
  while (!c->ended && !c->close_queued) {
    t.expires_after(kHalfCloseLinger);
    auto [ec] = co_await t.async_wait(nothrow);
    (void)ec;
    if (c->received == seen) {
      begin_close(c);
      break;
    }
    seen = c->received;
  }
}

asio::awaitable<void> port_close_write(ConnPtr c, OpPtr, std::size_t index) {
  auto& q = c->queues[index];
  {
    std::lock_guard lock(c->mu);
    q.write_closed = true;
  }
  if (c->spdy) {
    // The data stream's FIN: the pod's side reads the end of its input.
    if (!q.fin_sent) {
      q.fin_sent = true;
      std::string f;
      spdy::append_data_header(f, q.data_stream, spdy::kFlagFin, 0);
      c->queue_spdy(f);
    }
    if (c->spdy_all_done()) begin_close(c);
    co_return;
  }
  for (const auto& q : c->queues)
    if (!q.done && !q.write_closed) co_return;
  if (c->lingering) co_return;
  c->lingering = true;
  asio::co_spawn(c->strand, linger(c), asio::detached);
}

asio::awaitable<void> port_close(ConnPtr c, OpPtr op, std::size_t index) {
  auto& port = c->queues[index];
  c->drop(port);
  for (const auto& q : c->queues) {
    if (q.done) continue;
    // Other ports go on: over SPDY this port's streams are reset alone.
    if (c->spdy && !(port.fin_sent && port.data_ended && port.error_ended)) {
      std::string f;
      if (!port.fin_sent || !port.data_ended) spdy::append_rst_stream(f, port.data_stream, spdy::kCancel);
      if (!port.error_ended) spdy::append_rst_stream(f, port.error_stream, spdy::kCancel);
      port.fin_sent = port.data_ended = port.error_ended = true;
      c->queue_spdy(f);
    }
    co_return;
  }
  co_await close_now(c, std::move(op));
}

void post_abort(const ConnPtr& c) {
  asio::post(c->strand, [c] { c->abort_now(closed_error().error()); });
}

void release(ConnPtr& c) {
  if (c && --c->handles == 0) post_abort(c);
  c.reset();
}

// Runs an operation on the connection's strand and awaits it from the
// caller's executor. The co_spawn gets no cancellation slot: Asio's own
// forwarding of a cancellation across executors posts a pointer into the
// handler that co_spawn left in the caller's slot, and that handler is gone
// once the operation completed (or the caller's next operation took the
// slot). Instead the caller's slot gets a handler that owns what it touches
// (see OpCancel), and every wait of the operation honours it.
template <class T>
asio::awaitable<T> on_strand(ConnPtr c, OpPtr op, asio::awaitable<T> work) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([c, op](asio::cancellation_type) {
      asio::post(c->strand, [c, op] {
        op->requested = true;
        c->notify_all();
      });
    });
  }
  auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  struct ClearSlot {
    asio::cancellation_slot s;
    ~ClearSlot() {
      if (s.is_connected()) s.clear();
    }
  } clear{slot};
  co_return co_await asio::co_spawn(c->strand, std::move(work), unbound);
}

// Opens the WebSocket: the upgrade request with the offered sub-protocols,
// then the checks of the answer.
asio::awaitable<Result<ConnPtr>> open_stream(Client client, std::string target, std::vector<std::string> protocols,
                                             StreamConnection::Kind kind) {
  http::Request req;
  req.method = "GET";
  req.target = std::move(target);
  std::string key = websocket::make_key();
  std::string offered;
  for (const auto& p : protocols) offered += (offered.empty() ? "" : ", ") + p;
  req.headers.emplace_back("Connection", "Upgrade");
  req.headers.emplace_back("Upgrade", "websocket");
  req.headers.emplace_back("Sec-WebSocket-Version", "13");
  req.headers.emplace_back("Sec-WebSocket-Key", key);
  req.headers.emplace_back("Sec-WebSocket-Protocol", offered);
  auto up = co_await client.upgrade(std::move(req));
  if (!up) co_return std::unexpected(up.error());
  auto chosen = websocket::check_handshake(up->response(), key, protocols);
  if (!chosen) {
    up->close();
    co_return std::unexpected(chosen.error());
  }
  auto strand = asio::make_strand(client.executor());
  co_return std::make_shared<StreamConnection>(std::move(strand), std::move(*up), std::move(*chosen), kind);
}

void start(const ConnPtr& c) {
  c->loops = 2;
  asio::co_spawn(c->strand, reader_loop(c), asio::detached);
  asio::co_spawn(c->strand, writer_loop(c), asio::detached);
}

std::string exec_target(const std::string& ns, const std::string& pod, std::string_view sub, const ExecOptions& o) {
  Query q;
  if (sub == "exec")
    for (const auto& arg : o.command) q.add("command", arg);
  if (!o.container.empty()) q.add("container", o.container);
  if (o.stdin) q.add("stdin", "true");
  if (o.stdout) q.add("stdout", "true");
  if (o.stderr && !o.tty) q.add("stderr", "true");
  if (o.tty) q.add("tty", "true");
  return Client::path(ResourceRef{"", "v1", "pods", ns}, pod, sub) + q.text;
}

asio::awaitable<Result<ExecSession>> open_exec(Client client, std::string ns, std::string pod, ExecOptions o,
                                               std::string sub) {
  if (sub == "exec" && o.command.empty())
    co_return fail("kube.execFailed", {{"reason", "BadRequest"}, {"message", "no command given"}},
                   "no command given");
  auto target = exec_target(ns, pod, sub, o);
  ORVU_CO_TRY(auto c, co_await open_stream(client, std::move(target), o.protocols, StreamConnection::Kind::Exec));
  c->queues.resize(1);
  c->stdin_enabled = o.stdin;
  c->want_stdout = o.stdout;
  c->want_stderr = o.stderr && !o.tty;
  if (o.tty && o.size) {
    std::string msg(1, static_cast<char>(kResizeChannel));
    msg += resize_message(o.size->cols, o.size->rows);
    c->queue_frame(websocket::Opcode::Binary, msg);
  }
  start(c);
  co_return ExecSession(std::move(c));
}

asio::awaitable<Result<PortForward>> open_forward(Client client, std::string ns, std::string pod,
                                                  std::vector<std::uint16_t> ports, ForwardOptions o) {
  if (ports.empty())
    co_return fail("kube.badPort", {{"port", ""}}, "a port-forward needs at least one port");
  std::string q;
  for (auto p : ports) {
    if (p == 0) co_return fail("kube.badPort", {{"port", "0"}}, "port 0 cannot be forwarded (ports are 1-65535)");
    q += (q.empty() ? "?ports=" : "&ports=") + std::to_string(p);
  }
  ResourceRef pods{"", "v1", "pods", ns};
  auto target = Client::path(pods, pod, "portforward") + q;
  ORVU_CO_TRY(auto c, co_await open_stream(client, std::move(target), o.protocols, StreamConnection::Kind::Forward));
  c->spdy = c->protocol == kSpdyPortForwardProtocol;
  c->queues.resize(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    c->queues[i].port = ports[i];
    c->queues[i].data_prefix = PortPrefix(ports[i]);
    c->queues[i].error_prefix = PortPrefix(ports[i]);
  }
  if (c->spdy) {
    // Our windows first, then per port an error stream (which we never
    // write: FIN at once) and a data stream, told apart by their headers.
    std::string f;
    spdy::append_settings(f, {{spdy::kSettingInitialWindow, kSpdyReceiveWindow}});
    spdy::append_window_update(f, 0, kSpdyReceiveWindow - spdy::kDefaultWindow);
    for (std::size_t i = 0; i < ports.size(); ++i) {
      auto& q = c->queues[i];
      q.error_stream = static_cast<std::uint32_t>(4 * i + 1);
      q.data_stream = static_cast<std::uint32_t>(4 * i + 3);
      spdy::Headers h{{"streamtype", "error"}, {"port", std::to_string(ports[i])}, {"requestid", std::to_string(i)}};
      spdy::append_syn_stream(f, c->deflater, q.error_stream, 0, h);
      spdy::append_data_header(f, q.error_stream, spdy::kFlagFin, 0);
      h[0].second = "data";
      spdy::append_syn_stream(f, c->deflater, q.data_stream, 0, h);
    }
    c->queue_frame(websocket::Opcode::Binary, f);
  }
  start(c);
  co_return PortForward(std::move(c), std::move(ports));
}

}  // namespace

// ---- ExecSession ------------------------------------------------------------------

ExecSession::ExecSession(std::shared_ptr<StreamConnection> c) : c_(std::move(c)) { ++c_->handles; }
ExecSession::ExecSession(ExecSession&& o) noexcept : c_(std::move(o.c_)) {}
ExecSession& ExecSession::operator=(ExecSession&& o) noexcept {
  if (this != &o) {
    release(c_);
    c_ = std::move(o.c_);
  }
  return *this;
}
ExecSession::~ExecSession() { release(c_); }

const std::string& ExecSession::protocol() const { return c_->protocol; }

asio::awaitable<Result<std::optional<ExecOutput>>> ExecSession::read(std::size_t max_bytes) {
  auto c = c_;
  if (auto item = c->try_take(0, max_bytes)) {
    ExecOutput o;
    o.stream = item->channel == kStderrChannel ? ExecStream::Stderr : ExecStream::Stdout;
    o.data = std::move(item->data);
    co_return std::optional<ExecOutput>(std::move(o));
  }
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, exec_read(c, op, max_bytes));
}

asio::awaitable<Result<void>> ExecSession::write(std::string bytes) {
  auto c = c_;
  if (bytes.empty()) co_return Result<void>{};
  auto frames = c->channel_frames(kStdinChannel, bytes);
  if (c->try_enqueue(frames, 0, true)) co_return Result<void>{};
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, exec_write(c, op, std::move(frames)));
}

asio::awaitable<Result<void>> ExecSession::close_stdin() {
  auto c = c_;
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, exec_close_stdin(c, op));
}

asio::awaitable<Result<void>> ExecSession::resize(TerminalSize size) {
  auto c = c_;
  auto frames = c->channel_frames(kResizeChannel, resize_message(size.cols, size.rows));
  if (c->try_enqueue(frames, 0, false)) co_return Result<void>{};
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, enqueue(c, op, std::move(frames)));
}

asio::awaitable<Result<void>> ExecSession::finish() {
  auto c = c_;
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, exec_finish(c, op));
}

asio::awaitable<void> ExecSession::close() {
  auto c = c_;
  auto op = std::make_shared<OpCancel>();
  co_await on_strand(c, op, close_now(c, op));
}

void ExecSession::abort() {
  if (c_) post_abort(c_);
}

// ---- PortStream / PortForward -----------------------------------------------------

PortStream::PortStream(std::shared_ptr<StreamConnection> c, std::size_t index) : c_(std::move(c)), index_(index) {
  ++c_->handles;
}
PortStream::PortStream(PortStream&& o) noexcept : c_(std::move(o.c_)), index_(o.index_) {}
PortStream& PortStream::operator=(PortStream&& o) noexcept {
  if (this != &o) {
    release(c_);
    c_ = std::move(o.c_);
    index_ = o.index_;
  }
  return *this;
}
PortStream::~PortStream() { release(c_); }

std::uint16_t PortStream::port() const { return c_->queues[index_].port; }

asio::awaitable<Result<std::optional<std::string>>> PortStream::read(std::size_t max_bytes) {
  auto c = c_;
  if (auto item = c->try_take(index_, max_bytes)) co_return std::optional<std::string>(std::move(item->data));
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, port_read(c, op, index_, max_bytes));
}

asio::awaitable<Result<void>> PortStream::write(std::string bytes) {
  co_return co_await write_view(bytes);
}

asio::awaitable<Result<void>> PortStream::write_view(std::string_view bytes) {
  auto c = c_;
  if (bytes.empty()) co_return Result<void>{};
  const std::size_t credit = c->spdy ? bytes.size() : 0;
  auto frames = c->spdy ? c->data_frames(c->queues[index_].data_stream, bytes)
                        : c->channel_frames(static_cast<std::uint8_t>(index_ * 2), bytes);
  if (c->try_enqueue(frames, index_, false, credit)) co_return Result<void>{};
  auto op = std::make_shared<OpCancel>();
  co_return co_await on_strand(c, op, port_write(c, op, index_, std::move(frames), credit));
}

void PortStream::recycle(std::string buffer) { c_->recycle(std::move(buffer)); }

asio::awaitable<void> PortStream::close_write() {
  auto c = c_;
  auto op = std::make_shared<OpCancel>();
  co_await on_strand(c, op, port_close_write(c, op, index_));
}

asio::awaitable<void> PortStream::close() {
  auto c = c_;
  auto op = std::make_shared<OpCancel>();
  co_await on_strand(c, op, port_close(c, op, index_));
}

PortForward::PortForward(std::shared_ptr<StreamConnection> c, std::vector<std::uint16_t> ports)
    : c_(std::move(c)), ports_(std::move(ports)), taken_(ports_.size(), false) {
  ++c_->handles;
}
PortForward::PortForward(PortForward&& o) noexcept
    : c_(std::move(o.c_)), ports_(std::move(o.ports_)), taken_(std::move(o.taken_)) {}
PortForward& PortForward::operator=(PortForward&& o) noexcept {
  if (this != &o) {
    release(c_);
    c_ = std::move(o.c_);
    ports_ = std::move(o.ports_);
    taken_ = std::move(o.taken_);
  }
  return *this;
}
PortForward::~PortForward() { release(c_); }

const std::string& PortForward::protocol() const { return c_->protocol; }

std::optional<PortStream> PortForward::take_stream(std::uint16_t port) {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i] == port && !taken_[i]) {
      taken_[i] = true;
      return PortStream(c_, i);
    }
  }
  return std::nullopt;
}

asio::awaitable<void> PortForward::close() {
  auto c = c_;
  auto op = std::make_shared<OpCancel>();
  co_await on_strand(c, op, close_now(c, op));
}

void PortForward::abort() {
  if (c_) post_abort(c_);
}

// ---- Splice -------------------------------------------------------------------------

namespace {

using tcp = asio::ip::tcp;

// Pod to local. Its end ends the splice.
asio::awaitable<Result<void>> splice_down(tcp::socket& local, PortStream& remote) {
  while (true) {
    auto chunk = co_await remote.read();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) {
      error_code ec;
      local.shutdown(tcp::socket::shutdown_send, ec);
      co_return Result<void>{};
    }
    auto [ec, n] = co_await asio::async_write(local, asio::buffer(**chunk), nothrow);
    (void)n;
    if (ec)
      co_return fail("kube.localConnection", {{"cause", ec.message()}},
                     "the local connection failed: " + ec.message());
    remote.recycle(std::move(**chunk));
  }
}

// Local to pod. After the local end it only waits (for the other direction
// to end the splice); it ends the splice itself only when it fails.
asio::awaitable<Result<void>> splice_up(tcp::socket& local, PortStream& remote) {
  std::string buf(kStreamReadSize, '\0');
  while (true) {
    auto [ec, n] = co_await local.async_read_some(asio::buffer(buf), nothrow);
    if (ec == asio::error::eof) break;
    if (ec)
      co_return fail("kube.localConnection", {{"cause", ec.message()}},
                     "the local connection failed: " + ec.message());
    // Framed straight from the read buffer: write_view copies (and masks)
    // the bytes into the frame before it returns.
    auto w = co_await remote.write_view(std::string_view(buf.data(), n));
    if (!w) co_return std::unexpected(w.error());
  }
  co_await remote.close_write();
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  auto [ec] = co_await forever.async_wait(nothrow);
  (void)ec;
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> splice(tcp::socket& local, PortStream& remote) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (splice_down(local, remote) || splice_up(local, remote));
  Result<void> r = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  if (first.index() == 1) co_await remote.close();
  error_code ec;
  local.close(ec);
  co_return r;
}

// ---- Entry points -----------------------------------------------------------------

asio::awaitable<Result<ExecSession>> pod_exec(const Client& client, std::string ns, std::string pod, ExecOptions o) {
  return open_exec(client, std::move(ns), std::move(pod), std::move(o), "exec");
}

asio::awaitable<Result<ExecSession>> pod_attach(const Client& client, std::string ns, std::string pod,
                                                ExecOptions o) {
  return open_exec(client, std::move(ns), std::move(pod), std::move(o), "attach");
}

asio::awaitable<Result<PortForward>> pod_port_forward(const Client& client, std::string ns, std::string pod,
                                                      std::vector<std::uint16_t> ports) {
  return open_forward(client, std::move(ns), std::move(pod), std::move(ports), ForwardOptions{});
}

asio::awaitable<Result<PortForward>> pod_port_forward(const Client& client, std::string ns, std::string pod,
                                                      std::vector<std::uint16_t> ports, ForwardOptions o) {
  return open_forward(client, std::move(ns), std::move(pod), std::move(ports), std::move(o));
}

}  // namespace platform::kube
