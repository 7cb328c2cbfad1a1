#include "k8s_core/watch_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

#include "k8s_core/summary.hpp"
#include "k8s_core/watch_policy.hpp"
#include "platform/kube/watcher.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace rt = platform::runtime;
namespace kw = platform::kube::watch;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLog = "k8s_core::subscription";
// Events (a list page counts as one) read ahead of the task; the reader
// waits beyond that, so a slow task slows the stream instead of buffering it.
constexpr std::size_t kEventQueue = 16;

std::function<double()> default_random() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

// Reads the watcher and waits out the back-off after each error, so the task
// only ever sees events; ends after a 403 (no further attempt) or when the
// task is gone.
rt::Task<void> read_events(platform::kube::Client client, platform::kube::ResourceRef ref,
                           rt::queue::Sender<kw::Event> tx, std::function<double()> random01) {
  // The latest state (no resourceVersion on lists), pages of 500, bookmarks
  // on, no selectors, no explicit time-out: the watcher's defaults.
  kw::Options options;
  options.page_size = kw::kPageSize;
  options.report_bookmarks = true;
  kw::Watcher watcher(std::move(client), std::move(ref), std::move(options));
  BackoffPolicy backoff(std::move(random01));
  while (true) {
    kw::Event ev = co_await watcher.next();
    if (auto* f = std::get_if<kw::Failed>(&ev)) {
      const bool forbidden = f->error_class == kw::ErrorClass::Forbidden;
      if (!co_await tx.send(std::move(ev)) || forbidden) co_return;
      co_await rt::sleep(backoff.next_wait(WatchClock::now()));
      continue;
    }
    backoff.reset();
    if (!co_await tx.send(std::move(ev))) co_return;
  }
}

rt::Task<void> receive_into(rt::queue::Receiver<kw::Event>* rx, std::optional<rt::RecvResult<kw::Event>>* out) {
  auto r = co_await rx->recv();
  out->emplace(std::move(r));
}

struct AbortOnExit {
  rt::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

std::string error_text(const platform::Error& e) { return e.detail.empty() ? e.describe() : e.detail; }

WatchErrorKind error_kind(kw::ErrorClass c) {
  switch (c) {
    case kw::ErrorClass::Unauthorized: return WatchErrorKind::Unauthorized;
    case kw::ErrorClass::Forbidden: return WatchErrorKind::Forbidden;
    default: return WatchErrorKind::Other;
  }
}

class TaskState {
 public:
  explicit TaskState(WatchTaskInputs& in) : in_(in), key_text_(log_form(in.key)), status_(in.status->borrow()) {}

  const std::string& key_text() const { return key_text_; }

  void flush() {
    auto events = pending_.take();
    if (!events) return;
    // Without receivers the broadcast drops the batch; nobody is waiting for it.
    auto batch = std::make_shared<const EventBatch>(std::move(*events));
    // Every receiver is a subscription's pump that sends the batch's text:
    // it is written once here, before they wake, so none of them waits while
    // another writes it.
    if (in_.rows.receiver_count() > 0) (void)batch->message_text();
    (void)in_.rows.send(std::move(batch));
  }

