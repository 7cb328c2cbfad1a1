#pragma once
// Building blocks shared by the runtime's awaitable primitives (task joins, the
// awaitable mutex, the channels, the cancellation token). Not part of the API.
//
// Every primitive keeps its state behind one std::mutex in a shared_ptr. A
// coroutine that has to wait parks a Waiter in one of the state's WaitLists
// and is resumed by whoever changes the state. The rules that make this safe
// across threads and under cancellation:
//  - a parked operation is resumed by posting its handler to the handler's own
//    executor, never inline, so no user code runs under the state's lock;
//  - a cancellation (an aborted task, a lost race in `||`, a timeout) removes
//    the waiter from its list under the lock and completes it with
//    operation_aborted; a waiter that was already resumed is not touched, so a
//    late cancellation never takes away what the waiter was given.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace platform::runtime::detail {

using error_code = boost::system::error_code;
using WaitExecutor = boost::asio::any_io_executor;
inline constexpr boost::asio::use_awaitable_t<WaitExecutor> await_token{};

// One parked operation. Completion signature: void(error_code, Args...).
template <class... Args>
class Waiter {
 public:
  template <class Handler>
  explicit Waiter(Handler&& h)
      // Outstanding work keeps an io_context that is run until it has no work
      // (rather than until stopped) from returning while the task is parked.
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::forward<Handler>(h)) {}

  // Resumes the parked operation on its own executor. Called at most once.
  void complete(error_code ec, Args... args) {
    auto ex = std::move(work_);
    // (A tuple rather than a pack init-capture, which g++ 12 mishandles.)
    boost::asio::post(ex, [h = std::move(handler_), ec, a = std::tuple<Args...>(std::move(args)...)]() mutable {
      std::apply([&](Args&... v) { std::move(h)(ec, std::move(v)...); }, a);
    });
  }

  // Where cancellation of the parked operation arrives. The type-erased
  // handler owns the original slot (it installs a cancellation state there)
  // and offers this one in its place; installing anything on the original
  // slot would destroy that state under it.
  boost::asio::cancellation_slot cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

 private:
  WaitExecutor work_;
  boost::asio::any_completion_handler<void(error_code, Args...)> handler_;
};

// FIFO list of parked operations; guarded by the owner's mutex.
template <class... Args>
class WaitList {
 public:
  using Node = std::shared_ptr<Waiter<Args...>>;

  bool empty() const noexcept { return nodes_.empty(); }
  std::size_t size() const noexcept { return nodes_.size(); }
  void push(Node n) { nodes_.push_back(std::move(n)); }
  Node pop() {
    if (nodes_.empty()) return nullptr;
    Node n = std::move(nodes_.front());
    nodes_.pop_front();
    return n;
  }
  // Takes `w` out of the list; null when it is no longer parked.
  Node remove(const Waiter<Args...>* w) {
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [w](const Node& n) { return n.get() == w; });
    if (it == nodes_.end()) return nullptr;
    Node n = std::move(*it);
    nodes_.erase(it);
    return n;
  }
  // Resumes every parked operation with `ec` and default-constructed Args
  // (wake-all: each re-checks the state).
  void complete_all(error_code ec) {
    auto nodes = std::move(nodes_);
    nodes_.clear();
    for (auto& n : nodes) n->complete(ec, Args{}...);
  }

 private:
  std::deque<Node> nodes_;
};

// Parks `handler` at the end of `st->*list`; the caller holds st->mutex. A
// cancellation delivered through the handler's slot takes the waiter out and
// completes it with operation_aborted (Args default-constructed).
template <class State, class... Args, class Handler>
void park(const std::shared_ptr<State>& st, WaitList<Args...> State::*list, Handler&& handler) {
  auto node = std::make_shared<Waiter<Args...>>(std::forward<Handler>(handler));
  auto slot = node->cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([weak_state = std::weak_ptr<State>(st), weak_node = std::weak_ptr<Waiter<Args...>>(node),
                 list](boost::asio::cancellation_type) {
      auto s = weak_state.lock();
      auto n = weak_node.lock();
      if (!s || !n) return;
      std::lock_guard lock(s->mutex);
      if (auto parked = ((*s).*list).remove(n.get())) parked->complete(boost::asio::error::operation_aborted, Args{}...);
    });
  }
  ((*st).*list).push(std::move(node));
}

// Completes `handler` at once (posted to its executor) with success.
template <class Handler, class... Args>
void complete_now(Handler&& handler, Args&&... args) {
  Waiter<std::decay_t<Args>...>(std::forward<Handler>(handler)).complete(error_code{}, std::forward<Args>(args)...);
}

// Awaitable: resumes at once when `ready()` holds (checked under st->mutex),
// else parks in st->*list until woken. A wake is only a hint: the caller
// re-checks the state. Throws system_error(operation_aborted) when cancelled.
//
// g++ 12 destroys a temporary that owns something twice when it is created
// inside a co_await expression (a lambda capturing a shared_ptr passed to
// async_initiate lost one reference that way). Coroutine code in this
// runtime therefore names such objects before the co_await; `ready` is
// passed here as a lambda capturing plain pointers and values only.
template <class State, class Ready>
auto wait_unless(const std::shared_ptr<State>& st, WaitList<> State::*list, Ready ready) {
  auto initiation = [st, list, ready = std::move(ready)](auto handler) mutable {
    std::unique_lock lock(st->mutex);
    if (ready()) {
      lock.unlock();
      complete_now(std::move(handler));
      return;
    }
    park(st, list, std::move(handler));
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<WaitExecutor>&, void(error_code)>(
      std::move(initiation), await_token);
}

}  // namespace platform::runtime::detail
