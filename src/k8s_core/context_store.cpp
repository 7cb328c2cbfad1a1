/*
 * Turns kubeconfig files on disk into the contexts held by a ContextStore. A load walks the
 * discovered paths, decodes each file to UTF-8, parses its YAML documents, combines them into one
 * Kubeconfig and flattens every context that has a body into a KubeContext. The id given to each
 * context is the key of both the document's metadata and the status map, and the lookup joins the
 * three. A file that fails at any step becomes a Failure while the others still load. The added
 * files must be in the store before a load, since discovery reads them from there.
 */
#include "k8s_core/context_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/crypto.hpp"
#include "platform/home_dir.hpp"
#include "platform/json_record.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace k8s_core {

namespace fs = std::filesystem;
using platform::kube::Kubeconfig;

namespace {

// The separator of KUBECONFIG entries on this platform.
constexpr char kPathListSeparator = ':';
// Bytes of SHA-256 kept in a context id.
constexpr std::size_t kContextIdBytes = 16;

// Falls back to the given spelling when the path cannot be resolved, so an id can still be
// computed. Such an id may differ from the one the same file gets once it resolves.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

// For comparing spellings: a path that cannot be canonicalised at least
// becomes absolute, so "./config" and "/home/u/config" still meet.
fs::path comparable(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (!ec) return c;
  // This call sets ec anew, so the test below is about absolute() and not the failed canonical().
  // lexically_normal then folds "/home/u/./config" into "/home/u/config" without asking the file
  // system.
  auto a = fs::absolute(p, ec);
  return ec ? p : a.lexically_normal();
}

bool is_existing_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path between double quotes with backslashes and quotes escaped, control
// characters and bytes that are not UTF-8 written as escapes, so the message
// stays one readable line of valid text whatever the file system holds.
std::string quoted_path(const fs::path& p) {
  const std::string& s = p.native();
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    // Unsigned, because a plain char can be negative from 0x80 up and would then pass the c < 0x20
    // test.
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // The lead byte only suggests a length, so 0xE2 gives 3. The slice must fit in the string
      // and pass the UTF-8 check to be copied whole. Otherwise this one byte is escaped and the
      // scan resumes at the next: 0xFF followed by "a" comes out as \xFF and then a plain a.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (len > 1 && i + len <= s.size() && platform::json::is_valid_utf8(std::string_view(s).substr(i, len))) {
        out.append(s, i, len);
        i += len;
      } else {
        out += fmt::format("\\x{:02X}", c);
        ++i;
      }
    }
  }
  out.push_back('"');
  return out;
}

std::string read_failure(const fs::path& path, std::string_view reason) {
  return "failed to read kubeconfig from '" + quoted_path(path) + "': " + std::string(reason);
}

// UTF-16 code units to UTF-8; nothing for an unpaired surrogate or an odd
// byte at the end (a cut-off file is refused rather than guessed at).
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  // Reads two bytes from i, which must be even and below the size; the length test above ensures
  // that the second one exists.
  auto unit = [&](std::size_t i) -> char16_t {
    auto a = static_cast<unsigned char>(bytes[i]);
    auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
  };
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return std::nullopt;
      char16_t v = unit(i + 2);
      if (v < 0xDC00 || v > 0xDFFF) return std::nullopt;
      // Each surrogate carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      platform::utf8::append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      platform::utf8::append(out, u);
    }
  }
  return out;
}

// The text of a kubeconfig file by its first bytes, or the reason it has none.
std::expected<std::string, std::string_view> decode_kubeconfig(std::string_view bytes) {
  // Each branch cuts the mark off before decoding, so it never reaches the YAML parser, and a file
  // holding nothing but a mark decodes to empty text.
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    auto text = utf16_to_utf8(bytes.substr(2), true);
    if (!text) return std::unexpected("Invalid UTF-16 LE");
    return std::move(*text);
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
    auto text = utf16_to_utf8(bytes.substr(2), false);
    if (!text) return std::unexpected("Invalid UTF-16 BE");
    return std::move(*text);
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    if (!platform::json::is_valid_utf8(bytes.substr(3))) return std::unexpected("Invalid UTF-8 BOM");
    return std::string(bytes.substr(3));
  }
  if (!platform::json::is_valid_utf8(bytes)) return std::unexpected("Invalid UTF-8");
  return std::string(bytes);
}

