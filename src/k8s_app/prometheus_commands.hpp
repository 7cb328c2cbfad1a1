#pragma once
// The command that keeps a context's Prometheus bearer token in the
// credential store: `set_prometheus_token` {id, token}. It runs on the main
// thread and answers at once (the store's calls are short D-Bus round trips
// there); it never changes the context's metadata: the interface saves the
// answer as the context's usesToken itself.
#include <optional>
#include <string>

#include "k8s_app/command_table.hpp"
#include "platform/error.hpp"

namespace k8s_app {

// true: the trimmed token is stored; false: the entry is gone (blank or null
// token). A store failure answers "Schlüsselbund nicht verfügbar: " and the
// store's text, German in every language.
platform::Result<bool> set_prometheus_token(std::string id, std::optional<std::string> token);

void add_prometheus_commands(CommandTable& table);

}  // namespace k8s_app
