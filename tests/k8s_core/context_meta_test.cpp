/*
 * Checks how the contexts metadata document is read, validated and written, using real files in a
 * temporary configuration directory. The document tests put text on disk or build a Document in
 * memory, pass it through read_contexts_file, save_contexts_file or put_context_meta, and compare
 * the result with the bytes on disk. Saving writes a sibling file with the suffix .tmp and renames
 * it over the target, so the failure tests block one step of that sequence and pin down what
 * remains on disk and in memory. Colour parsing and the default queries are tested directly on
 * values, without files.
 */
#include "k8s_core/context_meta.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "platform/json.hpp"
#include "support/config_env.hpp"

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace k8s_core;
using orvu_test::fixture;
using orvu_test::slurp;
using orvu_test::spit;

namespace {

// Must stay equal to what contexts_file_path() answers while a TempConfig is alive;
// LaunchPathAndNoConfigDir checks that. Nothing is created here, so each test decides whether the
// file and its directories exist.
fs::path contexts_path(const orvu_test::TempConfig& env) { return env.base / "orvu/k8s/contexts.json"; }

// Permission checks do not apply to root; the tests that need a refusal run
// those steps with the unprivileged "nobody" as effective user.
class AsUnprivileged {
 public:
  // Switching changes the effective user id and leaves the real one at root, which is what lets
  // the destructor switch back. When the tests already run as an ordinary user both steps do
  // nothing, because permission checks apply anyway.
  AsUnprivileged() : was_root_(::geteuid() == 0) {
    if (was_root_) EXPECT_EQ(::seteuid(65534), 0);
  }
  // Also runs when an ASSERT macro returns early from the enclosing scope. Without it the rest of
  // the process would carry on as the unprivileged user.
  ~AsUnprivileged() {
    if (was_root_) EXPECT_EQ(::seteuid(0), 0);
  }
  // A copy would bring a second destructor, which would restore root while the first object is
  // still meant to hold the unprivileged user.
  AsUnprivileged(const AsUnprivileged&) = delete;
  AsUnprivileged& operator=(const AsUnprivileged&) = delete;

