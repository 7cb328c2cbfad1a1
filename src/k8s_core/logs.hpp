#pragma once
// Pod log streams: one GET of a container's log per stream, owned by the
// cluster session of its context. A stream task cuts the log into lines,
// numbers them from 1, keeps the newest 10,000 in a ring and hands them to
// the viewers in batches at most every 100 ms through a broadcast of 32
// batches; its status is a latest-value cell. A second viewer of the same
// followed log joins the running stream instead of opening another request.
// At most 20 streams per cluster session.
//
// Locks: `joins` before `streams` where both are held (admission holds both
// for its whole check-and-insert, so the limit is never exceeded); a stream's
// ring mutex comes last (after the stream task's tick lock, which orders its
// batches). None is held while waiting on the network.
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/channels.hpp"
#include "platform/error.hpp"
#include "platform/kube/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

inline constexpr std::string_view kLogsLogTarget = "k8s_core::logs";

// Streams per cluster session; the next non-joining one is refused.
inline constexpr std::size_t kLogStreamLimit = 20;
// The newest lines a stream keeps for a viewer that (re)appears.
inline constexpr std::size_t kLogRingLines = 10000;
// Batches a viewer may fall behind before it loses the oldest (and resyncs).
inline constexpr std::size_t kLogBatches = 32;
// A line without a line feed is delivered once it reaches this size, so a
// log without line ends cannot grow the reader without bound.
inline constexpr std::size_t kLogLineLimit = 1024 * 1024;
// Lines the stream task handles in a row before it lets other tasks run: a
// fast log would otherwise keep it busy without ever suspending.
inline constexpr std::size_t kLogYieldLines = 2048;

// What a viewer asks for (the "request" of start_logs).
struct LogRequest {
  std::string ns;
  std::string pod;
  std::optional<std::string> container;  // none: the API server picks
  bool follow = true;
  std::optional<std::int64_t> tail_lines;
  bool previous = false;
  bool timestamps = false;
  bool operator==(const LogRequest&) const = default;
};

// Under which a followed stream is joined: tailLines only shapes the start.
struct LogKey {
  std::string ns;
  std::string pod;
  std::optional<std::string> container;
  bool previous = false;
  bool timestamps = false;
  auto operator<=>(const LogKey&) const = default;
  bool operator==(const LogKey&) const = default;
};
LogKey log_key(const LogRequest& request);

// {"state": "connecting" | "streaming" | "ended"} or {"state": "failed", "message": ...}.
struct LogStatus {
  enum class State : std::uint8_t { Connecting, Streaming, Ended, Failed };
  State state = State::Connecting;
  std::string message;  // failed only

  static LogStatus connecting() { return {}; }
  static LogStatus streaming() { return {State::Streaming, {}}; }
  static LogStatus ended() { return {State::Ended, {}}; }
  static LogStatus failed(std::string message) { return {State::Failed, std::move(message)}; }
  bool is_final() const noexcept { return state == State::Ended || state == State::Failed; }
  bool operator==(const LogStatus&) const = default;
};
boost::json::value to_json(const LogStatus& status);

struct LogLine {
  std::uint64_t seq = 0;
  std::string text;
  bool operator==(const LogLine&) const = default;
};
// [{"seq": n, "text": "..."}, ...], oldest first.
boost::json::value to_json(const std::vector<LogLine>& lines);

// The lines of one tick, made once and shared by the ring and every viewer
// of the stream; their "lines" message is written once, by the first viewer
// that sends it.
class LogLines {
 public:
  explicit LogLines(std::vector<LogLine> lines) : lines_(std::move(lines)) {}
  const std::vector<LogLine>& lines() const noexcept { return lines_; }
  std::size_t size() const noexcept { return lines_.size(); }
  bool empty() const noexcept { return lines_.empty(); }
  auto begin() const noexcept { return lines_.begin(); }
  auto end() const noexcept { return lines_.end(); }
  const LogLine& operator[](std::size_t i) const noexcept { return lines_[i]; }
  // {"kind": "lines", "lines": [...]} as JSON text.
  const std::shared_ptr<const std::string>& message_text() const;

 private:
  std::vector<LogLine> lines_;
  mutable std::once_flag text_once_;
  mutable std::shared_ptr<const std::string> text_;
};
using LogBatch = std::shared_ptr<const LogLines>;

// Appends [{"seq": n, "text": "..."}, ...] as JSON text.
void append_json(std::string& out, std::span<const LogLine> lines);

// The text a viewer sees when a log cannot be opened: the fixed German
// texts of 400 (with the server's message), 403 and 404, else the error's
// own text.
std::string log_open_error_text(const platform::Error& error);

// Cuts a log's bytes into lines: a line ends at LF, and one CR right before
// the LF goes with it (any other CR stays). A partial line reaching
// kLogLineLimit bytes is a line of its own. Invalid UTF-8 becomes U+FFFD
// and the log goes on.
class LogLineCutter {
 public:
  // Appends the lines `bytes` completes to `out`.
  void feed(std::string_view bytes, std::vector<std::string>& out);
  // The end of the log: the last line without LF, none when nothing is left.
  std::optional<std::string> finish();

