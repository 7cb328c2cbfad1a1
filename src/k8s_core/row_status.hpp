#pragma once
// The health of one summary row of a resource kind, as the rows show it and as
// alert predicates test it.
#include <cstdint>
#include <array>
#include <string_view>

namespace k8s_core {

enum class RowStatus : std::uint8_t { Ok, Warning, Error, Unknown };

// The lower-case word of each status, in the order of the enumeration.
inline constexpr std::array<std::string_view, 4> kRowStatusWords = {"ok", "warning", "error", "unknown"};

constexpr std::string_view row_status_word(RowStatus s) {
  switch (s) {
    case RowStatus::Ok: return "ok";
    case RowStatus::Warning: return "warning";
    case RowStatus::Error: return "error";
    case RowStatus::Unknown: return "unknown";
  }
  return "unknown";
}

}  // namespace k8s_core
