#pragma once
// The registries of running stream pumps: the task that forwards one stream
// (a subscription, a log stream, a shell) to its Channel, by the context id
// and the u64 id the page knows it by (leases and session numbers are counted
// per context, so two contexts may both hold 1). Three separate shared states
// of this one shape, so the dispatcher can fetch each by its type.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime.hpp"

namespace k8s_app {

// `Handle` is the spawned pump task's handle; abort() ends the forwarding.
template <class Tag, class Handle = platform::runtime::AbortHandle>
class PumpRegistry {
 public:
  PumpRegistry() = default;
  PumpRegistry(const PumpRegistry&) = delete;
  PumpRegistry& operator=(const PumpRegistry&) = delete;

  // Registers the pump of `id`. A pump already under that id is stopped: two
  // pumps feeding one id would interleave two streams on the page.
  void insert(std::string_view context, std::uint64_t id, Handle task) {
    std::optional<Handle> old;
    {
      std::lock_guard lock(mu_);
      auto [it, fresh] = tasks_.try_emplace(Key{std::string(context), id}, std::move(task));
      if (!fresh) {
        old.emplace(std::move(it->second));
        it->second = std::move(task);
      }
    }
    if (old) old->abort();
  }

  // Takes the pump of `id` out; the caller stops it after the lock is gone.
  std::optional<Handle> remove(std::string_view context, std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = tasks_.find(Key{std::string(context), id});
    if (it == tasks_.end()) return std::nullopt;
    Handle h = std::move(it->second);
    tasks_.erase(it);
    return h;
  }

  // Removes and stops; false when no pump ran under `id`.
  bool stop(std::string_view context, std::uint64_t id) {
    auto h = remove(context, id);
    if (!h) return false;
    h->abort();
    return true;
  }

  bool contains(std::string_view context, std::uint64_t id) const {
    std::lock_guard lock(mu_);
    return tasks_.contains(Key{std::string(context), id});
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return tasks_.size();
  }

 private:
  using Key = std::pair<std::string, std::uint64_t>;
  mutable std::mutex mu_;
  std::map<Key, Handle> tasks_;
};

// Subscriptions by lease id, shells by session id (log pumps: LogPumps).
using Pumps = PumpRegistry<struct SubscriptionPumpTag>;
using ShellPumps = PumpRegistry<struct ShellPumpTag>;

}  // namespace k8s_app
