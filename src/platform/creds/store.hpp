#pragma once
// The operating system's credential store: one text secret per (service,
// account). Here it is the Secret Service (libsecret; gnome-keyring and its
// kin), items found by exactly the attributes "service" and "account", so that
// `secret-tool lookup service S account A` reads what the program wrote and
// `secret-tool store` can put an entry where the program looks. A Windows
// build would implement these same functions over the Credential Manager.
//
// Every call blocks (a D-Bus round trip, possibly a keyring that has to
// start). Code on an asynchronous worker goes through `run_blocking`
// (platform/blocking.hpp); synchronous commands on the main thread call them
// directly.
//
// Secrets never reach a log record or an error text: the errors carry only
// the store's own message and the service and account names.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace platform::creds {

// Error key of every failure of the store, with the parameter `error`: the
// store's own text (also the detail), shown to users inside the callers' texts.
inline constexpr std::string_view kErrStore = "creds.store";

// The store's own text of an error of this module.
inline const std::string& store_text(const Error& e) { return e.param("error"); }

// A secret in memory: overwritten when it goes, never printable.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret& o) : text_(o.text_) {}
  Secret(Secret&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }
  Secret& operator=(Secret o) noexcept {
    wipe();
    text_.swap(o.text_);
    return *this;
  }
  ~Secret() { wipe(); }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  // A copy for an API that takes a plain string (the caller wipes it).
  std::string copy() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

// Where one secret lives.
struct Entry {
  std::string service;
  std::string account;
};

// The entry for these names, or none when the store cannot hold one: a name
// that is empty or not UTF-8 (the Secret Service keeps attributes as UTF-8
// text; anything else could not be found again as written).
std::optional<Entry> entry(std::string_view service, std::string_view account);

// The secret of the entry; none when the store has no such entry (not an
// error); an error with the store's text when the store cannot be asked
// (no session bus, no keyring service, a locked keyring it may not open).
Result<std::optional<Secret>> read(const Entry& e);
// Stores the secret, replacing any earlier one of the entry.
Result<void> write(const Entry& e, std::string_view secret);
// Removes the entry; an absent entry is success.
Result<void> remove(const Entry& e);

}  // namespace platform::creds
