#pragma once
// A context's Prometheus server as a source of pod and node usage: the client
// built from the context's `PrometheusConfig` (its route arrives as an
// optional proxy address), the ten instant queries run one after another and
// merged into one sample per object, and the bearer token, which lives only
// in the credential store.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "k8s_core/context_meta.hpp"
#include "platform/creds/store.hpp"
#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"

namespace k8s_core {

// One request (connect, request and the whole body together). A run of ten
// queries against a server that never answers thus ends after at most ten
// times this; the poller's tick and the user's test wait no longer.
inline constexpr std::chrono::seconds kPrometheusRequestTimeout{10};

// Credential store services of the bearer token; the account is the context
// id. The older name is read as a fallback only, never written.
inline constexpr std::string_view kPrometheusTokenService = "dev.zelto.orvu.k8s.prometheus";
inline constexpr std::string_view kPrometheusTokenServiceOld = "dev.zelto.orvu.prometheus";

// The object a sample belongs to.
struct MetricsKey {
  enum class Kind : std::uint8_t { Pod, Node };
  Kind kind = Kind::Pod;
  std::string ns;  // pods only
  std::string name;

  static MetricsKey pod(std::string ns, std::string name) { return {Kind::Pod, std::move(ns), std::move(name)}; }
  static MetricsKey node(std::string name) { return {Kind::Node, {}, std::move(name)}; }
  // "pod/<namespace>/<name>" or "node/<name>".
  std::string text() const;
  auto operator<=>(const MetricsKey&) const = default;
};

// One measurement of one object.
struct Sample {
  std::uint64_t at = 0;  // Unix milliseconds of the fetch (0 before 1970)
  double cpu_millis = 0;
  double memory_bytes = 0;
  std::optional<double> net_rx_bytes;  // bytes per second
  std::optional<double> net_tx_bytes;
  std::optional<double> fs_used_bytes;
  bool operator==(const Sample&) const = default;
};

using MetricsList = std::vector<std::pair<MetricsKey, Sample>>;
using MetricsMap = std::map<MetricsKey, Sample>;

// A ready source: shared read-only once built.
struct PrometheusSource {
  std::string base;  // the url trimmed, trailing "/" removed
  PrometheusQueries queries;
  std::optional<platform::creds::Secret> token;
  platform::http::Client client;
  // kPrometheusRequestTimeout; shorter only in tests of the deadline.
  std::chrono::milliseconds request_timeout = kPrometheusRequestTimeout;
};

// Errors: message keys of the catalogue with their parameters:
// prom.proxy {error}, prom.client {error}, prom.urlNoScheme {url},
// prom.urlInvalid {url}, prom.urlScheme {scheme}.
// `proxy_credential` is what the SOCKS5 proxy at `proxy` asks for (a
// tunnel's local proxy has one of its own); it is kept apart from the
// address, which may show in messages.
platform::Result<PrometheusSource> build_prometheus_client(
    boost::asio::any_io_executor ex, const PrometheusConfig& config, std::optional<std::string> proxy,
    std::optional<platform::creds::Secret> token,
    std::optional<platform::http::ProxyCredential> proxy_credential = std::nullopt);

// Runs the non-blank queries in their fixed order; the whole list or the
// first failure: prom.request {error}, prom.status {status}, prom.parse {error}.
platform::runtime::Task<platform::Result<MetricsList>> run_prometheus_query(const PrometheusSource& source);

// Reads one query answer's body into `into` (the pure part of a run, for
// tests and the benchmark): each result's labels and value, merged by key.
// Fails with prom.parse {error}.
enum class QueryField : std::uint8_t { Cpu, Memory, NetRx, NetTx, FsUsed };
platform::Result<void> merge_query_answer(std::string_view body, MetricsKey::Kind kind, QueryField field,
                                          std::uint64_t at, MetricsMap& into);

// "/api/v1/query?query=<form-urlencoded query>" appended to the base.
std::string prometheus_query_url(std::string_view base, std::string_view query);

// The token of a context: the current service's entry; when it has none, the
// older service's (any failure there counts as none). A store error on the
// current service is an error with the store's text. Blocks: call it on the
// blocking pool from a task.
std::expected<std::optional<platform::creds::Secret>, std::string> load_prometheus_token(std::string_view id);

// Stores the trimmed token (true) or, when it is blank or absent, removes the
// entry (false). A store failure: "Schlüsselbund nicht verfügbar: " and the
// store's text. Blocks.
std::expected<bool, std::string> set_prometheus_token(std::string_view id, std::optional<std::string> token);

}  // namespace k8s_core
