// The credential store over the Secret Service (libsecret).
//
// Items are created and found without a libsecret schema: a schema would add
// an "xdg:schema" attribute, and then an item seeded by `secret-tool` (which
// has only "service" and "account") and one written here would be two items
// for one entry. Without it, storing replaces the item of exactly these
// attributes, whoever wrote it.
#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <memory>

#include <fmt/format.h>

#include "platform/creds/store.hpp"
#include "platform/utf8.hpp"

namespace platform::creds {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct HashFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ObjectFree {
  void operator()(SecretService* s) const { g_object_unref(s); }
};
struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::unexpected<Error> store_error(GError* raw, std::string_view what) {
  ErrorPtr err(raw);
  std::string text = "unknown error";
  if (err) {
    // "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name ..." reads as its message.
    if (g_dbus_error_is_remote_error(err.get())) g_dbus_error_strip_remote_error(err.get());
    text = err->message;
  }
  return std::unexpected(Error::make(std::string(kErrStore), {{"error", text}},
                                     fmt::format("credential store: {} failed: {}", what, text)));
}

// The attributes of an entry; the table borrows the entry's texts.
std::unique_ptr<GHashTable, HashFree> attributes(const Entry& e) {
  std::unique_ptr<GHashTable, HashFree> t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(e.service.c_str()));
  g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(e.account.c_str()));
  return t;
}

Result<std::unique_ptr<SecretService, ObjectFree>> connect(std::string_view what) {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!s) return store_error(err, what);
  return std::unique_ptr<SecretService, ObjectFree>(s);
}

}  // namespace

void Secret::wipe() noexcept {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

std::optional<Entry> entry(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty() || !utf8::valid(service) || !utf8::valid(account)) return std::nullopt;
  // A NUL would cut the attribute short and name another entry.
  if (service.find('\0') != std::string_view::npos || account.find('\0') != std::string_view::npos)
    return std::nullopt;
  return Entry{std::string(service), std::string(account)};
}

Result<std::optional<Secret>> read(const Entry& e) {
  ORVU_TRY(auto service, connect("reading"));
  auto attrs = attributes(e);
  GError* err = nullptr;
  std::unique_ptr<SecretValue, ValueFree> value(
      secret_service_lookup_sync(service.get(), nullptr, attrs.get(), nullptr, &err));
  if (err) return store_error(err, "reading");
  if (!value) return std::optional<Secret>();
  gsize len = 0;
  const gchar* bytes = secret_value_get(value.get(), &len);
  return std::optional<Secret>(Secret(std::string(bytes, len)));
}

Result<void> write(const Entry& e, std::string_view secret) {
  ORVU_TRY(auto service, connect("writing"));
  auto attrs = attributes(e);
  std::unique_ptr<SecretValue, ValueFree> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  std::string label = fmt::format("{} ({})", e.service, e.account);
  GError* err = nullptr;
  if (!secret_service_store_sync(service.get(), nullptr, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 value.get(), nullptr, &err))
    return store_error(err, "writing");
  return {};
}

Result<void> remove(const Entry& e) {
  ORVU_TRY(auto service, connect("deleting"));
  auto attrs = attributes(e);
  GError* err = nullptr;
  // FALSE without an error: there was nothing to remove.
  if (!secret_service_clear_sync(service.get(), nullptr, attrs.get(), nullptr, &err) && err)
    return store_error(err, "deleting");
  return {};
}

}  // namespace platform::creds
