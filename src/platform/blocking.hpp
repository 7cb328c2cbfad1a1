#pragma once
// Calls that block their thread (the credential store's D-Bus round trips,
// which may wait for a keyring to start or a prompt to go away) must never run
// on a worker of the asynchronous runtime: one stuck call there would stall
// every task queued behind it. `run_blocking` runs such a call on a small
// pool of its own and resumes the awaiting task on its own executor.
//
//   auto token = co_await platform::run_blocking([id] { return load_token(id); });
//
// Cancelling the awaiting task does not interrupt the call; its result is
// dropped when it ends.
#include <cstddef>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/runtime.hpp"

namespace platform {

// Threads of the blocking pool: enough for a few sessions connecting at once,
// each reading a credential; more calls queue.
inline constexpr std::size_t kBlockingThreads = 4;

// The executor of the process-wide blocking pool (started on first use).
runtime::Executor blocking_executor();

namespace detail {
template <class F>
runtime::Task<std::invoke_result_t<F&>> blocking_call(F f) {
  co_return f();
}
}  // namespace detail

template <class F>
runtime::Task<std::invoke_result_t<F&>> run_blocking(F f) {
  co_return co_await boost::asio::co_spawn(blocking_executor(), detail::blocking_call(std::move(f)),
                                           runtime::use_task);
}

}  // namespace platform
