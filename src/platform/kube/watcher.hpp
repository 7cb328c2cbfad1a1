#pragma once
// List-then-watch of one kind in one scope.
//
// `watch::Machine` is the protocol without I/O: fed what the server answered,
// it says what to emit and what to ask for next. `watch::Watcher` runs it
// against a Client. The sequence is: a paged list (limit 500, continue,
// no resourceVersion: the latest state) emitted as Init, InitPage..., InitDone;
// then a watch from the list's resourceVersion with bookmarks, emitted as
// Applied and Deleted. Failures are emitted as Failed with a class; the
// caller waits as it sees fit (back-off is the caller's) and asks for the
// next event, which retries: after Expired with a new list, otherwise with a
// watch from the last resourceVersion seen (or a new list when the previous
// list never completed). Resource versions are opaque strings.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/kube/client.hpp"

namespace platform::kube::watch {

// Objects per list page: large enough for few round trips, small enough
// that one page stays a modest allocation on big clusters.
inline constexpr std::int64_t kPageSize = 500;
// A watch that the server ends earlier than this without sending anything
// counts as a failure (so the caller backs off); a longer or eventful one is
// simply resumed, as the server ends every watch after its timeoutSeconds.
inline constexpr std::chrono::milliseconds kMinQuietWatch{10'000};

enum class ErrorClass : std::uint8_t {
  Expired,       // 410 Gone (HTTP status or ERROR event): the next attempt lists anew
  Ended,         // the server closed the watch at once without an event
  Forbidden,     // 403
  Unauthorized,  // 401
  Transport,     // connection failures, time-outs
  Server,        // other error statuses, malformed answers, a list without resourceVersion
};
std::string_view class_name(ErrorClass c);

// Events for the caller.
struct Init {};
struct InitPage {
  std::vector<boost::json::value> objects;
};
struct InitDone {};
struct Applied {
  boost::json::value object;
};
struct Deleted {
  boost::json::value object;
};
// The server confirmed the watch is current up to this version (a BOOKMARK
// event). Emitted only when Options::report_bookmarks is set.
struct Bookmark {
  std::string resource_version;
};
struct Failed {
  ErrorClass error_class;
  Error error;  // detail: the text to show
};
using Event = std::variant<Init, InitPage, InitDone, Applied, Deleted, Failed, Bookmark>;

// What the machine is fed.
struct Start {};  // first call, and every retry after a Failed
struct PageArrived {
  boost::json::value list;
};
struct EventArrived {
  WatchEvent event;
};
struct StreamEnded {
  std::chrono::milliseconds lasted{0};
};
struct RequestFailed {
  Error error;
};
using Input = std::variant<Start, PageArrived, EventArrived, StreamEnded, RequestFailed>;

// What the machine asks for.
struct ListPage {
  std::string continue_token;  // empty: the first page
  std::int64_t limit = kPageSize;
};
struct OpenWatch {
  std::string resource_version;
};
struct ReadNext {};
struct AwaitRetry {};  // a Failed was emitted; feed Start to go on
using Action = std::variant<ListPage, OpenWatch, ReadNext, AwaitRetry>;

struct Step {
  std::vector<Event> events;
  Action next;
};

class Machine {
 public:
  Machine() = default;
  explicit Machine(bool report_bookmarks) : report_bookmarks_(report_bookmarks) {}
  Step resume(Input in);
  const std::string& resource_version() const { return rv_; }

 private:
  Step fail(ErrorClass c, Error e);
  void note_version(const boost::json::value& object);

  std::string rv_;
  bool need_list_ = true;
  bool saw_event_ = false;
  bool report_bookmarks_ = false;
};

// Classifies a failed request or stream by its error.
ErrorClass classify(const Error& e);

struct Options {
  std::string label_selector;
  std::string field_selector;
  std::int64_t page_size = kPageSize;
  // Emit Bookmark events: proof that a resumed watch is live even on a kind
  // that has not changed.
  bool report_bookmarks = false;
};

class Watcher {
 public:
  Watcher(Client client, ResourceRef ref, Options options);
  // The next event. No time-out of its own: a quiet watch waits until the
  // server sends or the caller cancels.
  boost::asio::awaitable<Event> next();

 private:
  Client client_;
  ResourceRef ref_;
  Options options_;
  Machine machine_;
  Action action_ = AwaitRetry{};
  bool started_ = false;
  std::deque<Event> queue_;
  std::optional<WatchStream> stream_;
  std::chrono::steady_clock::time_point watch_opened_{};
};

}  // namespace platform::kube::watch
