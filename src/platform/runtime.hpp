#pragma once
// The asynchronous runtime: a pool of worker threads running C++20 coroutines
// (Boost.Asio awaitables), tasks with abort and join, timers and time-outs,
// and a cancellation token. The awaitable mutex, the channels and the
// main-thread executor live in awaitable_mutex.hpp, channels.hpp and
// main_thread.hpp.
//
// Writing a task:
//
//   runtime::Task<int> fetch(std::string name);           // a coroutine
//   auto handle = runtime::spawn(fetch("x"), "fetch");      // runs on the pool
//   handle.abort();                                         // from any thread
//   runtime::Result<int> r = co_await handle.join();        // value or error
//
// Cancellation. Each spawned task runs on its own strand and owns a
// cancellation signal. abort() delivers terminal cancellation through the
// task's cancellation slot: the operation the task is suspended in (a timer,
// a socket read, a channel receive, a mutex lock, ...) ends with
// operation_aborted, and because of Asio's throw_if_cancelled (on by default)
// every later co_await in that task throws operation_aborted too, so the task
// unwinds (running its destructors) at its next suspension point. A task that
// does not suspend is not interrupted.
//
// Failures. No exception leaves a task: spawn() catches it at the task
// boundary, logs it (target "platform::runtime") and join() answers it as an
// Error with the key kTaskFailed; an aborted task answers kTaskAborted.
//
// Never pass a capturing lambda coroutine to spawn() or co_spawn: the
// captures die with the lambda object while the coroutine still runs. Write a
// coroutine function and pass the values as its parameters.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/error.hpp"
#include "platform/runtime_detail.hpp"

namespace platform::runtime {

using Executor = boost::asio::any_io_executor;
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using platform::Error;
using platform::Result;

// Completion token for Asio operations inside a Task: `co_await timer.async_wait(use_task)`.
inline constexpr boost::asio::use_awaitable_t<Executor> use_task{};

// Error keys of join() and block_on(). Internal failures: they are logged and
// mapped by the caller, never shown to users as they are.
inline constexpr std::string_view kTaskAborted = "runtime.taskAborted";
inline constexpr std::string_view kTaskFailed = "runtime.taskFailed";  // detail: the exception text
inline constexpr std::string_view kTaskJoined = "runtime.taskJoined";  // the result was already taken

// ---------------------------------------------------------------------------
// The thread pool.

class Runtime {
 public:
  // The pool never runs on fewer threads than this, so that one task blocking
  // briefly (a short std::mutex section, a file write) never stalls the rest.
  static constexpr unsigned kMinThreads = 2;
  // How long shutdown() waits for aborted tasks to unwind before it stops
  // the threads anyway; long enough for destructors that close sockets and
  // flush small files, short enough not to hold up the end of the process.
  static constexpr std::chrono::seconds kShutdownGrace{5};

  // max(kMinThreads, hardware threads).
  static unsigned default_threads() noexcept;

  // Starts `threads` worker threads (at least kMinThreads).
  explicit Runtime(unsigned threads = default_threads());
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const noexcept;
  unsigned threads() const noexcept;
  // True on one of this pool's worker threads.
  bool on_worker_thread() const noexcept;

  // Aborts every task spawned onto this pool, waits up to kShutdownGrace for
  // them to end, then stops and joins the threads. Idempotent. Must not be
  // called from a worker thread of this pool.
  void shutdown();

  // The process-wide runtime, started on first use. shutdown_global() ends it
  // (at the end of the process; the next global() would start a new one).
  static Runtime& global();
  static void shutdown_global();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The executor of the process-wide runtime.
Executor executor();

// ---------------------------------------------------------------------------
// Tasks.

namespace detail {

// The link from a task's handles to its cancellation slot. Owned by the
// task's completion handler (and by abort requests in flight), so that it,
// and the strand inside it, never outlive the execution context; handles
// reach it through a weak pointer.
struct CancelLink {
  explicit CancelLink(Executor s) : strand(std::move(s)) {}
  Executor strand;
  boost::asio::cancellation_signal signal;  // emitted only on `strand`
};

// The type-independent part of a spawned task; thread-safe.
class TaskControl : public std::enable_shared_from_this<TaskControl> {
 public:
  explicit TaskControl(std::string name);
  virtual ~TaskControl();
  TaskControl(const TaskControl&) = delete;
  TaskControl& operator=(const TaskControl&) = delete;

  void abort();
  bool abort_requested() const noexcept { return abort_requested_.load(); }
  bool finished() const noexcept { return finished_.load(); }
  const std::string& name() const noexcept { return name_; }

  // Used by spawn() only: registers with the execution context's task
  // registry (for shutdown) and remembers the cancellation link.
  void attach(const Executor& ex, const std::shared_ptr<CancelLink>& link);
  Error error_from(std::exception_ptr e) const;  // classifies and logs what ended the task

  std::mutex mutex;  // guards the result and the waiters of the derived state

 protected:
  // Call with `mutex` held, once the result is stored.
  void mark_finished();
  std::condition_variable done_;

 private:
  std::string name_;
  std::weak_ptr<CancelLink> link_;  // guarded by `mutex`
  std::atomic<bool> abort_requested_{false};
  std::atomic<bool> finished_{false};
  void* registry_ = nullptr;
};

template <class T>
class TaskState final : public TaskControl {
 public:
  using TaskControl::TaskControl;

