/*
 * Builds a fixed table of plugin manifests and turns granted permission names into the set of full
 * command names they admit. plugin() makes one manifest, make_manifests() collects them, and
 * shell_permission_manifests() hands out the same table on every call. resolve_grants() sends each
 * grant through expand(), which looks it up with find_permission(), adds its commands and follows
 * its includes depth first. The first error ends the whole resolution, so the caller gets either
 * the complete set or none.
 */
#include "platform/shell/permissions.hpp"

#include <map>

namespace platform::shell {

namespace {

using Names = std::vector<std::string>;

// A plugin whose "default" set admits all of `defaults`; `extra` are its
// commands outside the default set. Every command also gets its own
// "allow-<command>" permission (underscores become dashes).
PluginManifest plugin(std::string name, Names defaults, Names extra = {}) {
  PluginManifest m{std::move(name), {}};
  auto add_allow = [&](const std::string& cmd) {
    std::string perm = "allow-" + cmd;
    for (char& c : perm)
      if (c == '_') c = '-';
    // Only the permission name gets dashes; the command keeps its underscores: "get_by_id" gives
    // "allow-get-by-id", which admits "get_by_id".
    m.permissions.push_back(Permission{perm, {cmd}, {}});
  };
  for (const auto& c : defaults) add_allow(c);
  for (const auto& c : extra) add_allow(c);
  // A command from `extra` is left out here, so it needs a grant of its own, such as
  // "window:allow-set-title".
  m.permissions.push_back(Permission{"default", defaults, {}});
  return m;
}

std::vector<PluginManifest> make_manifests() {
  std::vector<PluginManifest> out;
  // The parts of the shell itself. Their default sets hold what a page may
  // read without changing anything (plus the event bus).
  out.push_back(plugin("app",
                       {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
                        "register_listener", "remove_listener"},
                       {"app_show", "app_hide", "default_window_icon", "set_app_theme"}));
  out.push_back(plugin("event", {"listen", "unlisten", "emit", "emit_to"}));
  out.push_back(plugin("image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  out.push_back(plugin("menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                                "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                                "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu",
                                "set_as_help_menu", "is_checked", "set_checked", "set_icon"}));
  out.push_back(plugin("path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                                "is_absolute"}));
  out.push_back(plugin("resources", {"close"}));
  out.push_back(plugin("tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                                "set_visible", "set_temp_dir_path", "set_icon_as_template",
                                "set_show_menu_on_left_click", "rect"}));
  out.push_back(plugin("webview", {"get_all_webviews", "webview_position", "webview_size", "webview_scale_factor"},
                       {"create_webview", "set_webview_size", "set_webview_position", "webview_close",
                        "set_webview_zoom", "print"}));
  out.push_back(plugin("window",
                       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled",
                        "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
                        "cursor_position", "theme", "is_always_on_top", "is_always_on_bottom",
                        "is_visible_on_all_workspaces", "internal_toggle_maximize"},
                       {"start_dragging", "start_resize_dragging", "set_size", "set_min_size", "set_max_size",
                        "set_position", "set_title", "close", "destroy", "minimize", "maximize", "unmaximize",
                        "toggle_maximize", "show", "hide", "set_focus", "set_fullscreen", "set_always_on_top",
                        "set_decorations", "set_resizable", "center", "set_icon"}));
  // "core:default" joins the default sets of the shell's parts.
  PluginManifest core{"core", {}};
  // It admits no command directly. An include is expanded under its own plugin's name, so
  // "core:default" yields "plugin:app|version", not a name starting with "plugin:core|".
  Permission core_default{"default", {}, {}};
  for (const char* part : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    core_default.includes.push_back(std::string(part) + ":default");
  core.permissions.push_back(std::move(core_default));
  out.push_back(std::move(core));

  // The plugins.
  out.push_back(plugin("dialog", {"open", "save", "message", "ask", "confirm"}));
  out.push_back(plugin("notification",
                       {"is_permission_granted", "request_permission", "notify", "register_action_types",
                        "register_listener", "cancel", "get_pending", "remove_active", "get_active",
                        "check_permissions", "show", "batch", "list_channels", "delete_channel", "create_channel",
                        "permission_state"}));
  out.push_back(plugin("process", {"exit", "restart"}));
  out.push_back(plugin("updater", {"check", "download", "install", "download_and_install"}));
  out.push_back(plugin("autostart", {"enable", "disable", "is_enabled"}));
  return out;
}

// Returns a pointer into `manifests` and points `plugin_out` at the manifest's own name, so both
// are valid only while the table is neither changed nor destroyed. On a miss the result is null
// and `plugin_out` keeps its old value.
const Permission* find_permission(const std::vector<PluginManifest>& manifests, std::string_view id,
                                  std::string_view* plugin_out) {
  // The first colon splits the id: "dialog:allow-open" gives "dialog" and "allow-open". An id
  // without a colon names no permission.
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return nullptr;
  std::string_view plugin_name = id.substr(0, colon), perm = id.substr(colon + 1);
  for (const auto& m : manifests) {
    if (m.plugin != plugin_name) continue;
    for (const auto& p : m.permissions)
      if (p.name == perm) {
        *plugin_out = m.plugin;
        return &p;
      }
  }
  return nullptr;
}

// Works by recursion: `out` gathers the commands of the whole tree, while `path` holds the ids
// from the grant down to the permission at hand. After an error both keep what they held so far,
// so the caller must drop them.
Result<void> expand(const std::vector<PluginManifest>& manifests, const std::string& id, std::set<std::string>& out,
                    std::vector<std::string>& path) {
  // Without this check a cycle would recurse without end. If a:x includes b:y and b:y includes
  // a:x, the path is {a:x, b:y} when a:x comes up again, and the call fails.
  for (const auto& seen : path)
    if (seen == id) return fail("config.permission", {{"permission", id}}, "permissions include each other in a cycle");
  std::string_view plugin_name;
  const Permission* p = find_permission(manifests, id, &plugin_name);
  if (!p) return fail("config.permission", {{"permission", id}}, "no plugin manifest has this permission");
  // Permissions may overlap: the set keeps one entry for a command admitted twice.
  for (const auto& c : p->commands) out.insert("plugin:" + std::string(plugin_name) + "|" + c);
  path.push_back(id);
  for (const auto& inc : p->includes) {
    auto r = expand(manifests, inc, out, path);
    if (!r) return r;
  }
  // Only ancestors stay on the path, so a permission reached through two separate branches is
  // expanded twice and not taken for a cycle.
  path.pop_back();
  return {};
}

}  // namespace

const std::vector<PluginManifest>& shell_permission_manifests() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const std::vector<PluginManifest> manifests = make_manifests();
  return manifests;
}

// An empty list of grants resolves to an empty set, which admits no plugin command.
Result<std::set<std::string>> resolve_grants(const std::vector<PluginManifest>& manifests,
                                             const std::vector<std::string>& grants) {
  std::set<std::string> out;
  for (const auto& g : grants) {
    // Each grant starts with an empty path, so naming the same grant twice is no cycle.
    std::vector<std::string> path;
    auto r = expand(manifests, g, out, path);
    if (!r) return std::unexpected(std::move(r).error());
  }
  return out;
}

}  // namespace platform::shell
