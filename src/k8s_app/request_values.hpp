#pragma once
// Reading the request record of a stream command (a log, a shell): given as
// an object, its values by key (unknown keys ignored), or as an array of the
// values in the keys' order. The errors are the reader's texts (key
// "args.invalid"), which the command surface shows after the argument's name.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "platform/error.hpp"

namespace k8s_app {

inline platform::Error request_error(std::string cause) {
  return platform::Error::make("args.invalid", {}, std::move(cause));
}

// One value of the request, read by `conv`; its error names the key.
template <class T>
platform::Result<T> request_field(const boost::json::value& v, std::string_view key,
                                  std::expected<T, std::string> (*conv)(const boost::json::value&)) {
  auto r = conv(v);
  if (!r) return std::unexpected(request_error(std::move(r).error() + " (`" + std::string(key) + "`)"));
  return std::move(*r);
}

// The values in the keys' order; absent ones (and those an array leaves
// out) are null pointers. `what` names the request in the type error.
template <std::size_t N>
platform::Result<std::array<const boost::json::value*, N>> request_values(const boost::json::value& v,
                                                                          const std::array<std::string_view, N>& keys,
                                                                          std::string_view what) {
  std::array<const boost::json::value*, N> values{};
  if (const auto* o = v.if_object()) {
    for (std::size_t i = 0; i < N; ++i) values[i] = o->if_contains(keys[i]);
  } else if (const auto* a = v.if_array()) {
    if (a->size() > N)
      return std::unexpected(request_error("invalid length " + std::to_string(a->size()) + ", expected at most " +
                                           std::to_string(N) + " elements"));
    for (std::size_t i = 0; i < a->size(); ++i) values[i] = &(*a)[i];
  } else {
    return std::unexpected(
        request_error("invalid type: expected the " + std::string(what) + " as a map or a sequence"));
  }
  return values;
}

// The first three values, which every pod stream request has: `namespace` and
// `pod` required, `container` optional (null counts as absent).
template <class Request, std::size_t N>
platform::Result<void> read_pod_target(const std::array<const boost::json::value*, N>& v,
                                       const std::array<std::string_view, N>& keys, Request& r,
                                       std::expected<std::string, std::string> (*to_text)(const boost::json::value&)) {
  static_assert(N >= 3);
  for (std::size_t i = 0; i < 2; ++i) {
    if (!v[i]) return std::unexpected(request_error("missing field `" + std::string(keys[i]) + "`"));
    auto t = request_field<std::string>(*v[i], keys[i], to_text);
    if (!t) return std::unexpected(t.error());
    (i == 0 ? r.ns : r.pod) = std::move(*t);
  }
  if (v[2] && !v[2]->is_null()) {
    auto t = request_field<std::string>(*v[2], keys[2], to_text);
    if (!t) return std::unexpected(t.error());
    r.container = std::move(*t);
  }
  return {};
}

}  // namespace k8s_app
