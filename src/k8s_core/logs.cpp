#include "k8s_core/logs.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "k8s_core/watch_policy.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
namespace kube = platform::kube;
namespace bj = boost::json;

LogKey log_key(const LogRequest& r) { return LogKey{r.ns, r.pod, r.container, r.previous, r.timestamps}; }

bj::value to_json(const LogStatus& status) {
  bj::object o;
  switch (status.state) {
    case LogStatus::State::Connecting: o["state"] = "connecting"; break;
    case LogStatus::State::Streaming: o["state"] = "streaming"; break;
    case LogStatus::State::Ended: o["state"] = "ended"; break;
    case LogStatus::State::Failed:
      o["state"] = "failed";
      o["message"] = status.message;
      break;
  }
  return o;
}

bj::value to_json(const std::vector<LogLine>& lines) {
  bj::array a;
  a.reserve(lines.size());
  for (const auto& l : lines) a.emplace_back(bj::object{{"seq", l.seq}, {"text", l.text}});
  return a;
}

namespace {
void append_line_json(std::string& out, const LogLine& line) {
  char seq[24];
  const auto end = std::to_chars(seq, seq + sizeof seq, line.seq).ptr;
  out.append(R"({"seq":)");
  out.append(seq, end);
  out.append(R"(,"text":)");
  platform::json::append_quoted(out, line.text);
  out.push_back('}');
}
// About the size of a line's JSON text: its text (more where escaped) and
// the fixed rest.
std::size_t json_size_guess(const LogLine& line) { return line.text.size() + 40; }
}  // namespace

void append_json(std::string& out, std::span<const LogLine> lines) {
  std::size_t size = 2;
  for (const auto& l : lines) size += json_size_guess(l);
  out.reserve(out.size() + size);
  out.push_back('[');
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.push_back(',');
    append_line_json(out, lines[i]);
  }
  out.push_back(']');
}

const std::shared_ptr<const std::string>& LogLines::message_text() const {
  std::call_once(text_once_, [this] {
    auto text = std::make_shared<std::string>(R"({"kind":"lines","lines":)");
    append_json(*text, lines_);
    text->push_back('}');
    text_ = std::move(text);
  });
  return text_;
}

std::string log_open_error_text(const platform::Error& error) {
  switch (kube::status_code(error)) {
    case 400: return "Logs nicht verfuegbar: " + error.param("message");
    case 403: return "keine Berechtigung, Logs dieses Pods zu lesen";
    case 404: return "Pod oder Container nicht gefunden";
    default: break;
  }
  return orvu_transport::error_text(error);
}

// --- LogLineCutter ----------------------------------------------------------

void LogLineCutter::emit(std::string_view raw, std::vector<std::string>& out) {
  if (platform::utf8::valid(raw))
    out.emplace_back(raw);
  else
    out.push_back(platform::utf8::repair(raw));
}

void LogLineCutter::feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (lf == std::string_view::npos || partial_.size() + piece.size() > kLogLineLimit) {
      // No line end within the limit: a full piece is a line of its own.
      std::size_t room = kLogLineLimit - partial_.size();
      if (piece.size() < room) {
        partial_.append(piece);
        return;
      }
      partial_.append(piece.substr(0, room));
      bytes.remove_prefix(room);
      // A cut right after a CR keeps it with the text: it was no line end.
      std::string line = std::move(partial_);
      partial_.clear();
      emit(line, out);
      continue;
    }
    std::string_view line = piece;
    std::string joined;
    if (!partial_.empty()) {
      joined = std::move(partial_);
      partial_.clear();
      joined.append(piece);
      line = joined;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    emit(line, out);
    bytes.remove_prefix(lf + 1);
  }
}

std::optional<std::string> LogLineCutter::finish() {
  if (partial_.empty()) return std::nullopt;
  std::vector<std::string> out;
  emit(partial_, out);
  partial_.clear();
  return std::move(out.front());
}

// --- LogStream --------------------------------------------------------------

LogStream::LogStream()
    : batches_(rt::broadcast::channel<LogBatch>(kLogBatches).first),
      status_(rt::watch::channel<LogStatus>(LogStatus::connecting()).first) {}

