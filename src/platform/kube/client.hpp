#pragma once
// Kubernetes API client: requests on Boost.JSON values, addressed by group,
// version, plural and namespace. Copies share connections and credentials.
//
// With g++ 12, a braced temporary (`{}`, `{.x = y}`) of a type with
// non-trivial members written inside a co_await expression is destroyed
// wrongly; coroutine callers pass named variables or `T()` instead.
//
// Errors are values. An answer with an error status becomes
// "kube.status" {code, reason, message} whose detail is the server's Status
// message (or "HTTP <code>" when there is none); connection failures keep the
// keys of platform::http ("http.tls", "http.transport", ...); credential
// plugin failures are "kube.execPlugin".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/kube/client_config.hpp"

namespace platform::kube {

// One watch event as the server sends it: a JSON document on one line.
// Larger events are refused (an object is limited to about 1.5 MiB in etcd;
// this leaves room for big custom resources without unbounded buffering).
inline constexpr std::size_t kMaxWatchEvent = std::size_t{16} << 20;
// The server ends every watch after a random time in this range, so
// watches are re-established regularly and spread over time (as kubectl's
// reflector does); resuming from the last resourceVersion loses nothing.
inline constexpr int kWatchTimeoutMinSeconds = 300;
inline constexpr int kWatchTimeoutMaxSeconds = 600;

// The HTTP status of a "kube.status" error; 0 for any other error.
unsigned status_code(const Error& e);
// The display text of a client failure: the detail (for an error status,
// the server's message), else the whole error.
std::string error_text(const Error& e);

// True when the error carries an answer of the API server: an error status,
// or an answer that could not be read (not JSON, not HTTP, too large). False
// when no answer came: the server or the proxy was not reached (refused,
// unresolvable, timed out), TLS failed, the connection broke before the
// answer, or no credential could be made (exec plugin, token file).
bool has_server_answer(const Error& e);

struct ResourceRef {
  std::string group;       // empty: the core group
  std::string version;     // "v1"
  std::string plural;      // "pods"
  std::string namespace_;  // empty: cluster-scoped, or all namespaces for list/watch
};

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::optional<std::int64_t> limit;
  std::string continue_token;
  // Absent: the most recent state (a quorum read).
  std::optional<std::string> resource_version;
};

struct WatchOptions {
  std::string resource_version;
  bool allow_bookmarks = true;
  std::string label_selector;
  std::string field_selector;
  // Absent: random in [kWatchTimeoutMinSeconds, kWatchTimeoutMaxSeconds].
  std::optional<int> timeout_seconds;
};

struct WriteOptions {
  bool dry_run = false;
  std::string field_manager;
};

struct ApplyOptions {
  std::string field_manager = "orvu-k8s";
  bool force = false;
  bool dry_run = false;
};

enum class PatchType : std::uint8_t { Merge, StrategicMerge, Json };

enum class Propagation : std::uint8_t { Default, Orphan, Background, Foreground };

struct DeleteOptions {
  Propagation propagation = Propagation::Default;
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  std::optional<std::int64_t> grace_period_seconds;
  bool dry_run = false;
};

struct LogOptions {
  std::string container;
  bool follow = false;
  bool previous = false;
  bool timestamps = false;
  std::optional<std::int64_t> tail_lines;
  std::optional<std::int64_t> since_seconds;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  boost::json::value object;
};

// The events of one watch request, read as the server sends them.
class WatchStream {
 public:
  explicit WatchStream(http::BodyStream body) : body_(std::move(body)) {}
  // The next event; an empty optional when the server ended the watch.
  // Errors: transport failures, "kube.tooLarge", "kube.malformed".
  boost::asio::awaitable<Result<std::optional<WatchEvent>>> next();
  void close() { body_.close(); }

 private:
  http::BodyStream body_;
  std::string pending_;
  std::size_t scanned_ = 0;  // pending_ holds no line end before this
  bool ended_ = false;
};

class Client {
 public:
  // Fails on unusable TLS data and on a proxy whose scheme is not socks5.
  static Result<Client> create(boost::asio::any_io_executor ex, ClientConfig config);

  const ClientConfig& config() const;
  boost::asio::any_io_executor executor() const;

  boost::asio::awaitable<Result<boost::json::value>> get(ResourceRef ref, std::string name) const;
  boost::asio::awaitable<Result<boost::json::value>> list(ResourceRef ref, ListOptions opts) const;
  boost::asio::awaitable<Result<WatchStream>> watch(ResourceRef ref, WatchOptions opts) const;
  boost::asio::awaitable<Result<boost::json::value>> create(ResourceRef ref, boost::json::value object,
                                                            WriteOptions opts) const;
  // Server-side apply (application/apply-patch+yaml; JSON is valid YAML).
  boost::asio::awaitable<Result<boost::json::value>> apply(ResourceRef ref, std::string name,
                                                           boost::json::value object, ApplyOptions opts) const;
  boost::asio::awaitable<Result<boost::json::value>> patch(ResourceRef ref, std::string name, PatchType type,
                                                           boost::json::value patch, WriteOptions opts) const;
  // The answer is the deleted object or a Status.
  boost::asio::awaitable<Result<boost::json::value>> remove(ResourceRef ref, std::string name,
                                                            DeleteOptions opts) const;
  // The log of a pod's container, streamed; read it incrementally.
  boost::asio::awaitable<Result<http::BodyStream>> pod_logs(std::string ns, std::string pod,
                                                            LogOptions opts) const;
  // authorization.k8s.io/v1 SelfSubjectRulesReview for the namespace. With
  // `response_timeout`, the HTTP exchange ends in "http.timeout" when the
  // answer takes longer (a credential plugin's run is not counted).
  boost::asio::awaitable<Result<boost::json::value>> self_subject_rules_review(
      std::string ns, std::optional<std::chrono::milliseconds> response_timeout = std::nullopt) const;
  // Any read-only path: "/api", "/apis", "/apis/apps/v1", "/api/v1",
  // "/openapi/v3", the group-version paths the OpenAPI index names, ...
  boost::asio::awaitable<Result<boost::json::value>> get_path(std::string path) const;
  boost::asio::awaitable<Result<boost::json::value>> openapi_v3_index() const;
  // `path` as the index lists it under paths.<gv>.serverRelativeURL.
  boost::asio::awaitable<Result<boost::json::value>> openapi_v3_document(std::string server_relative_url) const;
  // metrics.k8s.io/v1beta1: NodeMetricsList, PodMetricsList (empty ns: all).
  boost::asio::awaitable<Result<boost::json::value>> node_metrics() const;
  boost::asio::awaitable<Result<boost::json::value>> pod_metrics(std::string ns) const;
  // A request with this client's credentials; the body is not interpreted.
  boost::asio::awaitable<Result<http::Response>> send(http::Request req) const;
  // The same, handed over after "101 Switching Protocols" (exec, attach and
  // port-forward of the streaming client).
  boost::asio::awaitable<Result<http::UpgradedStream>> upgrade(http::Request req) const;

  // The path of a collection or of one object: /api/v1/namespaces/ns/pods[/name][/sub].
  static std::string path(const ResourceRef& ref, std::string_view name = {}, std::string_view subresource = {});

  struct State;

 private:
  explicit Client(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace platform::kube
