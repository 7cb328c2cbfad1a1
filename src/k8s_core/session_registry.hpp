#pragma once
// The registered cluster sessions, one per context id, and the connect lock.
// The map's mutex is held for one lookup, insert or removal only, never
// across a co_await and never together with the context store's mutex.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/awaitable_mutex.hpp"

namespace k8s_core {

class ClusterSession;

class SessionRegistry {
 public:
  // A new reference to the session registered under exactly this id, or
  // null. Never connects.
  std::shared_ptr<ClusterSession> find(std::string_view id) const;
  // Registers the session, replacing an entry already there. The replaced
  // reference is released while the lock is held, so its teardown may run
  // here.
  void insert(const std::string& id, std::shared_ptr<ClusterSession> session);
  // Removes the entry of the id, releasing the registry's reference inside
  // the lock; false when there was none.
  bool remove(std::string_view id);
  // Removes the entry of the id and hands its reference to the caller, to
  // work with outside the lock; null when there was none.
  std::shared_ptr<ClusterSession> take(std::string_view id);
  // Removes every entry, releasing the registry's references inside the lock.
  void clear();
  std::size_t size() const;
  // Calls `visit` for every session, under the registry's lock.
  void for_each(const std::function<void(ClusterSession&)>& visit) const;
  // (id, session) of every entry, copied under the lock; the references do
  // not keep the sessions alive.
  std::vector<std::pair<std::string, std::weak_ptr<ClusterSession>>> entries() const;

  // Connects run one at a time for the whole application: taken after a
  // connect's first lookup and held to its end.
  platform::runtime::AwaitableMutex& connect_lock() noexcept { return connect_lock_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ClusterSession>, std::less<>> sessions_;
  platform::runtime::AwaitableMutex connect_lock_;
};

// One locked map lookup and one reference count increment.
std::shared_ptr<ClusterSession> find_session(const SessionRegistry& registry, std::string_view id);

}  // namespace k8s_core