template <class F>
void LogStream::for_each_kept(F&& f) const {
  // The newest kLogRingLines of kept_ (less skip_) and pending_.
  const std::size_t held = kept_lines_ - skip_ + pending_.size();
  std::size_t skip = skip_ + (held > kLogRingLines ? held - kLogRingLines : 0);
  for (const auto& batch : kept_) {
    const auto& lines = batch->lines();
    if (skip >= lines.size()) {
      skip -= lines.size();
      continue;
    }
    f(std::span<const LogLine>(lines).subspan(skip));
    skip = 0;
  }
  f(std::span<const LogLine>(pending_).subspan(std::min(skip, pending_.size())));
}

std::vector<LogLine> LogStream::ring() const {
  std::vector<LogLine> out;
  std::lock_guard lock(ring_mu_);
  out.reserve(std::min(kLogRingLines, kept_lines_ - skip_ + pending_.size()));
  for_each_kept([&](std::span<const LogLine> lines) { out.insert(out.end(), lines.begin(), lines.end()); });
  return out;
}

std::string LogStream::ring_json() const {
  std::string out;
  std::lock_guard lock(ring_mu_);
  std::size_t size = 2;
  for_each_kept([&](std::span<const LogLine> lines) {
    for (const auto& l : lines) size += json_size_guess(l);
  });
  out.reserve(size);
  out.push_back('[');
  bool first = true;
  for_each_kept([&](std::span<const LogLine> lines) {
    for (const auto& l : lines) {
      if (!first) out.push_back(',');
      first = false;
      append_line_json(out, l);
    }
  });
  out.push_back(']');
  return out;
}

void LogStream::publish(LogStatus status) {
  std::lock_guard lock(status_mu_);
  if (sealed_) return;
  status_.send(std::move(status));
}

void LogStream::trim_locked(std::vector<LogBatch>& gone) {
  // Whole batches go once every line of theirs is beyond the bound; the
  // lines since the last tick are never dropped here (the ring reads only
  // the newest kLogRingLines of them).
  std::size_t held = kept_lines_ - skip_ + pending_.size();
  while (held > kLogRingLines && !kept_.empty()) {
    const std::size_t front = kept_.front()->size() - skip_;
    const std::size_t excess = held - kLogRingLines;
    if (excess < front) {
      skip_ += excess;
      break;
    }
    held -= front;
    kept_lines_ -= kept_.front()->size();
    gone.push_back(std::move(kept_.front()));
    kept_.pop_front();
    skip_ = 0;
  }
}

