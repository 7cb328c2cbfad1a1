#pragma once
// The file-system change notifier (inotify here): watches single directories
// (or single files), non-recursively, and hands every change to one handler
// on a thread of its own, until the notifier is dropped.
//
//   auto n = fswatch::Notifier::create([](fswatch::Notice notice) { ... });
//   n->watch(dir);            // events name absolute paths inside `dir`
//   n.reset();                // stops the thread; the handler is never
//                             // called again once this returns
//
// The handler runs on the notifier's thread and must not block for long:
// events that arrive meanwhile wait in the kernel's queue, and when that
// queue overflows the handler is told so by an error. Dropping the notifier
// from inside its own handler is allowed (the thread then ends after the
// handler returns).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::fswatch {

enum class EventKind : std::uint8_t {
  Create,      // a name appeared (created, linked, a directory made)
  Modify,      // content written (also: a writer closed the file)
  Remove,      // a name was deleted, or the watched path itself was
  Rename,      // moved: paths are [from, to] when both ends are watched,
               // else the one end that is
  Attributes,  // permissions, times, link count
};
std::string_view kind_name(EventKind k) noexcept;  // "create", "modify", ...

struct Event {
  EventKind kind;
  // Absolute paths: the watched directory joined with the entry's name, or
  // the watched path itself for changes to it.
  std::vector<std::filesystem::path> paths;
  bool operator==(const Event&) const = default;
};

// Error keys. `detail` carries the English text for logs.
inline constexpr std::string_view kCreateFailed = "fswatch.create";      // no notifier instance
inline constexpr std::string_view kWatchFailed = "fswatch.watch";        // param path
inline constexpr std::string_view kQueueOverflow = "fswatch.overflow";   // events were lost
inline constexpr std::string_view kWatchEnded = "fswatch.watchEnded";    // param path: removed or unmounted
inline constexpr std::string_view kReadFailed = "fswatch.read";          // the notifier stops

// What the handler receives: an event, or an error of the notifier.
using Notice = std::expected<Event, Error>;
using Handler = std::function<void(Notice)>;

class Notifier {
 public:
  // Starts the notifier's thread. kCreateFailed when the system refuses an
  // instance (too many open, no memory).
  static Result<std::unique_ptr<Notifier>> create(Handler handler);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches `path`, non-recursively: for a directory its entries and itself,
  // for a regular file the file. A relative path is made absolute against the
  // current working directory. kWatchFailed when the path is missing, is
  // neither a directory nor a regular file (after following links), or the
  // system refuses the watch (the watch limit). Watching a path twice keeps
  // one watch.
  Result<void> watch(const std::filesystem::path& path);

  struct Shared;

 private:
  explicit Notifier(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace platform::fswatch
