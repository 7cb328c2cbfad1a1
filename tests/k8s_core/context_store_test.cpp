/*
 * Checks how kubeconfig files are found, decoded and turned into contexts with ids, and how a
 * ContextStore joins them with the metadata document. Discovery gathers paths from the default
 * location, the KUBECONFIG variable and the added files; loading takes the files one at a time and
 * records a broken one as a failure without stopping. The id, derived from file and context name,
 * then links a context to its metadata and status. KUBECONFIG and the working directory belong to
 * the whole process, so tests set them before discovery, and a TempConfig made beforehand provides
 * the home directory the paths refer to.
 */
#include "k8s_core/context_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "k8s_core/app_state.hpp"
#include "support/config_env.hpp"

namespace fs = std::filesystem;
using namespace k8s_core;
using orvu_test::EnvVar;
using orvu_test::spit;

namespace {

// An empty argument for clusters or users stands for a default entry, cluster c or user u, so a
// file with an empty list cannot be made this way.
std::string kubeconfig(std::string_view contexts_yaml, std::string_view clusters_yaml = "", std::string_view users_yaml = "") {
  std::string s = "apiVersion: v1\nkind: Config\n";
  // The fragments are joined as they are: list items start at the left margin, and each fragment
  // must end in a line break or the next key would land on its last line.
  s += "clusters:\n" + std::string(clusters_yaml.empty() ? "- name: c\n  cluster:\n    server: https://127.0.0.1:6443\n" : clusters_yaml);
  s += "users:\n" + std::string(users_yaml.empty() ? "- name: u\n  user:\n    token: t\n" : users_yaml);
  s += "contexts:\n" + std::string(contexts_yaml);
  return s;
}

// Relies on the default cluster and user entries, so the context resolves fully and yields exactly
// one entry when loaded.
std::string one_context(std::string_view name) {
  return kubeconfig("- name: " + std::string(name) + "\n  context:\n    cluster: c\n    user: u\n");
}

// Keeps the order of the contexts, because the tests also check which file was loaded first.
std::vector<std::string> names(const std::vector<KubeContext>& contexts) {
  std::vector<std::string> out;
  for (const auto& c : contexts) out.push_back(c.context_name);
  return out;
}

// The id computed by the system's sha256sum over the same bytes.
std::string sha256sum_id(const fs::path& canonical, std::string_view name) {
  // The process id in the name keeps test processes running side by side from overwriting each
  // other's input.
  auto input = fs::temp_directory_path() / ("orvu-id-" + std::to_string(::getpid()));
  std::string bytes = canonical.native();
  // The zero byte separates path and name. Without it "/a" with "bc" and "/ab" with "c" would hash
  // the same bytes.
  bytes.push_back('\0');
  bytes.append(name);
  spit(input, bytes);
  std::string cmd = "sha256sum < '" + input.string() + "'";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  if (p) {
    // The first line is enough: sha256sum prints 64 hex digits followed by the input's name.
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  fs::remove(input);
  // Half of the digest, 32 digits or 128 bits, is what an id consists of. If the command could not
  // be started the result is empty, and the comparison in the test fails.
  return out.substr(0, 32);
}

// ---- discovery --------------------------------------------------------------

struct DiscoveryCase {
  const char* name;
  // Builds the files below `root` and answers KUBECONFIG (nothing: unset),
  // the user-added paths and the paths expected from discovery.
  std::function<void(const fs::path& home, std::optional<std::string>& kubeconfig_env, std::vector<fs::path>& added,
                     std::vector<fs::path>& expected)>
      setup;
};

// Each row builds its files in a home of its own and names the paths discovery must answer, in
// order. Afterwards the same store is loaded, to show that the entries passed over do not turn
// into failures.
TEST(KubeconfigDiscovery, Table) {
  const DiscoveryCase cases[] = {
      {"nothing at all", [](auto&, auto&, auto&, auto&) {}},
      {"default only", [](const fs::path& home, auto&, auto&, auto& expected) {
         // The default file counts although neither KUBECONFIG nor an added path mentions it.
         spit(home / ".kube/config", one_context("d"));
         expected = {home / ".kube/config"};
       }},
      {"two KUBECONFIG files with an empty entry, a folder and a missing file between",
       [](const fs::path& home, auto& env, auto&, auto& expected) {
         spit(home / "a.yaml", one_context("a"));
         spit(home / "b.yaml", one_context("b"));
         fs::create_directories(home / "folder");
         // The double colon and the colon at the end make empty entries, which must not be taken
         // for the current directory or a file.
         env = (home / "a.yaml").string() + "::" + (home / "folder").string() + ":" + (home / "missing").string() +
               ":" + (home / "b.yaml").string() + ":";
         expected = {home / "a.yaml", home / "b.yaml"};
       }},
      {"KUBECONFIG naming the default in another spelling: once, default spelling, first",
       [](const fs::path& home, auto& env, auto&, auto& expected) {
         spit(home / ".kube/config", one_context("d"));
         spit(home / "other.yaml", one_context("o"));
         fs::create_symlink(home / ".kube/config", home / "link-to-default");
         // Names the default file twice more, once with redundant path parts and once through a
         // link. With the file found by default that makes three routes to one file, and one entry
         // must remain.
         env = (home / "other.yaml").string() + ":" + (home / ".kube//../.kube/./config").string() + ":" +
               (home / "link-to-default").string();
         // The default comes first although KUBECONFIG lists the other file before it.
         expected = {home / ".kube/config", home / "other.yaml"};
       }},
      {"a user-added file equal to a KUBECONFIG entry loads at the KUBECONFIG position",
       [](const fs::path& home, auto& env, auto& added, auto& expected) {
         spit(home / "x.yaml", one_context("x"));
         spit(home / "y.yaml", one_context("y"));
         env = (home / "x.yaml").string();
         // The second path leads back to the file KUBECONFIG already names and adds nothing, and
         // the third does not exist yet and is passed over without a failure.
         added = {home / "y.yaml", home / "sub/../x.yaml", home / "not-yet.yaml"};
         // The folder has to exist, as the system can resolve "sub/.." only through a real
         // directory.
         fs::create_directories(home / "sub");
         expected = {home / "x.yaml", home / "y.yaml"};
       }},
      {"links are followed; a link to a folder or nowhere is not a file",
       [](const fs::path& home, auto& env, auto&, auto& expected) {
         spit(home / "real.yaml", one_context("r"));
         fs::create_directories(home / "dir");
         fs::create_symlink(home / "real.yaml", home / "link.yaml");
         fs::create_symlink(home / "dir", home / "dirlink");
         fs::create_symlink(home / "gone", home / "dangling");
         env = (home / "dirlink").string() + ":" + (home / "dangling").string() + ":" + (home / "link.yaml").string();
         // The answer keeps the link's own spelling and does not replace it with the path of its
         // target.
         expected = {home / "link.yaml"};
       }},
  };
  for (const auto& c : cases) {
    orvu_test::TempConfig env;
    std::optional<std::string> kubeconfig_env;
    std::vector<fs::path> added, expected;
    // Has to run before the variable is set, since it fills in the value, and needs the home
    // directory that TempConfig has just made.
    c.setup(env.home, kubeconfig_env, added, expected);
    // An empty optional removes the variable, so a KUBECONFIG in the environment of the test run
    // cannot slip into the result.
    EnvVar var("KUBECONFIG", kubeconfig_env);
    ContextStore store;
    store.added_kubeconfigs = added;
    EXPECT_EQ(discover_kubeconfig_paths(store), expected) << c.name;
    load_kubeconfigs(store);
    EXPECT_TRUE(store.failures.empty()) << c.name;
    // The expected files hold one context apiece, so the two counts must agree; a file loaded
    // twice would show up here.
    EXPECT_EQ(store.contexts.size(), expected.size()) << c.name;
  }
}

TEST(KubeconfigDiscovery, RelativeKubeconfigEntryMeetsItsAbsoluteSpelling) {
  orvu_test::TempConfig env;
  spit(env.home / ".kube/config", one_context("d"));
  // The working directory applies to the whole process. It is kept here and put back before the
  // first check, so a failure cannot leave later tests in another place.
  auto cwd = fs::current_path();
  // From here the relative entry ".kube/config" and the absolute default path mean the same file.
  fs::current_path(env.home);
  EnvVar var("KUBECONFIG", std::string(".kube/config"));
  ContextStore store;
  auto paths = discover_kubeconfig_paths(store);
  fs::current_path(cwd);
  EXPECT_EQ(paths, std::vector<fs::path>{env.home / ".kube/config"});

  std::vector<fs::path> list{"does-not-exist/config"};
  // Without a file there is nothing to canonicalise, so the two spellings can meet only by being
  // made absolute from the working directory.
  push_unique_kubeconfig(list, fs::current_path() / "does-not-exist/config");
  EXPECT_EQ(list.size(), 1u);  // compared as absolute paths although neither exists
}

// ---- one file -----------------------------------------------------------------

std::string utf16(std::string_view ascii_text, bool little_endian) {
  // The byte-order mark comes first, FF FE for little endian and FE FF for big endian, and tells
  // the reader which encoding follows.
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  // Works for ASCII alone: each character becomes its own byte and a zero byte, so "k" is 6B 00 in
  // little endian and 00 6B in big endian.
  for (char c : ascii_text) {
    if (little_endian) {
      out.push_back(c);
      out.push_back('\0');
    } else {
      out.push_back('\0');
      out.push_back(c);
    }
  }
  return out;
}

// The fields that do not depend on where the file lies.
struct Shape {
  // The id and the source file are left out, because they differ between two files with the same
  // content.
  std::string name, cluster;
  std::optional<std::string> user, url, ns, exec;
  bool uses_exec;
  // Compares member by member, so an unset optional and an empty string count as different.
  bool operator==(const Shape&) const = default;
};
std::vector<Shape> shapes(const std::vector<KubeContext>& cs) {
  std::vector<Shape> out;
  for (const auto& c : cs)
    out.push_back({c.context_name, c.cluster_name, c.user_name, c.cluster_url, c.default_namespace, c.exec_command,
                   c.uses_exec_plugin});
  return out;
}

TEST(KubeconfigFile, EncodingsReadAlike) {
  orvu_test::TempConfig env;
  const std::string text = kubeconfig(
      "- name: one\n  context:\n    cluster: c\n    user: u\n    namespace: team\n- name: two\n  context:\n    cluster: c\n");
  spit(env.home / "plain.yaml", text);
  // The plain file is the yardstick, and its size is checked so that two empty results cannot pass
  // as equal.
  auto plain = load_kubeconfig_file(env.home / "plain.yaml");
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_EQ(plain->size(), 2u);
  for (const auto& [file, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"le.yaml", utf16(text, true)}, {"be.yaml", utf16(text, false)}, {"bom.yaml", "\xEF\xBB\xBF" + text}}) {
    spit(env.home / file, bytes);
    auto other = load_kubeconfig_file(env.home / file);
    ASSERT_TRUE(other) << file << ": " << other.error();
    // The whole shape is compared, including the absent user and namespace of the second context,
    // not just the names.
    EXPECT_EQ(shapes(*other), shapes(*plain)) << file;
  }
  // A file of one byte is plain UTF-8.
  spit(env.home / "one-byte.yaml", "\xFF");
  // One byte is too short for a UTF-16 mark even though FF could begin one, so it is checked as
  // UTF-8 and refused there.
  EXPECT_EQ(load_kubeconfig_file(env.home / "one-byte.yaml").error(),
            "failed to read kubeconfig from '\"" + (env.home / "one-byte.yaml").string() + "\"': Invalid UTF-8");
}

// A row with an empty failure must load and give the expected shapes, in the order of the file.
struct FileCase {
  const char* name;
  std::string bytes;
  std::vector<Shape> expected = {};
  // Two marks stand for text that depends on the temporary directory: @READ@ here and @DIR@ in an
  // expected exec command. The loop below replaces them.
  std::string failure = "";  // the message after "<path>: " for read failures, else the whole message
};

TEST(KubeconfigFile, Table) {
  const std::string two_docs_second =
      "---\napiVersion: v1\nclusters:\n- name: c\n  cluster:\n    server: https://second\n- name: c2\n  cluster:\n"
      "    server: https://c2\ncontexts:\n- name: a\n  context:\n    cluster: c2\n- name: b\n  context:\n    cluster: c\n";
  // A context without a body is left out, whereas one that names an unknown cluster stays, without
  // an address. A relative command containing a separator is joined to the file's directory, while
  // a bare name is left alone. Among the broken encodings, 13 characters of UTF-16 make 26 bytes,
  // the mark makes 28, and the extra "x" gives the odd length 29; the surrogate D800 is refused
  // because 0041 is not its second half.
  const FileCase cases[] = {
      {"three contexts, one without body", kubeconfig("- name: a\n  context:\n    cluster: c\n    user: u\n- name: empty\n"
                                                      "- name: b\n  context:\n    cluster: c\n    user: u\n"),
       {{"a", "c", "u", "https://127.0.0.1:6443", std::nullopt, std::nullopt, false},
        {"b", "c", "u", "https://127.0.0.1:6443", std::nullopt, std::nullopt, false}}},
      {"missing cluster and user entries", kubeconfig("- name: a\n  context:\n    cluster: nowhere\n    user: nobody\n"),
       {{"a", "nowhere", "nobody", std::nullopt, std::nullopt, std::nullopt, false}}},
      {"the first cluster entry of the name counts, even without a body",
       kubeconfig("- name: a\n  context:\n    cluster: c\n", "- name: c\n- name: c\n  cluster:\n    server: https://later\n"),
       {{"a", "c", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}}},
      {"exec plugins: relative with a separator, bare name",
       kubeconfig("- name: rel\n  context:\n    cluster: c\n    user: rel\n- name: bare\n  context:\n    cluster: c\n    user: bare\n",
                  "",
                  "- name: rel\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: ./bin/plugin\n"
                  "- name: bare\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: aws\n"),
       {{"rel", "c", "rel", "https://127.0.0.1:6443", std::nullopt, "@DIR@/bin/plugin", true},
        {"bare", "c", "bare", "https://127.0.0.1:6443", std::nullopt, "aws", true}}},
      {"a name twice in one document: two entries",
       kubeconfig("- name: a\n  context:\n    cluster: c\n- name: a\n  context:\n    cluster: other\n"),
       {{"a", "c", std::nullopt, "https://127.0.0.1:6443", std::nullopt, std::nullopt, false},
        {"a", "other", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false}}},
      {"documents combined: later ones add only new names", kubeconfig("- name: a\n  context:\n    cluster: c\n") + two_docs_second,
       {{"a", "c", std::nullopt, "https://127.0.0.1:6443", std::nullopt, std::nullopt, false},
        {"b", "c", std::nullopt, "https://127.0.0.1:6443", std::nullopt, std::nullopt, false}}},
      {"empty file", "", {}},
      {"documents of different kinds", one_context("a") + "---\nkind: Other\n", {},
       "kubeconfigs with mismatching kind cannot be merged"},
      {"documents of different api versions", one_context("a") + "---\napiVersion: v2\n", {},
       "kubeconfigs with mismatching api version cannot be merged"},
      {"YAML that does not parse", "contexts: [\n", {}, "failed to parse kubeconfig YAML: "},
      {"a field of the wrong type", "contexts: 5\n", {}, "failed to parse kubeconfig YAML: field `contexts`"},
      {"not UTF-8", "kind: Config\xC3(\n", {}, "@READ@Invalid UTF-8"},
      {"a broken UTF-8 after its mark", "\xEF\xBB\xBF" "kind: \xFF", {}, "@READ@Invalid UTF-8 BOM"},
      {"odd UTF-16 length", utf16("kind: Config\n", true) + "x", {}, "@READ@Invalid UTF-16 LE"},
      {"unpaired surrogate", utf16("kind: ", false) + std::string("\xD8\x00\x00\x41", 4), {}, "@READ@Invalid UTF-16 BE"},
  };
  for (const auto& c : cases) {
    orvu_test::TempConfig env;
    // The extra folder gives relative commands a parent that is not the home directory, so joining
    // them to the wrong folder would be noticed.
    auto path = env.home / "k" / "config";
    spit(path, c.bytes);
    auto loaded = load_kubeconfig_file(path);
    if (!c.failure.empty()) {
      ASSERT_FALSE(loaded) << c.name;
      std::string want = c.failure;
      if (want.starts_with("@READ@"))
        want = "failed to read kubeconfig from '\"" + path.string() + "\"': " + want.substr(6);
      // Only the beginning is compared, because the YAML parser's own text follows and may vary.
      EXPECT_TRUE(loaded.error().starts_with(want)) << c.name << "\n  got: " << loaded.error();
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
    // The rows are const, so the marks are replaced in a copy.
    auto expected = c.expected;
    for (auto& s : expected)
      if (s.exec && s.exec->starts_with("@DIR@")) s.exec = (env.home / "k").string() + s.exec->substr(5);
    // A different order or a surplus entry fails here too, since the vectors are compared as a
    // whole.
    EXPECT_EQ(shapes(*loaded), expected) << c.name;
    for (const auto& k : *loaded) {
      EXPECT_EQ(k.source_file, path);
      // Ties the loader to context_id: the id must be the one other code computes from the same
      // path and name, or metadata would not find its context.
      EXPECT_EQ(k.id, context_id(path, k.context_name));
    }
  }
}

TEST(KubeconfigFile, ReadFailuresQuoteThePath) {
  orvu_test::TempConfig env;
  // Quotes, backslashes and spaces are all legal in a directory name, and the first two need
  // escaping inside the quoted path of the message.
  auto dir = env.home / "a \"quoted\" \\ dir";
  fs::create_directories(dir);
  auto r = load_kubeconfig_file(dir);
  ASSERT_FALSE(r);
  // The path stands in double quotes within single quotes. A quote in it becomes a backslash and a
  // quote, a backslash becomes two, and spaces stay as they are.
  EXPECT_EQ(r.error(), "failed to read kubeconfig from '\"" + env.home.string() +
                           "/a \\\"quoted\\\" \\\\ dir\"': Is a directory (os error 21)");
  auto gone = load_kubeconfig_file(env.home / "gone\xff");
  ASSERT_FALSE(gone);
  // A byte that is not UTF-8 is shown as \xFF, so the message itself remains valid text.
  EXPECT_EQ(gone.error(), "failed to read kubeconfig from '\"" + env.home.string() +
                              "/gone\\xFF\"': No such file or directory (os error 2)");
}

// ---- ids ------------------------------------------------------------------------

TEST(ContextIds, StableAndTiedToTheFile) {
  orvu_test::TempConfig env;
  // The expected hash needs the canonical path, which differs from env.home when the temporary
  // directory is itself reached through a link.
  auto real = fs::canonical(env.home);
  spit(env.home / "a.yaml", one_context("prod"));
  spit(env.home / "b.yaml", one_context("prod"));
  auto id = context_id(env.home / "a.yaml", "prod");
  // Compared with an independent tool and not with a second call, so a change in what is hashed is
  // noticed; such a change would cut saved metadata off from its contexts.
  EXPECT_EQ(id, sha256sum_id(real / "a.yaml", "prod"));
  EXPECT_EQ(id.size(), 32u);
  // Lower-case hex digits throughout; ids are compared byte for byte, so upper case would be
  // another id.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Another spelling of the same file, a link included, gives the same id;
  // another file or another name another id.
  fs::create_symlink(env.home / "a.yaml", env.home / "link.yaml");
  // Canonicalising "x/.." needs an existing x; otherwise the path would be hashed as given and the
  // ids would differ.
  fs::create_directories(env.home / "x");
  EXPECT_EQ(context_id(env.home / "x/../a.yaml", "prod"), id);
  EXPECT_EQ(context_id(env.home / "link.yaml", "prod"), id);
  EXPECT_NE(context_id(env.home / "b.yaml", "prod"), id);
  EXPECT_NE(context_id(env.home / "a.yaml", "prod2"), id);
  // A path that cannot be canonicalised is hashed as given.
  EXPECT_EQ(context_id("/no/such/file", "x"), sha256sum_id("/no/such/file", "x"));

  // Moving the file gives its contexts new ids.
  fs::rename(env.home / "a.yaml", env.home / "moved.yaml");
  auto moved = load_kubeconfig_file(env.home / "moved.yaml");
  ASSERT_TRUE(moved);
  // The content is the same as before the move, so the new id comes from the path alone.
  EXPECT_EQ((*moved)[0].id, sha256sum_id(real / "moved.yaml", "prod"));
  EXPECT_NE((*moved)[0].id, id);
}

// ---- the store ----------------------------------------------------------------------

TEST(ContextStoreLoad, BrokenFileSkippedOthersLoadMetadataKept) {
  orvu_test::TempConfig env;
  spit(env.home / ".kube/config", one_context("d"));
  spit(env.home / "broken.yaml", "contexts: [\n");
  spit(env.home / "later.yaml", kubeconfig("- name: l1\n  context:\n    cluster: c\n- name: l2\n  context:\n    cluster: c\n"));
  // The broken file stands before the good one, so reaching l1 and l2 proves that loading goes on
  // after a failure.
  EnvVar var("KUBECONFIG", (env.home / "broken.yaml").string() + ":" + (env.home / "later.yaml").string());

  Document doc;
  ContextMeta meta;
  meta.display_name = "kept";
  // An entry whose context no loaded file defines. Dropping it would cost the user's settings as
  // soon as a kubeconfig is broken for a while.
  doc.contexts[context_id(env.home / "broken.yaml", "gone")] = meta;
  auto store = make_context_store(env.base / "orvu/k8s/contexts.json", doc);

  // Has to exist before the load, because it captures the log written from then on.
  orvu_test::LogCapture log;
  load_kubeconfigs(store);
  auto lines = log.take();
  // The default file comes first, then the contexts of later.yaml in the order of that file.
  EXPECT_EQ(names(store.contexts), (std::vector<std::string>{"d", "l1", "l2"}));
  ASSERT_EQ(store.failures.size(), 1u);
  EXPECT_EQ(store.failures[0].path, env.home / "broken.yaml");
  EXPECT_TRUE(store.failures[0].message.starts_with("failed to parse kubeconfig YAML: ")) << store.failures[0].message;
  EXPECT_NE(lines.find("WARN k8s_core::kubeconfig: kubeconfig skipped"), std::string::npos) << lines;
  // The warning carries the same message as the recorded failure, so the log and the store tell
  // one story.
  EXPECT_NE(lines.find(store.failures[0].message), std::string::npos) << lines;
  EXPECT_EQ(store.document, doc);  // the metadata of the broken file's contexts stays
  // Loading kubeconfigs changes memory alone; the metadata file is not written by it.
  EXPECT_FALSE(fs::exists(store.metadata_path));
}

TEST(ContextStoreLoad, StatusesResolveAndPruning) {
  orvu_test::TempConfig env;
  auto file = env.home / ".kube/config";
  spit(file, kubeconfig("- name: a\n  context:\n    cluster: c\n- name: b\n  context:\n    cluster: c\n"
                        "- name: a\n  context:\n    cluster: second\n"));
  EnvVar var("KUBECONFIG", std::nullopt);
  Document doc;
  ContextMeta meta;
  meta.pinned = true;
  // The ids are computed after the file is written, since its path must exist to be canonicalised.
  // Rewriting the file later keeps them, as path and name stay the same.
  auto id_a = context_id(file, "a");
  auto id_b = context_id(file, "b");
  doc.contexts[id_a] = meta;
  auto store = make_context_store(env.base / "orvu/k8s/contexts.json", doc);
  load_kubeconfigs(store);
  ASSERT_EQ(store.contexts.size(), 3u);
  // The id depends on file and name and not on the cluster, so both entries share one metadata
  // record and one status.
  EXPECT_EQ(store.contexts[0].id, store.contexts[2].id);  // one name twice: one id

  // resolve: the first match, with metadata and status; byte-exact ids.
  set_context_status(store, id_a, ConnectionStatus::Connected);
  auto a = resolve_context(store, id_a);
  ASSERT_TRUE(a);
  // Of the two contexts with this id the earlier one answers: cluster c, not second.
  EXPECT_EQ(a->context.cluster_name, "c");
  EXPECT_TRUE(a->meta.pinned);
  EXPECT_EQ(a->status, ConnectionStatus::Connected);
  auto b = resolve_context(store, id_b);
  ASSERT_TRUE(b);
  // A context without saved metadata or status still resolves, with default metadata and as
  // disconnected.
  EXPECT_EQ(b->meta, ContextMeta{});
  EXPECT_EQ(b->status, ConnectionStatus::Disconnected);
  std::string upper = id_a;
  // The cast to unsigned char is required by std::toupper, whose behaviour is undefined for
  // negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto miss = resolve_context(store, upper);
  ASSERT_FALSE(miss);
  ASSERT_TRUE(miss.error().is<CoreError::UnknownContext>());
  // The error hands back the id exactly as it was asked for.
  EXPECT_EQ(miss.error().get<CoreError::UnknownContext>()->context, upper);

  // A status for an id no file defines is stored, and the next load drops it
  // together with the statuses of contexts that vanished.
  set_context_status(store, "feedfeedfeedfeedfeedfeedfeedfeed", ConnectionStatus::Error);
  set_context_status(store, id_b, ConnectionStatus::Connecting);
  // Three entries: a, the unknown id and b. Setting a status does not check whether the id belongs
  // to a context.
  EXPECT_EQ(store.statuses.size(), 3u);
  spit(file, one_context("a"));
  load_kubeconfigs(store);
  ASSERT_EQ(store.statuses.size(), 1u);
  // The status of a lives through the reload because its id is still defined, so an open
  // connection does not fall back to disconnected.
  EXPECT_EQ(store.statuses.at(id_a), ConnectionStatus::Connected);
  // Nothing at all: every status goes.
  fs::remove(file);
  load_kubeconfigs(store);
  EXPECT_TRUE(store.contexts.empty());
  EXPECT_TRUE(store.statuses.empty());
  // Pruning applies to statuses; the saved metadata is kept even when no context is left.
  EXPECT_EQ(store.document, doc);
}

TEST(ContextStoreLoad, AddedFilesComeFromTheDocument) {
  orvu_test::TempConfig env;
  EnvVar var("KUBECONFIG", std::nullopt);
  spit(env.home / "added.yaml", one_context("x"));
  Document doc;
  doc.sources = {env.home / "added.yaml"};
  // make_context_store takes the added files over from the document's sources but loads nothing,
  // so load_kubeconfigs has to be called separately.
  AppState state(make_context_store(env.base / "orvu/k8s/contexts.json", doc));
  // The store is touched under its mutex here, as anything sharing the AppState would have to do.
  std::lock_guard lock(state.store_mutex);
  EXPECT_EQ(state.store.added_kubeconfigs, doc.sources);
  load_kubeconfigs(state.store);
  EXPECT_EQ(names(state.store.contexts), std::vector<std::string>{"x"});
  EXPECT_EQ(state.transport, nullptr);
}

TEST(ContextStoreOpen, DocumentFirstThenKubeconfigs) {
  orvu_test::TempConfig env;
  EnvVar var("KUBECONFIG", std::nullopt);
  auto path = env.base / "orvu/k8s/contexts.json";
  EXPECT_TRUE(open_context_store(std::nullopt).error().is<CoreError::NoConfigDir>());

  // A faulty metadata document stops the opening altogether, in contrast to a faulty kubeconfig,
  // which is recorded as a failure while the store still opens.
  spit(path, R"({"contexts": {"c": {"order": -1}}})");
  auto broken = open_context_store(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<CoreError::MetadataParse>());

  spit(env.home / "added.yaml", one_context("x"));
  spit(env.home / "bad.yaml", "\xFF");
  // The paths go into the JSON text unescaped, so this works as long as they hold no quote or
  // backslash.
  spit(path, R"({"sources": [")" + (env.home / "added.yaml").string() + R"(", ")" + (env.home / "bad.yaml").string() + R"("]})");
  orvu_test::LogCapture log;
  auto store = open_context_store(path);
  auto lines = log.take();
  ASSERT_TRUE(store) << to_text(store.error());
  EXPECT_EQ(store->metadata_path, path);
  EXPECT_EQ(names(store->contexts), std::vector<std::string>{"x"});
  EXPECT_EQ(store->failures.size(), 1u);
  // The summary counts contexts and failures separately: the one good file gives contexts=1, the
  // one with a stray FF byte gives failures=1.
  EXPECT_NE(lines.find("INFO k8s_core::kubeconfig: kubeconfig discovery finished contexts=1 failures=1"), std::string::npos)
      << lines;
}

TEST(ConnectionStatusNames, Table) {
  // The numbers are part of the contract, so reordering the enumerators would break this table.
  // Values past the last one, such as 6 and 255, fall back to "disconnected".
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0, "disconnected"}, {1, "connecting"}, {2, "connected"}, {3, "error"},
      {4, "tunnel-down"},  {5, "credentials-expiring"}, {6, "disconnected"}, {255, "disconnected"},
  };
  // The byte is printed as int, since a std::uint8_t in a stream would appear as a character.
  for (auto [byte, name] : cases) EXPECT_EQ(connection_status_name(static_cast<ConnectionStatus>(byte)), name) << int(byte);
}

}  // namespace
