#include "k8s_core/logs.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "k8s_core/watch_policy.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/error_text.hpp"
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

std::vector<LogLine> LogStream::ring() const {
  std::lock_guard lock(ring_mu_);
  return {ring_.begin(), ring_.end()};
}

void LogStream::publish(LogStatus status) {
  std::lock_guard lock(status_mu_);
  if (sealed_) return;
  status_.send(std::move(status));
}

void LogStream::remember(const std::vector<LogLine>& lines) {
  std::lock_guard lock(ring_mu_);
  const std::size_t from = lines.size() > kLogRingLines ? lines.size() - kLogRingLines : 0;
  const std::size_t keep = lines.size() - from;
  while (!ring_.empty() && ring_.size() + keep > kLogRingLines) ring_.pop_front();
  ring_.insert(ring_.end(), lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end());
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
  stream_->remember(lines);
  if (batch_.empty())
    batch_ = std::move(lines);
  else
    batch_.insert(batch_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

void LogBatcher::flush() {
  if (batch_.empty()) return;
  if (!stream_->active()) {
    batch_.clear();
    return;
  }
  auto shared = std::make_shared<const std::vector<LogLine>>(std::move(batch_));
  batch_ = {};
  stream_->send(std::move(shared));
}

// --- the stream task --------------------------------------------------------

namespace {

// What the body reader hands the stream task: the lines of one piece of the
// body, or the end of the log, or a read error.
struct LogRead {
  enum class Kind : std::uint8_t { Lines, End, Error };
  Kind kind = Kind::Lines;
  std::vector<std::string> lines;
  std::string error;
};

// Pieces of the body read ahead of the stream task.
constexpr std::size_t kReadAhead = 8;

// Hands one read to the stream task; false once it is gone. Each send is
// its own statement on a named value (g++ 12 mishandles a by-value
// coroutine argument inside a co_await in a condition).
rt::Task<bool> hand_over(rt::queue::Sender<LogRead>& out, LogRead read) {
  bool sent = co_await out.send(std::move(read));
  co_return sent;
}

// Closes the body when its reader ends, however it ends (also aborted): only
// the reader may close it, since closing drops the connection that a read in
// flight is still writing into.
struct CloseOnExit {
  std::shared_ptr<platform::http::BodyStream> body;
  ~CloseOnExit() { body->close(); }
};

rt::Task<void> read_body(std::shared_ptr<platform::http::BodyStream> body, rt::queue::Sender<LogRead> out) {
  CloseOnExit closing{body};
  LogLineCutter cutter;
  while (true) {
    auto got = co_await body->next();
    if (!got) {
      LogRead failed;
      failed.kind = LogRead::Kind::Error;
      failed.error = orvu_transport::error_text(got.error());
      co_await hand_over(out, std::move(failed));
      co_return;
    }
    if (!*got) {
      if (auto tail = cutter.finish()) {
        LogRead last;
        last.lines.push_back(std::move(*tail));
        const bool sent = co_await hand_over(out, std::move(last));
        if (!sent) co_return;
      }
      LogRead end;
      end.kind = LogRead::Kind::End;
      co_await hand_over(out, std::move(end));
      co_return;
    }
    LogRead read;
    cutter.feed(**got, read.lines);
    if (read.lines.empty()) continue;
    const bool sent = co_await hand_over(out, std::move(read));
    if (!sent) co_return;
  }
}

rt::Task<void> receive_into(rt::queue::Receiver<LogRead>* rx, std::optional<rt::RecvResult<LogRead>>* out) {
  auto r = co_await rx->recv();
  out->emplace(std::move(r));
}

struct AbortOnExit {
  rt::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

std::string log_id(std::uint64_t id) { return std::to_string(id); }

rt::Task<void> log_task(kube::Client client, LogRequest request, std::shared_ptr<LogStream> stream, std::uint64_t id) {
  using namespace boost::asio::experimental::awaitable_operators;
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
  stream->publish(LogStatus::streaming());

  auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::queue::channel<LogRead>(kReadAhead);
  AbortOnExit reader{rt::spawn(ex, read_body(body, std::move(tx)), "log body").abort_handle()};

  FlushSchedule schedule(WatchClock::now());
  LogBatcher batcher(*stream);
  std::size_t since_suspend = 0;
  std::optional<rt::RecvResult<LogRead>> received;
  while (true) {
    // Cancellation first, then a due flush, then the next lines.
    if (stream->cancel().is_cancelled()) break;
    if (schedule.due(WatchClock::now())) {
      batcher.flush();
      schedule.ticked(WatchClock::now());
      continue;
    }
    if (!received) {
      auto r = rx.try_recv();
      if (r || !r.error().is_empty()) received.emplace(std::move(r));
    }
    if (!received) {
      since_suspend = 0;
      co_await (stream->cancel().cancelled() || rt::sleep_until(schedule.deadline()) || receive_into(&rx, &received));
      continue;
    }
    auto r = std::move(*received);
    received.reset();
    if (!r) {
      // The reader is gone without a word: only an abort does that.
      break;
    }
    if (r->kind == LogRead::Kind::End) {
      stream->publish(LogStatus::ended());
      break;
    }
    if (r->kind == LogRead::Kind::Error) {
      LOG_WARN(kLogsLogTarget, "log stream aborted", {"id", id}, {"error", r->error});
      stream->publish(LogStatus::failed(std::move(r->error)));
      break;
    }
    since_suspend += r->lines.size();
    batcher.add(std::move(r->lines));
    if (since_suspend >= kLogYieldLines) {
      since_suspend = 0;
      co_await boost::asio::post(ex, boost::asio::use_awaitable_t<rt::Executor>{});
    }
  }
  // The reader is aborted when this frame goes (AbortOnExit) and closes the
  // body itself: the request at the API server ends with it.
  batcher.flush();
  LOG_DEBUG(kLogsLogTarget, "log task ended", {"id", id}, {"lines", batcher.lines()});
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
