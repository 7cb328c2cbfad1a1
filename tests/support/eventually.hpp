#pragma once
// Waiting for a condition with a bound: the caller's assertion names what it
// waited for.
#include <chrono>
#include <thread>

namespace orvu_test {

// Asks `pred` every `poll` until it holds, at most `limit`; whether it held
// at the last look.
template <class F>
bool eventually(F pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace orvu_test
