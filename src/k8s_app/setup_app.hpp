#pragma once
// What the application loads and registers once at launch, before the shell
// answers any command: the contexts and their metadata, the settings, the
// assistant settings and every shared state the commands receive.
#include <expected>
#include <optional>

#include "k8s_core/core_error.hpp"
#include "platform/shell/shell.hpp"

namespace k8s_app {

// Runs every launch step in order and registers the shared states with `sh`.
// Three failures stop the launch, all about contexts.json: no configuration
// directory (NoConfigDir), the file cannot be read (MetadataStore) or its
// content is not a valid document (MetadataParse). Every other failure is
// logged and replaced by a default.
std::expected<void, k8s_core::CoreError> setup_app(platform::shell::Shell& sh);

// The setup hook as the start calls it: nothing when the setup succeeded;
// otherwise "Failed to setup app: " and the error's text on standard error,
// and the exit code the process must end with.
std::optional<int> run_setup_hook(platform::shell::Shell& sh);

}  // namespace k8s_app
