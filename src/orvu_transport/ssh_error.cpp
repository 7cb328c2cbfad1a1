/*
 * Turns an SshError into catalogue text. A single visitor picks the message key and named
 * placeholders for the alternative held, and the display and to_text overloads all end there; they
 * differ in whether they append or return, and in whether the caller or CatalogLanguage::get()
 * supplies the language. The text is built anew on each call.
 */
#include "orvu_transport/ssh_error.hpp"

#include "orvu_transport/path_text.hpp"

namespace orvu_transport {
namespace {

// Merges the call operators of several lambdas into one visitor. With no catch-all lambda in the
// list below, an alternative added to SshError::Variant does not compile until it gets its own
// message.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas, whose types cannot be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string render(const SshError& error, Language l) {
  using E = SshError;
  return std::visit(
      Overloaded{
          [&](const E::Connect& e) { return translate(l, "ssh.connect", {{"error", e.error}}); },
          [&](const E::HostKeyMismatch& e) {
            return translate(l, "ssh.hostKeyMismatch",
                             {{"host", e.host}, {"path", path_text(e.path)}, {"line", std::to_string(e.line)}});
          },
          [&](const E::HostKeyUnknown& e) {
            return translate(l, "ssh.hostKeyUnknown", {{"host", e.host}, {"fingerprint", e.fingerprint}});
          },
          [&](const E::AuthFailed& e) { return translate(l, "ssh.authFailed", {{"host", e.host}, {"tried", e.tried}}); },
          [&](const E::Jump& e) {
            return translate(l, "ssh.jump", {{"host", e.host}, {"via", e.via}, {"error", e.error}});
          },
          [&](const E::NoAgent& e) { return translate(l, "ssh.noAgent", {{"error", e.error}}); },
          [&](const E::KeyUnreadable& e) {
            return translate(l, "ssh.keyUnreadable", {{"path", path_text(e.path)}, {"error", e.error}});
          },
          [&](const E::PassphraseRequired& e) {
            return translate(l, "ssh.passphraseRequired", {{"path", path_text(e.path)}});
          },
      },
      error.value);
}

}  // namespace

void display(const SshError& error, Language language, std::string& sink) { sink += render(error, language); }
void display(const SshError& error, std::string& sink) { display(error, CatalogLanguage::get(), sink); }
std::string to_text(const SshError& error, Language language) { return render(error, language); }
std::string to_text(const SshError& error) { return render(error, CatalogLanguage::get()); }

}  // namespace orvu_transport
