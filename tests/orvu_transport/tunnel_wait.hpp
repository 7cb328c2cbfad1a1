#pragma once
// Waiting for a tunnel's status in tests: bounded, and naming what did not come.
#include <chrono>
#include <functional>
#include <string>

#include "orvu_transport/tunnel_manager.hpp"
#include "platform/channels.hpp"

namespace orvu_transport::testing {

// Waits on `status` until `wanted` holds for the newest value or `bound` passed; answers the last
// value seen, none when it did not come.
inline platform::runtime::Task<std::optional<TunnelStatus>> wait_status(
    platform::runtime::watch::Receiver<TunnelStatus>* status, std::function<bool(const TunnelStatus&)> wanted,
    std::chrono::seconds bound, bool only_new = false) {
  namespace rt = platform::runtime;
  const auto until = rt::Clock::now() + bound;
  TunnelStatus now = status->borrow_and_update();
  // only_new: the value at the start does not count, even when it is wanted.
  while (only_new || !wanted(now)) {
    only_new = false;
    const auto left = until - rt::Clock::now();
    if (left <= rt::Duration::zero()) co_return std::nullopt;
    auto next = co_await rt::timeout(left, status->changed());
    if (!next || !*next) co_return std::nullopt;
    now = std::move(**next);
  }
  co_return now;
}

inline std::string state_name(const TunnelStatus& s) {
  return boost::json::serialize(tunnel_status_to_json(s));
}

}  // namespace orvu_transport::testing
