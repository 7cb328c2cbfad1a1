#pragma once
// The permission manifests of the shell and its plugins, and their
// resolution into the plugin commands a page may call. A page reaches a
// plugin command ("plugin:<plugin>|<command>") only when a granted
// permission admits it; the grants are fixed with the application's
// configuration, resolved once at start into a plain set of command names.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform::shell {

// One permission of a plugin: the commands it admits directly, and the
// permissions (as "<plugin>:<permission>") whose commands it admits too.
struct Permission {
  std::string name;  // "default", "allow-open", ...
  std::vector<std::string> commands;
  std::vector<std::string> includes;
};

struct PluginManifest {
  std::string plugin;
  std::vector<Permission> permissions;
};

// The manifests of the shell ("core" and the parts of the shell it joins:
// app, event, image, menu, path, resources, tray, webview, window) and of its
// plugins (dialog, notification, process, updater, autostart). They name
// every command a plugin may have, also those this platform does not
// implement: admitting one of them gives "not supported on this platform".
const std::vector<PluginManifest>& shell_permission_manifests();

// The full command names ("plugin:dialog|open") the grants
// ("<plugin>:<permission>") admit. Error key "config.permission" with the
// parameter `permission` for a grant or include that names no permission, or
// a cycle of includes.
Result<std::set<std::string>> resolve_grants(const std::vector<PluginManifest>& manifests,
                                             const std::vector<std::string>& grants);

}  // namespace platform::shell
