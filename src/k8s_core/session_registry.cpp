/*
 * Keeps a map from context id to shared session behind one mutex, which every function defined
 * here holds while it touches the map. A lookup hands out a further reference, so a session
 * removed here lives on while a caller still holds it. The mutex is not recursive, so whatever
 * runs under it, a visitor or a session's teardown, must not call back into the registry.
 */
#include "k8s_core/session_registry.hpp"

#include <utility>

#include "k8s_core/session.hpp"

namespace k8s_core {

std::shared_ptr<ClusterSession> SessionRegistry::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void SessionRegistry::insert(const std::string& id, std::shared_ptr<ClusterSession> session) {
  std::lock_guard lock(mutex_);
  // A null placeholder gives one path for both cases: a new id starts as null, a known id keeps
  // its old session, and the exchange below swaps the new one in.
  auto [it, inserted] = sessions_.try_emplace(id, nullptr);
  // Swapped out and dropped at the end of this scope, before the unlock.
  std::shared_ptr<ClusterSession> replaced = std::exchange(it->second, std::move(session));
  replaced.reset();
}

bool SessionRegistry::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  sessions_.erase(it);  // the registry's reference goes inside the lock
  return true;
}

std::shared_ptr<ClusterSession> SessionRegistry::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  // Moved out before the erase, so the erase drops no reference and no teardown can run under the
  // lock.
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

void SessionRegistry::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<ClusterSession> find_session(const SessionRegistry& registry, std::string_view id) {
  return registry.find(id);
}

std::vector<std::pair<std::string, std::weak_ptr<ClusterSession>>> SessionRegistry::entries() const {
  std::vector<std::pair<std::string, std::weak_ptr<ClusterSession>>> out;
  std::lock_guard lock(mutex_);
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.emplace_back(id, session);
  return out;
}

void SessionRegistry::for_each(const std::function<void(ClusterSession&)>& visit) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, session] : sessions_)
    if (session) visit(*session);
}

}  // namespace k8s_core
