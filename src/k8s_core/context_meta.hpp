#pragma once
// The user's own settings for each kubeconfig context (display name, colour,
// icon text, pinning, production mark, SSH tunnel, Prometheus connection and
// alert rules) and the kubeconfig files the user added by hand: one document,
// "contexts.json" in the configuration directory, keyed by context id so that
// two contexts of one name in different files keep separate settings.
//
// Read once at launch, held in memory by the context store (under its lock)
// and rewritten whole after every change. None of these functions locks.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s_core/alert_rule.hpp"
#include "k8s_core/core_error.hpp"
#include "platform/error.hpp"

namespace k8s_core {

inline constexpr std::string_view kContextsFileName = "contexts.json";

struct ContextColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const ContextColor&) const = default;
};

inline constexpr std::uint16_t kDefaultSshPort = 22;

struct TunnelHop {
  std::string host;
  std::uint16_t port = kDefaultSshPort;
  std::string user;
  std::optional<std::filesystem::path> identity_file;
  bool operator==(const TunnelHop&) const = default;
};

struct TunnelConfig {
  std::string host;  // the bastion
  std::uint16_t port = kDefaultSshPort;
  std::string user;
  std::optional<std::filesystem::path> identity_file;
  std::optional<std::uint64_t> keepalive_seconds;
  std::vector<TunnelHop> jumps;  // passed through before the bastion, in order
  bool operator==(const TunnelConfig&) const = default;
};

// The PromQL instant queries that read the usage of pods and nodes. An empty
// text stays empty; it does not fall back to the default.
struct PrometheusQueries {
  std::string pod_cpu;
  std::string pod_memory;
  std::string node_cpu;
  std::string node_memory;
  std::string pod_net_rx;
  std::string pod_net_tx;
  std::string node_net_rx;
  std::string node_net_tx;
  std::string pod_fs_used;
  std::string node_fs_used;
  bool operator==(const PrometheusQueries&) const = default;
};

// The default set, for a connection that names no queries and for the
// metrics poller.
PrometheusQueries default_prometheus_queries();

struct PrometheusConfig {
  std::string url;
  // Without a tunnel of its own: true sends the queries through the cluster's
  // tunnel, false reaches the server directly.
  bool through_tunnel = true;
  std::optional<TunnelConfig> tunnel;
  // A bearer token for this context lies in the credential store; the token
  // itself never enters the document.
  bool uses_token = false;
  PrometheusQueries queries = default_prometheus_queries();
  bool operator==(const PrometheusConfig&) const = default;
};

struct ContextMeta {
  std::optional<std::string> display_name;
  std::optional<ContextColor> color;
  std::optional<std::string> icon;
  bool pinned = false;
  std::uint32_t order = 0;
  bool is_production = false;
  std::optional<TunnelConfig> tunnel;
  std::vector<AlertRule> alerts;
  std::optional<PrometheusConfig> prometheus;
  bool operator==(const ContextMeta&) const = default;
};

// Context ids in ascending byte order (the order they are written in).
using ContextMetaMap = std::map<std::string, ContextMeta>;

struct Document {
  // Entries are never dropped by themselves: the metadata of a context that
  // is in no kubeconfig any more applies again when it comes back.
  ContextMetaMap contexts;
  // Kubeconfig files added by the user, in the order they were added.
  std::vector<std::filesystem::path> sources;
  bool operator==(const Document&) const = default;
};

template <class T>
using MetaResult = std::expected<T, CoreError>;

// The colour rule: null is no colour; otherwise a text, an optional leading
// "#", then exactly six bytes forming three base-16 pairs (either case) for
// red, green and blue. The error is the text shown to the user.
std::expected<std::optional<ContextColor>, std::string> parse_context_color(const boost::json::value& v);
// "#" and six lowercase hexadecimal digits.
std::string context_color_text(const ContextColor& c);

// Readers of the document's records. Errors as those of the alert rules:
// "json.field" with the parameters message and pointer.
platform::Result<TunnelHop> tunnel_hop_from_json(const boost::json::value& v);
platform::Result<TunnelConfig> tunnel_config_from_json(const boost::json::value& v);
platform::Result<PrometheusQueries> prometheus_queries_from_json(const boost::json::value& v);
platform::Result<PrometheusConfig> prometheus_config_from_json(const boost::json::value& v);
platform::Result<ContextMeta> context_meta_from_json(const boost::json::value& v);
platform::Result<Document> document_from_json(const boost::json::value& v);

// Writers: every key in its fixed order, absent values as null. A path that
// is not UTF-8 fails with "path contains invalid UTF-8 characters".
platform::Result<boost::json::value> tunnel_hop_to_json(const TunnelHop& h);
platform::Result<boost::json::value> tunnel_config_to_json(const TunnelConfig& t);
boost::json::value prometheus_queries_to_json(const PrometheusQueries& q);
platform::Result<boost::json::value> prometheus_config_to_json(const PrometheusConfig& p);
platform::Result<boost::json::value> context_meta_to_json(const ContextMeta& m);
platform::Result<boost::json::value> document_to_json(const Document& d);

// The text of contexts.json as one JSON value followed by nothing but white
// space. Any fault (syntax, a key of a record twice, a missing required key,
// a wrong type, a number out of range, a bad colour, a bad alert rule) is
// MetadataParse with the reader's text, line and column.
MetaResult<Document> parse_contexts_document(std::string_view text);

// The bytes save_contexts_file writes: two-space pretty JSON, no final line
// break. MetadataParse for a path that is not UTF-8.
MetaResult<std::string> serialize_contexts_document(const Document& d);

// Reads the document at `path`: an empty document when no file exists (and
// nothing is created); MetadataStore when it cannot be read; MetadataParse for
// bad content.
MetaResult<Document> read_contexts_file(const std::filesystem::path& path);

// The document's path in the configuration directory (an older directory
// migrated first); nothing without a configuration directory.
std::optional<std::filesystem::path> contexts_file_path();

// Reading at launch: NoConfigDir without a path, else read_contexts_file.
MetaResult<Document> load_contexts_document(const std::optional<std::filesystem::path>& path);

// Writes the whole document: parent directories created, "contexts.json.tmp"
// written and synced, then renamed over the file. MetadataParse (nothing
// written) for a path that is not UTF-8; MetadataStore for any failure of the
// file system, the old file then left whole (and a temporary file that could
// not be renamed left for the next save to replace).
MetaResult<void> save_contexts_file(const std::filesystem::path& metadata_path, const Document& document);

// A copy of the context's metadata, or the default when it has none.
ContextMeta get_context_meta(const ContextMetaMap& contexts, std::string_view id);

// Replaces the context's entry in memory, then saves the whole document. A
// failed save leaves the new entry in memory.
MetaResult<void> put_context_meta(Document& document, const std::filesystem::path& metadata_path, std::string id,
                                  ContextMeta meta);

}  // namespace k8s_core
