#pragma once
// The cluster engine's error: kubeconfig files, the context metadata document,
// contexts, discovery, connecting, manifests and commands. Shown through the
// catalogue in the language current at the moment of display.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "orvu_transport/catalog.hpp"
#include "platform/error.hpp"

namespace k8s_core {

struct CoreError {
  struct KubeconfigRead {
    std::filesystem::path path;
    std::error_code source;  // the operating system's error
  };
  struct KubeconfigParse {
    std::filesystem::path path;
    std::string message;
  };
  struct MetadataStore {
    platform::Error error;  // the failed write
  };
  struct MetadataParse {
    platform::Error error;  // the JSON reader's error
  };
  struct NoConfigDir {};
  // A kind was not found (404), or the full discovery failed (gvk "*").
  struct Discovery {
    std::string gvk;
    std::string message;
  };
  // A request about a kind failed for any other reason.
  struct DiscoveryUnreachable {
    std::string gvk;
    std::string message;
  };
  struct Connect {
    std::string context;
    std::string message;
  };
  // A manifest that cannot be used: `message` as it stands (a parser's or a
  // writer's text), or, when `key` is set, the text of that message key in
  // the language of the display.
  struct Manifest {
    std::string message;
    std::string key;
  };
  // Rendered by the command engine from its own keys; shown as it stands.
  struct Command {
    std::string message;
  };
  struct UnknownContext {
    std::string context;
  };
  using Variant = std::variant<KubeconfigRead, KubeconfigParse, MetadataStore, MetadataParse, NoConfigDir, Discovery,
                               DiscoveryUnreachable, Connect, Manifest, Command, UnknownContext>;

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
void display(const CoreError& error, orvu_transport::Language language, std::string& sink);
void display(const CoreError& error, std::string& sink);
std::string to_text(const CoreError& error, orvu_transport::Language language);
std::string to_text(const CoreError& error);

// A failed connection through a tunnel whose kubeconfig points at a loopback
// address: the failure's text followed by the hint that this loopback is the
// bastion's own, both in one language.
std::string to_text_with_loopback_hint(const CoreError& error, std::string_view url, std::string_view via);

// The label of a resource kind in messages: "Deployment (apps/v1)", and for
// the core group, whose name is empty, "Pod (v1)".
std::string gvk_label(std::string_view group, std::string_view version, std::string_view kind);

// The gvk of a failed full discovery of a cluster's API resources.
inline constexpr std::string_view kAllKinds = "*";

// A failed request about one resource kind: an answer with status 404 means
// the kind does not exist (Discovery); any other status, or no answer at all
// (`status` empty), means the question could not be settled
// (DiscoveryUnreachable).
CoreError kind_request_error(std::string_view group, std::string_view version, std::string_view kind,
                             std::optional<unsigned> status, std::string message);

}  // namespace k8s_core