 private:
  void emit(std::string_view raw, std::vector<std::string>& out);
  std::string partial_;
};

// One admitted stream, shared by the registry, its stream task and the
// commands that look at it; viewers hold only receivers.
class LogStream {
 public:
  LogStream();

  platform::runtime::broadcast::Receiver<LogBatch> subscribe_batches() const { return batches_.subscribe(); }
  platform::runtime::watch::Receiver<LogStatus> subscribe_status() const { return status_.subscribe(); }
  LogStatus status() const { return status_.borrow(); }

  bool active() const noexcept { return active_.load(); }
  void set_active(bool active) noexcept { active_.store(active); }
  // The ring (the newest kLogRingLines lines), oldest first.
  std::vector<LogLine> ring() const;
  // The same as JSON text: [{"seq": n, "text": "..."}, ...].
  std::string ring_json() const;

  // The stream task's side.
  const platform::runtime::CancellationToken& cancel() const noexcept { return cancel_; }
  // Stored always, also without a receiver (a joiner reads it at once);
  // dropped once the stream was sealed by the session's end.
  void publish(LogStatus status);
  // Lines in the ring at once, before the tick that hands them out.
  void remember(std::vector<LogLine> lines);
  // The lines remembered since the last call, as one batch that the ring
  // keeps (null when there were none).
  LogBatch take_batch();
  // Sends to the viewers; false when nobody holds a receiver.
  bool send(LogBatch batch) { return batches_.send(std::move(batch)) > 0; }

  // Stores the stream task's handle; aborts it at once when the stream was
  // closed before the task could be stored.
  void set_task(platform::runtime::AbortHandle task);
  // Cancels the token and aborts the stream task; the status stays.
  void end_task();
  // The session ended: a stream not yet at its end becomes "ended" and no
  // later status of the task is published.
  void seal_ended();

 private:
  platform::runtime::broadcast::Sender<LogBatch> batches_;
  platform::runtime::watch::Sender<LogStatus> status_;
  // What the ring holds: the batches of past ticks (kept_) without the first
  // `skip_` lines of the oldest, then the lines since the last tick.
  template <class F>
  void for_each_kept(F&& f) const;
  // Drops the oldest batches and lines beyond kLogRingLines; the batches
  // dropped go to `gone` (freed outside the lock).
  void trim_locked(std::vector<LogBatch>& gone);

  std::atomic<bool> active_{true};
  mutable std::mutex ring_mu_;
  std::deque<LogBatch> kept_;
  std::size_t kept_lines_ = 0;  // in kept_, skipped ones included
  std::size_t skip_ = 0;
  std::vector<LogLine> pending_;
  platform::runtime::CancellationToken cancel_;
  std::mutex task_mu_;
  std::optional<platform::runtime::AbortHandle> task_;
  std::mutex status_mu_;
  bool sealed_ = false;
};

// The stream task's lines between two ticks: numbered on from the last line,
// kept in the ring at once, and handed to the viewers as one shared batch per
// tick, however many reads brought them.
class LogBatcher {
 public:
  explicit LogBatcher(LogStream& stream) : stream_(&stream) {}
  void add(std::vector<std::string>&& texts);
  // A tick: the lines since the last one go out as one batch; while the
  // stream is hidden they stay in the ring only.
  void flush();
  std::uint64_t lines() const noexcept { return counter_; }

 private:
  LogStream* stream_;
  std::uint64_t counter_ = 0;
};

// What an admission hands the caller. Id 0: refused (status failed), the
// receivers are closed already.
struct LogAdmission {
  LogStatus status;
  platform::runtime::broadcast::Receiver<LogBatch> batches;
  platform::runtime::watch::Receiver<LogStatus> status_changes;
  std::uint64_t id = 0;
};

// The log streams of one cluster session.
class LogRegistry {
 public:
  // `client`: copied into every stream task; `runtime`: where those tasks
  // run; `context_id`: for the text of an admission after close().
  LogRegistry(platform::kube::Client client, platform::runtime::Executor runtime, std::string context_id);
  ~LogRegistry();
  LogRegistry(const LogRegistry&) = delete;
  LogRegistry& operator=(const LogRegistry&) = delete;

  // Joins a registered followed stream of the same key or starts a new one;
  // never fails and never waits (failures arrive as status "failed").
  LogAdmission admit(const LogRequest& request);
  // One holder fewer; the last one removes the stream and ends its task.
  // Unknown id: nothing.
  void close_session(std::uint64_t id);
  // The end of the session: every stream not yet at its end becomes
  // "ended", its task ends and its references here go (so the viewers'
  // pumps end); later admissions fail. Idempotent.
  void close();

  std::shared_ptr<LogStream> find(std::uint64_t id) const;
  std::size_t size() const;

 private:
  platform::kube::Client client_;
  platform::runtime::Executor runtime_;
  std::string context_id_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex joins_mu_;
  std::map<LogKey, std::pair<std::uint64_t, std::uint64_t>> joins_;  // key -> (id, viewers)
  mutable std::mutex streams_mu_;
  std::map<std::uint64_t, std::shared_ptr<LogStream>> streams_;
  bool closed_ = false;  // under streams_mu_
};

}  // namespace k8s_core
