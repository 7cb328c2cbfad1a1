#pragma once
// The decisions of the window backend that need no display: the window's
// configuration, which embedded file a request of the application's scheme
// answers, what happens to a navigation, how the page's file-dialog options
// read, and the frames' text as the web view's arguments need it. Kept apart
// from the GTK code so they are tested without a window.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/assets.hpp"

namespace platform::shell {

// The one window, as the application's configuration describes it.
// A window icon as raw pixels: rows from the top, four bytes per pixel (red,
// green, blue, alpha; not premultiplied).
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // the embedded page, through the application's scheme
  // Set only in a development build: the window loads this loopback address
  // (the interface's development server) instead of the embedded files.
  std::string dev_url;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool center = false;  // false: the system places the window
  bool dark = true;     // the frame follows the dark theme whatever the system's
  bool decorations = true;  // the system's title bar and frame
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  // The shell takes files dropped on the window; the web view never
  // navigates to a dropped file.
  bool drag_drop_enabled = true;
};

// The scheme that serves the embedded interface to the window, and the host
// its addresses carry. A fixed origin keeps the page's local storage across
// runs.
inline constexpr std::string_view kAppScheme = "orvu";
inline constexpr std::string_view kAppHost = "localhost";
std::string app_origin();  // "orvu://localhost"
std::string app_url();     // "orvu://localhost/"

// True when `url` belongs to the application's own content.
bool is_app_url(std::string_view url);

// The embedded file a request path of the scheme answers: an empty path is
// "/index.html"; otherwise the path itself, then the path with ".html", then
// with "/index.html", and last "/index.html". Null when not even the page is
// embedded.
const assets::EmbeddedFile* resolve_app_path(std::string_view path);

enum class NavigationVerdict {
  Allow,           // the application's own content
  OpenExternally,  // refused here, handed to the system browser
  Refuse,          // refused and dropped
};
// A navigation of the window (or a request for a new window). Only the
// application's scheme loads in the window; web and mail addresses go to the
// system's browser when the user asked for them (a click), anything else is
// dropped.
NavigationVerdict classify_navigation(std::string_view url, bool user_gesture);

// The options of the open and save dialogs as the page sends them.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.yaml"
};
struct FileDialogOptions {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::string default_path;  // a folder, or a file (its folder and name)
};
// Reads {title, filters: [{name, extensions: ["yaml"]}], multiple, directory,
// defaultPath}; unknown keys are ignored, wrong types read as absent. An
// extension "*" matches every file.
FileDialogOptions read_file_dialog_options(const boost::json::value& options);

// A dialog's start path with a leading "~" (alone or before "/") taken as the
// home folder, since the page cannot know it ("~/.ssh" for the key picker).
// Without a home folder, or without a leading "~", the path stays as given.
std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home);

// The web view's preferred languages as BCP 47 tags ("de-DE"), from the
// process's locale names in order of preference (g_get_language_names:
// "de_DE.UTF-8", "de_DE", "de", "C"). The codeset and modifier go, "C" and
// "POSIX" are no language, and a name that is no language tag is skipped.
// Without any, "en-US": the page's navigator.language must always be a tag
// Intl accepts, or a library that formats numbers at load stops the page.
std::vector<std::string> web_view_languages(const std::vector<std::string>& locale_names);

// Frames handed to the page in one call: at least one, and more while the
// batch stays under this size, so a burst of small messages costs one
// script call per main-loop turn and one large answer is not held back.
inline constexpr std::size_t kMaxBatchBytes = 4u * 1024 * 1024;

}  // namespace platform::shell
