#pragma once
// The commands of the context list: the list itself, a new load of every
// kubeconfig file, and adding and removing the kubeconfig files the user
// chose by hand. Each answers the fresh contexts snapshot and emits nothing:
// the interface uses the answer, other views learn of changes through the
// contexts-changed notification.
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"
#include "k8s_core/app_state.hpp"
#include "platform/error.hpp"

namespace k8s_app {

platform::Result<boost::json::value> list_contexts(std::shared_ptr<k8s_core::AppState> state);
// Loads every file again (one lock), then answers the snapshot (a second
// lock: another load may come between).
platform::Result<boost::json::value> reload_contexts(std::shared_ptr<k8s_core::AppState> state);
// `path` must name an existing regular file (links followed), else
// "ipc.fileNotFound" and nothing changes. The path joins the added files and
// the document's sources, each only when no equal path is there; the document
// is saved only when its sources changed. A failed save answers the save's
// text with the change kept in memory and no load. Then every file loads.
platform::Result<boost::json::value> add_kubeconfig(std::shared_ptr<k8s_core::AppState> state, std::string path);
// Every equal path leaves both lists; the document is always saved (a failed
// save answers its text, the removal kept in memory, no load); then every
// file loads. The path need not exist.
platform::Result<boost::json::value> remove_kubeconfig(std::shared_ptr<k8s_core::AppState> state, std::string path);

// list_contexts, reload_contexts, add_kubeconfig, remove_kubeconfig.
void add_context_commands(CommandTable& table);

}  // namespace k8s_app
