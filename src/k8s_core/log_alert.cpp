/*
 * Watches pod logs for the words of log rules and raises an alert event when enough matching lines
 * fall within a window. One pass works out the wanted (rule, pod) pairs, stops the others, notes
 * streams that ended and starts what is new or due again. Each started pair gets a task that
 * cleans every received line of escape sequences, counts the matches and broadcasts its firings.
 * The passes and the runner's end share the map of streams, which is touched only under the
 * runner's lock, so decisions made outside that lock are checked again inside it.
 */
#include "k8s_core/log_alert.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "platform/log.hpp"

namespace k8s_core {

namespace rt = platform::runtime;

namespace {

constexpr std::string_view kLog = kAlertRunnerLogTarget;
constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// The length of the UTF-8 character that starts with `lead` (1 for a byte
// that cannot start one, so that a broken sequence is passed over bytewise).
std::size_t char_len(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return lead < 0xF8 ? 4 : 1;
}

// Where the escape sequence starting at `at` (an ESC) ends: the index after
// its last byte.
std::size_t escape_end(std::string_view s, std::size_t at) {
  const std::size_t n = s.size();
  std::size_t i = at + 1;
  if (i >= n) return n;
  // For ESC "[31m" at index 0 the scan starts at the "3" and stops at "m" (109), giving 5. The "["
  // itself (91) lies in the final range too, so it has to be stepped over first.
  if (s[i] == '[') {
    for (++i; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 64 && c <= 126) return i + 1;
    }
    return n;
  }
  if (s[i] == ']') {
    for (++i; i < n; ++i) {
      if (s[i] == kBel) return i + 1;
      // The character after the inner ESC belongs to the sequence, as in the usual ending ESC "\".
      // The minimum keeps a multi-byte character cut off by the line's end from pointing past it.
      if (s[i] == kEsc) return i + 1 >= n ? n : std::min(n, i + 1 + char_len(static_cast<unsigned char>(s[i + 1])));
    }
    return n;
  }
  return std::min(n, i + char_len(static_cast<unsigned char>(s[i])));
}

}  // namespace

// Copies the stretches between the sequences into the buffer; a line without ESC costs one search
// and no copy. The answer may view the buffer, so it holds only until the buffer is next changed,
// and `line` must not itself be a view of it.
std::string_view strip_ansi(std::string_view line, std::string& buffer) {
  const void* first = std::memchr(line.data(), kEsc, line.size());
  if (!first) return line;
  buffer.clear();
  std::size_t from = 0;
  std::size_t esc = static_cast<std::size_t>(static_cast<const char*>(first) - line.data());
  while (true) {
    buffer.append(line.data() + from, esc - from);
    from = escape_end(line, esc);
    if (from >= line.size()) break;
    const void* next = std::memchr(line.data() + from, kEsc, line.size() - from);
    if (!next) {
      buffer.append(line.data() + from, line.size() - from);
      break;
    }
    esc = static_cast<std::size_t>(static_cast<const char*>(next) - line.data());
  }
  return buffer;
}

// Stops at the start of character number chars + 1, so no character is split: of "aéb" (4 bytes)
// the first 2 characters are 3 bytes.
std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t counted = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && counted++ == chars) break;
  }
  return text.substr(0, i);
}

// ---- LogAlertCounter ---------------------------------------------------------

LogAlertCounter::LogAlertCounter(const AlertRule& rule, std::string pod)
    : rule_id_(rule.id),
      rule_name_(rule.name),
      severity_(rule.severity),
      pod_(std::move(pod)),
      matcher_(std::get<LogsSource>(rule.source).condition.contains),
      window_(static_cast<std::chrono::seconds::rep>(
          std::min<std::uint64_t>(std::get<LogsSource>(rule.source).condition.window_seconds,
                                  std::uint64_t{1} << 32))),  // 136 years: a window beyond any log's age
      min_hits_(std::get<LogsSource>(rule.source).condition.min_hits),
      cooldown_(rule.cooldown_seconds) {}

bool LogAlertCounter::matches(std::string_view line) {
  if (matcher_.empty()) return false;
  // The view is kept for hit(), which cuts the reason from it; it points into `line` or into
  // buffer_, and the next call replaces it.
  cleaned_ = strip_ansi(line, buffer_);
  return matcher_.matches(cleaned_);
}

