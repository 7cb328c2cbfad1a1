/*
 * Drives a list-then-watch loop by splitting decisions from I/O. Machine::resume takes one input
 * and answers with events to emit and the next action; Watcher::next carries that action out
 * against the client, feeds the result back and repeats until its queue holds an event. The last
 * resource version and the need for a new list live in the machine, while the open stream, its
 * opening time and the pending action live in the watcher. A failure parks the loop in AwaitRetry,
 * and the following call to next() feeds Start, which picks between listing anew and resuming the
 * watch.
 */
#include "platform/kube/watcher.hpp"

#include <fmt/format.h>

namespace platform::kube::watch {

namespace bj = boost::json;

std::string_view class_name(ErrorClass c) {
  switch (c) {
    case ErrorClass::Expired: return "expired";
    case ErrorClass::Ended: return "ended";
    case ErrorClass::Forbidden: return "forbidden";
    case ErrorClass::Unauthorized: return "unauthorized";
    case ErrorClass::Transport: return "transport";
    case ErrorClass::Server: return "server";
  }
  return "server";
}

// Sorts by error key first and looks at the status code only for "kube.status". Keys not named
// here fall through to Transport.
ErrorClass classify(const Error& e) {
  if (e.key == "kube.status") {
    switch (status_code(e)) {
      case 410: return ErrorClass::Expired;
      case 403: return ErrorClass::Forbidden;
      case 401: return ErrorClass::Unauthorized;
      default: return ErrorClass::Server;
    }
  }
  if (e.key == "kube.malformed" || e.key == "kube.tooLarge" || e.key == "http.tooLarge" || e.key == "http.malformed")
    return ErrorClass::Server;
  return ErrorClass::Transport;
}

namespace {

// Looks up v[a], or v[a][b] when b is given. Answers null when a level is missing or not an
// object; the pointer refers into v, so it must not outlive it.
const bj::value* field(const bj::value& v, std::string_view a, std::string_view b = {}) {
  const auto* o = v.if_object();
  if (!o) return nullptr;
  const bj::value* x = o->if_contains(a);
  if (!x || b.empty()) return x;
  const auto* xo = x->if_object();
  return xo ? xo->if_contains(b) : nullptr;
}

// An absent member and one that is not a string both come back empty, so callers need only one
// check.
std::string string_at(const bj::value& v, std::string_view a, std::string_view b) {
  const bj::value* x = field(v, a, b);
  return x && x->is_string() ? std::string(x->get_string()) : std::string();
}

}  // namespace

// An object without a version keeps the previous one, so the resume point is never blanked.
void Machine::note_version(const bj::value& object) {
  auto rv = string_at(object, "metadata", "resourceVersion");
  if (!rv.empty()) rv_ = std::move(rv);
}

Step Machine::fail(ErrorClass c, Error e) {
  // Other classes leave the flag as it stands: a failure during a list still lists anew, one
  // during a watch resumes from rv_.
  if (c == ErrorClass::Expired) need_list_ = true;
  Step s;
  s.events.push_back(Failed{c, std::move(e)});
  s.next = AwaitRetry{};
  return s;
}

Step Machine::resume(Input in) {
  if (std::holds_alternative<Start>(in)) {
    // A list broken off midway restarts here with a fresh Init and the first page; its continue
    // token is not kept.
    if (need_list_ || rv_.empty()) {
      need_list_ = true;
      return Step{{Init{}}, ListPage{}};
    }
    saw_event_ = false;
    return Step{{}, OpenWatch{rv_}};
  }
  if (auto* p = std::get_if<PageArrived>(&in)) {
    Step s;
    InitPage page;
    // Missing or null items count as an empty page, which is still emitted; any other type is
    // malformed.
    if (const bj::value* items = field(p->list, "items"); items && items->is_array())
      for (auto& item : items->get_array()) page.objects.push_back(item);
    else if (items && !items->is_null())
      return fail(ErrorClass::Server, Error::make("kube.malformed", {{"message", "items is not a list"}},
                                                  "invalid list answer: items is not a list"));
    s.events.push_back(std::move(page));
    auto cont = string_at(p->list, "metadata", "continue");
    if (!cont.empty()) {
      s.next = ListPage{std::move(cont)};
      return s;
    }
    // Only the last page's version is taken, and need_list_ is cleared only now, so an incomplete
    // list is never watched from.
    auto rv = string_at(p->list, "metadata", "resourceVersion");
    if (rv.empty()) {
      // The page already collected goes out ahead of the Failed event.
      auto f = fail(ErrorClass::Server, Error::make("kube.malformed", {{"message", "list without resourceVersion"}},
                                                    "the list answer has no resourceVersion to watch from"));
      s.events.insert(s.events.end(), f.events.begin(), f.events.end());
      s.next = f.next;
      return s;
    }
    rv_ = std::move(rv);
    need_list_ = false;
    saw_event_ = false;
    s.events.push_back(InitDone{});
    s.next = OpenWatch{rv_};
    return s;
  }
  if (auto* e = std::get_if<EventArrived>(&in)) {
    auto& ev = e->event;
    if (ev.type == "ADDED" || ev.type == "MODIFIED") {
      saw_event_ = true;
      // Must come before the move on the next line, which empties the object.
      note_version(ev.object);
      return Step{{Applied{std::move(ev.object)}}, ReadNext{}};
    }
    if (ev.type == "DELETED") {
      saw_event_ = true;
      note_version(ev.object);
      return Step{{Deleted{std::move(ev.object)}}, ReadNext{}};
    }
    if (ev.type == "BOOKMARK") {
      saw_event_ = true;
      note_version(ev.object);
      if (report_bookmarks_) return Step{{Bookmark{rv_}}, ReadNext{}};
      return Step{{}, ReadNext{}};
    }
    if (ev.type == "ERROR") {
      // A Status inside the stream: same meaning as that HTTP status.
      unsigned code = 0;
      // Without an integer code this stays 0, and an empty message then becomes "watch error 0".
      if (const bj::value* c = field(ev.object, "code"); c && c->is_int64()) code = static_cast<unsigned>(c->get_int64());
      std::string message = string_at(ev.object, "message", {});
      std::string reason = string_at(ev.object, "reason", {});
      Error err = Error::make("kube.status",
                              {{"code", std::to_string(code)}, {"reason", reason}, {"message", message}},
                              message.empty() ? fmt::format("watch error {}", code) : message);
      auto cls = classify(err);  // before the error is moved into the call
      return fail(cls, std::move(err));
    }
    return fail(ErrorClass::Server, Error::make("kube.malformed", {{"message", "unknown event type " + ev.type}},
                                                "invalid watch event type \"" + ev.type + "\""));
  }
  if (auto* end = std::get_if<StreamEnded>(&in)) {
    // A watch ended after 3000 ms with no event fails as Ended; with one bookmark, or after 10000
    // ms, it is reopened from rv_.
    if (saw_event_ || end->lasted >= kMinQuietWatch) {
      saw_event_ = false;
      return Step{{}, OpenWatch{rv_}};
    }
    return fail(ErrorClass::Ended, Error::make("kube.watchEnded", {}, "the server ended the watch at once"));
  }
  auto& failed = std::get<RequestFailed>(in);
  auto cls = classify(failed.error);
  return fail(cls, std::move(failed.error));
}

// ---- Watcher ----------------------------------------------------------------------

Watcher::Watcher(Client client, ResourceRef ref, Options options)
    : client_(std::move(client)), ref_(std::move(ref)), options_(std::move(options)), machine_(options_.report_bookmarks) {}

boost::asio::awaitable<Event> Watcher::next() {
  // One step may yield several events, such as the last InitPage and InitDone; they are handed out
  // one per call before any further request is made.
  while (queue_.empty()) {
    Step step;
    // Also the initial action, so the first call and a retry take the same path.
    if (std::holds_alternative<AwaitRetry>(action_)) {
      stream_.reset();
      step = machine_.resume(Start{});
    } else if (auto* lp = std::get_if<ListPage>(&action_)) {
      ListOptions o;
      o.limit = options_.page_size;
      o.continue_token = lp->continue_token;
      o.label_selector = options_.label_selector;
      o.field_selector = options_.field_selector;
      auto r = co_await client_.list(ref_, std::move(o));
      step = r ? machine_.resume(PageArrived{std::move(*r)}) : machine_.resume(RequestFailed{std::move(r).error()});
    } else if (auto* ow = std::get_if<OpenWatch>(&action_)) {
      WatchOptions o;
      o.resource_version = ow->resource_version;
      o.allow_bookmarks = true;
      o.label_selector = options_.label_selector;
      o.field_selector = options_.field_selector;
      auto r = co_await client_.watch(ref_, std::move(o));
      if (!r) {
        step = machine_.resume(RequestFailed{std::move(r).error()});
      } else {
        stream_.emplace(std::move(*r));
        watch_opened_ = std::chrono::steady_clock::now();
        action_ = ReadNext{};
        // Skips the code below, where the untouched step's default action, a ListPage, would
        // replace ReadNext.
        continue;
      }
    } else {
      // ReadNext is only reached with stream_ set: after opening it, or after an event that kept
      // it open.
      auto r = co_await stream_->next();
      if (!r) {
        stream_.reset();
        step = machine_.resume(RequestFailed{std::move(r).error()});
      } else if (!*r) {
        stream_.reset();
        auto lasted =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - watch_opened_);
        step = machine_.resume(StreamEnded{lasted});
      } else {
        step = machine_.resume(EventArrived{std::move(**r)});
      }
    }
    for (auto& e : step.events) queue_.push_back(std::move(e));
    action_ = std::move(step.next);
    // An ERROR or unknown event fails while the stream is still open, so it is closed here before
    // the caller waits.
    if (std::holds_alternative<AwaitRetry>(action_) && stream_) {
      stream_->close();
      stream_.reset();
    }
  }
  Event e = std::move(queue_.front());
  queue_.pop_front();
  co_return e;
}

}  // namespace platform::kube::watch
