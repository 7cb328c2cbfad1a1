#include "k8s_app/prometheus_commands.hpp"

#include <utility>

#include "k8s_core/prometheus.hpp"

namespace k8s_app {

platform::Result<bool> set_prometheus_token(std::string id, std::optional<std::string> token) {
  auto r = k8s_core::set_prometheus_token(id, std::move(token));
  if (!r) return std::unexpected(verbatim(std::move(r).error()));
  return *r;
}

void add_prometheus_commands(CommandTable& table) {
  table.add(sync_command("set_prometheus_token", "k8s_app_lib::commands", &set_prometheus_token, text("id"),
                         opt_text("token")));
}

}  // namespace k8s_app
