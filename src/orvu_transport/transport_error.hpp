#pragma once
// The SSH transport's own error: an SshError, or a failure that carries a
// fixed text of its own and is shown as it stands.
#include <string>
#include <string_view>
#include <variant>

#include "orvu_transport/ssh_error.hpp"

namespace orvu_transport {

struct TransportError {
  std::variant<SshError, std::string> value;

  TransportError(SshError error) : value(std::move(error)) {}  // NOLINT: an SshError is a TransportError
  static TransportError text(std::string own_text) { return TransportError(std::move(own_text)); }
  // The local SOCKS5 proxy could not start. This text is German in either
  // language: it does not pass through the catalogue.
  static TransportError socks5_start_failed(std::string_view cause);

  const SshError* ssh() const { return std::get_if<SshError>(&value); }

 private:
  explicit TransportError(std::string own_text) : value(std::move(own_text)) {}
};

void display(const TransportError& error, Language language, std::string& sink);
void display(const TransportError& error, std::string& sink);
std::string to_text(const TransportError& error, Language language);
std::string to_text(const TransportError& error);

}  // namespace orvu_transport
