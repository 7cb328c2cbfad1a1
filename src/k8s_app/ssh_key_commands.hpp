#pragma once
// The commands of the tunnel form for key files: whether a key needs a
// passphrase, and storing one in the credential store. Both are synchronous:
// they touch only the key file and the store.
#include <string>

#include <boost/json/value.hpp>

#include "k8s_app/command_table.hpp"

namespace k8s_app {

// True exactly when the key file reads as encrypted; never fails.
bool ssh_key_needs_passphrase(std::string path);
// Null, or the text of the key-unreadable error naming the store's reason.
platform::Result<boost::json::value> store_ssh_passphrase(std::string path, std::string passphrase);

// Adds ssh_key_needs_passphrase and store_ssh_passphrase.
void add_ssh_key_commands(CommandTable& table);

}  // namespace k8s_app
