#pragma once
// The user's changes to the metadata of discovered contexts: pin and unpin,
// production mark, colour, display name, SSH tunnel, Prometheus connection and
// the order of several contexts. Each change goes through one sequence: the
// id is resolved among the discovered contexts (an id that only has an entry
// in the document is unknown), the stored metadata is taken (the default when
// there is none), one field changes, the whole document is saved, and the
// context's fresh list entry is the answer.
//
// A failed save leaves the change in memory (the document's own rule: the
// next successful save writes it). Nothing here sends an event or touches a
// cluster session; sessions read the tunnel and Prometheus connection when
// they connect.
//
// Every function expects the store's lock to be held by the caller.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/context_meta.hpp"
#include "k8s_core/context_store.hpp"
#include "k8s_core/core_error.hpp"

namespace k8s_core {

using EntryResult = std::expected<ContextEntry, CoreError>;

// The order a context gets when it is newly pinned: the highest order among
// the pinned entries of the whole document (contexts no longer discovered
// included) plus one, wrapping from 4,294,967,295 to 0; 0 when nothing is
// pinned.
std::uint32_t next_pin_position(const ContextMetaMap& contexts);

// Pinning a context that was not pinned moves it behind every pinned one;
// unpinning keeps its order, and pinning a pinned one keeps its order (the
// document is saved all the same).
EntryResult set_context_pinned(ContextStore& store, std::string_view id, bool pinned);
EntryResult set_context_production(ContextStore& store, std::string_view id, bool is_production);
// None clears the colour.
EntryResult set_context_color(ContextStore& store, std::string_view id, std::optional<ContextColor> color);
// None, or a text that is empty once Unicode white space is trimmed from both
// ends, clears the name; any other text is stored exactly as given.
EntryResult set_context_display_name(ContextStore& store, std::string_view id, std::optional<std::string> name);
// The whole tunnel is replaced; none clears it.
EntryResult set_context_tunnel(ContextStore& store, std::string_view id, std::optional<TunnelConfig> tunnel);
// The whole connection is replaced; none clears it. The token in the
// credential store is not touched.
EntryResult set_context_prometheus(ContextStore& store, std::string_view id,
                                   std::optional<PrometheusConfig> prometheus);

// Changes the context's alert rule list with `change` and saves the whole
// document. Unlike the other setters, a failed save puts the previous
// metadata back: the rule commands promise that memory and disk stay as they
// were, and a rule list kept only in memory would reach the runner at the
// next connect although contexts.json never held it. The answer is the
// stored list.
std::expected<std::vector<AlertRule>, CoreError> change_alert_rules(
    ContextStore& store, std::string_view id, const std::function<void(std::vector<AlertRule>&)>& change);

// The colour argument of the colour command: none clears; a text follows the
// document's colour rule, and a text that breaks it is MetadataParse with the
// rule's text.
std::expected<std::optional<ContextColor>, CoreError> color_argument(const std::optional<std::string>& text);

// Gives each id its position in `ids` (from 0) as its order, one id after
// another, saving the document once per id. The first unknown id or failed
// save ends it with that error: the ids before it keep their new order, that
// id and the ones after it are unchanged. An id given twice ends at its later
// position; pinned flags and contexts not listed are untouched; an empty list
// writes nothing.
std::expected<void, CoreError> reorder_contexts(ContextStore& store, const std::vector<std::string>& ids);

}  // namespace k8s_core
