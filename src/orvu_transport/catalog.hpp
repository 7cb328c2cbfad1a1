#pragma once
// The message catalogue: every failure the back end reports to the user (and
// the tray menu's labels) is a message key with named parameters, turned into
// one German or English text here, at the moment it is shown.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvu_transport {

enum class Language : std::uint8_t { German = 0, English = 1 };

// The process-wide display language: one atomic byte, German from process
// start until the launch setup sets it from the settings. Read and written
// without ordering and without a lock; a rendering that races a switch uses
// whichever language its single read saw.
class CatalogLanguage {
 public:
  static Language get() noexcept;
  // The one writer: the launch setup and the set_language command.
  static void set(Language language) noexcept;
};

// Ordered (name, value) pairs; the name is bare ("path", not "{path}").
// Same shape as platform::Error::params.
using Params = std::vector<std::pair<std::string, std::string>>;

// Renders `key` in the current language. Never fails:
// - English looks in the English table, German (or an English miss) in the
//   German table; a key neither holds is its own template.
// - Every "{name}" whose name has a parameter becomes that parameter's value
//   (the first one of that name); other braces stay as written.
// - Values are inserted verbatim in one pass over the template and never
//   scanned again, so data such as a host named "{path}" shows as itself.
std::string translate(std::string_view key, const Params& params = {});
// The same in a given language, for messages built from several parts that
// must agree on one language read once.
std::string translate(Language language, std::string_view key, const Params& params = {});

// True when the catalogue holds `key` (both tables hold the same keys).
bool catalog_has(std::string_view key);

struct CatalogEntry {
  std::string_view key;
  std::string_view text;
};
// One language's table exactly as built in, sorted by key; no fallback.
std::span<const CatalogEntry> catalog_table(Language language);

}  // namespace orvu_transport
