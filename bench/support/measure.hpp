#pragma once
// Small measuring helpers the benchmarks share.
#include <algorithm>
#include <chrono>
#include <vector>

namespace orvu_bench {

using Clock = std::chrono::steady_clock;

// The middle value (the upper one of an even count).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace orvu_bench
