#include "k8s_core/naming.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/home_dir.hpp"
#include "platform/log.hpp"

namespace k8s_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "k8s_core::naming";

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// True when something (a file, a folder, even a dangling link) is at `p`.
// A failure other than "not there" is reported through `ec`.
bool entry_exists(const fs::path& p, std::error_code& ec) {
  auto st = fs::symlink_status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) ec.clear();
    return false;
  }
  return st.type() != fs::file_type::not_found;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return entry_exists(p, ec);
}

// Moves this product's entries from the family's folder into `dir`, leaving
// every entry that `dir` already holds. Entries moved before a failure stay
// moved. The answer is the failure's text, or nothing.
std::optional<std::string> migrate_from_family_folder(const fs::path& from, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_text(ec);
  for (auto name : kOwnEntries) {
    auto src = from / name;
    bool there = entry_exists(src, ec);
    if (ec) return os_text(ec);
    if (!there) continue;
    auto dst = dir / name;
    bool taken = entry_exists(dst, ec);
    if (ec) return os_text(ec);
    if (taken) continue;
    fs::rename(src, dst, ec);
    if (ec) return os_text(ec);
  }
  return std::nullopt;
}

// Moves the previous product's folder, whole and in one step, to `dir`.
std::optional<std::string> migrate_from_previous_product(const fs::path& from, const fs::path& dir) {
  if (entry_exists(dir)) return std::string("Ziel existiert bereits");
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return os_text(ec);
  fs::rename(from, dir, ec);
  if (ec) return os_text(ec);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> config_base_from(std::optional<std::string_view> xdg_config_home,
                                         std::optional<std::string_view> home) {
  if (xdg_config_home && !xdg_config_home->empty()) {
    fs::path p(*xdg_config_home);
    if (p.is_absolute()) return p;
  }
  if (home && !home->empty()) {
    fs::path p(*home);
    if (p.is_absolute()) return p / ".config";
  }
  return std::nullopt;
}

std::optional<fs::path> user_config_base() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  auto home = platform::user_home_dir();
  return config_base_from(xdg ? std::optional<std::string_view>(xdg) : std::nullopt,
                          home ? std::optional<std::string_view>(home->native()) : std::nullopt);
}

fs::path config_dir_in(const fs::path& base) { return base / kFamilyFolder / kProductFolder; }

fs::path config_path_with_migration(const fs::path& base, std::string_view name) {
  auto dir = config_dir_in(base);
  auto target = dir / name;
  if (entry_exists(target)) return target;

  struct OlderPlace {
    fs::path folder;
    bool whole_folder;  // the previous product's folder moves as one
  };
  const OlderPlace places[] = {{base / kFamilyFolder, false}, {base / kPreviousProductFolder, true}};
  for (const auto& place : places) {
    if (!entry_exists(place.folder / name)) continue;
    auto error = place.whole_folder ? migrate_from_previous_product(place.folder, dir)
                                    : migrate_from_family_folder(place.folder, dir);
    if (!error) {
      LOG_INFO(kLogTarget, "configuration taken over from the previous directory", {"von", place.folder.string()},
               {"nach", dir.string()});
      return target;
    }
    LOG_WARN(kLogTarget, "migration failed, staying in the old directory", {"error", *error});
    // A partial move may already have carried this very name over; reading
    // the older place then would show an empty document and later saves would
    // land where the next launch no longer looks.
    if (entry_exists(target)) return target;
    return place.folder / name;
  }
  return target;
}

std::optional<fs::path> config_dir_with_migration(std::string_view name) {
  auto base = user_config_base();
  if (!base) return std::nullopt;
  return config_path_with_migration(*base, name);
}

}  // namespace k8s_core
