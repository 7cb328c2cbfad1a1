#include "k8s_core/watch_store.hpp"

#include <mutex>

namespace k8s_core {

namespace bj = boost::json;

namespace {
std::string text_at(const bj::object* meta, std::string_view field) {
  if (!meta) return {};
  const bj::value* v = meta->if_contains(field);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
}  // namespace

ObjectRef ObjectRef::of(const bj::value& object) {
  const bj::object* meta = nullptr;
  if (const auto* o = object.if_object())
    if (const bj::value* m = o->if_contains("metadata")) meta = m->if_object();
  return ObjectRef{text_at(meta, "namespace"), text_at(meta, "name")};
}

std::vector<ObjectPtr> StoreReader::snapshot() const {
  std::vector<ObjectPtr> out;
  if (!st_) return out;
  std::shared_lock lock(st_->mutex);
  out.reserve(st_->objects.size());
  for (const auto& [ref, obj] : st_->objects) out.push_back(obj);
  return out;
}

ObjectPtr StoreReader::get(std::string_view namespace_, std::string_view name) const {
  if (!st_) return nullptr;
  ObjectRef ref{std::string(namespace_), std::string(name)};
  std::shared_lock lock(st_->mutex);
  auto it = st_->objects.find(ref);
  return it == st_->objects.end() ? nullptr : it->second;
}

std::size_t StoreReader::size() const {
  if (!st_) return 0;
  std::shared_lock lock(st_->mutex);
  return st_->objects.size();
}

void StoreWriter::apply(ObjectPtr object) {
  if (!object) return;
  ObjectRef ref = ObjectRef::of(*object);
  ObjectPtr previous;  // released outside the lock
  std::unique_lock lock(st_->mutex);
  auto [it, inserted] = st_->objects.try_emplace(std::move(ref), object);
  if (!inserted) previous = std::exchange(it->second, std::move(object));
}

void StoreWriter::remove(const bj::value& object) {
  ObjectRef ref = ObjectRef::of(object);
  ObjectPtr previous;
  std::unique_lock lock(st_->mutex);
  auto it = st_->objects.find(ref);
  if (it == st_->objects.end()) return;
  previous = std::move(it->second);
  st_->objects.erase(it);
}

void StoreWriter::init() { side_.emplace(); }

void StoreWriter::init_apply(ObjectPtr object) {
  if (!object) return;
  if (!side_) side_.emplace();
  ObjectRef ref = ObjectRef::of(*object);
  (*side_)[std::move(ref)] = std::move(object);
}

void StoreWriter::init_done() {
  std::map<ObjectRef, ObjectPtr> incoming = side_ ? std::move(*side_) : std::map<ObjectRef, ObjectPtr>{};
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
  StoreReader r = w.reader();
  return {std::move(w), std::move(r)};
}

}  // namespace k8s_core
