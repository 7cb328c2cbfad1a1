#pragma once
// The update a check found and the user has not installed or dismissed yet:
// one slot behind one lock, empty at launch. Every access takes the lock for
// one read, one copy or one replacement.
#include <mutex>
#include <optional>
#include <string>

namespace k8s_app {

struct UpdateInfo {
  std::string version;          // the offered version
  std::string current_version;  // the running version
  std::optional<std::string> notes;  // the offered version's release notes (Markdown)
  bool operator==(const UpdateInfo&) const = default;
};

struct PendingUpdate {
  std::mutex mutex;
  std::optional<UpdateInfo> update;
};

}  // namespace k8s_app
