/*
 * Assembles the application's start-up record from the build settings and the table of interface
 * files, and refuses a record that breaks its rules. build_app_config fills in the identity and
 * window, checks the updater settings, stores them as JSON under `plugins`, resolves the window's
 * grants and hands the finished record to validate_app_config, so its caller gets either a checked
 * record or a "config.invalid" error. updater_config later reads the same JSON back into typed
 * form, so the key names written in one function must match those read in the other.
 */
#include "k8s_app/app_config.hpp"

#include <boost/json.hpp>

#include "k8s_app/app_icon.hpp"
#include "platform/version.hpp"

namespace k8s_app {

namespace bj = boost::json;
namespace shell = platform::shell;

namespace {

platform::Error invalid(std::string reason) {
  return platform::Error{"config.invalid", {{"reason", reason}}, reason};
}

// "https://host" or "https://host:port", nothing after it.
bool https_origin(std::string_view s) {
  constexpr std::string_view scheme = "https://";
  // The scheme alone, with no host after it, is refused as well.
  if (!s.starts_with(scheme) || s.size() == scheme.size()) return false;
  for (char c : s.substr(scheme.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

bool base64_text(std::string_view s) {
  // Base64 comes in groups of four characters. Empty text fails too, so callers for whom an empty
  // key means "no update check" test for that first.
  if (s.empty() || s.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Padding is accepted only in the last two positions: in a text of 8 characters `=` passes at
    // index 6 or 7 and fails at 5.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              (c == '=' && i + 2 >= s.size());
    if (!ok) return false;
  }
  return true;
}

shell::WindowConfig main_window(const AppIdentity& id, const BuildSettings& settings) {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  // The development address is set beside `url`, not in place of it, and stays unset in a release
  // build.
  if (settings.dev_server) w.dev_url = std::string(kDevServerUrl) + "/";
  w.title = id.product_name;
  w.width = 1440;
  w.height = 900;
  w.min_width = 900;
  w.min_height = 600;
  // Everything else keeps the shell's defaults: placed by the system, dark
  // frame, system decorations, resizable, shown and focused, no full screen,
  // no always-on-top, dropped files handled by the shell.
  return w;
}

}  // namespace

AppIdentity app_identity() {
  return AppIdentity{"orvu k8s", "orvu-k8s", "dev.zelto.orvu.k8s", std::string(platform::kVersion), "k8s-app"};
}

// Answers a value only when at least one non-empty endpoint and a key are found. Entries of the
// wrong type are passed over rather than reported, and a missing installMode leaves install_mode
// empty without turning the updater off.
std::optional<UpdaterConfig> updater_config(const AppConfig& config) {
  auto* u = config.plugins.if_contains("updater");
  if (!u || !u->is_object()) return std::nullopt;
  const auto& o = u->as_object();
  UpdaterConfig out;
  if (auto* e = o.if_contains("endpoints"); e && e->is_array())
    for (const auto& v : e->as_array())
      if (v.is_string() && !v.as_string().empty()) out.endpoints.emplace_back(v.as_string());
  if (auto* k = o.if_contains("pubkey"); k && k->is_string()) out.pubkey = std::string(k->as_string());
  if (auto* w = o.if_contains("windows"); w && w->is_object())
    if (auto* m = w->as_object().if_contains("installMode"); m && m->is_string())
      out.install_mode = std::string(m->as_string());
  if (out.endpoints.empty() || out.pubkey.empty()) return std::nullopt;
  return out;
}

// Stops at the first broken rule, so the error carries one reason even when several apply.
platform::Result<void> validate_app_config(const AppConfig& c) {
  if (c.identity.product_name.empty() || c.identity.identifier.empty() || c.identity.version.empty())
    return std::unexpected(invalid("the application's name, identifier and version must be set"));
  if (c.window.label != "main") return std::unexpected(invalid("the window must be labelled \"main\""));
  if (c.window.width < c.window.min_width || c.window.height < c.window.min_height)
    return std::unexpected(invalid("the window's size is below its minimum size"));
  // An absent updater entry, an empty endpoint list or an empty key passes, because each of them
  // only means that there is no update check.
  if (auto* u = c.plugins.if_contains("updater"); u && u->is_object()) {
    const auto& o = u->as_object();
    if (auto* e = o.if_contains("endpoints"); e && e->is_array())
      for (const auto& v : e->as_array())
        if (!v.is_string() || !v.as_string().starts_with("https://"))
          return std::unexpected(invalid("an updater endpoint is not an HTTPS address"));
    if (auto* k = o.if_contains("pubkey"); k && k->is_string() && !k->as_string().empty() &&
                                          !base64_text(k->as_string()))
      return std::unexpected(invalid("the updater's public key is not base64 text"));
  }
  // Four bytes per pixel make 32 * 32 * 4 = 4,096 bytes. A record without an icon passes.
  if (const auto& icon = c.default_window_icon;
      icon && (icon->width != kAppIconSize || icon->height != kAppIconSize ||
               icon->rgba.size() != static_cast<std::size_t>(kAppIconSize) * kAppIconSize * 4))
    return std::unexpected(invalid("the default window icon is not 32 x 32 pixels of RGBA"));
  // An empty table passes without the page check; as soon as there is one file, /index.html must
  // be among them.
  if (!c.files.empty()) {
    bool page = false;
    std::set<std::string_view> seen;
    for (const auto& f : c.files) {
      if (!f.path.starts_with('/')) return std::unexpected(invalid("an embedded file's path is not absolute"));
      if (!seen.insert(f.path).second) return std::unexpected(invalid("an embedded file's path is repeated"));
      page = page || f.path == "/index.html";
    }
    if (!page) return std::unexpected(invalid("the embedded files have no /index.html"));
  }
  return {};
}

platform::Result<AppConfig> build_app_config(const BuildSettings& settings,
                                             std::span<const platform::assets::EmbeddedFile> files) {
  AppConfig c;
  c.identity = app_identity();
  c.window = main_window(c.identity, settings);

  // The updater's settings. A host with another scheme than HTTPS is refused
  // (the build refuses it first; this holds for any other way in).
  if (!settings.updater_origin.empty() && !https_origin(settings.updater_origin))
    return std::unexpected(invalid("the updater host must be an HTTPS origin (https://host), not \"" +
                                   settings.updater_origin + "\""));
  if (!settings.updater_pubkey.empty() && !base64_text(settings.updater_pubkey))
    return std::unexpected(invalid("the updater's public key is not base64 text"));
  bj::object updater;
  bj::array endpoints;
  // Without an origin the array stays empty, and updater_config then answers that there is no
  // updater.
  if (!settings.updater_origin.empty()) endpoints.emplace_back(settings.updater_origin + std::string(kUpdaterManifestPath));
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = settings.updater_pubkey;
  updater["windows"] = bj::object{{"installMode", "passive"}};
  c.plugins["updater"] = std::move(updater);

  // The window's grants: the shell's default set, dragging the window, the
  // open and save dialogs (no message boxes), notifications, process control
  // and the updater. Start at login is reached only through the
  // application's own commands.
  c.manifests = shell::shell_permission_manifests();
  c.grants = {"core:default",         "window:allow-start-dragging", "dialog:allow-open", "dialog:allow-save",
              "notification:default", "process:default",             "updater:default"};
  // The grants are resolved against the manifests stored just above, so a new grant needs a
  // permission there to match it. A failure ends the build of the record, with the permission's
  // name in the reason.
  auto admitted = shell::resolve_grants(c.manifests, c.grants);
  if (!admitted) return std::unexpected(invalid("permission table: " + admitted.error().detail + ": " +
                                                admitted.error().param("permission")));
  c.admitted = std::move(*admitted);
  // Only the span is copied: the caller's file table must outlive the record.
  c.files = files;
  c.default_window_icon = default_window_icon();

  auto ok = validate_app_config(c);
  if (!ok) return std::unexpected(std::move(ok).error());
  return c;
}

}  // namespace k8s_app
