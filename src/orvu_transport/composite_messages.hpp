#pragma once
// Messages made of a main text and a hint appended to it. Every part is
// rendered in the same language, read once per message, so a language switch
// in between never mixes German and English in one text.
#include <cstdint>
#include <string>
#include <string_view>

#include "orvu_transport/catalog.hpp"

namespace orvu_transport {

// Where the failed forwarded connection was headed, seen from the bastion.
enum class ForwardTarget : std::uint8_t { Loopback, Other };

// "ssh.forwardFailed" directly followed by "ssh.forwardLoopback" (a loopback
// target means the bastion itself) or "ssh.forwardUnreachable"; the hints
// bring their own two leading line feeds.
std::string forward_failure_text(std::string_view via, std::string_view host, std::uint16_t port,
                                 std::string_view error, ForwardTarget target);
std::string forward_failure_text(Language language, std::string_view via, std::string_view host,
                                 std::uint16_t port, std::string_view error, ForwardTarget target);

// A failed connection through a tunnel whose kubeconfig names a loopback
// address: `failure_text` (rendered by the caller in `language`) directly
// followed by "conn.loopbackKubeconfig".
std::string with_loopback_kubeconfig_hint(Language language, std::string failure_text, std::string_view url,
                                          std::string_view via);

// "provider.api"; on 401 and 403 followed by one line feed and
// "provider.authHint", since a refused login is mostly a key or address
// problem the user can fix.
std::string provider_api_text(std::string_view provider, unsigned status, std::string_view message);
std::string provider_api_text(Language language, std::string_view provider, unsigned status,
                              std::string_view message);

}  // namespace orvu_transport
