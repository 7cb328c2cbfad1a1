#pragma once
// The user's home directory, as the configuration directory, the kubeconfig
// default and the SSH files (".ssh" in it) are found from it.
#include <filesystem>
#include <optional>

namespace platform {

// HOME when it is an absolute path, else the home directory of the user
// database; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> user_home_dir();

}  // namespace platform
