/*
 * Builds user messages from several catalogue parts by rendering each with translate and joining
 * the results. The overloads without a language read CatalogLanguage::get() once and delegate to
 * the overload that takes one, so the parts of a message cannot differ in language. Nothing is
 * kept between calls.
 */
#include "orvu_transport/composite_messages.hpp"

namespace orvu_transport {

std::string forward_failure_text(std::string_view via, std::string_view host, std::uint16_t port,
                                 std::string_view error, ForwardTarget target) {
  return forward_failure_text(CatalogLanguage::get(), via, host, port, error, target);
}

std::string forward_failure_text(Language language, std::string_view via, std::string_view host,
                                 std::uint16_t port, std::string_view error, ForwardTarget target) {
  const std::string port_text = std::to_string(port);
  std::string text = translate(language, "ssh.forwardFailed",
                               {{"via", std::string(via)},
                                {"host", std::string(host)},
                                {"port", port_text},
                                {"error", std::string(error)}});
  // The hints need different values: the loopback one names the bastion and the port, the other
  // the host and the bastion.
  if (target == ForwardTarget::Loopback)
    text += translate(language, "ssh.forwardLoopback", {{"via", std::string(via)}, {"port", port_text}});
  else
    text += translate(language, "ssh.forwardUnreachable", {{"host", std::string(host)}, {"via", std::string(via)}});
  return text;
}

std::string with_loopback_kubeconfig_hint(Language language, std::string failure_text, std::string_view url,
                                          std::string_view via) {
  // failure_text was taken by value, so appending here changes this function's own string and not
  // one the caller still holds.
  failure_text += translate(language, "conn.loopbackKubeconfig", {{"url", std::string(url)}, {"via", std::string(via)}});
  return failure_text;
}

std::string provider_api_text(std::string_view provider, unsigned status, std::string_view message) {
  return provider_api_text(CatalogLanguage::get(), provider, status, message);
}

std::string provider_api_text(Language language, std::string_view provider, unsigned status,
                              std::string_view message) {
  std::string text = translate(language, "provider.api",
                               {{"provider", std::string(provider)},
                                {"status", std::to_string(status)},
                                {"message", std::string(message)}});
  // Status 500, for example, ends after the main text, while 403 goes on to the hint.
  if (status == 401 || status == 403) {
    // Unlike the forwarding hints, this one gets its line break here.
    text += '\n';
    text += translate(language, "provider.authHint");
  }
  return text;
}

}  // namespace orvu_transport
