/*
 * Picks an error's visible text: its own detail when the catalogue lacks the key, otherwise the
 * translated key.
 */
#include "orvu_transport/error_text.hpp"

namespace orvu_transport {

std::string error_text(const platform::Error& error) { return error_text(error, CatalogLanguage::get()); }

std::string error_text(const platform::Error& error, Language language) {
  if (!catalog_has(error.key) && !error.detail.empty()) return error.detail;
  return translate(language, error.key, error.params);
}

}  // namespace orvu_transport