  // Handles one event; false when the task must end.
  bool handle(kw::Event&& ev) {
    if (auto* f = std::get_if<kw::Failed>(&ev)) {
      const std::string text = error_text(f->error);
      LOG_WARN(kLog, "watch error", {"key", key_text_}, {"error", text});
      ErrorOutcome out = on_watch_error(error_kind(f->error_class), text);
      set_status(std::move(out.status));
      return !out.end_task;
    }
    if (std::holds_alternative<kw::Init>(ev)) {
      in_.store.init();
      pending_.reset();
      set_status(status_after(status_, WatchEventKind::Init));
      listed_ = 0;
      if (in_.timeline) in_.timeline->clear_timelines(in_.key.context, in_.key.gvk.kind);
    } else if (auto* page = std::get_if<kw::InitPage>(&ev)) {
      set_status(status_after(status_, WatchEventKind::InitApply));
      for (auto& obj : page->objects) {
        auto p = std::make_shared<const bj::value>(std::move(obj));
        in_.store.init_apply(p, add_row(*p));
      }
    } else if (std::holds_alternative<kw::InitDone>(ev)) {
      in_.store.init_done();
      LOG_DEBUG(kLog, "initial list complete", {"key", key_text_}, {"count", listed_});
      // The rows of the list go out before the status reads ready, so a view
      // never shows a ready table without them.
      pending_.list_done();
      flush();
      set_status(status_after(status_, WatchEventKind::InitDone));
    } else if (auto* a = std::get_if<kw::Applied>(&ev)) {
      set_status(status_after(status_, WatchEventKind::Apply));
      auto p = std::make_shared<const bj::value>(std::move(a->object));
      in_.store.apply(p, add_row(*p));
    } else if (auto* d = std::get_if<kw::Deleted>(&ev)) {
      set_status(status_after(status_, WatchEventKind::Delete));
      in_.store.remove(d->object);
      std::string key = row_identity(d->object).key;
      if (in_.timeline) in_.timeline->forget_timeline(timeline_key(in_.key.context, in_.key.gvk.kind, key));
      pending_.deleted(std::move(key));
    } else if (std::holds_alternative<kw::Bookmark>(ev)) {
      set_status(status_after(status_, WatchEventKind::Bookmark));
    }
    return true;
  }

 private:
  // The row goes to the pending batch and, shared, beside the object.
  RowPtr add_row(const bj::value& object) {
    ++listed_;
    auto row = std::make_shared<const ResourceRow>(summarize_object(object, in_.key.gvk.kind));
    pending_.applied(*row);
    if (in_.timeline) in_.timeline->record_timeline(timeline_key(in_.key.context, in_.key.gvk.kind, row->key), row);
    return row;
  }
  void set_status(SubStatus s) {
    if (s == status_) return;
    status_ = s;
    in_.status->send(std::move(s));
  }

  WatchTaskInputs& in_;
  std::string key_text_;
  SubStatus status_;
  PendingBatch pending_;
  std::size_t listed_ = 0;
};

}  // namespace

platform::kube::ResourceRef resource_ref(const ResolvedKind& kind, const Scope& scope) {
  return {kind.group, kind.version, kind.plural, scope.namespace_.value_or(std::string())};
}

rt::Task<void> watch_task(WatchTaskInputs in) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  TaskState state(in);

  auto [tx, rx] = rt::queue::channel<kw::Event>(kEventQueue);
  auto random01 = in.random01 ? in.random01 : default_random();
  AbortOnExit reader{
      rt::spawn(ex, read_events(in.client, in.resource, std::move(tx), std::move(random01)), "watch events")
          .abort_handle()};

  FlushSchedule schedule(WatchClock::now(), in.flush_interval);
  std::optional<rt::RecvResult<kw::Event>> received;
  bool running = true;
  while (running) {
    // Cancellation first, then a due flush, then the next event.
    if (in.cancel.is_cancelled()) break;
    if (schedule.due(WatchClock::now())) {
      state.flush();
      schedule.ticked(WatchClock::now());
      continue;
    }
    if (!received) {
      auto r = rx.try_recv();
      if (r || !r.error().is_empty()) received.emplace(std::move(r));
    }
    if (!received) {
      // Nothing ready: wait for whichever comes first. A receive that
      // completes while another branch wins still lands in `received`.
      co_await (in.cancel.cancelled() || rt::sleep_until(schedule.deadline()) || receive_into(&rx, &received));
      continue;
    }
    auto r = std::move(*received);
    received.reset();
    if (!r) break;  // the reader ended
    running = state.handle(std::move(*r));
  }
  state.flush();
  LOG_DEBUG(kLog, "watcher task ended", {"key", state.key_text()});
}

}  // namespace k8s_core
