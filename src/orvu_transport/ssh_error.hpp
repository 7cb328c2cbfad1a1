#pragma once
// The SSH transport's errors: bastion connections, jump hosts, host keys, key
// files and the agent. Shown through the catalogue in the language current at
// the moment of display.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "orvu_transport/catalog.hpp"

namespace orvu_transport {

struct SshError {
  struct Connect {
    std::string error;
  };
  struct HostKeyMismatch {
    std::string host;
    std::filesystem::path path;  // the known-hosts file
    std::uint64_t line = 0;      // line of the entry that differs
  };
  struct HostKeyUnknown {
    std::string host;
    std::string fingerprint;
    // Not shown; what trusting the key writes.
    std::string key_type;
    std::string key;  // base64 of the wire encoding
    std::uint16_t port = 22;
  };
  struct AuthFailed {
    std::string host;
    std::string tried;  // the authentication methods tried
  };
  struct Jump {
    std::string host;
    std::string via;
    std::string error;
  };
  struct NoAgent {
    std::string error;
  };
  struct KeyUnreadable {
    std::filesystem::path path;
    std::string error;
  };
  struct PassphraseRequired {
    std::filesystem::path path;
  };
  using Variant =
      std::variant<Connect, HostKeyMismatch, HostKeyUnknown, AuthFailed, Jump, NoAgent, KeyUnreadable, PassphraseRequired>;

  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// Appends the text to `sink`; never fails.
void display(const SshError& error, Language language, std::string& sink);
void display(const SshError& error, std::string& sink);
std::string to_text(const SshError& error, Language language);
std::string to_text(const SshError& error);

}  // namespace orvu_transport
