#include "platform/shell/window_logic.hpp"

#include <algorithm>

#include <boost/json.hpp>

#include "platform/log.hpp"

namespace platform::shell {

namespace bj = boost::json;

namespace {

constexpr std::string_view kTarget = "platform::shell::window";

std::string_view scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (char c : url.substr(0, colon))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return {};
  return url.substr(0, colon);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string str_or_empty(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool bool_or_false(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }
std::string app_url() { return app_origin() + "/"; }

bool is_app_url(std::string_view url) {
  // The origin must end where the path begins: "orvu://localhost.evil/" is
  // not ours (the scheme is ours alone anyway, but the host is checked too).
  std::string origin = app_origin();
  if (url.size() < origin.size() || !iequals(url.substr(0, origin.size()), origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

const assets::EmbeddedFile* resolve_app_path(std::string_view path) {
  if (path.empty() || path == "/") return assets::find("/index.html");
  if (auto* f = assets::find(path)) return f;
  std::string p(path);
  LOG_DEBUG(kTarget, "no embedded file", {"path", p});
  if (auto* f = assets::find(p + ".html")) return f;
  LOG_DEBUG(kTarget, "no embedded file", {"path", p + ".html"});
  std::string dir = p.ends_with('/') ? p.substr(0, p.size() - 1) : p;
  if (auto* f = assets::find(dir + "/index.html")) return f;
  LOG_DEBUG(kTarget, "no embedded file", {"path", dir + "/index.html"});
  return assets::find("/index.html");
}

NavigationVerdict classify_navigation(std::string_view url, bool user_gesture) {
  if (is_app_url(url)) return NavigationVerdict::Allow;
  std::string_view scheme = scheme_of(url);
  bool external = iequals(scheme, "https") || iequals(scheme, "http") || iequals(scheme, "mailto");
  // Without a user's click a page must not make the system open anything.
  if (external && user_gesture) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

FileDialogOptions read_file_dialog_options(const bj::value& options) {
  FileDialogOptions out;
  if (!options.is_object()) return out;
  const auto& o = options.as_object();
  out.title = str_or_empty(o, "title");
  out.multiple = bool_or_false(o, "multiple");
  out.directory = bool_or_false(o, "directory");
  out.default_path = str_or_empty(o, "defaultPath");
  if (auto* fs = o.if_contains("filters"); fs && fs->is_array()) {
    for (const auto& f : fs->as_array()) {
      if (!f.is_object()) continue;
      FileFilter filter;
      filter.name = str_or_empty(f.as_object(), "name");
      if (auto* ex = f.as_object().if_contains("extensions"); ex && ex->is_array()) {
        for (const auto& e : ex->as_array()) {
          if (!e.is_string() || e.as_string().empty()) continue;
          std::string_view ext = e.as_string();
          if (ext.starts_with('.')) ext.remove_prefix(1);
          filter.patterns.push_back(ext == "*" ? std::string("*") : "*." + std::string(ext));
        }
      }
      if (filter.patterns.empty()) continue;
      if (filter.name.empty()) filter.name = filter.patterns.front();
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

std::string expand_home(std::string_view path, const std::optional<std::filesystem::path>& home) {
  if (!home || path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return std::string(path);
  std::string out = home->string();
  if (path.size() > 2) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += path.substr(2);
  }
  return out;
}

namespace {
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::vector<std::string> web_view_languages(const std::vector<std::string>& locale_names) {
  std::vector<std::string> out;
  for (std::string_view name : locale_names) {
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::string_view language = name.substr(0, name.find('_'));
    std::string_view region = language.size() < name.size() ? name.substr(language.size() + 1) : std::string_view{};
    if (language.size() < 2 || language.size() > 3 || !all_of(language, ascii_alpha)) continue;
    std::string tag;
    for (char c : language) tag += static_cast<char>(c | 0x20);
    if (!region.empty()) {
      bool letters = region.size() == 2 && all_of(region, ascii_alpha);
      bool digits = region.size() == 3 && all_of(region, ascii_digit);
      if (!letters && !digits) continue;
      tag += '-';
      for (char c : region) tag += letters ? static_cast<char>(c & ~0x20) : c;
    }
    if (std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  }
  if (out.empty()) out.push_back("en-US");
  return out;
}

}  // namespace platform::shell
