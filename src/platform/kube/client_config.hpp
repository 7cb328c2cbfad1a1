#pragma once
// The configuration of one Kubernetes API client, built from one context of
// a kubeconfig: where the server is, how it is trusted, how we authenticate
// and which proxy carries the connections.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http/client.hpp"
#include "platform/kube/kubeconfig.hpp"

namespace platform::kube {

struct ClientConfig {
  std::string context_name;
  std::string cluster_name;
  std::string user_name;
  std::string server;                        // base URL of the API server
  std::string default_namespace = "default";  // the context's, else "default"
  http::TlsConfig tls;                       // CA, insecure flag, server name, static client certificate
  std::string proxy_url;                     // empty: no proxy
  // The SOCKS5 proxy's username and password when it asks for them (a
  // tunnel's local proxy); never part of proxy_url.
  std::optional<http::ProxyCredential> proxy_credential;
  std::optional<std::string> token;          // static bearer token
  std::optional<std::string> token_file;     // re-read when it changes
  std::optional<std::string> username, password;
  std::optional<ExecConfig> exec;
  // The ExecCredential spec.cluster given to a plugin that asks for it
  // (provideClusterInfo); null otherwise.
  boost::json::value exec_cluster;
  std::chrono::milliseconds connect_timeout = http::kConnectTimeout;
  std::chrono::milliseconds write_timeout = http::kWriteTimeout;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Builds the configuration of the named context (the current context when
// the name is empty). The context and the cluster and user it names must be
// in `config`. Proxy rule: the cluster's proxy-url, else HTTPS_PROXY, else
// https_proxy (empty values skipped). Errors "kube.config" {context, message}
// with the message as detail: a missing context, cluster or user, an
// auth-provider user, insecure-skip-tls-verify together with a CA, unreadable
// certificate, key or CA files, an unparsable server or proxy address.
Result<ClientConfig> client_config(const Kubeconfig& config, std::string_view context = {},
                                   const EnvLookup& env = process_env);

// ---- Exec credential plugins -------------------------------------------------

struct ExecCredential {
  std::optional<std::string> token;
  std::optional<std::string> client_certificate_pem;
  std::optional<std::string> client_key_pem;
  // When the credential stops being valid; none: valid until a 401.
  std::optional<std::chrono::system_clock::time_point> expires;
};

// Validates a plugin's standard output: an ExecCredential of the expected
// apiVersion with a token or a certificate and key, and an RFC 3339
// expirationTimestamp when present.
Result<ExecCredential> parse_exec_credential(std::string_view output, std::string_view api_version);

// How long a plugin may run: it runs while every request of its user waits
// for it, so a plugin that hangs must not hold them for ever.
inline constexpr std::chrono::seconds kExecPluginDeadline{60};

// Runs the plugin as an argument vector (never through a shell), with its env
// entries and KUBERNETES_EXEC_INFO added to the environment, standard input
// closed. Cancelling kills and reaps the plugin ("http.cancelled"); so does
// passing the deadline. Errors "kube.execPlugin" {command, message}; the
// detail ends with the plugin's installHint.
boost::asio::awaitable<Result<ExecCredential>> run_exec_plugin(
    ExecConfig exec, boost::json::value cluster, std::string user_name,
    std::chrono::milliseconds deadline = kExecPluginDeadline);

}  // namespace platform::kube
