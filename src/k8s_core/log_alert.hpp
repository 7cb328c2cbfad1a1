#pragma once
// Log alerts: a log rule fires when the log of a pod in its namespace shows
// at least minHits lines containing one of its words within its window. The
// runner follows every matching pod with a log stream of the session's log
// registry (the same registry and limit as the log tabs); each (rule, pod)
// pair has a task of its own that counts the hits and sends its firings
// straight to the runner's alert broadcast. Which pairs run is settled once
// per runner pass, after all other rules.
//
// Log alerts never resolve and keep no evaluation state in the runner, so an
// acknowledgement finds nothing to acknowledge.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/alert_rule.hpp"
#include "k8s_core/alert_runner.hpp"
#include "k8s_core/logs.hpp"
#include "k8s_core/resource_row.hpp"
#include "platform/channels.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

// The characters of a firing line that become the event's reason.
inline constexpr std::size_t kLogAlertReasonChars = 200;

// `line` without its ANSI escape sequences: ESC "[" up to and including its
// final byte (64 to 126), ESC "]" up to and including BEL or the character
// after a following ESC, any other ESC with the one character after it; a
// sequence cut off by the line's end goes to the end. The line itself when
// it holds no ESC, else a view of `buffer`.
std::string_view strip_ansi(std::string_view line, std::string& buffer);

// The first `chars` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t chars);

// The hit counting of one (rule, pod) pair, with the rule's values as they
// were when its stream started; times are the caller's (wall clock).
class LogAlertCounter {
 public:
  // `rule` must be a log rule.
  LogAlertCounter(const AlertRule& rule, std::string pod);

  // Whether the line, cleaned of escape sequences, holds one of the words.
  // The cleaned line is the reason of a firing by the next hit(), which must
  // come while `line` is still alive.
  bool matches(std::string_view line);
  // A matching line seen at `now`: counts it, drops hits older than the
  // window (an age of exactly the window stays) and fires when there are at
  // least minHits and the cooldown since the last firing has passed. Firing
  // empties the hits and answers the event, with the first 200 characters
  // of the last matched line as its reason.
  std::optional<AlertEvent> hit(AlertTime now);
  // matches(), then hit() on a match.
  std::optional<AlertEvent> feed(std::string_view line, AlertTime now);

  const std::string& pod() const noexcept { return pod_; }
  std::size_t hits() const noexcept { return hits_.size(); }

 private:
  std::string rule_id_, rule_name_;
  Severity severity_;
  std::string pod_;
  LineMatcher matcher_;
  std::chrono::seconds window_;
  std::uint32_t min_hits_;
  std::uint64_t cooldown_;
  std::deque<AlertTime> hits_;
  std::optional<AlertTime> last_fired_;
  std::string buffer_;
  std::string_view cleaned_;
};

// The task of one pair: reads the stream's line batches until the stream is
// closed, skipping a lag report, and sends each firing as a batch of one
// event on the runner's broadcast (dropped when nobody listens).
platform::runtime::Task<void> log_alert_task(LogAlertCounter counter,
                                             platform::runtime::broadcast::Receiver<LogBatch> lines,
                                             platform::runtime::broadcast::Sender<AlertBatch> events);

// The bookkeeping of one pass over the log rules of the runner's list (in
// list order) and the rows of the pod watch (null: there is no pod watch,
// and nothing starts or stops). Pairs no longer wanted stop; a pair whose
// stream ended is closed in the log registry and started again once
// `timing().log_retry` has passed since its last start; new pairs start in
// order while the runner runs fewer than kLogAlertStreamLimit. Takes the
// runner's log-stream lock only for in-memory work.
void track_log_alerts(AlertRunner& runner, const std::vector<const AlertRule*>& rules,
                      const std::vector<RowPtr>* pods);

}  // namespace k8s_core
