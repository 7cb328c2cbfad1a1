/*
 * Two synchronous commands over the SSH client configuration: one lists its aliases, the other
 * resolves a single host. Each call loads the configuration afresh, so nothing is cached or shared
 * between them.
 */
#include "k8s_app/ssh_config_commands.hpp"

#include <boost/json/array.hpp>

#include <cstdlib>
#include <string_view>

#include "orvu_transport/ssh_config.hpp"
#include "platform/home_dir.hpp"

namespace k8s_app {

namespace bj = boost::json;

namespace {

constexpr std::string_view kModule = "k8s_app_lib::commands";

}  // namespace

bj::value ssh_config_aliases() {
  bj::array out;
  for (auto& alias : orvu_transport::ssh_config_aliases(orvu_transport::load_ssh_config())) out.emplace_back(alias);
  return out;
}

bj::value ssh_config_resolve(std::string host) {
  const auto home = platform::user_home_dir();
  const char* user = std::getenv("USER");
  // An unset USER becomes an empty view, because building a string_view from a null pointer is
  // undefined behaviour.
  auto entry = orvu_transport::ssh_config_entry(orvu_transport::load_ssh_config_in(home), host, home,
                                                user ? std::string_view(user) : std::string_view());
  // A host without an entry is a successful null answer, not a command error.
  if (!entry) return nullptr;
  return orvu_transport::to_json(*entry);
}

void add_ssh_config_commands(CommandTable& table) {
  table.add(sync_command("ssh_config_aliases", std::string(kModule), &ssh_config_aliases));
  table.add(sync_command("ssh_config_resolve", std::string(kModule), &ssh_config_resolve, text("host")));
}

}  // namespace k8s_app
