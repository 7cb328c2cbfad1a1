#pragma once
// An awaitable mutex: one holder at a time, and a task that waits for it is
// suspended instead of blocking its thread. For state that is read and
// written across co_await (per-session caches, one-at-a-time connects); short
// in-memory sections use std::mutex, which is never held across a co_await.
//
//   runtime::AwaitableMutex m;
//   {
//     auto guard = co_await m.lock();   // FIFO: waiters get it in arrival order
//     ... co_await ...                  // still held
//   }                                   // released on scope exit (or guard.unlock())
//
// Thread-safe: tasks on any executor may lock it. Cancellation-safe: a waiter
// whose task is aborted (or that loses a `||` race or a timeout) leaves the
// queue without ever holding the mutex; ownership handed to a waiter that can
// no longer take it is passed on, so the mutex is never left locked.
// The mutex may be destroyed while guards are alive (they keep its state).
#include <memory>
#include <optional>

#include "platform/runtime.hpp"

namespace platform::runtime {

class AwaitableMutex {
 public:
  struct State;

  // Ownership of the mutex; movable. An empty guard owns nothing.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases the mutex now (to the first waiter, if any); idempotent.
    void unlock() noexcept;
    bool owns_lock() const noexcept { return st_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    std::shared_ptr<State> st_;
  };

  AwaitableMutex();
  AwaitableMutex(const AwaitableMutex&) = delete;
  AwaitableMutex& operator=(const AwaitableMutex&) = delete;

  // Waits until the calling task holds the mutex. Throws operation_aborted
  // when the task is cancelled while waiting (then it does not hold it).
  Task<Guard> lock();
  // The mutex when it is free and nobody waits; an empty guard otherwise.
  Guard try_lock();
  bool is_locked() const;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace platform::runtime
