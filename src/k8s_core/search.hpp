#pragma once
// Object search by name over what the running watches hold. The caller walks
// the watches (under the hub lock) and offers every stored object or cached
// row; only names are compared while offering, and summary rows are made for
// the hits that survive the ranking, so a search over tens of thousands of
// objects costs one lower-casing and one substring test per object.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/gvk.hpp"
#include "k8s_core/resource_row.hpp"

namespace k8s_core {

// Hits answered when the caller names no limit.
inline constexpr std::uint64_t kDefaultSearchLimit = 20;

struct ObjectHit {
  Gvk gvk;
  ResourceRow row;
};

// {"gvk", "row"} in this order.
boost::json::object to_json(const ObjectHit& hit);
boost::json::array to_json(const std::vector<ObjectHit>& hits);

// The query as names are compared with it: white space trimmed at both ends,
// fully lower-cased; nothing when nothing is left.
std::optional<std::string> search_needle(std::string_view query);

class ObjectSearch {
 public:
  // `limit`: nothing takes the default.
  ObjectSearch(std::string_view query, std::optional<std::uint64_t> limit);

  // A blank query or a limit of 0 finds nothing: the caller answers [] without
  // walking (or locking) anything.
  bool finds_nothing() const { return !needle_ || limit_ == 0; }

  // Starts the objects of one watch; offers that follow belong to it.
  void begin_watch(const Gvk& gvk);

  // Offers one stored object of the current watch. The object must stay alive
  // and unchanged until take_hits().
  void offer(const boost::json::value& object);
  // Offers the row the watch already made for one of its objects (same
  // lifetime rule).
  void offer_row(const ResourceRow& row);

  // The hits ranked by name length in bytes, then by the bytes of the names
  // as they are, then by the order they were offered in; at most `limit`.
  std::vector<ObjectHit> take_hits();

 private:
  struct Candidate {
    std::string_view name;
    std::size_t order;
    std::size_t watch;
    const boost::json::value* object;  // or
    const ResourceRow* row;
  };
  bool matches(std::string_view name);

  std::optional<std::string> needle_;
  std::uint64_t limit_;
  std::vector<Gvk> watches_;
  std::vector<Candidate> candidates_;
  std::string lowered_;  // reused buffer
};

}  // namespace k8s_core
