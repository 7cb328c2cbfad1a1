#pragma once
// The main thread as an executor. The window's event loop (GLib/GTK) or, with
// --serve, an io_context run by main() owns the main thread; code on the
// runtime's workers hands work to it through this interface:
//
//   main.post([] { ... });                          // fire and forget, in order
//   int n = co_await main.call([] { return 42; });  // from a task: run there, await the result
//   runtime::spawn(main.executor(), task());        // a whole task on the main thread
//
// Backends: IoContextMainThread (an io_context run on the calling thread until
// stop(); for --serve and tests) and, when GTK is available, GlibMainThread
// (sources attached to a GLib main context, the default one unless told
// otherwise, which the GTK main loop iterates).
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <variant>

#include <boost/system/system_error.hpp>

#include "platform/channels.hpp"
#include "platform/runtime.hpp"

namespace platform::runtime {

class MainThread {
 public:
  using Work = std::move_only_function<void()>;

  virtual ~MainThread() = default;

  // Queues `fn` to run on the main thread after everything posted before it;
  // never runs it inline. Thread-safe. An exception from `fn` is logged and
  // dropped. Work still queued when the main thread stops is dropped unrun.
  virtual void post(Work fn) = 0;
  // An Asio executor whose work runs on the main thread.
  virtual Executor executor() = 0;
  // True when called on the main thread (while its loop owns it).
  virtual bool is_main_thread() const noexcept = 0;

  // Runs `fn` on the main thread and resumes the calling task, on the task's
  // own executor, with its result. An exception of `fn` is rethrown in the
  // task. Throws system_error(operation_aborted) when the main thread dropped
  // the work unrun, or when the task is cancelled while waiting (`fn` may
  // still run then).
  template <class F>
  Task<std::invoke_result_t<F&>> call(F fn) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    using Outcome = std::variant<Value, std::exception_ptr>;
    auto [tx, rx] = oneshot::channel<Outcome>();
    post([tx = std::move(tx), fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          tx.send(Outcome(std::in_place_index<0>));
        } else {
          tx.send(Outcome(std::in_place_index<0>, fn()));
        }
      } catch (...) {
        tx.send(Outcome(std::in_place_index<1>, std::current_exception()));
      }
    });
    auto r = co_await rx.receive();
    if (!r) throw boost::system::system_error(boost::asio::error::operation_aborted, "main thread dropped the work");
    if (r->index() == 1) std::rethrow_exception(std::get<1>(*r));
    if constexpr (!std::is_void_v<R>) co_return std::move(std::get<0>(*r));
  }
};

// The main thread is whichever thread calls run().
class IoContextMainThread final : public MainThread {
 public:
  IoContextMainThread();
  ~IoContextMainThread() override;

  void post(Work fn) override;
  Executor executor() override;
  bool is_main_thread() const noexcept override;

  // Runs posted work and tasks on the calling thread until stop(). Returns at
  // once when stop() came first. Call it once.
  void run();
  // Thread-safe; run() returns after the handler that is running now.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#if defined(ORVU_HAVE_GTK)
}  // namespace platform::runtime
extern "C" {
typedef struct _GMainContext GMainContext;
}
namespace platform::runtime {

class GlibMainThread final : public MainThread {
 public:
  // `context` null: the default main context (g_main_context_default()).
  explicit GlibMainThread(GMainContext* context = nullptr);
  // Drops the work still queued (on the calling thread, which should be the
  // main thread).
  ~GlibMainThread() override;

  void post(Work fn) override;
  Executor executor() override;
  bool is_main_thread() const noexcept override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
#endif

}  // namespace platform::runtime
