/*
 * Runs the context list's commands against the shared AppState. Changes and file loads happen
 * while store_mutex is held; the lock is then released and answer() builds the snapshot, which
 * takes a lock of its own. Adding and removing save the document before loading, so a failed save
 * returns early. add_context_commands ties each handler to its readers, and the state reader
 * refuses a missing state, so handlers use the pointer unchecked.
 */
#include "k8s_app/context_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "k8s_core/context_meta.hpp"
#include "k8s_core/context_store.hpp"
#include "k8s_core/contexts_snapshot.hpp"

namespace k8s_app {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

using k8s_core::AppState;

// The snapshot as the answer; a snapshot that cannot be written as JSON
// fails the command with the writer's text.
platform::Result<bj::value> answer(AppState& state) {
  auto j = k8s_core::contexts_snapshot_to_json(k8s_core::contexts_snapshot(state));
  if (!j) return std::unexpected(verbatim(j.error().detail.empty() ? j.error().describe() : j.error().detail));
  return std::move(*j);
}

// A failed save, shown in the language current now.
platform::Error save_failure(const k8s_core::CoreError& e) { return verbatim(k8s_core::to_text(e)); }

// Metadata readable with links followed, and a regular file (neither a
// directory nor anything else).
bool is_regular_file_followed(const fs::path& p) {
  // stat follows links, so a link to a regular file passes; a dangling link makes stat itself
  // fail.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Paths compare element by element as text, without asking the disk: /a//b equals /a/b, but /a/./b
// does not.
bool holds_equal(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return q == p; });
}

}  // namespace

platform::Result<bj::value> list_contexts(std::shared_ptr<AppState> state) { return answer(*state); }

platform::Result<bj::value> reload_contexts(std::shared_ptr<AppState> state) {
  {
    std::lock_guard lock(state->store_mutex);
    k8s_core::load_kubeconfigs(state->store);
  }
  return answer(*state);
}

platform::Result<bj::value> add_kubeconfig(std::shared_ptr<AppState> state, std::string text) {
  fs::path path(text);
  if (!is_regular_file_followed(path)) return platform::fail("ipc.fileNotFound");
  {
    std::lock_guard lock(state->store_mutex);
    auto& store = state->store;
    // The lists are tested apart because they can differ: a path already in sources but not among
    // the added files joins the latter without a save.
    if (!holds_equal(store.added_kubeconfigs, path)) store.added_kubeconfigs.push_back(path);
    if (!holds_equal(store.document.sources, path)) {
      store.document.sources.push_back(path);
      if (auto saved = k8s_core::save_contexts_file(store.metadata_path, store.document); !saved)
        return std::unexpected(save_failure(saved.error()));
    }
    k8s_core::load_kubeconfigs(store);
  }
  return answer(*state);
}

platform::Result<bj::value> remove_kubeconfig(std::shared_ptr<AppState> state, std::string text) {
  fs::path path(text);
  {
    std::lock_guard lock(state->store_mutex);
    auto& store = state->store;
    std::erase(store.added_kubeconfigs, path);
    std::erase(store.document.sources, path);
    if (auto saved = k8s_core::save_contexts_file(store.metadata_path, store.document); !saved)
      return std::unexpected(save_failure(saved.error()));
    k8s_core::load_kubeconfigs(store);
  }
  return answer(*state);
}

void add_context_commands(CommandTable& table) {
  const std::string module(kModule);
  // Gives each row its own state reader, passed first because the handlers take the state as their
  // first parameter.
  auto app = [] { return state<AppState>("state", "AppState"); };
  table.add(sync_command("list_contexts", module, &list_contexts, app()));
  table.add(sync_command("reload_contexts", module, &reload_contexts, app()));
  table.add(sync_command("add_kubeconfig", module, &add_kubeconfig, app(), text("path")));
  table.add(sync_command("remove_kubeconfig", module, &remove_kubeconfig, app(), text("path")));
}

}  // namespace k8s_app
