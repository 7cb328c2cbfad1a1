/*
 * Turns each context's list of alert firings into a JSON file and back, and counts repeats from
 * the cached copy. An append checks the context id, takes the lock, gets the cached entry (loading
 * it on first use), adds and prunes, then rewrites the file. alert_recurrence reads through the
 * same cache and lock, so it sees a firing even when its write failed. A file that fails to parse
 * leaves a flag in its cache entry, and the next append acts on it before writing. The functions
 * ending in _locked expect the caller to hold the mutex.
 */
#include "k8s_core/alert_history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = kAlertHistoryLogTarget;

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The whole file, or the reason it cannot be read.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  // A folder can be opened read-only on Linux; it then fails at the first read, which gives the
  // same kind of error result.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first because close may overwrite it.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The whole list through "<id>.json.tmp" and a rename, so a reader sees the
// old file or the new one, never a part. Not synced to the disk: the history
// is rewritten on every firing, and a sync per firing costs many times the
// write itself; a crash loses at most the newest firings.
platform::Result<void> write_history_file(const fs::path& path, std::string_view bytes) {
  // The path reported is the one the failing step was about: the folder, the temporary file or,
  // for the rename, the final name.
  auto failed = [](const fs::path& where, int err) {
    return platform::fail("io.write", {{"path", where.string()}, {"error", os_text(err)}},
                          fmt::format("{}: {}", where.string(), os_text(err)));
  };
  std::error_code ec;
  // A folder that already exists is no error here, so this can run before each write.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return failed(path.parent_path(), ec.value());
  fs::path tmp = path;
  tmp += ".tmp";
  // Never written through a link someone put in its place.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(tmp, errno);
  // write may accept fewer bytes than asked; the view shrinks by what was taken until nothing is
  // left.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return failed(tmp, err);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so the old file is not replaced until
  // close has succeeded.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(tmp, err);
  }
  // Both names lie in the same folder and so on one file system, which rename needs to replace the
  // target in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failed(path, err);
  }
  return {};
}

fs::path unreadable_path(const fs::path& dir, std::string_view context) {
  fs::path p = alert_history_path(dir, context);
  p += ".unreadable";
  return p;
}

}  // namespace

fs::path alert_history_path(const fs::path& dir, std::string_view context) {
  return dir / (std::string(context) + ".json");
}

