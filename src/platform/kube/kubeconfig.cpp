#include "platform/kube/kubeconfig.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>

#include "platform/crypto.hpp"
#include "platform/yaml.hpp"

namespace platform::kube {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct FieldError {
  std::string field;
  std::string message;
};

std::string kind_of(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Scalar: return "a scalar";
    case YAML::NodeType::Null: return "null";
    default: return "nothing";
  }
}

// Typed readers; each throws FieldError naming the field's path.
struct Reader {
  fs::path base;

  static bool present(const YAML::Node& n) { return n && !n.IsNull(); }

  std::optional<std::string> opt_str(const YAML::Node& m, const char* key, const std::string& path) const {
    YAML::Node n = m[key];
    if (!present(n)) return std::nullopt;
    if (!n.IsScalar()) throw FieldError{path + "." + key, "expected a string, found " + kind_of(n)};
    return n.Scalar();
  }
  std::string str(const YAML::Node& m, const char* key, const std::string& path) const {
    return opt_str(m, key, path).value_or("");
  }
  bool boolean(const YAML::Node& m, const char* key, const std::string& path) const {
    YAML::Node n = m[key];
    if (!present(n)) return false;
    const std::string& s = n.IsScalar() ? n.Scalar() : std::string();
    if (n.IsScalar() && (s == "true" || s == "True" || s == "TRUE")) return true;
    if (n.IsScalar() && (s == "false" || s == "False" || s == "FALSE")) return false;
    throw FieldError{path + "." + key, "expected a boolean, found " + (n.IsScalar() ? "\"" + s + "\"" : kind_of(n))};
  }
  std::optional<std::string> opt_path(const YAML::Node& m, const char* key, const std::string& path) const {
    auto p = opt_str(m, key, path);
    if (!p || p->empty()) return p;
    fs::path fp(*p);
    if (fp.is_relative()) return (base / fp).lexically_normal().string();
    return p;
  }
  std::optional<std::string> opt_data(const YAML::Node& m, const char* key, const std::string& path) const {
    auto d = opt_str(m, key, path);
    if (!d) return d;
    auto bytes = crypto::base64_decode(*d);
    if (!bytes) throw FieldError{path + "." + key, "not valid base64"};
    return bytes;
  }
  // An absent or null entry is an undefined node (false in a condition).
  YAML::Node map(const YAML::Node& m, const char* key, const std::string& path) const {
    YAML::Node n = m[key];
    if (!present(n)) return YAML::Node(YAML::NodeType::Undefined);
    if (!n.IsMap()) throw FieldError{path + "." + key, "expected a mapping, found " + kind_of(n)};
    return n;
  }
  YAML::Node seq(const YAML::Node& m, const char* key, const std::string& path) const {
    YAML::Node n = m[key];
    if (!present(n)) return YAML::Node(YAML::NodeType::Undefined);
    if (!n.IsSequence()) throw FieldError{path + "." + key, "expected a sequence, found " + kind_of(n)};
    return n;
  }
};

bj::object extensions(const Reader& r, const YAML::Node& m, const std::string& path) {
  bj::object out;
  YAML::Node list = r.seq(m, "extensions", path);
  if (!list) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string p = fmt::format("{}.extensions[{}]", path, i);
    if (!list[i].IsMap()) throw FieldError{p, "expected a mapping, found " + kind_of(list[i])};
    std::string name = r.str(list[i], "name", p);
    auto value = yaml::to_json(list[i]["extension"]);
    if (!value) throw FieldError{p + ".extension", "the value cannot be read as JSON"};
    out[name] = std::move(*value);
  }
  return out;
}

Cluster read_cluster(const Reader& r, const YAML::Node& m, const std::string& p) {
  Cluster c;
  c.server = r.str(m, "server", p);
  c.certificate_authority = r.opt_path(m, "certificate-authority", p);
  c.certificate_authority_data = r.opt_data(m, "certificate-authority-data", p);
  c.insecure_skip_tls_verify = r.boolean(m, "insecure-skip-tls-verify", p);
  c.tls_server_name = r.str(m, "tls-server-name", p);
  c.proxy_url = r.str(m, "proxy-url", p);
  c.disable_compression = r.boolean(m, "disable-compression", p);
  c.extensions = extensions(r, m, p);
  return c;
}

ExecConfig read_exec(const Reader& r, const YAML::Node& m, const std::string& p) {
  ExecConfig e;
  e.api_version = r.str(m, "apiVersion", p);
  e.command = r.str(m, "command", p);
  // A command with a path separator is a file relative to the kubeconfig; a
  // bare name is looked up in PATH.
  if (e.command.find('/') != std::string::npos && fs::path(e.command).is_relative())
    e.command = (r.base / e.command).lexically_normal().string();
  if (YAML::Node args = r.seq(m, "args", p)) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!args[i].IsScalar())
        throw FieldError{fmt::format("{}.args[{}]", p, i), "expected a string, found " + kind_of(args[i])};
      e.args.push_back(args[i].Scalar());
    }
  }
  if (YAML::Node env = r.seq(m, "env", p)) {
    for (std::size_t i = 0; i < env.size(); ++i) {
      std::string ep = fmt::format("{}.env[{}]", p, i);
      if (!env[i].IsMap()) throw FieldError{ep, "expected a mapping, found " + kind_of(env[i])};
      e.env.emplace_back(r.str(env[i], "name", ep), r.str(env[i], "value", ep));
    }
  }
  e.install_hint = r.str(m, "installHint", p);
  e.provide_cluster_info = r.boolean(m, "provideClusterInfo", p);
  e.interactive_mode = r.str(m, "interactiveMode", p);
  return e;
}

