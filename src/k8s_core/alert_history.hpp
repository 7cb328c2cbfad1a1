#pragma once
// The alert history: every time an alert fired, per context, kept across
// restarts in one small file per context ("alerts/<context id>.json"). The
// alert consumer appends to it; the recurrence column of the alerts tab and
// the incident view read it. Resolutions are not recorded.
//
// A context's list is read from its file the first time anybody needs it and
// stays cached for the life of the process; every append prunes the list and
// rewrites the whole file through "<id>.json.tmp" and a rename. One mutex
// guards the cache of all contexts, the file write included, so two appends
// never interleave their writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace k8s_core {

inline constexpr std::string_view kAlertHistoryLogTarget = "k8s_core::alert_history";

// An entry is kept 28 days from the append that finds it, long enough for
// the incident view's week and a month's pattern, short enough that a noisy
// rule cannot grow the file without end.
inline constexpr std::uint64_t kAlertHistoryKeepSeconds = 2'419'200;
// The newest entries a context keeps: the file stays small enough to be
// rewritten whole on every firing.
inline constexpr std::size_t kAlertHistoryMaxEntries = 1'000;
// The recurrence window when the caller names none: seven days.
inline constexpr std::uint64_t kRecurrenceWindowSeconds = 604'800;

// One history entry.
struct Firing {
  std::string rule_id;
  std::string object;  // exactly as in the alert event
  std::uint64_t at = 0;  // Unix seconds of the recording
  bool operator==(const Firing&) const = default;
};

// How often a (rule, object) pair fired within a window, and its oldest time.
struct Recurrence {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  bool operator==(const Recurrence&) const = default;
};

// dir/<context>.json
std::filesystem::path alert_history_path(const std::filesystem::path& dir, std::string_view context);

// Whether `context` can name a history file: a context id is lowercase
// hexadecimal text. Anything else (a path, a separator, "..") never reaches
// the file system.
bool is_history_context_id(std::string_view context);

// The compact file form: "[", the entries separated by ",", "]", each
// {"ruleId","object","at"} in this order; strings escape only the quotation
// mark, the backslash and control characters; "[]" when empty.
std::string alert_history_json(const std::vector<Firing>& firings);

// Reads the file form: a JSON array of objects each carrying "ruleId" and
// "object" (strings) and "at" (an unsigned integer), keys in any order,
// unknown keys ignored, whitespace anywhere. The error text names the
// first fault.
std::expected<std::vector<Firing>, std::string> parse_alert_history(std::string_view text);

// What reading a context's file gave.
struct LoadedHistory {
  std::vector<Firing> firings;
  // The file was there but could not be parsed.
  bool unreadable = false;
};
// Reads the context's file: a file that cannot be read (missing, denied, a
// folder) gives an empty list silently; one that cannot be parsed gives an
// empty list, `unreadable` and WARN "alert history not readable" {error,
// context}.
LoadedHistory load_alert_history(const std::filesystem::path& dir, std::string_view context);
// The list alone; never fails.
std::vector<Firing> read_alert_history(const std::filesystem::path& dir, std::string_view context);

// The "at" of every entry of `firings` for exactly this rule id and object
// (byte comparison) at or after `since`, in stored order.
std::vector<std::uint64_t> find_recent_firing(const std::vector<Firing>& firings, std::string_view rule_id,
                                              std::string_view object, std::uint64_t since);

// Unix seconds now, from the system clock.
std::uint64_t unix_now_seconds();

class AlertHistory {
 public:
  using Clock = std::function<std::uint64_t()>;

  // Nothing is read or created here: a context's file is read when the
  // context is first needed, the folder is created by the first write.
  explicit AlertHistory(std::filesystem::path dir, Clock now = &unix_now_seconds);
  AlertHistory(const AlertHistory&) = delete;
  AlertHistory& operator=(const AlertHistory&) = delete;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::uint64_t now() const { return now_(); }

  // Records one firing of `rule_id` for `object` now: appended, entries older
  // than 28 days and all but the newest 1,000 dropped, the whole list written
  // to the file. A file found unreadable is first renamed to
  // "<id>.json.unreadable" (replacing an older one), so the firings in it
  // stay for the user to recover. A failed write is logged (WARN "alert
  // history not written" {error, context}); the entry stays in memory and the
  // next append writes the whole list.
  void append_firing(const std::string& context, const std::string& rule_id, const std::string& object);

  // Runs `f` on the context's list (loaded first if needed) under the lock;
  // a text that is no context id has an empty list and is not cached.
  template <class F>
  decltype(auto) with_firings(const std::string& context, F&& f) {
    if (!is_history_context_id(context)) return std::forward<F>(f)(std::vector<Firing>{});
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const std::vector<Firing>&>(entry_locked(context).firings));
  }

 private:
  struct Entry {
    std::vector<Firing> firings;
    // The file on disk could not be parsed and is still in its place.
    bool set_aside_pending = false;
  };
  Entry& entry_locked(const std::string& context);
  platform::Result<void> write_locked(const std::string& context, Entry& entry);

  const std::filesystem::path dir_;
  const Clock now_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> cache_;
};

// One pair of an alert_recurrence request: [rule id, object].
using RecurrencePair = std::pair<std::string, std::string>;
// The key of a pair in the answer: the rule id, one blank, the object.
std::string recurrence_key(std::string_view rule_id, std::string_view object);

// The pairs that fired at least twice within `window` seconds (seven days
// when none) before now, the bound inclusive, keyed by recurrence_key. A pair
// given twice gives one key. A context text that is no context id answers
// nothing without touching the files.
std::map<std::string, Recurrence> alert_recurrence(AlertHistory& history, const std::string& context,
                                                   const std::vector<RecurrencePair>& objects,
                                                   std::optional<std::uint64_t> window);

}  // namespace k8s_core
