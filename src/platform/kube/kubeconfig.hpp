#pragma once
// Reader of one kubeconfig document: the clusters, users and contexts with
// every field kubectl reads. Relative file references are resolved against
// the folder of the file, `-data` fields are base64-decoded, and a field of
// the wrong type is an error naming the field. Combining several documents or
// files, byte-order marks and UTF-16 belong to the context store.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::kube {

struct ExecConfig {
  std::string api_version;  // client.authentication.k8s.io/v1 or v1beta1
  std::string command;      // absolute when the file gave a relative path with a separator
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;  // "Never", "IfAvailable", "Always" or empty
};

struct Cluster {
  std::string server;
  std::optional<std::string> certificate_authority;       // path
  std::optional<std::string> certificate_authority_data;  // decoded PEM bytes
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
  std::string proxy_url;
  bool disable_compression = false;
  boost::json::object extensions;  // name -> extension value
};

struct User {
  std::optional<std::string> client_certificate;       // path
  std::optional<std::string> client_certificate_data;  // decoded PEM bytes
  std::optional<std::string> client_key;               // path
  std::optional<std::string> client_key_data;          // decoded PEM bytes
  std::optional<std::string> token;
  std::optional<std::string> token_file;  // path
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<ExecConfig> exec;
  std::optional<std::string> auth_provider;  // its name; recognised only to refuse it
  boost::json::object extensions;
};

struct Context {
  std::string cluster;
  std::string user;
  std::string namespace_;
  boost::json::object extensions;
};

// A named entry; the body is absent when the file names an entry without one.
template <class T>
struct Named {
  std::string name;
  std::optional<T> value;
};

struct Kubeconfig {
  std::string api_version;
  std::string kind;
  std::string current_context;
  std::vector<Named<Cluster>> clusters;
  std::vector<Named<User>> users;
  std::vector<Named<Context>> contexts;
  boost::json::object extensions;

  // The first entry of that name with a body, or nullptr.
  const Cluster* cluster(std::string_view name) const;
  const User* user(std::string_view name) const;
  const Context* context(std::string_view name) const;
};

// Errors: "kube.kubeconfig" with the parameter message (and field, when a
// field is at fault); detail is the same text, e.g.
// "failed to parse kubeconfig YAML: field `users[0].user.token`: expected a string".

// Parses the first YAML document of the text. Relative paths are resolved
// against `base_dir`. An empty text is an empty kubeconfig.
Result<Kubeconfig> parse_kubeconfig(std::string_view text, const std::filesystem::path& base_dir);
// Every YAML document of the text, in order (for the context store).
Result<std::vector<Kubeconfig>> parse_kubeconfig_documents(std::string_view text,
                                                           const std::filesystem::path& base_dir);
// Reads and parses one UTF-8 file (its first document).
Result<Kubeconfig> read_kubeconfig(const std::filesystem::path& file);

}  // namespace platform::kube