User read_user(const Reader& r, const YAML::Node& m, const std::string& p) {
  User u;
  u.client_certificate = r.opt_path(m, "client-certificate", p);
  u.client_certificate_data = r.opt_data(m, "client-certificate-data", p);
  u.client_key = r.opt_path(m, "client-key", p);
  u.client_key_data = r.opt_data(m, "client-key-data", p);
  u.token = r.opt_str(m, "token", p);
  u.token_file = r.opt_path(m, "tokenFile", p);
  u.username = r.opt_str(m, "username", p);
  u.password = r.opt_str(m, "password", p);
  if (YAML::Node e = r.map(m, "exec", p)) u.exec = read_exec(r, e, p + ".exec");
  if (YAML::Node a = r.map(m, "auth-provider", p)) u.auth_provider = r.str(a, "name", p + ".auth-provider");
  u.extensions = extensions(r, m, p);
  return u;
}

Context read_context(const Reader& r, const YAML::Node& m, const std::string& p) {
  Context c;
  c.cluster = r.str(m, "cluster", p);
  c.user = r.str(m, "user", p);
  c.namespace_ = r.str(m, "namespace", p);
  c.extensions = extensions(r, m, p);
  return c;
}

template <class T, class F>
std::vector<Named<T>> read_list(const Reader& r, const YAML::Node& root, const char* key, const char* body, F&& f) {
  std::vector<Named<T>> out;
  YAML::Node list = r.seq(root, key, "");
  if (!list) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string p = fmt::format("{}[{}]", key, i);
    if (!list[i].IsMap()) throw FieldError{p, "expected a mapping, found " + kind_of(list[i])};
    Named<T> n;
    n.name = r.str(list[i], "name", p);
    if (YAML::Node b = r.map(list[i], body, p)) n.value = f(r, b, p + "." + body);
    out.push_back(std::move(n));
  }
  return out;
}

Kubeconfig read_document(const YAML::Node& root, const fs::path& base) {
  Reader r{base};
  Kubeconfig k;
  if (!Reader::present(root)) return k;
  if (!root.IsMap()) throw FieldError{"(document)", "expected a mapping, found " + kind_of(root)};
  k.api_version = r.str(root, "apiVersion", "");
  k.kind = r.str(root, "kind", "");
  k.current_context = r.str(root, "current-context", "");
  k.clusters = read_list<Cluster>(r, root, "clusters", "cluster", read_cluster);
  k.users = read_list<User>(r, root, "users", "user", read_user);
  k.contexts = read_list<Context>(r, root, "contexts", "context", read_context);
  k.extensions = extensions(r, root, "");
  return k;
}

std::unexpected<Error> field_error(const FieldError& e) {
  std::string field = e.field;
  if (!field.empty() && field.front() == '.') field.erase(0, 1);
  std::string msg = fmt::format("field `{}`: {}", field, e.message);
  return fail("kube.kubeconfig", {{"field", field}, {"message", msg}}, "failed to parse kubeconfig YAML: " + msg);
}

std::unexpected<Error> yaml_error(const YAML::Exception& e) {
  std::string msg = e.what();
  return fail("kube.kubeconfig", {{"message", msg}}, "failed to parse kubeconfig YAML: " + msg);
}

template <class T>
const T* find(const std::vector<Named<T>>& list, std::string_view name) {
  for (const auto& n : list)
    if (n.name == name && n.value) return &*n.value;
  return nullptr;
}

}  // namespace

const Cluster* Kubeconfig::cluster(std::string_view name) const { return find(clusters, name); }
const User* Kubeconfig::user(std::string_view name) const { return find(users, name); }
const Context* Kubeconfig::context(std::string_view name) const { return find(contexts, name); }

Result<Kubeconfig> parse_kubeconfig(std::string_view text, const fs::path& base_dir) {
  try {
    return read_document(YAML::Load(std::string(text)), base_dir);
  } catch (const FieldError& e) {
    return field_error(e);
  } catch (const YAML::Exception& e) {
    return yaml_error(e);
  }
}

Result<std::vector<Kubeconfig>> parse_kubeconfig_documents(std::string_view text, const fs::path& base_dir) {
  try {
    std::vector<Kubeconfig> out;
    for (const auto& doc : YAML::LoadAll(std::string(text))) out.push_back(read_document(doc, base_dir));
    return out;
  } catch (const FieldError& e) {
    return field_error(e);
  } catch (const YAML::Exception& e) {
    return yaml_error(e);
  }
}

Result<Kubeconfig> read_kubeconfig(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::string msg = fmt::format("failed to read kubeconfig from \"{}\": {}", file.string(), std::strerror(errno));
    return fail("kube.kubeconfig", {{"message", msg}}, msg);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  return parse_kubeconfig(ss.str(), fs::absolute(dir));
}

}  // namespace platform::kube
