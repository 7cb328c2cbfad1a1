/*
 * Gives a TransportError its text. A wrapped SshError is rendered in the requested language, while
 * the other case is a string finished when the error was made, which the language does not change.
 */
#include "orvu_transport/transport_error.hpp"

namespace orvu_transport {

TransportError TransportError::socks5_start_failed(std::string_view cause) {
  std::string text = "SOCKS5-Proxy konnte nicht starten: ";
  text += cause;
  return TransportError(std::move(text));
}

void display(const TransportError& error, Language language, std::string& sink) {
  // A null ssh() must mean that the string is held, or std::get would throw.
  if (const auto* ssh = error.ssh())
    display(*ssh, language, sink);
  else
    sink += std::get<std::string>(error.value);
}

void display(const TransportError& error, std::string& sink) { display(error, CatalogLanguage::get(), sink); }

std::string to_text(const TransportError& error, Language language) {
  std::string out;
  display(error, language, out);
  return out;
}

std::string to_text(const TransportError& error) { return to_text(error, CatalogLanguage::get()); }

}  // namespace orvu_transport