  void finish(Result<T> r) {
    std::lock_guard lock(mutex);
    if (finished()) return;
    result_.emplace(std::move(r));
    mark_finished();
    joiners.complete_all(error_code{});
  }
  // With `mutex` held and finished(): the result, handed out once.
  Result<T> take() {
    if (taken_ || !result_) return std::unexpected(Error::make(std::string(kTaskJoined)));
    taken_ = true;
    return std::move(*result_);
  }
  Result<T> wait_blocking() {
    std::unique_lock lock(mutex);
    done_.wait(lock, [this] { return finished(); });
    return take();
  }

  WaitList<> joiners;

 private:
  std::optional<Result<T>> result_;
  bool taken_ = false;
};

// Marks the task aborted when its coroutine frame is destroyed before it
// finished (the runtime stopped while it was suspended).
template <class T>
struct FinishGuard {
  TaskState<T>& st;
  ~FinishGuard() {
    if (!st.finished()) st.finish(std::unexpected(Error::make(std::string(kTaskAborted), {{"task", st.name()}})));
  }
};

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> work) {
  FinishGuard<T> guard{*st};
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      st->finish({});
    } else {
      T value = co_await std::move(work);
      st->finish(Result<T>(std::move(value)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) st->finish(std::unexpected(st->error_from(failure)));
}

}  // namespace detail

// Aborts a task; copyable, holds no result. Usable from any thread.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}
  // Terminal cancellation; no effect once the task finished or without a task.
  void abort() const {
    if (control_) control_->abort();
  }
  bool is_finished() const noexcept { return !control_ || control_->finished(); }

 private:
  std::shared_ptr<detail::TaskControl> control_;
};

// The handle of a spawned task. Dropping it detaches the task (it runs on);
// its result is handed out once, by join() or wait().
template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Terminal cancellation through the task's cancellation slot (thread-safe).
  void abort() const {
    if (st_) st_->abort();
  }
  AbortHandle abort_handle() const { return AbortHandle(st_); }
  bool is_finished() const noexcept { return !st_ || st_->finished(); }
  bool valid() const noexcept { return st_ != nullptr; }

  // Waits for the task to end: its value, or kTaskAborted / kTaskFailed.
  // Cancelling the waiting coroutine does not affect the task.
  Task<Result<T>> join() {
    auto st = st_;
    if (!st) co_return std::unexpected(Error::make(std::string(kTaskJoined)));
    co_await detail::wait_unless(st, &detail::TaskState<T>::joiners, [p = st.get()] { return p->finished(); });
    std::lock_guard lock(st->mutex);
    co_return st->take();
  }

  // Blocks the calling thread until the task ended. Never call it from a
  // thread the task may need (a worker of a pool it runs on, the main thread
  // when it posts there).
  Result<T> wait() {
    if (!st_) return std::unexpected(Error::make(std::string(kTaskJoined)));
    return st_->wait_blocking();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Runs `task` on `ex` (a pool, the main thread's executor, ...) on a strand of
// its own. `name` appears in the log when the task fails.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task, std::string_view name = "task") {
  auto strand = boost::asio::make_strand(ex);
  auto st = std::make_shared<detail::TaskState<T>>(std::string(name));
  auto link = std::make_shared<detail::CancelLink>(Executor(strand));
  st->attach(ex, link);
  auto slot = link->signal.slot();
  boost::asio::co_spawn(strand, detail::run_task<T>(st, std::move(task)),
                        boost::asio::bind_cancellation_slot(slot, [link](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(st));
}

// On the process-wide runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task, std::string_view name = "task") {
  return spawn(executor(), std::move(task), name);
}

// Fire and forget; the task can still be aborted by shutdown().
template <class T>
void spawn_detached(const Executor& ex, Task<T> task, std::string_view name = "task") {
  (void)spawn(ex, std::move(task), name);
}
template <class T>
void spawn_detached(Task<T> task, std::string_view name = "task") {
  (void)spawn(executor(), std::move(task), name);
}

// Runs `task` on `ex` and blocks the calling thread until it ended (tests,
// start-up and shut-down code; same caveat as JoinHandle::wait()).
template <class T>
Result<T> block_on(const Executor& ex, Task<T> task, std::string_view name = "block_on") {
  return spawn(ex, std::move(task), name).wait();
}

// ---------------------------------------------------------------------------
// Timers.

// Suspends the calling task for `d`; throws operation_aborted when cancelled.
Task<void> sleep(Duration d);
Task<void> sleep_until(Clock::time_point deadline);

struct TimedOut {
  Duration after;
};

namespace detail {
template <class T>
Task<void> store_result(Task<T> work, std::optional<T>* out) {
  T value = co_await std::move(work);
  out->emplace(std::move(value));
}
}  // namespace detail

// Races `work` against a deadline `d` from now. When the deadline comes
// first, `work` is cancelled (it ends at its next suspension point and is
// waited for) and TimedOut is answered. An exception of `work` propagates.
template <class T>
Task<std::expected<T, TimedOut>> timeout(Duration d, Task<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  Task<void> deadline = sleep(d);
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(work) || std::move(deadline));
    if (r.index() == 0) co_return std::expected<void, TimedOut>{};
    co_return std::unexpected(TimedOut{d});
  } else {
    std::optional<T> out;
    Task<void> stored = detail::store_result<T>(std::move(work), &out);
    auto r = co_await (std::move(stored) || std::move(deadline));
    if (r.index() == 0) co_return std::move(*out);
    co_return std::unexpected(TimedOut{d});
  }
}

// ---------------------------------------------------------------------------
// Cancellation token: a flag that many tasks can wait on and that any thread
// can set, once. Copies share the flag. For "stop when told or when X,
// whichever comes first": `co_await (token.cancelled() || x())`.

class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;  // idempotent, thread-safe
  bool is_cancelled() const noexcept;
  // Completes (normally) once cancel() was called, at once if it was already.
  Task<void> cancelled() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace platform::runtime
