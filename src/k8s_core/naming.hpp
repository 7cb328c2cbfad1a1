#pragma once
// Where this product keeps its files for one user: the folder "k8s" inside the
// product family's folder "orvu" of the per-user configuration directory. The
// lookup of a name also moves the user's data, once, out of the two places
// where earlier versions kept it.
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace k8s_core {

// The product family's folder; files shared by the family's products (the
// assistant settings) lie directly in it.
inline constexpr std::string_view kFamilyFolder = "orvu";
// This product's folder inside the family's folder.
inline constexpr std::string_view kProductFolder = "k8s";
// The folder of the previous product, moved whole on first use.
inline constexpr std::string_view kPreviousProductFolder = "norvex";

// The entries this product kept directly in the family's folder before it had
// a folder of its own. Only these move: the family's folder also holds files
// of the other products (and the shared assistant settings), which must stay.
inline constexpr std::array<std::string_view, 5> kOwnEntries = {"contexts.json", "settings.json", "settings.neu",
                                                                "sessions", "alerts"};

// The base directory from the two environment values: XDG_CONFIG_HOME when it
// is an absolute path, else the home directory (absolute) joined with
// ".config", else nothing.
std::optional<std::filesystem::path> config_base_from(std::optional<std::string_view> xdg_config_home,
                                                      std::optional<std::string_view> home);

// The per-user configuration directory of this platform: XDG_CONFIG_HOME, else
// HOME (or, without a usable HOME, the home directory of the user database)
// joined with ".config"; nothing when neither gives an absolute path.
std::optional<std::filesystem::path> user_config_base();

// base/orvu/k8s
std::filesystem::path config_dir_in(const std::filesystem::path& base);

// The path at which `name` (a file or folder) is read and written, for a given
// base directory. When `name` is not in the configuration directory but in an
// older place, that place is migrated first; a failed migration leaves the
// name in its older place and answers that path. Logs the migration under the
// target "k8s_core::naming". Creates nothing when nothing migrates.
std::filesystem::path config_path_with_migration(const std::filesystem::path& base, std::string_view name);

// The same for the platform's base directory; nothing when there is none.
std::optional<std::filesystem::path> config_dir_with_migration(std::string_view name);

}  // namespace k8s_core
