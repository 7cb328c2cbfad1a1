#pragma once
// The metrics poller's interval and the limits of its store, apart from the
// store itself so that the application state can carry them.
#include <chrono>
#include <cstddef>

namespace k8s_core {

// One fetch per interval: often enough for a usage chart, rare enough that a
// cluster with tens of thousands of pods is not listed all the time.
inline constexpr std::chrono::seconds kMetricsInterval{15};
// Samples kept per object: one hour at the interval above.
inline constexpr std::size_t kMetricsHistoryLimit = 240;
// Fetches in a row that listed an object's half without it before the object
// leaves the snapshot: one missing fetch may be a pod between two states, a
// minute without it is a gone pod.
inline constexpr int kMetricsMissesBeforeGone = 4;
// An object whose newest sample is older than this leaves the store: its
// history would be empty by now had it been sampled in the window.
inline constexpr std::chrono::milliseconds kMetricsMaxAge = std::chrono::hours(1);

// The poller's clock and limits; the constants above unless a test shortens them.
struct MetricsTiming {
  std::chrono::milliseconds interval = kMetricsInterval;
  int misses_before_gone = kMetricsMissesBeforeGone;
  std::chrono::milliseconds max_age = kMetricsMaxAge;
};

}  // namespace k8s_core
