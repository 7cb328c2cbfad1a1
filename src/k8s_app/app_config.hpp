#pragma once
// The application's configuration record: everything the shell needs before
// it opens a window, fixed at build time and compiled in. Built once at start
// (on the context thread), validated, and kept for the life of the process as
// a managed state of the shell. Both backends take the window, the identity,
// the plugin settings, the admitted plugin commands and the interface files
// from it.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "platform/assets.hpp"
#include "platform/error.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/window_logic.hpp"

namespace k8s_app {

struct AppIdentity {
  std::string product_name;  // also the window's and the page's title
  std::string binary;
  std::string identifier;  // reverse-domain form; names the data folders
  std::string version;     // the running version the update check compares against
  std::string package;
};

// The identity of the application, as the record carries it.
AppIdentity app_identity();

// The maker's build settings (CMake cache variables; see build_settings.cpp.in).
struct BuildSettings {
  std::string updater_origin;  // "https://<host>[:port]", or empty: no update check
  std::string updater_pubkey;  // base64, or empty: no update check
  bool dev_server = false;     // a development build: the window loads the dev server
};
BuildSettings build_settings();

// The release manifest's path on the maker's release server.
inline constexpr std::string_view kUpdaterManifestPath = "/orvu/orvu-k8s-updates/releases/download/latest/latest.json";
// Where a development build's window loads the interface from.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:5173";

struct AppConfig {
  AppIdentity identity;
  platform::shell::WindowConfig window;  // the one window, "main"
  // Plugin settings by plugin name; only "updater" has an entry:
  // {"endpoints": [url], "pubkey": text, "windows": {"installMode": "passive"}}.
  boost::json::object plugins;
  std::vector<platform::shell::PluginManifest> manifests;
  std::vector<std::string> grants;  // for the window "main"
  std::set<std::string> admitted;   // the plugin commands the grants admit
  std::span<const platform::assets::EmbeddedFile> files;
  // The default window icon: 32 x 32 pixels, raw RGBA (4,096 bytes). The
  // window shows it; none leaves the system's default.
  std::optional<platform::shell::WindowIcon> default_window_icon;
};

// The updater's part of the record, when the build has both an endpoint
// host and a key; without them the update commands answer that the update
// check is not configured.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};
std::optional<UpdaterConfig> updater_config(const AppConfig& config);

// Builds and validates the record. Errors (key "config.invalid", parameter
// `reason`): an updater host that is not an HTTPS origin, a key that is not
// base64, a window smaller than its minimum, a grant naming no permission, a
// file table without the page or with a relative or repeated path, a default
// window icon that is not 32 x 32 pixels of RGBA.
platform::Result<AppConfig> build_app_config(const BuildSettings& settings,
                                             std::span<const platform::assets::EmbeddedFile> files);

// The checks build_app_config runs, for a record assembled by hand.
platform::Result<void> validate_app_config(const AppConfig& config);

}  // namespace k8s_app
