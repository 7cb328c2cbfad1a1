/*
 * Turns watch results into a keyed map and hands out shared references to it. Each reader method
 * copies pointers under the shared lock and makes missing rows or texts afterwards from its own
 * copies. The writer does the reverse: it works out the key and the row text first, then holds the
 * exclusive lock only for the map change. Insertion and removal both take their key from
 * ObjectRef::of, so a deleted object finds the entry its applied version made. A re-list runs
 * init, init_apply per object, then init_done.
 */
#include "k8s_core/watch_store.hpp"

#include <mutex>

#include "k8s_core/summary.hpp"

namespace k8s_core {

namespace bj = boost::json;

namespace {
// A null `meta`, an absent field and a value that is not a string all give "", so ObjectRef::of
// needs no error path.
std::string text_at(const bj::object* meta, std::string_view field) {
  if (!meta) return {};
  const bj::value* v = meta->if_contains(field);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
}  // namespace

RowText row_text(const ResourceRow& row) {
  std::string out;
  append_json(out, row);
  return std::make_shared<const std::string>(std::move(out));
}

ObjectRef ObjectRef::of(const bj::value& object) {
  const bj::object* meta = nullptr;
  // {"metadata":{"name":"a"}} gives {"", "a"}. A value without a metadata object gives {"", ""},
  // so all such objects share one map entry.
  if (const auto* o = object.if_object())
    if (const bj::value* m = o->if_contains("metadata")) meta = m->if_object();
  return ObjectRef{text_at(meta, "namespace"), text_at(meta, "name")};
}

std::vector<ObjectPtr> StoreReader::snapshot() const {
  std::vector<ObjectPtr> out;
  // A default-constructed reader has no state and reads as an empty store.
  if (!st_) return out;
  std::shared_lock lock(st_->mutex);
  out.reserve(st_->objects.size());
  for (const auto& [ref, e] : st_->objects) out.push_back(e.object);
  return out;
}

std::vector<StoredObject> StoreReader::entries() const {
  std::vector<StoredObject> out;
  if (!st_) return out;
  std::shared_lock lock(st_->mutex);
  out.reserve(st_->objects.size());
  for (const auto& [ref, e] : st_->objects) out.push_back(e);
  return out;
}

std::vector<RowPtr> StoreReader::rows(std::string_view kind) const {
  auto all = entries();  // the store's lock is released before any row is made
  std::vector<RowPtr> out;
  out.reserve(all.size());
  // A row made here is not put back into the store, so an object stored without one is summarized
  // again on each call.
  for (auto& e : all)
    out.push_back(e.row ? std::move(e.row) : std::make_shared<const ResourceRow>(summarize_object(*e.object, kind)));
  return out;
}

std::vector<RowText> StoreReader::row_texts(std::string_view kind) const {
  auto all = entries();
  std::vector<RowText> out;
  out.reserve(all.size());
  for (auto& e : all) {
    if (e.row_json)
      out.push_back(std::move(e.row_json));
    else
      out.push_back(row_text(e.row ? *e.row : summarize_object(*e.object, kind)));
  }
  return out;
}

std::pair<std::vector<RowPtr>, std::vector<RowText>> StoreReader::rows_and_texts(std::string_view kind) const {
  auto all = entries();
  std::pair<std::vector<RowPtr>, std::vector<RowText>> out;
  out.first.reserve(all.size());
  out.second.reserve(all.size());
  for (auto& e : all) {
    RowPtr row = e.row ? std::move(e.row) : std::make_shared<const ResourceRow>(summarize_object(*e.object, kind));
    // The text is taken before `row` is moved into the first list on the next line; both lists get
    // one element per entry and stay aligned by index.
    out.second.push_back(e.row_json ? std::move(e.row_json) : row_text(*row));
    out.first.push_back(std::move(row));
  }
  return out;
}

ObjectPtr StoreReader::get(std::string_view namespace_, std::string_view name) const {
  if (!st_) return nullptr;
  // The key's strings are built before the lock is taken, which keeps their allocation out of the
  // locked section.
  ObjectRef ref{std::string(namespace_), std::string(name)};
  std::shared_lock lock(st_->mutex);
  auto it = st_->objects.find(ref);
  return it == st_->objects.end() ? nullptr : it->second.object;
}

std::optional<StoredObject> StoreReader::find(std::string_view namespace_, std::string_view name) const {
  if (!st_) return std::nullopt;
  ObjectRef ref{std::string(namespace_), std::string(name)};
  std::shared_lock lock(st_->mutex);
  auto it = st_->objects.find(ref);
  if (it == st_->objects.end()) return std::nullopt;
  return it->second;
}

std::size_t StoreReader::size() const {
  if (!st_) return 0;
  std::shared_lock lock(st_->mutex);
  return st_->objects.size();
}

void StoreWriter::apply(ObjectPtr object, RowPtr row) {
  if (!object) return;
  ObjectRef ref = ObjectRef::of(*object);
  RowText text = row ? row_text(*row) : nullptr;  // written before the lock is taken
  StoredObject entry{std::move(object), std::move(row), std::move(text)};
  // Locals are destroyed in reverse order, so declaring this before `lock` makes the unlock come
  // first.
  StoredObject previous;  // released outside the lock
  std::unique_lock lock(st_->mutex);
  // `entry` is passed as a copy: when the key already exists it must still be intact for the
  // exchange below.
  auto [it, inserted] = st_->objects.try_emplace(std::move(ref), entry);
  if (!inserted) previous = std::exchange(it->second, std::move(entry));
}

void StoreWriter::remove(const bj::value& object) {
  ObjectRef ref = ObjectRef::of(object);
  StoredObject previous;
  std::unique_lock lock(st_->mutex);
  auto it = st_->objects.find(ref);
  if (it == st_->objects.end()) return;
  previous = std::move(it->second);
  st_->objects.erase(it);
}

void StoreWriter::init() { side_.emplace(); }

void StoreWriter::init_apply(ObjectPtr object, RowPtr row) {
  if (!object) return;
  if (!side_) side_.emplace();
  ObjectRef ref = ObjectRef::of(*object);
  RowText text = row ? row_text(*row) : nullptr;
  (*side_)[std::move(ref)] = StoredObject{std::move(object), std::move(row), std::move(text)};
}

void StoreWriter::init_done() {
  std::map<ObjectRef, StoredObject> incoming = side_ ? std::move(*side_) : std::map<ObjectRef, StoredObject>{};
  // Moving from the map leaves the optional engaged, so it is reset to end this list.
  side_.reset();
  {
    std::unique_lock lock(st_->mutex);
    st_->objects.swap(incoming);
  }
  // `incoming` now holds the old content, dropped here, outside the lock.
}

std::pair<StoreWriter, StoreReader> make_store() {
  auto st = std::make_shared<detail::StoreState>();
  StoreWriter w(st);
  // Taken before `w` is moved from, so that both share the same state.
  StoreReader r = w.reader();
  return {std::move(w), std::move(r)};
}

}  // namespace k8s_core
