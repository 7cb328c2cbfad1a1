/*
 * Turns a CoreError into the text a person reads, and builds the errors of requests about one
 * resource kind. The display and to_text functions all go through render, which picks the wording
 * by the variant's alternative; those without a language parameter take the catalogue's current
 * language at the time of the call. An error such as Connect therefore stores its parts, not a
 * finished sentence, and can be shown later in another language. kind_request_error works at the
 * other end and decides by status which alternative a failure becomes.
 */
#include "k8s_core/core_error.hpp"

#include "orvu_transport/composite_messages.hpp"
#include "orvu_transport/error_text.hpp"
#include "orvu_transport/path_text.hpp"

namespace k8s_core {
namespace {

using orvu_transport::Language;
using orvu_transport::translate;

// Joins the call operators of its base lambdas into one overload set, so that std::visit can
// choose a lambda by the alternative's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// As the operating system reports it, with the number for searching:
// "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec) {
  auto text = ec.message();
  // The number is added only for these two categories; a code from another category shows its
  // message alone.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    text += " (os error " + std::to_string(ec.value()) + ")";
  return text;
}

std::string render(const CoreError& error, Language l) {
  using E = CoreError;
  using orvu_transport::path_text;
  // One lambda per alternative and no catch-all: a type added to CoreError::Variant does not
  // compile until it gets its lambda here.
  return std::visit(
      Overloaded{
          [&](const E::KubeconfigRead& e) {
            return translate(l, "error.kubeconfigRead", {{"path", path_text(e.path)}, {"error", os_error_text(e.source)}});
          },
          [&](const E::KubeconfigParse& e) {
            return translate(l, "error.kubeconfigParse", {{"path", path_text(e.path)}, {"error", e.message}});
          },
          [&](const E::MetadataStore& e) {
            return translate(l, "error.metadataStore", {{"error", orvu_transport::error_text(e.error, l)}});
          },
          [&](const E::MetadataParse& e) {
            return translate(l, "error.metadataParse", {{"error", orvu_transport::error_text(e.error, l)}});
          },
          [&](const E::NoConfigDir&) { return translate(l, "error.noConfigDir"); },
          [&](const E::Discovery& e) { return translate(l, "error.discovery", {{"gvk", e.gvk}, {"error", e.message}}); },
          [&](const E::DiscoveryUnreachable& e) {
            return translate(l, "error.discoveryUnreachable", {{"gvk", e.gvk}, {"error", e.message}});
          },
          [&](const E::Connect& e) {
            return translate(l, "error.connect", {{"context", e.context}, {"error", e.message}});
          },
          [&](const E::Manifest& e) {
            // A set key wins, and message is then not shown.
            return translate(l, "error.manifest", {{"error", e.key.empty() ? e.message : translate(l, e.key)}});
          },
          [&](const E::Command& e) { return e.message; },
          [&](const E::UnknownContext& e) { return translate(l, "error.unknownContext", {{"context", e.context}}); },
      },
      error.value);
}

}  // namespace

void display(const CoreError& error, Language language, std::string& sink) { sink += render(error, language); }
void display(const CoreError& error, std::string& sink) {
  display(error, orvu_transport::CatalogLanguage::get(), sink);
}
std::string to_text(const CoreError& error, Language language) { return render(error, language); }
std::string to_text(const CoreError& error) { return render(error, orvu_transport::CatalogLanguage::get()); }

std::string to_text_with_loopback_hint(const CoreError& error, std::string_view url, std::string_view via) {
  // Read once for both parts, so a language switch in between cannot mix two languages in one
  // text.
  const auto language = orvu_transport::CatalogLanguage::get();
  return orvu_transport::with_loopback_kubeconfig_hint(language, render(error, language), url, via);
}

std::string gvk_label(std::string_view group, std::string_view version, std::string_view kind) {
  std::string label(kind);
  label += " (";
  // An empty group drops the slash as well: "batch", "v1", "CronJob" gives "CronJob (batch/v1)",
  // an empty group "CronJob (v1)".
  if (!group.empty()) {
    label += group;
    label += '/';
  }
  label += version;
  label += ')';
  return label;
}

CoreError kind_request_error(std::string_view group, std::string_view version, std::string_view kind,
                             std::optional<unsigned> status, std::string message) {
  auto gvk = gvk_label(group, version, kind);
  // An empty status compares unequal to 404, so a request without an answer ends as
  // DiscoveryUnreachable, just as a 403 does.
  if (status == 404u) return CoreError{CoreError::Discovery{std::move(gvk), std::move(message)}};
  return CoreError{CoreError::DiscoveryUnreachable{std::move(gvk), std::move(message)}};
}

}  // namespace k8s_core