// The empty text is refused explicitly, since all_of is true for an empty range. Upper-case digits
// are refused too, and the length is not limited.
bool is_history_context_id(std::string_view context) {
  return !context.empty() &&
         std::all_of(context.begin(), context.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string alert_history_json(const std::vector<Firing>& firings) {
  std::string out;
  // The 96 bytes per entry are only an estimate to save reallocations; longer entries still fit.
  out.reserve(2 + firings.size() * 96);
  out.push_back('[');
  bool first = true;
  for (const auto& f : firings) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"ruleId\":";
    platform::json::append_quoted(out, f.rule_id);
    out += ",\"object\":";
    platform::json::append_quoted(out, f.object);
    out += ",\"at\":";
    out += fmt::format("{}", f.at);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// All or nothing: one bad entry rejects the whole list, and the entries read before it are dropped
// with it.
std::expected<std::vector<Firing>, std::string> parse_alert_history(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    std::string why = e.param("message");
    if (why.empty()) why = e.detail;
    return std::unexpected(fmt::format("{} at line {} column {}", why, e.param("line"), e.param("column")));
  }
  const bj::array* list = parsed->if_array();
  if (!list) return std::unexpected(fmt::format("expected an array, found {}", platform::json::kind_name(*parsed)));
  std::vector<Firing> out;
  out.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    const bj::object* o = (*list)[i].if_object();
    // Messages count entries from 1, so a fault in the first element reads "entry 1".
    const std::size_t number = i + 1;
    if (!o) return std::unexpected(fmt::format("entry {}: expected an object", number));
    Firing f;
    for (std::string_view key : {"ruleId", "object"}) {
      const bj::value* v = o->if_contains(key);
      if (!v) return std::unexpected(fmt::format("entry {}: missing field `{}`", number, key));
      if (!v->is_string())
        return std::unexpected(
            fmt::format("entry {}: `{}` is {}, expected a string", number, key, platform::json::kind_name(*v)));
      (key == "ruleId" ? f.rule_id : f.object) = std::string(v->get_string());
    }
    const bj::value* at = o->if_contains("at");
    if (!at) return std::unexpected(fmt::format("entry {}: missing field `at`", number));
    // An integer may be held as signed or unsigned, so both are accepted as long as the value is
    // not negative. A number held as a double is refused.
    if (at->is_uint64())
      f.at = at->get_uint64();
    else if (at->is_int64() && at->get_int64() >= 0)
      f.at = static_cast<std::uint64_t>(at->get_int64());
    else
      return std::unexpected(fmt::format("entry {}: `at` is {}, expected an unsigned integer", number,
                                         at->is_int64() ? "a negative integer" : platform::json::kind_name(*at)));
    out.push_back(std::move(f));
  }
  return out;
}

LoadedHistory load_alert_history(const fs::path& dir, std::string_view context) {
  auto bytes = read_whole(alert_history_path(dir, context));
  // Missing, denied, a folder: a fresh start, and nothing worth a record.
  if (!bytes) return {};
  auto parsed = parse_alert_history(*bytes);
  if (!parsed) {
    LOG_WARN(kLog, "alert history not readable", {"error", parsed.error()}, {"context", context});
    return LoadedHistory{{}, true};
  }
  return LoadedHistory{std::move(*parsed), false};
}

std::vector<Firing> read_alert_history(const fs::path& dir, std::string_view context) {
  return load_alert_history(dir, context).firings;
}

std::vector<std::uint64_t> find_recent_firing(const std::vector<Firing>& firings, std::string_view rule_id,
                                              std::string_view object, std::uint64_t since) {
  std::vector<std::uint64_t> out;
  for (const auto& f : firings)
    if (f.at >= since && f.rule_id == rule_id && f.object == object) out.push_back(f.at);
  return out;
}

std::uint64_t unix_now_seconds() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// ---- AlertHistory ------------------------------------------------------------

AlertHistory::AlertHistory(fs::path dir, Clock now) : dir_(std::move(dir)), now_(std::move(now)) {}

// The caller holds mutex_. The returned reference stays valid when other contexts are added,
// because std::map does not move its nodes and nothing here erases from cache_.
AlertHistory::Entry& AlertHistory::entry_locked(const std::string& context) {
  auto it = cache_.find(context);
  if (it != cache_.end()) return it->second;
  auto loaded = load_alert_history(dir_, context);
  Entry entry{std::move(loaded.firings), loaded.unreadable};
  return cache_.emplace(context, std::move(entry)).first->second;
}

platform::Result<void> AlertHistory::write_locked(const std::string& context, Entry& entry) {
  if (entry.set_aside_pending) {
    // The unreadable file goes aside before anything replaces it; should
    // that fail, nothing is written, so its firings are not lost.
    std::error_code ec;
    fs::rename(alert_history_path(dir_, context), unreadable_path(dir_, context), ec);
    // A file that has vanished meanwhile counts as set aside, as there is nothing left to keep. On
    // any other error the flag stays set, so the next append tries again.
    if (ec && ec != std::errc::no_such_file_or_directory)
      return platform::fail("io.write", {{"path", unreadable_path(dir_, context).string()}},
                            fmt::format("{}: {}", unreadable_path(dir_, context).string(), ec.message()));
    // Were the flag left set, the next append would move the newly written good file over the one
    // kept for recovery.
    entry.set_aside_pending = false;
  }
  return write_history_file(alert_history_path(dir_, context), alert_history_json(entry.firings));
}

void AlertHistory::append_firing(const std::string& context, const std::string& rule_id, const std::string& object) {
  // Context ids come from the session registry; anything else would name a
  // path of its own choosing.
  if (!is_history_context_id(context)) {
    LOG_WARN(kLog, "alert history not written", {"error", "not a context id"}, {"context", context});
    return;
  }
  std::lock_guard lock(mutex_);
  Entry& entry = entry_locked(context);
  // Read under the lock, so entries are stored in the order of their times unless the clock is set
  // back.
  const std::uint64_t now = now_();
  entry.firings.push_back(Firing{rule_id, object, now});
  // The comparison keeps the unsigned subtraction from wrapping. With now = 2,500,000 the cutoff
  // is 80,800: an entry at 80,800 stays, one at 80,799 goes. The entry just added is never older
  // than the cutoff.
  const std::uint64_t cutoff = now > kAlertHistoryKeepSeconds ? now - kAlertHistoryKeepSeconds : 0;
  std::erase_if(entry.firings, [cutoff](const Firing& f) { return f.at < cutoff; });
  // Surplus entries leave from the front, by position and not by time: with 1,001 entries the
  // first one goes.
  if (entry.firings.size() > kAlertHistoryMaxEntries)
    entry.firings.erase(entry.firings.begin(),
                        entry.firings.begin() + static_cast<std::ptrdiff_t>(entry.firings.size() - kAlertHistoryMaxEntries));
  // The caller gets no error; the log record is the only sign of a failed write.
  if (auto written = write_locked(context, entry); !written) {
    const auto& e = written.error();
    LOG_WARN(kLog, "alert history not written", {"error", e.detail.empty() ? e.describe() : e.detail},
             {"context", context});
  }
}

// ---- recurrence --------------------------------------------------------------

std::string recurrence_key(std::string_view rule_id, std::string_view object) {
  std::string key;
  key.reserve(rule_id.size() + 1 + object.size());
  key += rule_id;
  key += ' ';
  key += object;
  return key;
}

std::map<std::string, Recurrence> alert_recurrence(AlertHistory& history, const std::string& context,
                                                   const std::vector<RecurrencePair>& objects,
                                                   std::optional<std::uint64_t> window) {
  std::map<std::string, Recurrence> out;
  if (!is_history_context_id(context)) return out;
  const std::uint64_t span = window.value_or(kRecurrenceWindowSeconds);
  const std::uint64_t now = history.now();
  // With now = 1,000,000 and the default span, since is 395,200; a span reaching past zero starts
  // at 0. A window of 0 leaves only firings from this second on.
  const std::uint64_t since = now > span ? now - span : 0;
  for (const auto& [rule_id, object] : objects) {
    // The lock is taken anew for each pair, so an append may land between two pairs; the lower
    // bound stays the same for all. The times come back as a copy, usable after the lock is
    // released.
    auto times = history.with_firings(
        context, [&](const std::vector<Firing>& firings) { return find_recent_firing(firings, rule_id, object, since); });
    // This also ensures that min_element below has something to point at.
    if (times.size() < 2) continue;
    // The minimum is searched for because stored order need not be time order after a clock
    // change. Times 900,000 and 400,000 give count 2 and first 400,000.
    out.insert_or_assign(recurrence_key(rule_id, object),
                         Recurrence{times.size(), *std::min_element(times.begin(), times.end())});
  }
  return out;
}

}  // namespace k8s_core