// With a window of 60 s and 3 hits required, matches at 0, 30 and 60 s fire at the third; at 0, 30
// and 61 s the first has dropped out and two are too few.
std::optional<AlertEvent> LogAlertCounter::hit(AlertTime now) {
  hits_.push_back(now);
  while (!hits_.empty() && now - hits_.front() > window_) hits_.pop_front();
  if (hits_.size() < min_hits_) return std::nullopt;
  // Hits stay counted during the cooldown, so the first match after it can fire at once if the
  // window still holds enough of them.
  if (last_fired_ && elapsed_seconds(*last_fired_, now) < cooldown_) return std::nullopt;
  last_fired_ = now;
  // The next firing needs a full set of new hits; lines that led to this one never count twice.
  hits_.clear();
  LOG_INFO(kLog, "log alert fired", {"pod", pod_}, {"rule", rule_name_});
  return AlertEvent{rule_id_,
                    rule_name_,
                    pod_,
                    severity_,
                    AlertPhase::Firing,
                    std::string(first_chars(cleaned_, kLogAlertReasonChars)),
                    unix_seconds(now)};
}

std::optional<AlertEvent> LogAlertCounter::feed(std::string_view line, AlertTime now) {
  if (!matches(line)) return std::nullopt;
  return hit(now);
}

// ---- the task ----------------------------------------------------------------

rt::Task<void> log_alert_task(LogAlertCounter counter, rt::broadcast::Receiver<LogBatch> lines,
                              rt::broadcast::Sender<AlertBatch> events) {
  while (true) {
    auto got = co_await lines.recv();
    if (!got) {
      // Lines lost while this task fell behind are not counted.
      if (got.error().is_lagged()) continue;
      break;  // the stream was closed
    }
    // Holding the batch keeps its line texts alive, which the counter's view needs between
    // matches() and hit().
    const LogBatch batch = std::move(*got);
    if (!batch) continue;
    for (const auto& line : *batch) {
      if (!counter.matches(line.text)) continue;
      // The time is that of reading, not of writing: a line that waited in the channel counts as
      // seen now.
      if (auto fired = counter.hit(std::chrono::system_clock::now()))
        events.send(std::make_shared<const std::vector<AlertEvent>>(1, std::move(*fired)));
    }
  }
}

// ---- the bookkeeping ---------------------------------------------------------

namespace {

using PairKey = std::pair<std::string, std::string>;  // (rule id, pod)

// Borrowed pointers into the rules and pod rows of one pass; they must not outlive it.
struct Wanted {
  const AlertRule* rule;
  const std::string* pod;
  const std::string* ns;
};

// True when the counting task is done, the registry no longer knows the session, or its status is
// final. Called without the log-stream lock.
bool ended(const LogRegistry& logs, const LogAlertStream& stream) {
  if (stream.task.is_finished()) return true;
  auto s = logs.find(stream.log_session);
  return !s || s->status().is_final();
}

}  // namespace