 private:
  // Has to be remembered: asking geteuid() again in the destructor would answer 65534, and root
  // would not be restored.
  bool was_root_;
};

// The language is fixed so that tests can compare against literal English text.
std::string text_of(const CoreError& e) { return to_text(e, orvu_transport::Language::English); }

// The value at a pointer of the file on disk, compact.
std::string at_pointer(const fs::path& file, std::string_view pointer) {
  // A file that is not valid JSON comes back as text, so the caller's comparison fails and shows
  // the parser's detail.
  auto v = platform::json::parse(slurp(file));
  if (!v) return "unreadable: " + v.error().detail;
  boost::system::error_code ec;
  const bj::value* found = v->find_pointer(pointer, ec);
  // A key that is missing gives "absent", a key holding JSON null gives "null". The tables depend
  // on that difference, since unset fields are written out as null. An empty pointer stands for
  // the whole document.
  if (!found) return "absent";
  return platform::json::compact(*found);
}

// One row. An empty error means the text must be accepted and survive a save; otherwise it must be
// refused with exactly that detail. Members are filled by position, so an error row passes {} for
// the saved pairs.
struct DocCase {
  const char* name;
  std::string text;
  // After a successful read the document is saved back; these pairs are a
  // pointer into the saved file and the value found there (compact).
  std::vector<std::pair<std::string, std::string>> saved = {};
  std::string error = "";  // MetadataParse: the reader's whole text, line and column
};

// What a context with no settings looks like once saved. It is compared as text, so the order of
// the keys counts as well as their values.
const std::string kNineKeys =
    R"({"displayName":null,"color":null,"icon":null,"pinned":false,"order":0,"isProduction":false,)"
    R"("tunnel":null,"alerts":[],"prometheus":null})";

// The text put before the body is 20 bytes long, so the body starts at column 21. In {"order": -1}
// the value begins ten bytes later, which gives the column 31 seen in the table.
std::string meta(std::string_view body) { return R"({"contexts": {"c1": )" + std::string(body) + "}}"; }

// The expected columns follow the kind of error. A wrong type or range points at the start of the
// value, a missing field at the opening brace of the object that lacks it (column 32 for the
// tunnel without user), and a repeated key at the closing quote of its second occurrence (column
// 45 for pinned). Truncated input points one past the end: 14 bytes give column 15.
TEST(ContextsDocument, TableOfDocuments) {
  // Inside queries, leaving out nodeMemory is an error, while leaving out podNetRx, nodeNetTx or
  // podFsUsed brings in the default text. An empty podMemory is kept as given and not replaced by
  // the default.
  const std::string kQueries = "/contexts/c1/prometheus/queries";
  // Repeated keys are treated by place. Under contexts the later entry of an id wins, yet an
  // earlier entry must still be valid; inside a record a repeated key is refused; below an unknown
  // top-level key it passes, as that part is dropped. Null is just as selective: tunnel,
  // prometheus, color, displayName and icon take it, whereas pinned, alerts, port and queries
  // refuse it.
  const DocCase cases[] = {
      {"empty object", "{}", {{"", R"({"contexts":{},"sources":[]})"}}},
      {"empty sources", R"({"sources": []})", {{"", R"({"contexts":{},"sources":[]})"}}},
      {"white space after the value", "{}\n\t \r\n", {{"", R"({"contexts":{},"sources":[]})"}}},
      {"unknown top-level key gone after save", R"({"theme": {"a": 1, "a": 2}, "sources": ["/k"]})",
       {{"", R"({"contexts":{},"sources":["/k"]})"}}},
      {"ContextMeta {} written with all nine keys", meta("{}"), {{"/contexts/c1", kNineKeys}}},
      {"unknown key in a context dropped", meta(R"({"note": 1})"), {{"/contexts/c1", kNineKeys}}},
      {"tunnel null", meta(R"({"tunnel": null})"), {{"/contexts/c1/tunnel", "null"}}},
      {"prometheus null", meta(R"({"prometheus": null})"), {{"/contexts/c1/prometheus", "null"}}},
      {"display name and icon null", meta(R"({"displayName": null, "icon": null})"), {{"/contexts/c1", kNineKeys}}},
      {"colour ABCDEF", meta(R"({"color": "ABCDEF"})"), {{"/contexts/c1/color", R"("#abcdef")"}}},
      {"colour #abcdef", meta(R"({"color": "#abcdef"})"), {{"/contexts/c1/color", R"("#abcdef")"}}},
      {"colour 1/2/3", meta(R"({"color": "#010203"})"), {{"/contexts/c1/color", R"("#010203")"}}},
      {"colour null", meta(R"({"color": null})"), {{"/contexts/c1/color", "null"}}},
      {"largest order", meta(R"({"order": 4294967295})"), {{"/contexts/c1/order", "4294967295"}}},
      {"tunnel without port", meta(R"({"tunnel": {"host": "h", "user": "u"}})"),
       {{"/contexts/c1/tunnel", R"({"host":"h","port":22,"user":"u","identityFile":null,"keepaliveSeconds":null,"jumps":[]})"}}},
      {"hop without port", meta(R"({"tunnel": {"host": "h", "user": "u", "jumps": [{"host": "j", "user": "v"}]}})"),
       {{"/contexts/c1/tunnel/jumps", R"([{"host":"j","port":22,"user":"v","identityFile":null}])"}}},
      {"prometheus defaults", meta(R"({"prometheus": {"url": "http://p"}})"),
       {{"/contexts/c1/prometheus/throughTunnel", "true"},
        {"/contexts/c1/prometheus/usesToken", "false"},
        {"/contexts/c1/prometheus/tunnel", "null"},
        {kQueries + "/podCpu",
         R"x("sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!=\"\", pod!=\"\"}[2m])) * 1000")x"},
        {kQueries + "/nodeFsUsed",
         R"x("sum by (node) (node_filesystem_size_bytes{mountpoint=\"/\"}      - node_filesystem_avail_bytes{mountpoint=\"/\"})")x"}}},
      {"queries with only the four", meta(R"({"prometheus": {"url": "u", "queries": {"podCpu": "a", "podMemory": "", "nodeCpu": "c", "nodeMemory": "d"}}})"),
       {{kQueries + "/podCpu", R"("a")"},
        {kQueries + "/podMemory", R"("")"},
        {kQueries + "/podNetRx", R"x("sum by (namespace, pod) (rate(container_network_receive_bytes_total[2m]))")x"},
        {kQueries + "/nodeNetTx", R"x("sum by (node) (rate(container_network_transmit_bytes_total{id=\"/\"}[2m]))")x"},
        {kQueries + "/podFsUsed", R"x("sum by (namespace, pod) (container_fs_usage_bytes{container!=\"\"})")x"}}},
      {"the same id twice: the later counts", R"({"contexts": {"c1": {"order": 1}, "c1": {"order": 2}}})",
       {{"/contexts/c1/order", "2"}}},
      {"contexts in byte order of their ids", R"({"contexts": {"b": {}, "é": {}, "B": {}, "a": {}}})",
       {{"", R"({"contexts":{"B":)" + kNineKeys + R"(,"a":)" + kNineKeys + R"(,"b":)" + kNineKeys + R"(,"é":)" +
                 kNineKeys + R"(},"sources":[]})"}}},

      {"pinned null", meta(R"({"pinned": null})"), {},
       "invalid type for `pinned`: expected a boolean, found null at line 1 column 32"},
      {"order -1", meta(R"({"order": -1})"), {}, "invalid value for `order`: -1 is out of range at line 1 column 31"},
      {"order 1.5", meta(R"({"order": 1.5})"), {},
       "invalid type for `order`: expected an integer, found a floating-point number at line 1 column 31"},
      {"order with an exponent", meta(R"({"order": 1e2})"), {},
       "invalid type for `order`: expected an integer, found a floating-point number at line 1 column 31"},
      {"order beyond 32 bits", meta(R"({"order": 4294967296})"), {},
       "invalid value for `order`: 4294967296 is out of range at line 1 column 31"},
      {"isProduction as text", meta(R"({"isProduction": "yes"})"), {},
       "invalid type for `isProduction`: expected a boolean, found a string at line 1 column 38"},
      {"alerts null", meta(R"({"alerts": null})"), {},
       "invalid type for `alerts`: expected an array, found null at line 1 column 32"},
      {"contexts null", R"({"contexts": null})", {},
       "invalid type for `contexts`: expected an object, found null at line 1 column 14"},
      {"sources null", R"({"sources": null})", {},
       "invalid type for `sources`: expected an array, found null at line 1 column 13"},
      {"a source that is no text", R"({"sources": ["/a", 7]})", {},
       "invalid type for `sources`: expected a string, found an integer at line 1 column 20"},
      {"top level not an object", "[]", {}, "invalid type for `document`: expected an object, found an array at line 1 column 1"},
      {"colour #abc", meta(R"({"color": "#abc"})"), {}, "Farbe erwartet #rrggbb, war #abc at line 1 column 31"},
      {"colour empty", meta(R"({"color": ""})"), {}, "Farbe erwartet #rrggbb, war  at line 1 column 31"},
      {"colour #gg0000", meta(R"({"color": "#gg0000"})"), {}, "invalid digit found in string at line 1 column 31"},
      {"colour 5", meta(R"({"color": 5})"), {},
       "invalid type for `color`: expected a string, found an integer at line 1 column 31"},
      {"tunnel without user", meta(R"({"tunnel": {"host": "h"}})"), {}, "missing field `user` at line 1 column 32"},
      {"tunnel port 70000", meta(R"({"tunnel": {"host": "h", "user": "u", "port": 70000}})"), {},
       "invalid value for `port`: 70000 is out of range at line 1 column 67"},
      {"tunnel port null", meta(R"({"tunnel": {"host": "h", "user": "u", "port": null}})"), {},
       "invalid type for `port`: expected an integer, found null at line 1 column 67"},
      {"hop without host", meta(R"({"tunnel": {"host": "h", "user": "u", "jumps": [{"user": "v"}]}})"), {},
       "missing field `host` at line 1 column 69"},
      {"negative keepalive", meta(R"({"tunnel": {"host": "h", "user": "u", "keepaliveSeconds": -5}})"), {},
       "invalid value for `keepaliveSeconds`: -5 is out of range at line 1 column 79"},
      {"queries without nodeMemory",
       meta(R"({"prometheus": {"url": "u", "queries": {"podCpu": "a", "podMemory": "b", "nodeCpu": "c"}}})"), {},
       "missing field `nodeMemory` at line 1 column 60"},
      {"queries null", meta(R"({"prometheus": {"url": "u", "queries": null}})"), {},
       "invalid type for `queries`: expected an object, found null at line 1 column 60"},
      {"prometheus without url", meta(R"({"prometheus": {}})"), {}, "missing field `url` at line 1 column 36"},
      {"a broken alert rule fails the document",
       meta(R"({"alerts": [{"id": "r", "name": "n", "severity": "error", "source": {}}]})"), {},
       "unknown variant `error`, expected one of `info`, `warning`, `critical` at line 1 column 70"},
      {"a key of a record twice", meta(R"({"pinned": true, "pinned": false})"), {},
       "duplicate field `pinned` at line 1 column 45"},
      {"a key twice deep inside a rule",
       meta(R"({"alerts": [{"source": {"predicate": {"kind": "statusIs", "kind": "statusIs"}}}]})"), {},
       "duplicate field `kind` at line 1 column 84"},
      {"a broken earlier entry of an id given twice", "{\"contexts\": {\"c1\": {\"order\": 1},\n \"c1\": {\"order\": -1}, \"c1\": {}}}", {},
       "invalid value for `order`: -1 is out of range at line 2 column 18"},
      {"bytes that are not UTF-8", "{\"sources\": [\"/a\xff\"]}", {}, "syntax error at line 1 column 17"},
      {"byte-order mark", "\xef\xbb\xbf{}", {}, "syntax error at line 1 column 1"},
      {"two values", "{} {}", {}, "extra data at line 1 column 4"},
      {"cut off", R"({"contexts": {)", {}, "incomplete JSON at line 1 column 15"},
  };
  for (const auto& c : cases) {
    // A new directory per row, so a file saved by one row cannot satisfy the checks of the next.
    orvu_test::TempConfig env;
    auto path = contexts_path(env);
    spit(path, c.text);
    auto doc = read_contexts_file(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(doc) << c.name;
      // The pointer is null when the error is of another kind, so it is asserted before use and
      // the message then shows what came instead.
      auto* parse = doc.error().get<CoreError::MetadataParse>();
      ASSERT_TRUE(parse) << c.name << ": " << text_of(doc.error());
      // Compares the reader's own detail, without the lead text of the message catalogue, which
      // has a test of its own below.
      EXPECT_EQ(parse->error.detail, c.error) << c.name;
      // A refused document must stay on disk byte for byte; reading does not repair or truncate
      // it.
      EXPECT_EQ(slurp(path), c.text) << c.name;
      continue;
    }
    ASSERT_TRUE(doc) << c.name << ": " << text_of(doc.error());
    // Saves over the input, so the pointers checked next look at the written form and not at the
    // text of the row.
    ASSERT_TRUE(save_contexts_file(path, *doc)) << c.name;
    for (const auto& [pointer, value] : c.saved) EXPECT_EQ(at_pointer(path, pointer), value) << c.name << " " << pointer;
    // What was written reads back as the same document.
    auto again = read_contexts_file(path);
    ASSERT_TRUE(again) << c.name;
    // Normalising on save must not change the meaning: "ABCDEF" is written as "#abcdef", and both
    // read as the same colour.
    EXPECT_EQ(*again, *doc) << c.name;
  }
}

TEST(ContextsDocument, ParseErrorIsShownWithTheCatalogueText) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  // The bad value sits on the third line behind four spaces, the key, a colon, a space, a brace
  // and the inner key, which puts the minus sign at column 21. Line counting therefore starts at 1
  // and the column restarts after each line break.
  spit(path, "{\n  \"contexts\": {\n    \"c1\": {\"order\": -1}\n  }\n}");
  auto doc = read_contexts_file(path);
  ASSERT_FALSE(doc);
  EXPECT_EQ(text_of(doc.error()),
            "The metadata is corrupted: invalid value for `order`: -1 is out of range at line 3 column 21");
}

TEST(ContextsDocument, WrittenFormOfAFullDocument) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  // The input fixture and the expected one are separate files, so a change to the writer's layout
  // has to be made in full.saved.json too.
  spit(path, fixture("contexts/full.json"));
  auto doc = read_contexts_file(path);
  ASSERT_TRUE(doc) << text_of(doc.error());
  ASSERT_TRUE(save_contexts_file(path, *doc));
  // Two-space indent, fixed key orders, every key present, contexts in byte
  // order of their ids, no line break after the last brace.
  EXPECT_EQ(slurp(path), fixture("contexts/full.saved.json"));
  // The rename uses the temporary file up; one left behind would mean that the last step of the
  // save did not happen.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  auto again = read_contexts_file(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *doc);

  // The fields below are checked one by one because equality after a round trip would also hold if
  // reading and writing shared the same mistake.
  const auto& b1 = doc->contexts.at("b1");
  ASSERT_TRUE(b1.tunnel);
  EXPECT_EQ(b1.tunnel->identity_file, fs::path("/home/u/.ssh/id_ed25519"));
  ASSERT_TRUE(b1.prometheus && b1.prometheus->tunnel);
  // The largest unsigned 64-bit value, 2^64 - 1. It would be lost if the number passed through a
  // signed integer or a double on its way.
  EXPECT_EQ(b1.prometheus->tunnel->keepalive_seconds, std::uint64_t{18446744073709551615u});
  EXPECT_EQ(b1.color, (ContextColor{0x1a, 0x2b, 0x3c}));
  ASSERT_EQ(b1.alerts.size(), 3u);
  // The order of the sources is kept, and a path with a character outside ASCII arrives unchanged.
  EXPECT_EQ(doc->sources, (std::vector<fs::path>{"/home/u/clusters/prod.yaml", "/home/u/ä/dev.yaml"}));
}

TEST(ContextsDocument, MissingFileIsAnEmptyDocumentAndCreatesNothing) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  auto doc = read_contexts_file(path);
  ASSERT_TRUE(doc);
  // A missing file is the normal state of a first start, so it is no error, unlike a file that
  // exists but cannot be read.
  EXPECT_EQ(*doc, Document{});
  // Looks at the top directory, not just at the file, because a read that prepared directories
  // would go unnoticed otherwise.
  EXPECT_FALSE(fs::exists(env.base / "orvu"));

  // The first change creates the directories and the file.
  ContextMeta m;
  m.pinned = true;
  // Goes through put_context_meta with the document just read, so the same call must work whether
  // or not the file exists yet.
  ASSERT_TRUE(put_context_meta(*doc, path, "c1", m));
  EXPECT_EQ(at_pointer(path, "/contexts/c1/pinned"), "true");
}

TEST(ContextsDocument, LaunchPathAndNoConfigDir) {
  orvu_test::TempConfig env;
  EXPECT_EQ(contexts_file_path(), std::optional<fs::path>(contexts_path(env)));
  // Without a configuration directory there is no path to try. This is an error of its own kind
  // and must not be mistaken for a missing file, which would give an empty document.
  auto none = load_contexts_document(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<CoreError::NoConfigDir>());
  spit(contexts_path(env), R"({"sources": ["/x"]})");
  auto doc = load_contexts_document(contexts_file_path());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->sources, std::vector<fs::path>{"/x"});
}

TEST(ContextsDocument, UnreadableFileIsAStoreError) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  // Creating a child makes the path itself a directory. Reading it then fails with EISDIR, number
  // 21 on Linux, and not with the "no such file" that counts as an empty document.
  fs::create_directories(path / "inside");
  auto dir = read_contexts_file(path);
  ASSERT_FALSE(dir);
  ASSERT_TRUE(dir.error().is<CoreError::MetadataStore>());
  // Reading and writing failures share the MetadataStore kind, hence the word "save" in a text
  // that here stems from a read.
  EXPECT_EQ(text_of(dir.error()), "Could not save the metadata: Is a directory (os error 21)");

  fs::remove_all(path);
  spit(path, "{}");
  ::chmod(path.c_str(), 0);
  {
    // The inner scope limits the switch to the read; the chmod after it needs the original user
    // again.
    AsUnprivileged nobody;
    auto denied = read_contexts_file(path);
    ASSERT_FALSE(denied);
    ASSERT_TRUE(denied.error().is<CoreError::MetadataStore>());
    // Searches for the system's part of the text, which carries the number of EACCES, and leaves
    // the words around it open.
    EXPECT_NE(text_of(denied.error()).find("Permission denied (os error 13)"), std::string::npos);
  }
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(slurp(path), "{}");
}

TEST(ContextsDocument, PathsThatAreNotUtf8AreRefusedAndNothingIsWritten) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  spit(path, R"({"sources": ["/old"]})");
  // The bytes FF and FE do not occur in valid UTF-8, so this path can exist on the file system but
  // has no faithful form as a JSON string.
  const fs::path bad("/home/u/\xff\xfe.yaml");

  Document with_source;
  // The first source is fine, so a check that stopped after one entry would let this document
  // through.
  with_source.sources = {"/ok", bad};
  Document with_key;
  ContextMeta m;
  // Puts the bad path as deep as it can go, into the identity file of a hop, while the tunnel's
  // own identity file stays unset.
  m.tunnel = TunnelConfig{"h", 22, "u", std::nullopt, std::nullopt, {TunnelHop{"j", 22, "v", bad}}};
  with_key.contexts["c1"] = m;

  for (const auto* doc : {&with_source, &with_key}) {
    auto r = save_contexts_file(path, *doc);
    ASSERT_FALSE(r);
    // The refusal counts as a fault of the data, not of the disk, although it comes up while
    // saving.
    ASSERT_TRUE(r.error().is<CoreError::MetadataParse>());
    EXPECT_EQ(text_of(r.error()), "The metadata is corrupted: path contains invalid UTF-8 characters");
    EXPECT_EQ(slurp(path), R"({"sources": ["/old"]})");
    // No temporary file either: the conversion to text has to succeed before the first byte is
    // written.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
}

TEST(ContextsDocument, FailedSavesKeepTheOldFileAndTheNewMemory) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  Document doc;
  // A successful save first, so there is an old file whose bytes can be compared after the
  // failures.
  ASSERT_TRUE(put_context_meta(doc, path, "c1", ContextMeta{}));
  const auto before = slurp(path);

  ContextMeta pinned;
  pinned.pinned = true;

  // The temporary file cannot be created: a directory holds its name.
  fs::create_directories(path.string() + ".tmp/x");
  // The entry goes into memory before the save is tried, which is why the error result and the
  // changed document are both expected below.
  auto r = put_context_meta(doc, path, "c2", pinned);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CoreError::MetadataStore>());
  EXPECT_TRUE(doc.contexts.at("c2").pinned);  // memory holds the change
  EXPECT_EQ(slurp(path), before);
  // Takes the obstacle away, so that the next failure can come from the parent directory alone.
  fs::remove_all(path.string() + ".tmp");

  // The parent directory cannot be created: a file stands in its place.
  auto blocked = env.root / "file" / "contexts.json";
  // A regular file now has the name that the target path needs as a directory, and creating the
  // parent fails with ENOTDIR, number 20.
  spit(env.root / "file", "x");
  auto p = save_contexts_file(blocked, doc);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<CoreError::MetadataStore>());
  EXPECT_NE(text_of(p.error()).find("Not a directory (os error 20)"), std::string::npos);
}

TEST(ContextsDocument, FailedRenameLeavesTheOldDocumentAndTheTempUntilTheNextSave) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  auto tmp = fs::path(path.string() + ".tmp");
  auto dir = path.parent_path();
  Document doc;
  ASSERT_TRUE(put_context_meta(doc, path, "c1", ContextMeta{}));
  // The bytes as they were before the refused save; the target must still hold them after it.
  const auto before = slurp(path);

  // A directory that takes no new names: an existing, writable temp file can
  // still be rewritten, but the rename is refused.
  spit(tmp, "stale");
  ::chmod(tmp.c_str(), 0666);
  ::chmod(dir.c_str(), 0555);
  ContextMeta prod;
  prod.is_production = true;
  {
    // Root could rename in spite of mode 0555. For the unprivileged user the temporary file is
    // writable through 0666, while a rename needs write permission on the directory and is
    // refused.
    AsUnprivileged nobody;
    auto r = put_context_meta(doc, path, "c2", prod);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<CoreError::MetadataStore>());
    EXPECT_NE(text_of(r.error()).find("Permission denied (os error 13)"), std::string::npos);
  }
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(slurp(path), before);
  ASSERT_TRUE(fs::exists(tmp));
  // Shows that "stale" was overwritten before the rename was tried, so the failure happened at the
  // last step.
  EXPECT_NE(slurp(tmp).find("\"c2\""), std::string::npos);  // the complete new document

  // The next save replaces both.
  ASSERT_TRUE(save_contexts_file(path, doc));
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(at_pointer(path, "/contexts/c2/isProduction"), "true");
}

TEST(ContextsDocument, RenameOntoADirectoryFails) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  // The child makes the directory non-empty, and its survival below proves that the save did not
  // clear the way for itself.
  fs::create_directories(path / "child");
  auto r = save_contexts_file(path, Document{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CoreError::MetadataStore>());
  EXPECT_TRUE(fs::is_directory(path / "child"));
  // The temporary file is complete and stays behind when the rename fails. It also fixes the
  // written form of an empty document: both keys present, no line break at the end.
  EXPECT_EQ(slurp(path.string() + ".tmp"), R"({
  "contexts": {},
  "sources": []
})");
}

TEST(ContextsDocument, GetAndPutContextMeta) {
  orvu_test::TempConfig env;
  auto path = contexts_path(env);
  Document doc;
  doc.sources = {"/a.yaml"};
  // An unknown id answers default metadata and no error, so callers need not ask first whether an
  // entry exists.
  EXPECT_EQ(get_context_meta(doc.contexts, "nope"), ContextMeta{});

  ContextMeta m;
  m.display_name = "Prod";
  m.color = ContextColor{1, 2, 3};
  ASSERT_TRUE(put_context_meta(doc, path, "c1", m));
  auto copy = get_context_meta(doc.contexts, "c1");
  EXPECT_EQ(copy, m);
  copy.pinned = true;  // a copy: the document is not changed through it
  EXPECT_FALSE(doc.contexts.at("c1").pinned);

  // The whole document is written, and an entry is replaced whole.
  ContextMeta other;
  other.order = 7;
  ASSERT_TRUE(put_context_meta(doc, path, "c1", other));
  EXPECT_EQ(at_pointer(path, "/contexts/c1/displayName"), "null");
  EXPECT_EQ(at_pointer(path, "/contexts/c1/order"), "7");
  // Sources were set in memory alone, so finding them on disk shows that a put saves more than the
  // entry it was given.
  EXPECT_EQ(at_pointer(path, "/sources"), R"(["/a.yaml"])");
}

// A row with an empty error expects the value in color. For JSON null that value is nullopt, which
// means "no colour" and is a success.
struct ColorCase {
  const char* name;
  bj::value input;
  std::optional<ContextColor> color;
  std::string error;  // empty: accepted
};

TEST(ContextColorRule, Table) {
  // The length is judged before the digits: one leading # is dropped, and what remains must be six
  // bytes. So "##abcdef" fails with seven bytes left, while "#gg0000" passes the length and fails
  // on its digits. Bytes are counted, not characters: three two-byte characters make six and get
  // as far as the digit check.
  const ColorCase cases[] = {
      {"null is no colour", nullptr, std::nullopt, ""},
      {"lower case with #", "#1a2b3c", ContextColor{0x1a, 0x2b, 0x3c}, ""},
      {"upper case without #", "1A2B3C", ContextColor{0x1a, 0x2b, 0x3c}, ""},
      {"extremes", "#00ff00", ContextColor{0, 255, 0}, ""},
      {"short", "#abc", std::nullopt, "Farbe erwartet #rrggbb, war #abc"},
      {"empty", "", std::nullopt, "Farbe erwartet #rrggbb, war "},
      {"only #", "#", std::nullopt, "Farbe erwartet #rrggbb, war #"},
      {"two #", "##abcdef", std::nullopt, "Farbe erwartet #rrggbb, war ##abcdef"},
      {"seven digits", "#abcdef0", std::nullopt, "Farbe erwartet #rrggbb, war #abcdef0"},
      {"not hex", "#gg0000", std::nullopt, "invalid digit found in string"},
      {"signs are no digits", "#+f+f+f", std::nullopt, "invalid digit found in string"},
      {"six bytes of which two are one character", "#\xc3\xa4" "0000", std::nullopt, "invalid digit found in string"},
      {"a pair that splits a character", "#0\xc3\xa4" "000", std::nullopt, "invalid digit found in string"},
      {"three characters of two bytes", "\xc3\xa4\xc3\xa4\xc3\xa4", std::nullopt, "invalid digit found in string"},
      {"a number", 5, std::nullopt, "invalid type for `color`: expected a string, found an integer"},
  };
  for (const auto& c : cases) {
    auto r = parse_context_color(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.color) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      // The same texts appear in the document table with the position added, so changing the
      // wording here means changing it there.
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Each component takes two lower-case digits with a leading zero, so 1 becomes 01; in the next
  // check 171 becomes ab and 16 becomes 10.
  EXPECT_EQ(context_color_text({1, 2, 3}), "#010203");
  EXPECT_EQ(context_color_text({255, 171, 16}), "#ffab10");
}

TEST(PrometheusQueries, DefaultsAreTheTenQueries) {
  // The queries are compared letter by letter, since a changed default alters what is asked of
  // every connection that brings no queries of its own.
  auto q = default_prometheus_queries();
  EXPECT_EQ(q.pod_cpu, R"(sum by (namespace, pod) (rate(container_cpu_usage_seconds_total{container!="", pod!=""}[2m])) * 1000)");
  EXPECT_EQ(q.pod_memory, R"(sum by (namespace, pod) (container_memory_working_set_bytes{container!="", pod!=""}))");
  EXPECT_EQ(q.node_cpu, R"(sum by (node) (rate(container_cpu_usage_seconds_total{id="/"}[2m])) * 1000)");
  EXPECT_EQ(q.node_memory, R"(sum by (node) (container_memory_working_set_bytes{id="/"}))");
  EXPECT_EQ(q.pod_net_rx, R"(sum by (namespace, pod) (rate(container_network_receive_bytes_total[2m])))");
  EXPECT_EQ(q.pod_net_tx, R"(sum by (namespace, pod) (rate(container_network_transmit_bytes_total[2m])))");
  EXPECT_EQ(q.node_net_rx, R"(sum by (node) (rate(container_network_receive_bytes_total{id="/"}[2m])))");
  EXPECT_EQ(q.node_net_tx, R"(sum by (node) (rate(container_network_transmit_bytes_total{id="/"}[2m])))");
  EXPECT_EQ(q.pod_fs_used, R"(sum by (namespace, pod) (container_fs_usage_bytes{container!=""}))");
  // The gap of six spaces is part of the expected query. It is built by count because a run of
  // spaces in a literal is easily shortened by accident.
  EXPECT_EQ(q.node_fs_used, std::string("sum by (node) (node_filesystem_size_bytes{mountpoint=\"/\"}") + std::string(6, ' ') +
                                "- node_filesystem_avail_bytes{mountpoint=\"/\"})");
  // A connection read without "queries" carries exactly this set.
  auto p = prometheus_config_from_json(bj::value{{"url", "http://p"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->queries, q);
}

}  // namespace
