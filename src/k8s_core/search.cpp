/*
 * Finds Kubernetes objects by a lower-cased substring of their name. For each watch the caller
 * calls begin_watch and then offers its objects or rows; matching ones become candidates that only
 * point into the caller's data. take_hits ranks these, builds rows for the best and empties the
 * list.
 */
#include "k8s_core/search.hpp"

#include <boost/json/string.hpp>

#include <algorithm>

#include "k8s_core/json_lookup.hpp"
#include "k8s_core/summary.hpp"
#include "platform/text_case.hpp"

namespace k8s_core {

namespace bj = boost::json;

bj::object to_json(const ObjectHit& hit) {
  bj::object o;
  o.reserve(2);
  o.emplace("gvk", to_json(hit.gvk));
  o.emplace("row", to_json(hit.row));
  return o;
}

bj::array to_json(const std::vector<ObjectHit>& hits) {
  bj::array a;
  a.reserve(hits.size());
  for (const ObjectHit& h : hits) a.emplace_back(to_json(h));
  return a;
}

namespace {

// The view points into the object's own string; a missing name gives an empty view, which no
// needle matches.
std::string_view name_of(const bj::value& object) {
  const bj::string* name = json_lookup::string_at(json_lookup::object_at(object.if_object(), "metadata"), "name");
  if (!name) return {};
  return {name->data(), name->size()};
}

}  // namespace

std::optional<std::string> search_needle(std::string_view query) {
  const std::string_view trimmed = platform::text::trim_unicode_space(query);
  if (trimmed.empty()) return std::nullopt;
  return platform::text::lower_unicode(trimmed);
}

ObjectSearch::ObjectSearch(std::string_view query, std::optional<std::uint64_t> limit)
    : needle_(search_needle(query)), limit_(limit.value_or(kDefaultSearchLimit)) {}

void ObjectSearch::begin_watch(const Gvk& gvk) { watches_.push_back(gvk); }

bool ObjectSearch::matches(std::string_view name) {
  // Lower-casing can lengthen UTF-8 text, at most from two bytes to three (Ⱥ to ⱥ), so a shorter
  // name may still match. With a 9-byte needle, names under 6 bytes are skipped.
  if (finds_nothing() || name.size() < needle_->size() * 2 / 3) return false;
  // Most names are lower-case ASCII already (Kubernetes demands it of most
  // kinds): those are searched as they are, without a lower-cased copy.
  const bool lower_ascii = std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !(b >= 'A' && b <= 'Z');
  });
  if (lower_ascii) return name.find(*needle_) != std::string_view::npos;
  platform::text::lower_unicode_into(name, lowered_);
  return lowered_.find(*needle_) != std::string::npos;
}

void ObjectSearch::offer(const bj::value& object) {
  // Without a begun watch, the index watches_.size() - 1 below would wrap around.
  if (watches_.empty()) return;
  const std::string_view name = name_of(object);
  if (matches(name)) candidates_.push_back({name, candidates_.size(), watches_.size() - 1, &object, nullptr});
}

void ObjectSearch::offer_row(const ResourceRow& row) {
  if (watches_.empty()) return;
  if (matches(row.name)) candidates_.push_back({row.name, candidates_.size(), watches_.size() - 1, nullptr, &row});
}

std::vector<ObjectHit> ObjectSearch::take_hits() {
  std::vector<ObjectHit> hits;
  if (finds_nothing()) return hits;
  // Shorter names come first, so "web" precedes "api-1". partial_sort is not stable, so the offer
  // order must settle equal names.
  const auto before = [](const Candidate& a, const Candidate& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    const int c = a.name.compare(b.name);  // bytes, compared unsigned
    if (c != 0) return c < 0;
    return a.order < b.order;
  };
  // The minimum is taken in 64 bits, so a huge limit is cut to the candidate count before the
  // cast.
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit_, candidates_.size()));
  std::partial_sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keep), candidates_.end(),
                    before);
  hits.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) {
    const Candidate& c = candidates_[i];
    const Gvk& gvk = watches_[c.watch];
    hits.push_back({gvk, c.row ? *c.row : summarize_object(*c.object, gvk.kind)});
  }
  // Drops the pointers into the caller's data, which need not outlive this call.
  candidates_.clear();
  return hits;
}

}  // namespace k8s_core
