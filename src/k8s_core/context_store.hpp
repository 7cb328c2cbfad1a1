#pragma once
// The back end's picture of the user's Kubernetes contexts: which kubeconfig
// files exist, the contexts they define, the files that could not be loaded,
// the user's metadata per context and the connection status per context.
//
// Every function here expects the store's lock to be held by the caller.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/context_meta.hpp"
#include "k8s_core/core_error.hpp"
#include "platform/kube/kubeconfig.hpp"

namespace k8s_core {

// Log target of the kubeconfig loading.
inline constexpr std::string_view kKubeconfigLogTarget = "k8s_core::kubeconfig";

// One context found in a kubeconfig file.
struct KubeContext {
  std::string id;                      // context_id(source_file, context_name)
  std::filesystem::path source_file;   // as discovery produced it, not canonicalised
  std::string context_name;
  std::string cluster_name;
  std::optional<std::string> user_name;
  std::optional<std::string> cluster_url;        // server of the first cluster entry of that name
  std::optional<std::string> default_namespace;
  std::optional<std::string> exec_command;       // of the first user entry of that name
  bool uses_exec_plugin = false;                 // exactly when exec_command is present
  bool operator==(const KubeContext&) const = default;
};

// A kubeconfig file that could not be loaded.
struct Failure {
  std::filesystem::path path;  // as discovery produced it
  std::string message;
  bool operator==(const Failure&) const = default;
};

// One byte; values beyond the named ones are shown as disconnected.
enum class ConnectionStatus : std::uint8_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Error = 3,
  TunnelDown = 4,  // shown by the context list only, never stored
  CredentialsExpiring = 5,
};

// "disconnected", "connecting", "connected", "error", "tunnel-down",
// "credentials-expiring"; any other byte "disconnected".
std::string_view connection_status_name(ConnectionStatus s);

struct ContextStore {
  // The user-added kubeconfig files, in the order added: the document's
  // "sources", kept in step with it by the commands that change them.
  std::vector<std::filesystem::path> added_kubeconfigs;
  std::vector<KubeContext> contexts;  // every context of every loaded file, in load order
  std::vector<Failure> failures;      // in discovery order
  std::filesystem::path metadata_path;
  Document document;
  std::map<std::string, ConnectionStatus> statuses;  // no entry: disconnected
};

// The store as the launch builds it: the document's sources as the added
// files, nothing loaded yet.
ContextStore make_context_store(std::filesystem::path metadata_path, Document document);

// The store at launch: the document read from `metadata_path` (NoConfigDir
// without one, MetadataStore or MetadataParse when it cannot be read), then
// every kubeconfig loaded, logged as "kubeconfig discovery finished" with the
// numbers of contexts and failures.
std::expected<ContextStore, CoreError> open_context_store(const std::optional<std::filesystem::path>& metadata_path);

// One context joined with its metadata and status (all copies).
struct ContextEntry {
  KubeContext context;
  ContextMeta meta;
  ConnectionStatus status = ConnectionStatus::Disconnected;
};

// The name the user knows a context by: its display name when it has one,
// else its kubeconfig context name.
std::string context_label(const ContextEntry& entry);

// The stable id of context `name` in the file at `path`: the first 16 bytes
// of SHA-256 over the canonical path's bytes (the path as given when it
// cannot be canonicalised), one zero byte and the name, as 32 lowercase hex
// digits.
std::string context_id(const std::filesystem::path& path, std::string_view name);

// Appends `path` unless a path in `list` names the same file (both compared
// canonicalised, relative ones made absolute when that fails); the first
// spelling is kept.
void push_unique_kubeconfig(std::vector<std::filesystem::path>& list, const std::filesystem::path& path);

// The kubeconfig files to load, in order: $HOME/.kube/config, the entries of
// KUBECONFIG (split at ":"), the user-added files; only existing regular files
// (links followed), each file once.
std::vector<std::filesystem::path> discover_kubeconfig_paths(const ContextStore& store);

// One kubeconfig file as a load reads it, or the failure's message: bytes
// decoded by their byte-order mark (UTF-16 LE/BE, UTF-8, else plain UTF-8),
// relative paths resolved against the file's folder, several YAML documents
// combined, later ones adding only new names.
std::expected<platform::kube::Kubeconfig, std::string> read_kubeconfig_file(const std::filesystem::path& path);

// The contexts of one kubeconfig file, or the failure's message. Bytes are
// decoded by their byte-order mark (UTF-16 LE/BE, UTF-8, else plain UTF-8);
// several YAML documents are combined, later ones adding only new names.
std::expected<std::vector<KubeContext>, std::string> load_kubeconfig_file(const std::filesystem::path& path);

// Discovers and loads every file, replacing `contexts` and `failures` and
// dropping the statuses of ids that are gone. A file that fails is recorded
// and logged ("kubeconfig skipped") and the others load on. The document, the
// added files and running sessions are untouched.
void load_kubeconfigs(ContextStore& store);

// The first context with exactly this id, joined with its metadata and
// status; UnknownContext otherwise.
std::expected<ContextEntry, CoreError> resolve_context(const ContextStore& store, std::string_view id);

// Records the status of an id (existing or not).
void set_context_status(ContextStore& store, std::string_view id, ConnectionStatus status);

}  // namespace k8s_core
