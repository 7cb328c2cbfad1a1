#pragma once
// A resource kind as commands and stored records name it: group (empty for the
// core group), version and kind.
#include <boost/json/value.hpp>

#include <string>

#include "platform/error.hpp"

namespace k8s_core {

struct GvkDto {
  std::string group;
  std::string version;
  std::string kind;
  bool operator==(const GvkDto&) const = default;
};

// "group" defaults to the core group; "version" and "kind" are required.
platform::Result<GvkDto> gvk_dto_from_json(const boost::json::value& v);
// {"group", "version", "kind"}, every key written.
boost::json::value gvk_dto_to_json(const GvkDto& g);

}  // namespace k8s_core
