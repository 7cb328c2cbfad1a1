#pragma once
// Sets the catalogue language for one test and puts the previous one back, so
// tests that share a process never see each other's language.
#include "orvu_transport/catalog.hpp"

namespace orvu_transport::testing {

class LanguageGuard {
 public:
  explicit LanguageGuard(Language language) : previous_(CatalogLanguage::get()) { CatalogLanguage::set(language); }
  ~LanguageGuard() { CatalogLanguage::set(previous_); }
  LanguageGuard(const LanguageGuard&) = delete;
  LanguageGuard& operator=(const LanguageGuard&) = delete;

 private:
  Language previous_;
};

inline const char* name(Language language) { return language == Language::English ? "en" : "de"; }

}  // namespace orvu_transport::testing