void LogStream::remember(std::vector<LogLine> lines) {
  std::vector<LogBatch> gone;
  std::lock_guard lock(ring_mu_);
  if (pending_.empty())
    pending_ = std::move(lines);
  else
    pending_.insert(pending_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  trim_locked(gone);
}

LogBatch LogStream::take_batch() {
  std::vector<LogBatch> gone;
  std::lock_guard lock(ring_mu_);
  if (pending_.empty()) return nullptr;
  auto batch = std::make_shared<const LogLines>(std::move(pending_));
  pending_ = {};
  kept_.push_back(batch);
  kept_lines_ += batch->size();
  trim_locked(gone);
  return batch;
}

void LogStream::set_task(rt::AbortHandle task) {
  {
    std::lock_guard lock(task_mu_);
    if (!cancel_.is_cancelled()) {
      task_ = std::move(task);
      return;
    }
  }
  task.abort();
}

void LogStream::end_task() {
  cancel_.cancel();
  std::optional<rt::AbortHandle> task;
  {
    std::lock_guard lock(task_mu_);
    task.swap(task_);
  }
  if (task) task->abort();
}

void LogStream::seal_ended() {
  std::lock_guard lock(status_mu_);
  if (sealed_) return;
  sealed_ = true;
  if (!status_.borrow().is_final()) status_.send(LogStatus::ended());
}

// --- LogBatcher -------------------------------------------------------------

void LogBatcher::add(std::vector<std::string>&& texts) {
  std::vector<LogLine> lines;
  lines.reserve(texts.size());
  for (auto& text : texts) lines.push_back(LogLine{++counter_, std::move(text)});
  stream_->remember(std::move(lines));
}

void LogBatcher::flush() {
  auto batch = stream_->take_batch();
  if (!batch || !stream_->active()) return;
  stream_->send(std::move(batch));
}

// --- the stream task --------------------------------------------------------

namespace {

// The ticks of one stream: the lines since the last tick go out at most
// every 100 ms. The stream task ticks when a read comes after a tick fell
// due; its timer ticks while the log is quiet (the task then waits on the
// network). One lock keeps the batches in order, whoever sends them.
class LogTicks {
 public:
  explicit LogTicks(std::shared_ptr<LogStream> stream)
      : stream_(std::move(stream)), batcher_(*stream_), schedule_(WatchClock::now()) {}

  // Flushes when a tick is due; answers when the next one is.
  WatchClock::time_point tick_if_due() {
    std::lock_guard lock(mu_);
    if (schedule_.due(WatchClock::now())) {
      batcher_.flush();
      schedule_.ticked(WatchClock::now());
    }
    return schedule_.deadline();
  }
  void add(std::vector<std::string>&& texts) {
    std::lock_guard lock(mu_);
    batcher_.add(std::move(texts));
  }
  // The last flush, due or not.
  void flush() {
    std::lock_guard lock(mu_);
    batcher_.flush();
  }
  std::uint64_t lines() const {
    std::lock_guard lock(mu_);
    return batcher_.lines();
  }
  const LogStream& stream() const noexcept { return *stream_; }

 private:
  std::shared_ptr<LogStream> stream_;
  mutable std::mutex mu_;
  LogBatcher batcher_;
  FlushSchedule schedule_;
};

// The timer of a quiet log: a tick whenever one falls due.
rt::Task<void> tick_while_quiet(std::shared_ptr<LogTicks> ticks) {
  while (!ticks->stream().cancel().is_cancelled()) {
    const auto next = ticks->tick_if_due();
    co_await rt::sleep_until(next);
  }
}

// Closes the body when the stream task ends, however it ends (also
// aborted): the request at the API server ends with it.
struct CloseOnExit {
  std::shared_ptr<platform::http::BodyStream> body;
  ~CloseOnExit() { body->close(); }
};

struct AbortOnExit {
  rt::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

rt::Task<void> log_task(kube::Client client, LogRequest request, std::shared_ptr<LogStream> stream, std::uint64_t id) {
  if (stream->cancel().is_cancelled()) co_return;
  kube::LogOptions options;
  options.container = request.container.value_or("");
  options.follow = request.follow;
  options.previous = request.previous;
  options.timestamps = request.timestamps;
  options.tail_lines = request.tail_lines;
  auto opened = co_await client.pod_logs(request.ns, request.pod, std::move(options));
  if (!opened) {
    LOG_WARN(kLogsLogTarget, "log stream not possible", {"id", id},
             {"error", orvu_transport::error_text(opened.error())});
    stream->publish(LogStatus::failed(log_open_error_text(opened.error())));
    co_return;
  }
  auto body = std::make_shared<platform::http::BodyStream>(std::move(*opened));
  CloseOnExit closing{body};
  stream->publish(LogStatus::streaming());

  // The task reads the body itself: each read takes every byte that has
  // arrived, so a fast log costs one wake-up per read, not one per line or
  // per chunk.
  auto ex = co_await boost::asio::this_coro::executor;
  auto ticks = std::make_shared<LogTicks>(stream);
  AbortOnExit timer{rt::spawn(ex, tick_while_quiet(ticks), "log ticks").abort_handle()};
  LogLineCutter cutter;
  while (true) {
    auto got = co_await body->next();
    // Cancellation first, then a due tick, then the lines.
    if (stream->cancel().is_cancelled()) break;
    if (!got) {
      // An abort without the token (the runtime's end) is no failure of the log.
      if (got.error().key == "http.cancelled") break;
      std::string error = orvu_transport::error_text(got.error());
      LOG_WARN(kLogsLogTarget, "log stream aborted", {"id", id}, {"error", error});
      stream->publish(LogStatus::failed(std::move(error)));
      break;
    }
    ticks->tick_if_due();
    std::vector<std::string> lines;
    if (!*got) {
      if (auto tail = cutter.finish()) {
        lines.push_back(std::move(*tail));
        ticks->add(std::move(lines));
      }
      stream->publish(LogStatus::ended());
      break;
    }
    cutter.feed(**got, lines);
    const std::size_t count = lines.size();
    if (count != 0) ticks->add(std::move(lines));
    // Every read suspends the task; only a read of very many short lines
    // keeps it busy long enough that it lets others run before the next.
    if (count >= kLogYieldLines) co_await boost::asio::post(ex, boost::asio::use_awaitable_t<rt::Executor>{});
  }
  timer.handle.abort();  // before the last flush
  ticks->flush();
  LOG_DEBUG(kLogsLogTarget, "log task ended", {"id", id}, {"lines", ticks->lines()});
}

}  // namespace

// --- LogRegistry ------------------------------------------------------------

LogRegistry::LogRegistry(kube::Client client, rt::Executor runtime, std::string context_id)
    : client_(std::move(client)), runtime_(std::move(runtime)), context_id_(std::move(context_id)) {}

LogRegistry::~LogRegistry() { close(); }

namespace {
LogAdmission refused(std::string message) {
  // Receivers whose senders are gone at once: a pump on them ends at once.
  auto [btx, brx] = rt::broadcast::channel<LogBatch>(1);
  auto [stx, srx] = rt::watch::channel<LogStatus>(LogStatus::failed(message));
  LogAdmission a{LogStatus::failed(std::move(message)), std::move(brx), std::move(srx), 0};
  return a;
}
}  // namespace

LogAdmission LogRegistry::admit(const LogRequest& request) {
  std::shared_ptr<LogStream> stream;
  std::uint64_t id = 0;
  {
    std::lock_guard joins_lock(joins_mu_);
    std::lock_guard streams_lock(streams_mu_);
    if (closed_) return refused(orvu_transport::translate("error.unknownContext", {{"context", context_id_}}));
    const LogKey key = log_key(request);
    if (request.follow) {
      if (auto j = joins_.find(key); j != joins_.end()) {
        if (auto s = streams_.find(j->second.first); s != streams_.end()) {
          ++j->second.second;
          const auto& joined = s->second;
          return LogAdmission{joined->status(), joined->subscribe_batches(), joined->subscribe_status(),
                              j->second.first};
        }
        joins_.erase(j);  // its stream is gone
      }
    }
    if (streams_.size() >= kLogStreamLimit) {
      LOG_WARN(kLogsLogTarget, "log stream limit reached", {"limit", kLogStreamLimit});
      return refused(orvu_transport::translate("logs.tooMany", {{"limit", std::to_string(kLogStreamLimit)}}));
    }
    id = next_id_.fetch_add(1);
    stream = std::make_shared<LogStream>();
    streams_.insert_or_assign(id, stream);
    if (request.follow) joins_.insert_or_assign(key, std::pair<std::uint64_t, std::uint64_t>{id, 1});
  }
  LogAdmission admission{LogStatus::connecting(), stream->subscribe_batches(), stream->subscribe_status(), id};
  auto task = rt::spawn(runtime_, log_task(client_, request, stream, id), "log stream");
  stream->set_task(task.abort_handle());
  return admission;
}

void LogRegistry::close_session(std::uint64_t id) {
  if (id == 0) return;
  {
    std::lock_guard lock(joins_mu_);
    for (auto it = joins_.begin(); it != joins_.end(); ++it) {
      if (it->second.first != id) continue;
      if (it->second.second > 1) {
        --it->second.second;
        return;
      }
      joins_.erase(it);
      break;
    }
  }
  std::shared_ptr<LogStream> stream;
  {
    std::lock_guard lock(streams_mu_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  stream->end_task();
  LOG_DEBUG(kLogsLogTarget, "log session ended", {"id", id});
}

void LogRegistry::close() {
  std::map<std::uint64_t, std::shared_ptr<LogStream>> streams;
  {
    std::lock_guard joins_lock(joins_mu_);
    std::lock_guard streams_lock(streams_mu_);
    closed_ = true;
    joins_.clear();
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) {
    stream->seal_ended();
    stream->end_task();
  }
}

std::shared_ptr<LogStream> LogRegistry::find(std::uint64_t id) const {
  std::lock_guard lock(streams_mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::size_t LogRegistry::size() const {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
}

}  // namespace k8s_core