// Moves into base the entries of next whose names base did not hold on entry. The name set is not
// extended in the loop, so base [a] with next [a, b, b] gives [a, b, b]. The set owns copies of
// the names, so base may reallocate while it grows.
template <class T>
void append_new_named(std::vector<platform::kube::Named<T>>& base, std::vector<platform::kube::Named<T>>&& next) {
  std::set<std::string, std::less<>> present;
  for (const auto& n : base) present.insert(n.name);
  for (auto& n : next)
    if (!present.contains(n.name)) base.push_back(std::move(n));
}

// Later documents add only the names not yet present; two documents that
// both state a kind (or an API version) and differ in it cannot be combined.
std::expected<Kubeconfig, std::string> combine(std::vector<Kubeconfig>&& documents) {
  Kubeconfig out;
  bool first = true;
  for (auto& next : documents) {
    if (first) {
      // The first document is taken whole, repeated names included. With no documents at all the
      // result is an empty Kubeconfig.
      out = std::move(next);
      first = false;
      continue;
    }
    if (!out.kind.empty() && !next.kind.empty() && out.kind != next.kind)
      return std::unexpected("kubeconfigs with mismatching kind cannot be merged");
    if (!out.api_version.empty() && !next.api_version.empty() && out.api_version != next.api_version)
      return std::unexpected("kubeconfigs with mismatching api version cannot be merged");
    // A field left blank so far takes its value from the first later document that states it, and
    // the documents after that are compared with this value. A differing current_context is no
    // error; the first non-empty one stays.
    if (out.kind.empty()) out.kind = std::move(next.kind);
    if (out.api_version.empty()) out.api_version = std::move(next.api_version);
    if (out.current_context.empty()) out.current_context = std::move(next.current_context);
    append_new_named(out.clusters, std::move(next.clusters));
    append_new_named(out.users, std::move(next.users));
    append_new_named(out.contexts, std::move(next.contexts));
  }
  return out;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The first entry of each name, whether or not it has a body.
template <class T>
class FirstNamed {
 public:
  // try_emplace leaves an existing key alone, which is what makes the first entry win. Keys and
  // pointers refer into list, so it must outlive this object and stay unchanged.
  explicit FirstNamed(const std::vector<platform::kube::Named<T>>& list) {
    for (const auto& n : list) first_.try_emplace(n.name, &n);
  }
  const platform::kube::Named<T>* find(std::string_view name) const {
    auto it = first_.find(name);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string_view, const platform::kube::Named<T>*, std::less<>> first_;
};

// The zero byte cannot occur in a path, so it marks where the path ends: without it "/a" with "bc"
// and "/ab" with "c" would hash the same bytes. Stored metadata is keyed by this id, so any change
// to the recipe cuts users off from their saved settings.
std::string id_of(const fs::path& canonical, std::string_view name) {
  std::string bytes = canonical.native();
  bytes.push_back('\0');
  bytes.append(name);
  return platform::crypto::sha256_hex(bytes).substr(0, 2 * kContextIdBytes);
}

// Joins a context body with the cluster and user it names. A name without a match, or whose first
// match has no body, leaves the URL or command absent instead of failing the file. The canonical
// path feeds only the id; the given one is kept as the source.
KubeContext make_context(const fs::path& path, const fs::path& canonical, const FirstNamed<platform::kube::Cluster>& clusters,
                         const FirstNamed<platform::kube::User>& users, const std::string& name,
                         const platform::kube::Context& body) {
  KubeContext c;
  c.id = id_of(canonical, name);
  c.source_file = path;
  c.context_name = name;
  c.cluster_name = body.cluster;
  c.user_name = non_empty(body.user);
  c.default_namespace = non_empty(body.namespace_);
  if (const auto* cluster = clusters.find(body.cluster); cluster && cluster->value)
    c.cluster_url = non_empty(cluster->value->server);
  if (c.user_name) {
    if (const auto* user = users.find(*c.user_name); user && user->value && user->value->exec)
      c.exec_command = non_empty(user->value->exec->command);
  }
  // An exec section with an empty command counts as no plugin, since non_empty has already dropped
  // it.
  c.uses_exec_plugin = c.exec_command.has_value();
  return c;
}

}  // namespace

std::string_view connection_status_name(ConnectionStatus s) {
  switch (s) {
    case ConnectionStatus::Disconnected: return "disconnected";
    case ConnectionStatus::Connecting: return "connecting";
    case ConnectionStatus::Connected: return "connected";
    case ConnectionStatus::Error: return "error";
    case ConnectionStatus::TunnelDown: return "tunnel-down";
    case ConnectionStatus::CredentialsExpiring: return "credentials-expiring";
  }
  // Reached only by a byte outside the named values. The switch has no default label, so compilers
  // can warn when a new value lacks a case.
  return "disconnected";
}

ContextStore make_context_store(fs::path metadata_path, Document document) {
  ContextStore store;
  // Copied before the document is moved from two lines below.
  store.added_kubeconfigs = document.sources;
  store.metadata_path = std::move(metadata_path);
  store.document = std::move(document);
  return store;
}

std::expected<ContextStore, CoreError> open_context_store(const std::optional<fs::path>& metadata_path) {
  auto document = load_contexts_document(metadata_path);
  if (!document) return std::unexpected(std::move(document).error());
  // A missing path was answered with NoConfigDir by the load above, so metadata_path holds a value
  // here.
  auto store = make_context_store(*metadata_path, std::move(*document));
  load_kubeconfigs(store);
  LOG_INFO(kKubeconfigLogTarget, "kubeconfig discovery finished", {"contexts", std::to_string(store.contexts.size())},
           {"failures", std::to_string(store.failures.size())});
  return store;
}

std::string context_label(const ContextEntry& entry) {
  return entry.meta.display_name ? *entry.meta.display_name : entry.context.context_name;
}

std::string context_id(const fs::path& path, std::string_view name) { return id_of(canonical_or_given(path), name); }

void push_unique_kubeconfig(std::vector<fs::path>& list, const fs::path& path) {
  auto wanted = comparable(path);
  // Every listed path is resolved again on each call, so an addition costs file system access per
  // element.
  for (const auto& p : list)
    if (comparable(p) == wanted) return;
  list.push_back(path);
}

std::vector<fs::path> discover_kubeconfig_paths(const ContextStore& store) {
  std::vector<fs::path> out;
  // The order of the three groups matters: a file reached twice keeps the spelling of its first
  // group. That spelling becomes source_file and is what build_contexts_snapshot compares with the
  // added paths.
  if (auto home = platform::user_home_dir()) {
    auto def = *home / ".kube" / "config";
    if (is_existing_regular_file(def)) push_unique_kubeconfig(out, def);
  }
  if (const char* env = std::getenv("KUBECONFIG")) {
    std::string_view rest(env);
    while (true) {
      auto sep = rest.find(kPathListSeparator);
      // With no separator left, substr(0, npos) takes the whole rest, so the last entry needs no
      // special case. "a::b" gives a, an empty entry that is skipped, and b.
      auto entry = rest.substr(0, sep);
      if (!entry.empty() && is_existing_regular_file(fs::path(entry))) push_unique_kubeconfig(out, fs::path(entry));
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }
  for (const auto& added : store.added_kubeconfigs)
    if (is_existing_regular_file(added)) push_unique_kubeconfig(out, added);
  return out;
}

std::expected<Kubeconfig, std::string> read_kubeconfig_file(const fs::path& path) {
  auto bytes = platform::json::read_document_bytes(path);
  if (!bytes) return std::unexpected(read_failure(path, bytes.error().param("error")));
  // An empty optional stands for a file that does not exist, for instance one deleted since
  // discovery found it.
  if (!*bytes) return std::unexpected(read_failure(path, fmt::format("{} (os error {})", std::strerror(ENOENT), ENOENT)));
  auto text = decode_kubeconfig(**bytes);
  if (!text) return std::unexpected(read_failure(path, text.error()));

  std::error_code ec;
  // absolute() does not follow links, so relative paths in a linked kubeconfig resolve against the
  // folder of the link, not that of its target.
  auto dir = fs::absolute(path, ec).parent_path();
  auto documents = platform::kube::parse_kubeconfig_documents(*text, dir);
  if (!documents) {
    const auto& e = documents.error();
    // Parser messages, like those from combine, go out without the path prefix of read_failure;
    // the Failure record carries the path beside them.
    return std::unexpected(e.detail.empty() ? e.describe() : e.detail);
  }
  return combine(std::move(*documents));
}

std::expected<std::vector<KubeContext>, std::string> load_kubeconfig_file(const fs::path& path) {
  auto kubeconfig = read_kubeconfig_file(path);
  if (!kubeconfig) return std::unexpected(std::move(kubeconfig).error());

  // One canonicalisation per file: every context of it shares the path.
  auto canonical = canonical_or_given(path);
  // Both indexes point into kubeconfig, which must stay alive and unmoved until the loop ends.
  FirstNamed<platform::kube::Cluster> clusters(kubeconfig->clusters);
  FirstNamed<platform::kube::User> users(kubeconfig->users);
  std::vector<KubeContext> out;
  out.reserve(kubeconfig->contexts.size());
  // A context with a name but no body is left out without a failure. A name repeated within the
  // file yields entries with the same id.
  for (const auto& named : kubeconfig->contexts)
    if (named.value) out.push_back(make_context(path, canonical, clusters, users, named.name, *named.value));
  return out;
}

void load_kubeconfigs(ContextStore& store) {
  // Results gather in locals and replace the store's lists only after the loop, so an exception on
  // the way leaves the previous lists in place.
  std::vector<KubeContext> contexts;
  std::vector<Failure> failures;
  for (const auto& path : discover_kubeconfig_paths(store)) {
    auto loaded = load_kubeconfig_file(path);
    if (!loaded) {
      // Logged before the next line moves the message away.
      LOG_WARN(kKubeconfigLogTarget, "kubeconfig skipped", {"path", path.string()}, {"error", loaded.error()});
      failures.push_back(Failure{path, std::move(loaded).error()});
      continue;
    }
    for (auto& c : *loaded) contexts.push_back(std::move(c));
  }
  store.contexts = std::move(contexts);
  store.failures = std::move(failures);
  // The views point into store.contexts, which must not change until the erase is done. An id that
  // vanishes in one load and returns in a later one starts again as disconnected.
  std::set<std::string_view> ids;
  for (const auto& c : store.contexts) ids.insert(c.id);
  std::erase_if(store.statuses, [&](const auto& entry) { return !ids.contains(entry.first); });
}

// Scans in load order, so the first of several contexts sharing an id answers. Metadata alone does
// not make an id known.
std::expected<ContextEntry, CoreError> resolve_context(const ContextStore& store, std::string_view id) {
  for (const auto& c : store.contexts) {
    if (c.id != id) continue;
    ContextEntry entry{c, get_context_meta(store.document.contexts, id), ConnectionStatus::Disconnected};
    if (auto it = store.statuses.find(c.id); it != store.statuses.end()) entry.status = it->second;
    return entry;
  }
  return std::unexpected(CoreError{CoreError::UnknownContext{std::string(id)}});
}

void set_context_status(ContextStore& store, std::string_view id, ConnectionStatus status) {
  // An id that is not loaded keeps its entry until the next load_kubeconfigs drops it.
  store.statuses.insert_or_assign(std::string(id), status);
}

}  // namespace k8s_core
