/*
 * Turns start-at-login on and off by writing, reading and deleting a desktop entry in an autostart
 * folder. Both backends answer through the same Autostart interface: one works on the entry file,
 * the other answers each call with a fixed error text. The file backend keeps no enabled flag, so
 * each query looks at the disk and sees changes made by other programs. The plugin exposes a
 * backend as three commands, and registration hands the same backend to the shell as managed
 * state, so commands and native callers act on one object.
 */
#include "platform/shell/autostart.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace platform::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrorKey = "autostart.failed";

Error failure(std::string text) { return Error::make(std::string(kErrorKey), {}, std::move(text)); }

std::string os_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// The general escapes of a string value in a desktop entry.
std::string escape_string_value(std::string_view s) {
  // One pass over the input, so a backslash added by an escape is not escaped again: a tab becomes
  // \t, while a literal backslash followed by t becomes \\t.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  // A value's leading blank would be taken for the space after "=".
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// The value of `key` in the main group, as written (no unescaping: the keys
// read here hold plain booleans).
std::optional<std::string> main_group_value(const std::string& text, std::string_view key) {
  std::string_view rest = text;
  // Stays false until the main header is met, and each later group header sets it again, so a key
  // of the same name in another group is not picked up.
  bool in_main = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Without this, a file with CRLF line ends would fail the exact header comparison below and
    // appear to have no main group.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
    // Keys match exactly and case-sensitively, and the first match wins; later duplicates are not
    // looked at.
    if (k != key) continue;
    std::string_view v = line.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    return std::string(v);
  }
  return std::nullopt;
}

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(XdgAutostartEntry e) : entry_(std::move(e)) {}

  Result<bool> is_enabled() override {
    auto path = file();
    std::error_code ec;
    auto st = fs::status(path, ec);
    // Tested before ec, because a missing file can set ec as well; in the other order "not
    // enabled" would be reported as a failure.
    if (st.type() == fs::file_type::not_found) return false;
    if (ec) return std::unexpected(failure(fmt::format("could not read the autostart entry {}: {}", path.string(), os_text(ec))));
    if (!fs::is_regular_file(st))
      return std::unexpected(failure(fmt::format("the autostart entry {} is not a file", path.string())));
    std::ifstream in(path, std::ios::binary);
    if (!in)
      return std::unexpected(failure(fmt::format("could not read the autostart entry {}: {}", path.string(), os_text(errno))));
    std::string text{std::istreambuf_iterator<char>(in), {}};
    // The desktop's own switch: a session that was told not to start the
    // entry leaves the file in place with one of these.
    if (main_group_value(text, "Hidden") == "true") return false;
    // A missing key yields nullopt, which equals neither string, so an entry without these
    // switches counts as enabled.
    if (main_group_value(text, "X-GNOME-Autostart-enabled") == "false") return false;
    return true;
  }

  Result<void> enable() override {
    auto path = file();
    std::error_code ec;
    fs::create_directories(entry_.folder, ec);
    if (ec)
      return std::unexpected(
          failure(fmt::format("could not create the autostart folder {}: {}", entry_.folder.string(), os_text(ec))));
    // The text is built afresh rather than merged with the old entry, so enabling again also drops
    // a Hidden=true that had switched it off.
    auto w = json::write_file_atomic(path, desktop_entry_text(entry_));
    if (!w) {
      const auto& e = w.error();
      std::string why = e.param("error").empty() ? e.describe() : e.param("error");
      return std::unexpected(failure(fmt::format("could not write the autostart entry {}: {}", path.string(), why)));
    }
    return {};
  }

  Result<void> disable() override {
    auto path = file();
    std::error_code ec;
    fs::remove(path, ec);  // false without error when it is not there
    if (ec)
      return std::unexpected(failure(fmt::format("could not remove the autostart entry {}: {}", path.string(), os_text(ec))));
    return {};
  }

 private:
  // All three operations get their path here, so they agree on the file as long as folder and
  // identifier stay unchanged.
  fs::path file() const { return entry_.folder / (entry_.identifier + ".desktop"); }
  XdgAutostartEntry entry_;
};

// Lets callers hold a usable object where autostart cannot work: they get an error to show instead
// of having to test for null.
class UnavailableAutostart final : public Autostart {
 public:
  explicit UnavailableAutostart(std::string text) : text_(std::move(text)) {}
  Result<bool> is_enabled() override { return std::unexpected(failure(text_)); }
  Result<void> enable() override { return std::unexpected(failure(text_)); }
  Result<void> disable() override { return std::unexpected(failure(text_)); }

 private:
  std::string text_;
};

}  // namespace

std::string desktop_exec_value(std::string_view program) {
  std::string quoted = "\"";
  // Two layers are applied in order: quoting for the command line here, then the string escapes on
  // return. A $ becomes \$ and ends up as \\$ in the file; one backslash becomes two, then four. A
  // percent sign is doubled because a single one starts a field code in Exec.
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return escape_string_value(quoted);
}

std::string desktop_entry_text(const XdgAutostartEntry& entry) {
  // Name is escaped here, but the Exec value arrives already escaped; a second pass would double
  // its backslashes.
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_string_value(entry.name), desktop_exec_value(entry.executable.string()));
}

std::shared_ptr<Autostart> xdg_autostart(XdgAutostartEntry entry) {
  return std::make_shared<XdgAutostart>(std::move(entry));
}

std::optional<fs::path> xdg_autostart_folder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty or relative value is treated as unset and falls through to HOME, so the result never
  // depends on the working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home && fs::path(home).is_absolute()) return fs::path(home) / ".config" / "autostart";
  return std::nullopt;
}

Result<fs::path> current_executable() {
  std::error_code ec;
  // The link is resolved by the kernel, so the answer depends neither on argv[0] nor on the
  // working directory.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(failure("the program's own path is unknown: " + os_text(ec)));
  return p;
}

std::shared_ptr<Autostart> unavailable_autostart(std::string text) {
  return std::make_shared<UnavailableAutostart>(std::move(text));
}

Plugin autostart_plugin(std::shared_ptr<Autostart> backend) {
  Plugin p;
  p.name = "autostart";
  // Each command holds its own shared_ptr copy, which keeps the backend alive as long as the
  // command exists.
  p.commands["enable"] = [backend](Invocation& inv) {
    auto r = backend->enable();
    if (r) inv.reply().resolve(nullptr);
    else inv.reply().reject(r.error().detail);
  };
  p.commands["disable"] = [backend](Invocation& inv) {
    auto r = backend->disable();
    if (r) inv.reply().resolve(nullptr);
    else inv.reply().reject(r.error().detail);
  };
  p.commands["is_enabled"] = [backend](Invocation& inv) {
    auto r = backend->is_enabled();
    if (r) inv.reply().resolve(*r);
    else inv.reply().reject(r.error().detail);
  };
  return p;
}

void register_autostart(Shell& shell, std::shared_ptr<Autostart> backend) {
  // The plugin takes its copy first; moving the backend into the shell before this would leave the
  // commands with a null pointer.
  shell.register_plugin(autostart_plugin(backend));
  shell.manage<Autostart>(std::move(backend));
}

std::shared_ptr<Autostart> autostart_of(const Shell& shell) { return shell.state<Autostart>(); }

}  // namespace platform::shell
