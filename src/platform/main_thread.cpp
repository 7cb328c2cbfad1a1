#include "platform/main_thread.hpp"

#include <mutex>
#include <unordered_set>

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/log.hpp"

#if defined(ORVU_HAVE_GTK)
#include <glib.h>
#endif

namespace platform::runtime {

namespace {

constexpr std::string_view kLogTarget = "platform::runtime";

void run_guarded(MainThread::Work& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    LOG_ERROR(kLogTarget, "main-thread work failed", {"error", e.what()});
  } catch (...) {
    LOG_ERROR(kLogTarget, "main-thread work failed", {"error", "unknown exception"});
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// io_context backend

struct IoContextMainThread::Impl {
  // One thread runs it: no locking inside Asio's scheduler.
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
};

IoContextMainThread::IoContextMainThread() : impl_(std::make_unique<Impl>()) {}

IoContextMainThread::~IoContextMainThread() = default;

void IoContextMainThread::post(Work fn) {
  boost::asio::post(impl_->ioc, [fn = std::move(fn)]() mutable { run_guarded(fn); });
}

Executor IoContextMainThread::executor() { return impl_->ioc.get_executor(); }

bool IoContextMainThread::is_main_thread() const noexcept { return impl_->ioc.get_executor().running_in_this_thread(); }

void IoContextMainThread::run() {
  for (;;) {
    try {
      impl_->ioc.run();
      return;
    } catch (const std::exception& e) {
      LOG_ERROR(kLogTarget, "main-thread work failed", {"error", e.what()});
    }
  }
}

void IoContextMainThread::stop() { impl_->ioc.stop(); }

// ---------------------------------------------------------------------------
// GLib backend

#if defined(ORVU_HAVE_GTK)

namespace {

// Posted work runs at the default priority, the same as GTK's own event
// sources: at idle priority it would starve while the window redraws or
// handles a burst of input, and above it would delay input handling.
constexpr int kPostPriority = G_PRIORITY_DEFAULT;

}  // namespace

struct GlibMainThread::Impl {
  struct Item {
    Impl* owner;
    MainThread::Work fn;
    GSource* source = nullptr;
  };

  explicit Impl(GMainContext* c) : context(g_main_context_ref(c ? c : g_main_context_default())) {}

  ~Impl() {
    // Drop queued work before the execution context below goes: a dropped
    // item may hold a task's coroutine frame, whose destruction reports to
    // that context's task registry.
    std::vector<GSource*> sources;
    {
      std::lock_guard lock(mutex);
      closed = true;
      for (Item* item : items) {
        g_source_ref(item->source);
        sources.push_back(item->source);
      }
    }
    for (GSource* s : sources) {
      g_source_destroy(s);  // runs destroy_item
      g_source_unref(s);
    }
    g_main_context_unref(context);
  }

  void post(MainThread::Work fn) {
    auto* item = new Item{this, std::move(fn)};
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, kPostPriority);
    g_source_set_callback(source, &Impl::dispatch, item, &Impl::destroy_item);
    item->source = source;
    bool accepted;
    {
      std::lock_guard lock(mutex);
      accepted = !closed;
      if (accepted) items.insert(item);
    }
    if (!accepted) {
      g_source_unref(source);  // runs destroy_item, which deletes the item unrun
      return;
    }
    g_source_attach(source, context);
    g_source_unref(source);
  }

  static gboolean dispatch(gpointer p) {
    run_guarded(static_cast<Item*>(p)->fn);
    return G_SOURCE_REMOVE;
  }

  static void destroy_item(gpointer p) {
    auto* item = static_cast<Item*>(p);
    {
      std::lock_guard lock(item->owner->mutex);
      item->owner->items.erase(item);
    }
    delete item;
  }

  GMainContext* context;
  // Gives the executor the execution context Asio expects (and a place for
  // the registry of tasks spawned onto the main thread).
  boost::asio::execution_context asio_context;
  std::mutex mutex;
  std::unordered_set<Item*> items;
  bool closed = false;
};

namespace {

// A minimal standard executor over GlibMainThread::Impl::post.
class GlibExecutor {
 public:
  explicit GlibExecutor(GlibMainThread::Impl* impl) noexcept : impl_(impl) {}

  template <class F>
  void execute(F&& f) const {
    impl_->post(MainThread::Work(std::forward<F>(f)));
  }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
    return impl_->asio_context;
  }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  GlibExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
  bool operator==(const GlibExecutor& o) const noexcept { return impl_ == o.impl_; }
  bool operator!=(const GlibExecutor& o) const noexcept { return impl_ != o.impl_; }

 private:
  GlibMainThread::Impl* impl_;
};

}  // namespace

GlibMainThread::GlibMainThread(GMainContext* context) : impl_(std::make_unique<Impl>(context)) {}

GlibMainThread::~GlibMainThread() = default;

void GlibMainThread::post(Work fn) { impl_->post(std::move(fn)); }

Executor GlibMainThread::executor() { return GlibExecutor(impl_.get()); }

bool GlibMainThread::is_main_thread() const noexcept { return g_main_context_is_owner(impl_->context) != 0; }

#endif

}  // namespace platform::runtime
