#include "platform/runtime.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"

namespace platform::runtime {

namespace {

constexpr std::string_view kLogTarget = "platform::runtime";

// While shutdown() waits for aborted tasks, it aborts again at this pace so
// that tasks spawned by unwinding tasks (clean-up work) are aborted as well.
constexpr std::chrono::milliseconds kShutdownAbortRound{100};

// The tasks spawned onto one execution context (a pool, a main thread), so
// that shutting the context down can abort them and wait for them to unwind.
class TaskRegistry final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit TaskRegistry(boost::asio::execution_context& ctx) : service(ctx) {}

  void add(const std::shared_ptr<detail::TaskControl>& t) {
    std::lock_guard lock(mutex_);
    tasks_.emplace(t.get(), t);
  }
  void remove(const detail::TaskControl* t) {
    std::lock_guard lock(mutex_);
    tasks_.erase(t);
    if (tasks_.empty()) idle_.notify_all();
  }
  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskControl>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& [_, weak] : tasks_)
        if (auto t = weak.lock()) live.push_back(std::move(t));
    }
    for (auto& t : live) t->abort();
  }
  // True once no task is left; false after `d` with tasks still running.
  bool wait_idle(Duration d) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, d, [this] { return tasks_.empty(); });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return tasks_.size();
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable idle_;
  std::unordered_map<const detail::TaskControl*, std::weak_ptr<detail::TaskControl>> tasks_;
};

boost::asio::execution_context::id TaskRegistry::id;

TaskRegistry& registry_of(const Executor& ex) {
  return boost::asio::use_service<TaskRegistry>(boost::asio::query(ex, boost::asio::execution::context));
}

}  // namespace

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  explicit Impl(unsigned n) : ioc(static_cast<int>(n)), work(ioc.get_executor()) {
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads.emplace_back([this] { worker(); });
  }

  void worker() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        // Handlers posted by the runtime never throw; this is plain work
        // posted to the executor by hand. Keep the thread serving.
        LOG_ERROR(kLogTarget, "work item failed", {"error", e.what()});
      } catch (...) {
        LOG_ERROR(kLogTarget, "work item failed", {"error", "unknown exception"});
      }
    }
  }

  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  std::mutex stop_mutex;
  bool stopped = false;
};

unsigned Runtime::default_threads() noexcept {
  return std::max(kMinThreads, std::thread::hardware_concurrency());
}

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>(std::max(kMinThreads, threads))) {}

Runtime::~Runtime() { shutdown(); }

Executor Runtime::executor() const noexcept { return impl_->ioc.get_executor(); }

unsigned Runtime::threads() const noexcept { return static_cast<unsigned>(impl_->threads.size()); }

bool Runtime::on_worker_thread() const noexcept { return impl_->ioc.get_executor().running_in_this_thread(); }

void Runtime::shutdown() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  auto& registry = boost::asio::use_service<TaskRegistry>(impl_->ioc);
  const auto deadline = Clock::now() + kShutdownGrace;
  bool idle = false;
  while (!idle && Clock::now() < deadline) {
    registry.abort_all();
    idle = registry.wait_idle(std::min<Duration>(kShutdownAbortRound, deadline - Clock::now()));
  }
  if (!idle)
    LOG_WARN(kLogTarget, "tasks still running at shutdown; stopping them where they are",
             {"tasks", registry.size()});
  impl_->work.reset();
  impl_->ioc.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : impl_->threads) {
    if (t.get_id() == self)
      t.detach();  // shutdown() from inside the pool: this thread ends when it returns to run()
    else if (t.joinable())
      t.join();
  }
}

namespace {
std::mutex g_global_mutex;
std::unique_ptr<Runtime> g_global;
}  // namespace

Runtime& Runtime::global() {
  std::lock_guard lock(g_global_mutex);
  if (!g_global) g_global = std::make_unique<Runtime>();
  return *g_global;
}

void Runtime::shutdown_global() {
  std::unique_ptr<Runtime> r;
  {
    std::lock_guard lock(g_global_mutex);
    r = std::move(g_global);
  }
  r.reset();
}

Executor executor() { return Runtime::global().executor(); }

// ---------------------------------------------------------------------------
// Tasks

namespace detail {

TaskControl::TaskControl(std::string name) : name_(std::move(name)) {}

TaskControl::~TaskControl() = default;

void TaskControl::attach(const Executor& ex, const std::shared_ptr<CancelLink>& link) {
  {
    std::lock_guard lock(mutex);
    link_ = link;
  }
  auto& r = registry_of(ex);
  registry_ = &r;
  r.add(shared_from_this());
}

void TaskControl::abort() {
  if (abort_requested_.exchange(true)) return;
  std::shared_ptr<CancelLink> link;
  {
    std::lock_guard lock(mutex);
    if (finished()) return;
    link = link_.lock();
  }
  if (!link) return;
  // The signal is not thread-safe: emit it on the task's own strand, where
  // the coroutine runs and its operations install their cancellation handlers.
  const Executor strand = link->strand;
  boost::asio::post(strand, [self = shared_from_this(), link = std::move(link)] {
    if (!self->finished()) link->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

void TaskControl::mark_finished() {
  finished_.store(true);
  done_.notify_all();
  if (registry_) static_cast<TaskRegistry*>(registry_)->remove(this);
}

Error TaskControl::error_from(std::exception_ptr e) const {
  std::string what;
  bool cancelled = false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    what = se.what();
    cancelled = se.code() == boost::asio::error::operation_aborted;
  } catch (const std::exception& ex) {
    what = ex.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (abort_requested()) {
    if (!cancelled) LOG_DEBUG(kLogTarget, "aborted task ended with an exception", {"task", name_}, {"error", what});
    return Error::make(std::string(kTaskAborted), {{"task", name_}});
  }
  LOG_ERROR(kLogTarget, "task failed", {"task", name_}, {"error", what});
  return Error::make(std::string(kTaskFailed), {{"task", name_}}, what);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Timers

namespace {
// Timers need an io_context to run them. A task on one (a pool, the --serve
// main thread) uses its own; a task on another executor (the GLib main loop)
// has its timer run by the process-wide pool, and still resumes on its own
// executor.
Executor timer_executor(const Executor& ex) {
  // Every io_context carries its scheduler service from construction on.
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (boost::asio::has_service<boost::asio::detail::scheduler>(ctx)) return ex;
  return executor();
}
}  // namespace

Task<void> sleep(Duration d) {
  boost::asio::steady_timer timer(timer_executor(co_await boost::asio::this_coro::executor), d);
  co_await timer.async_wait(use_task);
}

Task<void> sleep_until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(timer_executor(co_await boost::asio::this_coro::executor), deadline);
  co_await timer.async_wait(use_task);
}

// ---------------------------------------------------------------------------
// Cancellation token

struct CancellationToken::State {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  detail::WaitList<> waiters;
};

CancellationToken::CancellationToken() : st_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(st_->mutex);
  if (st_->cancelled.exchange(true)) return;
  st_->waiters.complete_all(detail::error_code{});
}

bool CancellationToken::is_cancelled() const noexcept { return st_->cancelled.load(); }

Task<void> CancellationToken::cancelled() const {
  auto st = st_;
  co_await detail::wait_unless(st, &State::waiters, [p = st.get()] { return p->cancelled.load(); });
}

}  // namespace platform::runtime
