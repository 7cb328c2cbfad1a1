#pragma once
// The objects one watch currently holds: a map from (namespace, name) to a
// shared, immutable copy of each object, behind a reader-writer lock.
//
// Readers copy the shared references under the shared lock and work on them
// after releasing it. The one writer (the watch task) takes the exclusive
// lock per applied or deleted object; a re-list fills a side buffer without
// any lock and swaps it in whole when the list completes, so readers keep
// seeing the previous objects until the new set is complete. Objects are
// never changed in place: a new version replaces the reference.
//
// Beside each object the store keeps the summary row the watch made for it,
// and that row's JSON text, so readers share them instead of making one per
// object on every call: search and node allocation read the rows, snapshots
// and resyncs of tens of thousands of rows join the texts.
#include <boost/json/value.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "k8s_core/resource_row.hpp"

namespace k8s_core {

using ObjectPtr = std::shared_ptr<const boost::json::value>;
using RowPtr = std::shared_ptr<const ResourceRow>;
// A row's compact JSON text (as append_json writes it).
using RowText = std::shared_ptr<const std::string>;

// One stored object, its row and the row's text (both null when the writer
// gave no row).
struct StoredObject {
  ObjectPtr object;
  RowPtr row;
  RowText row_json;
};

// The JSON text of a row.
RowText row_text(const ResourceRow& row);

// Where an object lives: metadata.namespace ("" when cluster-scoped) and
// metadata.name ("" when absent or not text).
struct ObjectRef {
  std::string namespace_;
  std::string name;

  static ObjectRef of(const boost::json::value& object);
  auto operator<=>(const ObjectRef&) const = default;
};

namespace detail {
struct StoreState {
  mutable std::shared_mutex mutex;
  std::map<ObjectRef, StoredObject> objects;
};
}  // namespace detail

// The read side; copies share the store.
class StoreReader {
 public:
  StoreReader() = default;
  explicit StoreReader(std::shared_ptr<const detail::StoreState> st) : st_(std::move(st)) {}

  // The references of all objects, in (namespace, name) order.
  std::vector<ObjectPtr> snapshot() const;
  // The objects with their rows, in the same order.
  std::vector<StoredObject> entries() const;
  // One row per object, in the same order: the stored row, or one made with
  // summarize_object as a `kind` where the writer gave none.
  std::vector<RowPtr> rows(std::string_view kind) const;
  // The JSON texts of the same rows, in the same order.
  std::vector<RowText> row_texts(std::string_view kind) const;
  // Both, of one moment of the store.
  std::pair<std::vector<RowPtr>, std::vector<RowText>> rows_and_texts(std::string_view kind) const;
  // One object, or null.
  ObjectPtr get(std::string_view namespace_, std::string_view name) const;
  // One object with its row and text, or nothing. Cluster-scoped objects
  // are filed under the namespace "" (see ObjectRef).
  std::optional<StoredObject> find(std::string_view namespace_, std::string_view name) const;
  std::size_t size() const;

 private:
  std::shared_ptr<const detail::StoreState> st_;
};

// The write side, held by the watch task alone.
class StoreWriter {
 public:
  StoreWriter() = default;
  explicit StoreWriter(std::shared_ptr<detail::StoreState> st) : st_(std::move(st)) {}

  // Insert or replace the object under its reference.
  void apply(ObjectPtr object, RowPtr row = nullptr);
  // Remove the object's reference.
  void remove(const boost::json::value& object);
  // A list begins: an empty side buffer; the store keeps its content.
  void init();
  // A listed object goes to the side buffer (no lock taken).
  void init_apply(ObjectPtr object, RowPtr row = nullptr);
  // The list completed: the side buffer becomes the content at once; the
  // old content is dropped. Without a preceding init() the store is emptied,
  // as a completed empty list says.
  void init_done();

  StoreReader reader() const { return StoreReader(st_); }

 private:
  std::shared_ptr<detail::StoreState> st_;
  std::optional<std::map<ObjectRef, StoredObject>> side_;
};

// A new, empty store: its writer (hand it to the watch task) and a reader.
std::pair<StoreWriter, StoreReader> make_store();

}  // namespace k8s_core
