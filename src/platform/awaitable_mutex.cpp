#include "platform/awaitable_mutex.hpp"

namespace platform::runtime {

struct AwaitableMutex::State {
  std::mutex mutex;
  bool locked = false;
  // Ownership passes straight to the first waiter (the mutex stays locked
  // in between), so a newcomer can never overtake a waiter.
  detail::WaitList<Guard> waiters;
};

AwaitableMutex::Guard& AwaitableMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    st_ = std::move(o.st_);
  }
  return *this;
}

void AwaitableMutex::Guard::unlock() noexcept {
  auto st = std::move(st_);
  st_.reset();
  if (!st) return;
  std::lock_guard lock(st->mutex);
  // If the handler carrying the new guard is destroyed unrun (its executor
  // shut down), that guard's destructor passes ownership on again.
  if (auto next = st->waiters.pop())
    next->complete(detail::error_code{}, Guard(st));
  else
    st->locked = false;
}

AwaitableMutex::AwaitableMutex() : st_(std::make_shared<State>()) {}

AwaitableMutex::Guard AwaitableMutex::try_lock() {
  std::lock_guard lock(st_->mutex);
  if (st_->locked) return Guard();
  st_->locked = true;
  return Guard(st_);
}

bool AwaitableMutex::is_locked() const {
  std::lock_guard lock(st_->mutex);
  return st_->locked;
}

Task<AwaitableMutex::Guard> AwaitableMutex::lock() {
  std::shared_ptr<State> st = st_;
  Guard fast = try_lock();
  if (fast.owns_lock()) co_return std::move(fast);
  // Named, not a temporary inside the co_await expression: g++ 12 destroys
  // such temporaries twice (here: one reference too few on the state).
  auto initiation = [st](auto handler) {
    std::unique_lock lock(st->mutex);
    if (!st->locked) {
      st->locked = true;
      lock.unlock();
      detail::complete_now(std::move(handler), Guard(st));
      return;
    }
    detail::park(st, &State::waiters, std::move(handler));
  };
  Guard g = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<Executor>&,
                                                 void(detail::error_code, Guard)>(initiation, use_task);
  co_return std::move(g);
}

}  // namespace platform::runtime