void track_log_alerts(AlertRunner& runner, const std::vector<const AlertRule*>& rules,
                      const std::vector<RowPtr>* pods) {
  if (!pods || !runner.logs()) return;
  LogRegistry& logs = *runner.logs();

  std::vector<Wanted> wanted;
  std::set<PairKey> wanted_keys;
  for (const AlertRule* rule : rules) {
    const auto* source = std::get_if<LogsSource>(&rule->source);
    // A disabled rule wants no pair, so its running streams are stopped further down.
    if (!source || !rule->enabled) continue;
    for (const auto& row : *pods) {
      if (!row || !row->namespace_ || *row->namespace_ != source->namespace_) continue;
      if (!row->name.starts_with(source->pod_prefix)) continue;
      // The set drops repeated pairs, while the vector keeps the order of rules, then pods, which
      // decides who gets the places left under the limit.
      if (wanted_keys.emplace(rule->id, row->name).second) wanted.push_back({rule, &row->name, &*row->namespace_});
    }
  }

  // Pairs no longer wanted stop; the others are looked at outside the lock.
  std::vector<LogAlertStream> unwanted;
  std::vector<std::pair<PairKey, LogAlertStream>> open;
  runner.with_log_streams([&](LogAlertStreams& streams) {
    for (auto it = streams.begin(); it != streams.end();) {
      if (wanted_keys.contains(it->first)) {
        // Session 0 marks a pair without an open stream that waits for its retry time, so there is
        // nothing to examine.
        if (it->second.log_session != 0) open.emplace_back(it->first, it->second);
        ++it;
        continue;
      }
      unwanted.push_back(std::move(it->second));
      it = streams.erase(it);
    }
  });
  for (const auto& s : unwanted) {
    s.task.abort();
    logs.close_session(s.log_session);
  }

  // A stream that ended frees its place in the log registry at once; its
  // task reads what the stream still holds and ends when it closes. The
  // pair starts again once its retry time has come.
  for (const auto& [key, stream] : open) {
    if (!ended(logs, stream)) continue;
    logs.close_session(stream.log_session);
    runner.with_log_streams([&](LogAlertStreams& streams) {
      auto it = streams.find(key);
      // The lock was released in between, so the entry is looked up anew and changed only if it
      // still holds the session just closed. It stays in the map because its start time is needed
      // for the retry.
      if (it != streams.end() && it->second.log_session == stream.log_session) it->second.log_session = 0;
    });
  }

  const auto retry = std::chrono::duration_cast<std::chrono::steady_clock::duration>(runner.timing().log_retry);
  for (const auto& want : wanted) {
    PairKey key{want.rule->id, *want.pod};
    const auto steady_now = std::chrono::steady_clock::now();
    enum class Step { Skip, Full, Start } step = Step::Start;
    runner.with_log_streams([&](LogAlertStreams& streams) {
      auto it = streams.find(key);
      if (it == streams.end()) {
        // Waiting pairs count towards the limit as well; a restart takes over its own entry and
        // needs no free place.
        step = streams.size() >= kLogAlertStreamLimit ? Step::Full : Step::Start;
        return;
      }
      const bool due = it->second.log_session == 0 && steady_now - it->second.started >= retry;
      step = due ? Step::Start : Step::Skip;
    });
    if (step == Step::Skip) continue;
    if (step == Step::Full) {
      LOG_WARN(kLog, "Log-Alarm: Obergrenze erreicht, Pod wird nicht beobachtet", {"deckel", kLogAlertStreamLimit},
               {"pod", *want.pod});
      break;
    }
    if (runner.stopped()) return;

    LogRequest request;
    request.ns = *want.ns;
    request.pod = *want.pod;
    request.follow = true;
    request.tail_lines = 0;  // only what is written from now on
    // Rules on the same pod join one followed stream and get the same session id; each
    // close_session() gives back one join, and the last one ends the stream. A refused admission
    // has id 0 and a closed channel, so its task ends at once.
    auto admission = logs.admit(request);
    LOG_DEBUG(kLog, "log alert: stream started", {"pod", *want.pod}, {"rule", want.rule->id});
    // Every start begins with an empty count and no earlier firing, and takes the rule's values as
    // they are now.
    LogAlertCounter counter(*want.rule, *want.pod);
    auto task = rt::spawn(log_alert_task(std::move(counter), std::move(admission.batches), runner.event_sender()),
                          "log alert");
    // Entered even for a refused admission: its session 0 and start time delay the next attempt by
    // the retry interval.
    LogAlertStream entry{task.abort_handle(), admission.id, steady_now};
    std::optional<LogAlertStream> replaced;
    bool kept = false;
    runner.with_log_streams([&](LogAlertStreams& streams) {
      // The runner's end takes the map after it is marked stopped: a stream
      // entered after that mark would be left behind.
      if (runner.stopped()) return;
      auto [it, fresh] = streams.try_emplace(key, entry);
      if (!fresh) {
        replaced = std::move(it->second);
        it->second = entry;
      }
      kept = true;
    });
    if (replaced) replaced->task.abort();  // its stream is closed already
    // The runner stopped after the check above. The stream is in no map, so it has to be ended
    // here, and no further pair may start.
    if (!kept) {
      entry.task.abort();
      logs.close_session(entry.log_session);
      return;
    }
  }
}

}  // namespace k8s_core
