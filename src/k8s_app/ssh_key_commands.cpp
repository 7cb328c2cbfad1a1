/*
 * Two thin synchronous commands that hand a key file's path to the transport layer and turn its
 * result into a command answer.
 */
#include "k8s_app/ssh_key_commands.hpp"

#include "orvu_transport/ssh_auth.hpp"
#include "platform/ssh/key.hpp"

namespace k8s_app {

namespace bj = boost::json;

bool ssh_key_needs_passphrase(std::string path) { return orvu_transport::ssh_key_needs_passphrase(path); }

platform::Result<bj::value> store_ssh_passphrase(std::string path, std::string passphrase) {
  auto stored = orvu_transport::store_ssh_passphrase(path, passphrase);
  // Wiped before the result is examined, so the success and the failure path both clear this
  // function's copy of the passphrase.
  platform::ssh::wipe(passphrase);
  if (!stored) return std::unexpected(verbatim(std::move(stored).error()));
  return nullptr;
}

void add_ssh_key_commands(CommandTable& table) {
  table.add(sync_command("ssh_key_needs_passphrase", "k8s_app_lib::commands", &ssh_key_needs_passphrase, text("path")));
  table.add(sync_command("store_ssh_passphrase", "k8s_app_lib::commands", &store_ssh_passphrase, text("path"),
                         text("passphrase")));
}

}  // namespace k8s_app
