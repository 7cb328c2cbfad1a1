#pragma once
// Errors are values. A user-facing failure is a message key with named
// parameters, rendered into text by the message catalogue at the command
// boundary; `detail` carries an English diagnostic for logs and tests.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct Error {
  std::string key;
  std::vector<std::pair<std::string, std::string>> params;
  std::string detail;

  static Error make(std::string key, std::vector<std::pair<std::string, std::string>> params = {},
                    std::string detail = {}) {
    return Error{std::move(key), std::move(params), std::move(detail)};
  }
  // The value of a named parameter, or empty.
  const std::string& param(std::string_view name) const {
    static const std::string empty;
    for (const auto& [k, v] : params)
      if (k == name) return v;
    return empty;
  }
  // "key {a=1, b=2}: detail", for logs and test failures; never shown to users.
  std::string describe() const {
    std::string s = key;
    if (!params.empty()) {
      s += " {";
      for (size_t i = 0; i < params.size(); ++i) {
        if (i) s += ", ";
        s += params[i].first + "=" + params[i].second;
      }
      s += "}";
    }
    if (!detail.empty()) s += ": " + detail;
    return s;
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string key, std::vector<std::pair<std::string, std::string>> params = {},
                                   std::string detail = {}) {
  return std::unexpected(Error::make(std::move(key), std::move(params), std::move(detail)));
}

// libstdc++ 12 lacks the monadic operations of std::expected; these stand in.
template <class T, class E, class F>
auto and_then(std::expected<T, E>&& r, F&& f) -> decltype(f(std::move(*r))) {
  if (!r) return std::unexpected(std::move(r).error());
  return f(std::move(*r));
}
template <class T, class E, class F>
auto transform(std::expected<T, E>&& r, F&& f) -> std::expected<decltype(f(std::move(*r))), E> {
  if (!r) return std::unexpected(std::move(r).error());
  return f(std::move(*r));
}
template <class T, class E, class F>
auto transform_error(std::expected<T, E>&& r, F&& f) -> std::expected<T, decltype(f(std::move(r).error()))> {
  if (r) return std::move(*r);
  return std::unexpected(f(std::move(r).error()));
}

}  // namespace platform

// ORVU_TRY(auto x, expr);  binds the value of a std::expected or returns its error.
#define ORVU_CONCAT_(a, b) a##b
#define ORVU_CONCAT(a, b) ORVU_CONCAT_(a, b)
#define ORVU_TRY_IMPL(tmp, decl, expr)                       \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)
#define ORVU_TRY(decl, expr) ORVU_TRY_IMPL(ORVU_CONCAT(orvu_try_, __LINE__), decl, expr)
// ORVU_CHECK(expr);  returns the error of a std::expected<void, E>.
#define ORVU_CHECK(expr)                                                    \
  do {                                                                      \
    auto orvu_check_r = (expr);                                             \
    if (!orvu_check_r) return std::unexpected(std::move(orvu_check_r).error()); \
  } while (0)
