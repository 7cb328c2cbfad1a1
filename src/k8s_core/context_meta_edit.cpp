/*
 * Changes the user's settings for single contexts in a ContextStore and saves them to disk. The
 * functions that write resolve the id first, work on a copy of the stored metadata and hand it to
 * put_context_meta, which updates memory and rewrites the file. Most go through change_meta, which
 * keeps the new value in memory when the save fails; change_alert_rules puts the old entry back
 * instead.
 */
#include "k8s_core/context_meta_edit.hpp"

#include <boost/json/value.hpp>

#include <functional>
#include <utility>

#include "platform/text_case.hpp"

namespace k8s_core {

namespace {

// The shared sequence of every setter: resolve among the discovered contexts,
// take the stored metadata, change one field, put it back (which saves the
// whole document), resolve again for the answer.
EntryResult change_meta(ContextStore& store, std::string_view id, const std::function<void(ContextMeta&)>& change) {
  // An unknown id ends here, before anything is changed, so no settings are stored for a context
  // that cannot be resolved.
  if (auto known = resolve_context(store, id); !known) return std::unexpected(std::move(known).error());
  ContextMeta meta = get_context_meta(store.document.contexts, id);
  // The callback runs at most once per call, which is why the setters below may move their
  // captured arguments out.
  change(meta);
  if (auto saved = put_context_meta(store.document, store.metadata_path, std::string(id), std::move(meta)); !saved)
    return std::unexpected(std::move(saved).error());
  return resolve_context(store, id);
}

}  // namespace

std::uint32_t next_pin_position(const ContextMetaMap& contexts) {
  // Empty means that nothing is pinned yet, which a plain 0 could not tell from a pin at position
  // 0. With pins at 0 and 4 and an unpinned context at 9, the result is 5.
  std::optional<std::uint32_t> highest;
  for (const auto& [id, meta] : contexts)
    if (meta.pinned && (!highest || meta.order > *highest)) highest = meta.order;
  if (!highest) return 0;
  // Unsigned arithmetic: the highest possible order wraps to 0.
  return static_cast<std::uint32_t>(*highest + 1u);
}

EntryResult set_context_pinned(ContextStore& store, std::string_view id, bool pinned) {
  const std::uint32_t next = next_pin_position(store.document.contexts);
  return change_meta(store, id, [&](ContextMeta& m) {
    // A context that is already pinned keeps its place. Unpinning leaves the old order in the
    // entry, and pinning again replaces it, so the context comes back at the end.
    if (pinned && !m.pinned) m.order = next;
    m.pinned = pinned;
  });
}

EntryResult set_context_production(ContextStore& store, std::string_view id, bool is_production) {
  return change_meta(store, id, [&](ContextMeta& m) { m.is_production = is_production; });
}

EntryResult set_context_color(ContextStore& store, std::string_view id, std::optional<ContextColor> color) {
  return change_meta(store, id, [&](ContextMeta& m) { m.color = color; });
}

EntryResult set_context_display_name(ContextStore& store, std::string_view id, std::optional<std::string> name) {
  // A name of nothing but white space counts as no name. Other names are stored as given, with any
  // spaces around them.
  if (name && platform::text::trim_unicode_space(*name).empty()) name.reset();
  return change_meta(store, id, [&](ContextMeta& m) { m.display_name = std::move(name); });
}

EntryResult set_context_tunnel(ContextStore& store, std::string_view id, std::optional<TunnelConfig> tunnel) {
  // The tunnel is replaced as a whole, not merged field by field; an empty optional removes it.
  return change_meta(store, id, [&](ContextMeta& m) { m.tunnel = std::move(tunnel); });
}

EntryResult set_context_prometheus(ContextStore& store, std::string_view id,
                                   std::optional<PrometheusConfig> prometheus) {
  return change_meta(store, id, [&](ContextMeta& m) { m.prometheus = std::move(prometheus); });
}

std::expected<std::vector<AlertRule>, CoreError> change_alert_rules(
    ContextStore& store, std::string_view id, const std::function<void(std::vector<AlertRule>&)>& change) {
  if (auto known = resolve_context(store, id); !known) return std::unexpected(std::move(known).error());
  auto& contexts = store.document.contexts;
  // Empty records that the context had no entry at all. Undoing then has to erase the new entry,
  // not store a default one.
  std::optional<ContextMeta> before;
  if (auto it = contexts.find(std::string(id)); it != contexts.end()) before = it->second;
  ContextMeta meta = get_context_meta(contexts, id);
  change(meta.alerts);
  if (auto saved = put_context_meta(store.document, store.metadata_path, std::string(id), std::move(meta)); !saved) {
    // put_context_meta has already changed the map when the save fails, so the old state is
    // restored here and memory does not hold rules that were not saved.
    if (before)
      contexts.insert_or_assign(std::string(id), std::move(*before));
    else
      contexts.erase(std::string(id));
    return std::unexpected(std::move(saved).error());
  }
  auto entry = resolve_context(store, id);
  if (!entry) return std::unexpected(std::move(entry).error());
  return std::move(entry->meta.alerts);
}

std::expected<std::optional<ContextColor>, CoreError> color_argument(const std::optional<std::string>& text) {
  if (!text) return std::optional<ContextColor>{};
  // Wrapping the text as a JSON value applies the same colour rule as for the file, so both accept
  // the same spellings.
  auto parsed = parse_context_color(boost::json::value(*text));
  if (!parsed) {
    // The rule's own text is what the user reads inside the metadata message.
    auto rule = std::move(parsed).error();
    return std::unexpected(
        CoreError{CoreError::MetadataParse{platform::Error::make("json.field", {{"message", rule}}, rule)}});
  }
  return *parsed;
}

// The place in the list becomes the order: b, a gives b = 0 and a = 1. An id listed twice keeps
// its later place, contexts not listed keep their order, and an empty list succeeds without a
// save.
std::expected<void, CoreError> reorder_contexts(ContextStore& store, const std::vector<std::string>& ids) {
  for (std::size_t position = 0; position < ids.size(); ++position) {
    const auto& id = ids[position];
    if (auto known = resolve_context(store, id); !known) return std::unexpected(std::move(known).error());
    ContextMeta meta = get_context_meta(store.document.contexts, id);
    meta.order = static_cast<std::uint32_t>(position);
    // The document is saved after each id, so an error at the third one leaves the first two with
    // their new order.
    if (auto saved = put_context_meta(store.document, store.metadata_path, id, std::move(meta)); !saved)
      return std::unexpected(std::move(saved).error());
  }
  return {};
}

}  // namespace k8s_core
