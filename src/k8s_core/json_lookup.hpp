#pragma once
// Lookups of the fixed field names that the row rules read. Boost.JSON's own
// lookup compares every key of a small object byte by byte; comparing the
// length first skips nearly all of them, and the rows of a watch store are
// made tens of thousands of times per snapshot or search.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstring>
#include <string_view>

namespace k8s_core::json_lookup {

// Objects up to this size are scanned; larger ones use the hashed lookup.
inline constexpr std::size_t kScanLimit = 32;

inline const boost::json::value* field(const boost::json::object* o, std::string_view key) {
  if (!o) return nullptr;
  if (o->size() > kScanLimit) return o->if_contains(key);
  for (const auto& kv : *o) {
    const auto k = kv.key();
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return &kv.value();
  }
  return nullptr;
}

inline const boost::json::object* object_at(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = field(o, key);
  return v ? v->if_object() : nullptr;
}

// The text of a field; nothing when it is absent or not a string.
inline const boost::json::string* string_at(const boost::json::object* o, std::string_view key) {
  const boost::json::value* v = field(o, key);
  return v ? v->if_string() : nullptr;
}

}  // namespace k8s_core::json_lookup
