// Sessions without a cluster: the registry, the teardown order, the review's
// reading of answers, the failure texts of a failed review, and the connect
// failures that happen before any request.
#include "k8s_core/session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "k8s_core/permissions.hpp"
#include "k8s_core/session_connect.hpp"
#include "k8s_core/session_registry.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/offline_client.hpp"

namespace k8s_core {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace bj = boost::json;
using namespace std::chrono_literals;
using orvu_test::EnvVar;
using orvu_test::spit;
using orvu_transport::CatalogLanguage;
using orvu_transport::Language;

// The process-wide language for one test.
struct LanguageScope {
  // The old language is read in the initializer, before the body sets the new one. The destructor
  // puts it back even when a failed ASSERT leaves the test early, so later tests do not inherit
  // it.
  explicit LanguageScope(Language l) : old(CatalogLanguage::get()) { CatalogLanguage::set(l); }
  ~LanguageScope() { CatalogLanguage::set(old); }
  Language old;
};

using orvu_test::offline_client;

// Builds a session directly from its parts, without a connect. Both leases are optional, so a test
// passes only those whose release it wants to observe. The rules are marked as not incomplete,
// which is what connection_info later reports as complete permissions.
std::shared_ptr<ClusterSession> make_session(std::string id, std::optional<TunnelLease> cluster = std::nullopt,
                                             std::optional<TunnelLease> prometheus = std::nullopt) {
  ClusterSession::Parts parts{
      .cluster_tunnel = std::move(cluster),
      .prometheus_tunnel = std::move(prometheus),
      .context_id = std::move(id),
      .client = offline_client(),
      .proxy_address = std::nullopt,
      .connect_rules = AccessRules{"default", {}, false},
      .default_namespace = "default",
  };
  return std::make_shared<ClusterSession>(std::move(parts));
}

// ---- registry and teardown ------------------------------------------------------

TEST(SessionRegistry, FindInsertReplaceRemove) {
  SessionRegistry reg;
  EXPECT_EQ(find_session(reg, "a"), nullptr);
  auto a = make_session("a");
  reg.insert("a", a);
  EXPECT_EQ(find_session(reg, "a"), a);
  EXPECT_EQ(find_session(reg, "A"), nullptr);   // exact text
  EXPECT_EQ(find_session(reg, "a "), nullptr);
  // The pointers returned by find_session above were temporaries and are gone by now, so they do
  // not add to the count.
  EXPECT_EQ(a.use_count(), 2);                   // ours and the registry's

  auto b = make_session("a");
  reg.insert("a", b);
  EXPECT_EQ(find_session(reg, "a"), b);
  // Only the local `a` is left. A registry that kept replaced sessions would delay their teardown
  // and show a count of 2 here.
  EXPECT_EQ(a.use_count(), 1);  // the replaced reference is gone
  EXPECT_EQ(reg.size(), 1u);

  // The result tells whether an entry was there, so the second removal of the same id reports
  // false.
  EXPECT_TRUE(reg.remove("a"));
  EXPECT_FALSE(reg.remove("a"));
  EXPECT_EQ(find_session(reg, "a"), nullptr);
  EXPECT_EQ(b.use_count(), 1);
}

TEST(SessionTeardown, PrometheusLeaseThenClusterLeaseWhenTheLastHolderGoes) {
  // Declared before the registry and the session, so it is destroyed after them and the callback's
  // reference stays valid during their teardown.
  std::vector<std::uint64_t> released;
  // Stands in for the return of a lease to a manager: it ignores the manager pointer, which is
  // null here, and records the lease number. The order of the numbers is the order of release.
  auto give_back = [&](orvu_transport::TunnelManager*, std::uint64_t n) { released.push_back(n); };
  SessionRegistry reg;
  // The cluster lease is number 7 and the Prometheus lease number 9, so the expected {9, 7} is the
  // reverse of the order they are passed in.
  auto s = make_session("ctx", TunnelLease(nullptr, 7, give_back), TunnelLease(nullptr, 9, give_back));
  reg.insert("ctx", s);

  // A command still holds the session: removal alone tears nothing down.
  EXPECT_TRUE(reg.remove("ctx"));
  EXPECT_TRUE(released.empty());
  EXPECT_TRUE(s->cluster_tunnel()->held());
  // Drops the last reference, which destroys the session and with it both leases.
  s.reset();
  EXPECT_EQ(released, (std::vector<std::uint64_t>{9, 7}));
}

TEST(SessionTeardown, ReplacedEntryIsTornDownInsideInsert) {
  std::vector<std::uint64_t> released;
  auto give_back = [&](orvu_transport::TunnelManager*, std::uint64_t n) { released.push_back(n); };
  SessionRegistry reg;
  reg.insert("ctx", make_session("ctx", TunnelLease(nullptr, 1, give_back)));
  // The registry is the sole holder of the first session, so replacing the entry destroys it
  // before insert returns. Lease 2 belongs to the entry still registered and must not appear in
  // the list yet.
  reg.insert("ctx", make_session("ctx", TunnelLease(nullptr, 2, give_back)));
  EXPECT_EQ(released, (std::vector<std::uint64_t>{1}));
}

TEST(TunnelLease, GivenBackExactlyOnce) {
  int calls = 0;
  {
    TunnelLease a(nullptr, 3, [&](orvu_transport::TunnelManager*, std::uint64_t) { ++calls; });
    // The move hands the duty to release over to `b`. Releasing the emptied `a` must therefore not
    // reach the callback.
    TunnelLease b = std::move(a);
    a.release();
    EXPECT_EQ(calls, 0);
    b.release();
    // A repeated release does nothing, and neither do the destructors at the end of the block, so
    // the count stays at 1.
    b.release();
  }
  EXPECT_EQ(calls, 1);
}

TEST(ConnectionInfo, KeysInOrder) {
  auto s = make_session("x");
  // Compares the serialized text, so a change in key order fails the test as well as a change in
  // value.
  EXPECT_EQ(platform::json::compact(connection_info_to_json(connection_info(*s))),
            R"({"defaultNamespace":"default","permissionsComplete":true})");
}

// ---- reading a review's answer -----------------------------------------------------

struct ReviewCase {
  const char* name;
  const char* answer;
  bool ok;
  // This count and the flag below are compared only for rows with `ok` set; rows that must fail
  // merely fill them in.
  std::size_t rules;
  bool incomplete;
};

TEST(AccessRulesFromReview, Table) {
  // Absent parts and wrongly typed parts are treated differently. A missing status or missing
  // apiGroups is accepted, while a status, flag or verb of the wrong type rejects the whole
  // answer. Verbs are the one part of a rule these rows show to be required. The first row expects
  // 2 because its nonResourceRules entry is not counted.
  const ReviewCase cases[] = {
      {"rules in order", R"({"status":{"resourceRules":[{"verbs":["get"],"apiGroups":[""],"resources":["pods"]},
         {"verbs":["*"],"apiGroups":["*"],"resources":["*"],"resourceNames":["x"]}],
         "nonResourceRules":[{"verbs":["get"],"nonResourceURLs":["/api"]}],"incomplete":false}})", true, 2, false},
      {"incomplete, no rules", R"({"status":{"resourceRules":[],"incomplete":true}})", true, 0, true},
      {"no status: nothing, complete", R"({"kind":"SelfSubjectRulesReview","spec":{}})", true, 0, false},
      {"rule without apiGroups kept", R"({"status":{"resourceRules":[{"verbs":["list"]}]}})", true, 1, false},
      {"evaluationError dropped", R"({"status":{"resourceRules":[],"incomplete":true,"evaluationError":"x"}})", true, 0,
       true},
      {"not an object", R"([1,2])", false, 0, false},
      {"status not an object", R"({"status":"yes"})", false, 0, false},
      {"incomplete not a boolean", R"({"status":{"incomplete":"no"}})", false, 0, false},
      {"rule without verbs", R"({"status":{"resourceRules":[{"resources":["pods"]}]}})", false, 0, false},
      {"verbs not texts", R"({"status":{"resourceRules":[{"verbs":[1]}]}})", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = platform::json::parse(c.answer);
    ASSERT_TRUE(doc);
    auto r = access_rules_from_review(*doc, "");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().describe());
    if (!r) {
      // Every rejected row must give the same error key, whichever part of the answer was wrong.
      EXPECT_EQ(r.error().key, "kube.malformed");
      continue;
    }
    // The namespace comes from the caller's argument, not from the answer, so the empty text
    // passed above must come back.
    EXPECT_EQ(r->namespace_, "");
    EXPECT_EQ(r->resource_rules.size(), c.rules);
    EXPECT_EQ(r->incomplete, c.incomplete);
  }
  // Reads the first row again under another namespace to check field contents, which the loop only
  // counts.
  auto doc = platform::json::parse(cases[0].answer);
  auto r = access_rules_from_review(*doc, "team-a");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->namespace_, "team-a");
  EXPECT_EQ(r->resource_rules[0].verbs, std::vector<std::string>{"get"});
  EXPECT_EQ(r->resource_rules[0].api_groups, std::vector<std::string>{""});
  // An absent resourceNames stays nullopt and does not become an empty list, so a rule without a
  // name restriction remains distinguishable from one that carries a list.
  EXPECT_EQ(r->resource_rules[0].resource_names, std::nullopt);
  EXPECT_EQ(r->resource_rules[1].resource_names, std::vector<std::string>{"x"});
}

// An API server that takes the connection and the request and never answers.
class SilentServer {
 public:
  // Opens a listening socket on the loopback address and stops there: no accept, read or write
  // follows, so a client can connect and send but gets no reply.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // Zero initialization leaves the port at 0, which makes bind choose a free one. The number is
    // known only after getsockname below reads it back.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // getsockname takes the buffer size through this variable and writes the actual length back,
    // so it must be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ReviewAccessRules, StalledServerFailsTheReviewAfterTheResponseDeadline) {
  SilentServer server;  // the kernel completes the hand-shake from the backlog
  platform::kube::ClientConfig c;
  c.server = "http://127.0.0.1:" + std::to_string(server.port());
  auto client = platform::kube::Client::create(rt::executor(), c);
  ASSERT_TRUE(client);
  // Capturing starts just before the review and is taken right after it, so the check at the end
  // sees only lines logged in between.
  orvu_test::LogCapture log;
  // A steady clock is not moved by changes to the system time, which would distort the bounds
  // below.
  auto start = std::chrono::steady_clock::now();
  auto r = rt::block_on(rt::executor(), review_access_rules(*client, "team-a"));
  auto took = std::chrono::steady_clock::now() - start;
  std::string lines = log.take();
  // There are two layers: `r` tells whether the coroutine itself ran through, and `*r` holds the
  // review's own outcome. The first must succeed for the second to be readable.
  ASSERT_TRUE(r);
  // No answer is no permission to allow everything: the connect fails.
  ASSERT_FALSE(*r);
  const auto* connect = r->error().get<CoreError::Connect>();
  ASSERT_NE(connect, nullptr) << to_text(r->error());
  // The review is given a client and a namespace but no context name, so this field is empty.
  // review_failure_error puts the name in later.
  EXPECT_EQ(connect->context, "");
  EXPECT_EQ(connect->message, "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 30000 ms");
  // The lower bound shows that the wait lasted for the whole deadline and was not ended by an
  // early connection error. The upper bound leaves 20 seconds of slack for a slow machine. This
  // test therefore runs at least as long as the deadline.
  EXPECT_GE(took, kReviewResponseTimeout);
  EXPECT_LT(took, kReviewResponseTimeout + 20s);
  EXPECT_EQ(lines.find("SelfSubjectRulesReview not possible"), std::string::npos) << lines;
}

// ---- failure texts of a failed review --------------------------------------------

KubeContext context_with(std::optional<std::string> exec) {
  // Keeps the exec command and the plugin flag consistent: passing nullopt describes a context
  // without a plugin. The fixed name "prod" is the one the tests below look for in the error.
  KubeContext c;
  c.id = "id";
  c.context_name = "prod";
  c.exec_command = exec;
  c.uses_exec_plugin = exec.has_value();
  return c;
}

TEST(LoginCommand, ByFileNameOfTheExecCommand) {
  // The lookup takes the text after the last slash or backslash and compares it exactly.
  // "C:\\Tools\\aws" gives "aws" and its login command, while "aws.exe" and "AWS" match no entry
  // and come back as they are. A path ending in a slash leaves an empty name. Without a command, a
  // German placeholder phrase is used.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"aws", "aws sso login"},
      {"/usr/local/bin/aws", "aws sso login"},
      {"C:\\Tools\\aws", "aws sso login"},
      {"C:\\Tools\\aws.exe", "aws.exe"},
      {"tsh", "tsh login"},
      {"/opt/gke-gcloud-auth-plugin", "gcloud auth login"},
      {"gcloud", "gcloud auth login"},
      {"/bin/kubelogin", "kubelogin get-token"},
      {"oidc-login", "kubectl oidc-login setup"},
      {"AWS", "AWS"},
      {"/usr/bin/my-tool", "my-tool"},
      {"dir/", ""},
      {std::nullopt, "dem Anmeldewerkzeug"},
  };
  for (const auto& [exec, login] : cases) EXPECT_EQ(login_command(exec), login) << exec.value_or("<none>");
}

// Translates at the moment of the call, so a test must create its LanguageScope first. The context
// is left empty, as in an error coming straight from the review.
CoreError unauthenticated() {
  return CoreError{CoreError::Connect{{}, orvu_transport::translate("conn.unauthenticated")}};
}

TEST(ReviewFailureError, LoginHintWithTheLoginCommand) {
  LanguageScope de(Language::German);
  auto e = review_failure_error(unauthenticated(), context_with("/usr/local/bin/aws"));
  const auto* c = e.get<CoreError::Connect>();
  ASSERT_NE(c, nullptr);
  // The empty context of the incoming error has been filled from the KubeContext.
  EXPECT_EQ(c->context, "prod");
  // The message is the hint, a blank line and then the untouched review text. The surrounding
  // sentence with the context's name is not part of it; to_text adds that.
  EXPECT_EQ(c->message,
            "Die Anmeldung ist abgelaufen. Melde dich mit `aws sso login` neu an und verbinde danach erneut.\n\n"
            "nicht authentifiziert (401) — Credentials abgelaufen?");
  EXPECT_EQ(to_text(e),
            "Verbindung zu Context prod fehlgeschlagen: Die Anmeldung ist abgelaufen. Melde dich mit `aws sso login` "
            "neu an und verbinde danach erneut.\n\nnicht authentifiziert (401) — Credentials abgelaufen?");
}

TEST(ReviewFailureError, EnglishReviewTextGermanHintWithoutPlugin) {
  LanguageScope en(Language::English);
  auto e = review_failure_error(unauthenticated(), context_with(std::nullopt));
  // Only the frame and the review's text follow the language setting; the hint is German under
  // either one. Without a plugin the placeholder takes the place of the login command.
  EXPECT_EQ(to_text(e),
            "Connection to context prod failed: Die Anmeldung ist abgelaufen. Melde dich mit `dem Anmeldewerkzeug` neu "
            "an und verbinde danach erneut.\n\nnot authenticated (401) — credentials expired?");
}

TEST(ReviewFailureError, TheContextsNameChoosesNoHint) {
  // Only the review's text is searched: a context named like an expired
  // login that cannot reach its server gets no login hint.
  LanguageScope en(Language::English);
  KubeContext context = context_with("aws");
  // Holds several words that would trigger the login hint if the name or the framed text were
  // searched.
  context.context_name = "expired-401-unauthorized";
  CoreError review{CoreError::Connect{{}, "cannot connect to 127.0.0.1:1: Connection refused"}};
  EXPECT_EQ(to_text(review_failure_error(review, context)),
            "Connection to context expired-401-unauthorized failed: cannot connect to 127.0.0.1:1: Connection refused");
}

TEST(ReviewFailureError, RuleTable) {
  LanguageScope de(Language::German);
  struct Case {
    const char* review_text;
    std::optional<std::string> exec;
    const char* hint_start;  // null: the review's text alone
  };
  // Each text is checked against the missing-tool patterns first and the login patterns second.
  // Letter case does not matter, as "token Expired" shows. A 401 counts only as a number of its
  // own, so "19401" and "4012" give no hint. The missing-tool hint quotes the configured command
  // in full, "/usr/bin/kubelogin", whereas the login hint names the command derived from its file
  // name.
  const Case cases[] = {
      {"exec: No such file or directory", "/usr/bin/kubelogin", "`/usr/bin/kubelogin` wurde nicht gefunden."},
      {"sh: aws: command not found", "aws", "`aws` wurde nicht gefunden."},
      {"os error 2", std::nullopt, "`das Anmeldewerkzeug` wurde nicht gefunden."},
      {"program not found in PATH", "tsh", "`tsh` wurde nicht gefunden."},
      // The tool-missing rule comes first, also when the text speaks of a 401.
      {"401: command not found", "tsh", "`tsh` wurde nicht gefunden."},
      {"token Expired", "tsh", "Die Anmeldung ist abgelaufen. Melde dich mit `tsh login` neu"},
      {"Unauthorized", "gcloud", "Die Anmeldung ist abgelaufen. Melde dich mit `gcloud auth login` neu"},
      {"needs reauthentication", "x/oidc-login", "Die Anmeldung ist abgelaufen. Melde dich mit `kubectl oidc-login setup`"},
      {"the SSO session has ended", "aws", "Die Anmeldung ist abgelaufen. Melde dich mit `aws sso login`"},
      {"Please log in", std::nullopt, "Die Anmeldung ist abgelaufen. Melde dich mit `dem Anmeldewerkzeug`"},
      {"server answered 401", "tsh", "Die Anmeldung ist abgelaufen. Melde dich mit `tsh login` neu"},
      {"status 401: try again", "tsh", "Die Anmeldung ist abgelaufen. Melde dich mit `tsh login` neu"},
      // Digits of a path or a process id are no status.
      {"plugin /tmp/run-19401/bin/auth failed: exit status 1", "aws", nullptr},
      {"request 4012 failed", "aws", nullptr},
      {"forbidden", "aws", nullptr},
      {"TLS hand-shake with 10.0.0.1:6443 failed: certificate verify failed", "aws", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.review_text);
    CoreError review{CoreError::Connect{{}, c.review_text}};
    auto e = review_failure_error(review, context_with(c.exec));
    const auto* connect = e.get<CoreError::Connect>();
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->context, "prod");
    // Without a matching rule the review's text must pass through unchanged, with no blank line or
    // hint added.
    if (!c.hint_start) {
      EXPECT_EQ(connect->message, c.review_text);
      continue;
    }
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Together with the suffix test below it pins both ends of the message.
    EXPECT_EQ(connect->message.rfind(c.hint_start, 0), 0u) << connect->message;
    EXPECT_TRUE(connect->message.ends_with(std::string("\n\n") + c.review_text)) << connect->message;
    // The frame comes once, around the whole text.
    EXPECT_EQ(to_text(e).rfind("Verbindung zu Context prod fehlgeschlagen: ", 0), 0u);
    // Starting at position 1 skips the frame found at 0, so any match would be a second frame
    // nested in the message.
    EXPECT_EQ(to_text(e).find("Verbindung zu Context", 1), std::string::npos) << to_text(e);
  }
  // The table checks just the start of a hint, so the full missing-tool text is compared once
  // here.
  CoreError review{CoreError::Connect{{}, "command not found"}};
  auto e = review_failure_error(review, context_with("aws"));
  EXPECT_EQ(e.get<CoreError::Connect>()->message,
            "`aws` wurde nicht gefunden. Die Kubeconfig holt die Zugangsdaten über dieses Kommando; es muss installiert "
            "und im PATH sein. Ist es im Terminal vorhanden, aber hier nicht, hilft ein Neustart der Anwendung -- sie "
            "liest den PATH der Login-Shell beim Start.\n\ncommand not found");
}

// ---- connects that fail before any request -------------------------------------------

struct StoreEnv {
  // Members are initialized in this order, so the temporary directory and the KUBECONFIG override
  // are in place before the constructor body loads anything. They are destroyed in reverse, the
  // state first.
  orvu_test::TempConfig config;
  EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  std::shared_ptr<AppState> state;

  // Writes each file and adds its path to the document's sources in the given order; the store is
  // then made from that document and loaded. A test can pass a prepared document, which is taken
  // by value and extended.
  explicit StoreEnv(std::vector<std::pair<std::string, std::string>> files, Document doc = {}) {
    for (const auto& [name, text] : files) {
      spit(config.root / name, text);
      doc.sources.push_back(config.root / name);
    }
    state = std::make_shared<AppState>(make_context_store(config.base / "orvu/k8s/contexts.json", doc));
    // The store is filled under its mutex, as the other accesses in this struct do. The lock ends
    // with the constructor.
    std::lock_guard lock(state->store_mutex);
    load_kubeconfigs(state->store);
  }
  std::string id(const std::string& file, const std::string& context) const {
    // The id is derived from the file's full path and the context's name. The path lies in a
    // temporary directory, so tests compute the id here and do not write it out.
    return context_id(config.root / file, context);
  }
  // Takes store_mutex itself and returns a copy. nullopt means that no status was recorded for the
  // id, which differs from a recorded Disconnected.
  std::optional<ConnectionStatus> status(const std::string& id) const {
    std::lock_guard lock(state->store_mutex);
    auto it = state->store.statuses.find(id);
    if (it == state->store.statuses.end()) return std::nullopt;
    return it->second;
  }
  SessionResult connect(const std::string& id) {
    auto r = rt::block_on(rt::executor(), session_for_context(state, id));
    EXPECT_TRUE(r) << r.error().describe();
    // A failed ASSERT cannot be used in a function that returns a value, so a broken task is
    // reported by the EXPECT above and then turned into an ordinary error for the caller to check.
    return r ? std::move(*r) : SessionResult(std::unexpected(CoreError{CoreError::Command{"task failed"}}));
  }
};

// These fragments are joined as plain text, so each must start at column zero and end with a
// newline to keep the YAML valid.
constexpr const char* kCluster = "clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:9\n";
constexpr const char* kUser = "users:\n- name: u\n  user:\n    token: t\n";

// Passing an empty text for clusters or users leaves that section out, which is how a test creates
// a context whose user is missing from its own file.
std::string file_with(const std::string& clusters, const std::string& users, const std::string& contexts) {
  return "apiVersion: v1\nkind: Config\n" + clusters + users + "contexts:\n" + contexts;
}

TEST(SessionConnect, UnknownIdLeavesTheStatusesAlone) {
  StoreEnv env({{"a.yaml", file_with(kCluster, kUser, "- name: a\n  context: {cluster: c, user: u}\n")}});
  // An id that belongs to no loaded context: the one in the file has an id derived from its path.
  auto r = env.connect("0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<CoreError::UnknownContext>());
  EXPECT_EQ(r.error().get<CoreError::UnknownContext>()->context, "0123456789abcdef0123456789abcdef");
  // The lookup fails before a status is set, so no entry may appear for an id the store does not
  // know.
  EXPECT_TRUE(env.state->store.statuses.empty());
  // The early return must give the connect lock up; otherwise the next connect that needs it would
  // wait without end.
  EXPECT_FALSE(env.state->sessions.connect_lock().is_locked());
}

struct FailCase {
  const char* name;
  std::string file;
  const char* context;
  const char* text_part;  // of the Connect error's message
};

TEST(SessionConnect, FailuresBeforeAnyRequestMarkTheContextError) {
  // Both spellings are overridden for the whole table, so a proxy configured on the machine cannot
  // change which failure a row meets.
  EnvVar https_upper("HTTPS_PROXY", std::nullopt);
  EnvVar https_lower("https_proxy", std::nullopt);
  const FailCase cases[] = {
      // The user exists only in the second file, which the context list loads too.
      {"user in another file", file_with(kCluster, "", "- name: a\n  context: {cluster: c, user: other-user}\n"), "a",
       "user \"other-user\" of context \"a\" not found in the kubeconfig"},
      {"http proxy-url",
       file_with("clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:9\n    proxy-url: http://127.0.0.1:3128\n",
                 kUser, "- name: a\n  context: {cluster: c, user: u}\n"),
       "a", "proxy http://127.0.0.1:3128 is not supported: only socks5 proxies"},
      {"socks5h proxy-url",
       file_with("clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:9\n    proxy-url: socks5h://127.0.0.1:1080\n",
                 kUser, "- name: a\n  context: {cluster: c, user: u}\n"),
       "a", "proxy socks5h://127.0.0.1:1080 is not supported"},
      {"unparsable proxy-url",
       file_with("clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:9\n    proxy-url: 'socks5://[::1'\n",
                 kUser, "- name: a\n  context: {cluster: c, user: u}\n"),
       "a", "proxy address unusable"},
      {"unreadable CA file",
       file_with("clusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:9\n    certificate-authority: missing-ca.crt\n",
                 kUser, "- name: a\n  context: {cluster: c, user: u}\n"),
       "a", "missing-ca.crt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh environment. The second file is loaded every time but matters to the
    // first row: it defines "other-user", and the connect must still fail, since a context's user
    // is looked up in its own file.
    StoreEnv env({{"a.yaml", c.file}, {"b.yaml", file_with("", "users:\n- name: other-user\n  user:\n    token: t\n", "")}});
    auto id = env.id("a.yaml", c.context);
    auto r = env.connect(id);
    ASSERT_FALSE(r);
    const auto* connect = r.error().get<CoreError::Connect>();
    ASSERT_NE(connect, nullptr) << to_text(r.error());
    // The error carries the readable context name, whereas the status below is stored under the
    // derived id.
    EXPECT_EQ(connect->context, c.context);
    EXPECT_NE(connect->message.find(c.text_part), std::string::npos) << connect->message;
    EXPECT_EQ(env.status(id), ConnectionStatus::Error);
    // A failed connect must leave nothing in the registry, or later calls would be answered with
    // an unusable session.
    EXPECT_EQ(find_session(env.state->sessions, id), nullptr);
    EXPECT_FALSE(env.state->sessions.connect_lock().is_locked());
  }
}

TEST(SessionConnect, EnvironmentProxyRuleReachesTheClient) {
  // An http proxy from the environment fails the same way as one from the
  // file; an empty HTTPS_PROXY gives way to https_proxy.
  StoreEnv env({{"a.yaml", file_with(kCluster, kUser, "- name: a\n  context: {cluster: c, user: u}\n")}});
  auto id = env.id("a.yaml", "a");
  {
    // Set but empty counts as not set, so the lower-case variable decides and its http address is
    // the one refused.
    EnvVar upper("HTTPS_PROXY", "");
    EnvVar lower("https_proxy", "http://127.0.0.1:3128");
    auto r = env.connect(id);
    ASSERT_FALSE(r);
    EXPECT_NE(to_text(r.error()).find("proxy http://127.0.0.1:3128 is not supported"), std::string::npos);
  }
  {
    // With both filled, the upper-case variable wins. The lower-case one holds a socks5 address,
    // so picking it would not give the expected refusal. The same context is connected again here,
    // which shows that the earlier error does not block a retry.
    EnvVar upper("HTTPS_PROXY", "https://127.0.0.1:3129");
    EnvVar lower("https_proxy", "socks5://127.0.0.1:1080");
    auto r = env.connect(id);
    ASSERT_FALSE(r);
    EXPECT_NE(to_text(r.error()).find("proxy https://127.0.0.1:3129 is not supported"), std::string::npos);
  }
}

TEST(SessionConnect, TunnelWithoutTransportFails) {
  LanguageScope en(Language::English);
  StoreEnv env({{"a.yaml", file_with(kCluster, kUser, "- name: a\n  context: {cluster: c, user: u}\n")}});
  auto id = env.id("a.yaml", "a");
  {
    // The tunnel settings go straight into the loaded document under the context's id. The inner
    // block releases the mutex before the connect and env.status, which locks it again.
    std::lock_guard lock(env.state->store_mutex);
    TunnelConfig tunnel;
    tunnel.host = "bastion.example";
    tunnel.user = "me";
    env.state->store.document.contexts[id].tunnel = tunnel;
  }
  auto r = env.connect(id);
  ASSERT_FALSE(r);
  // The environment sets up no tunnel manager, so a context with tunnel settings must fail instead
  // of connecting directly past the bastion.
  EXPECT_EQ(to_text(r.error()),
            "Connection to context a failed: This context needs a tunnel, but there is no TunnelManager");
  EXPECT_EQ(env.status(id), ConnectionStatus::Error);
}

TEST(SessionDisconnect, GivesTheTunnelLeasesBackWhileAnotherHolderKeepsTheSession) {
  // Declared first so that it outlives the environment and the session, whose leases write to it
  // through the callback.
  std::vector<std::uint64_t> released;
  auto give_back = [&](orvu_transport::TunnelManager*, std::uint64_t n) { released.push_back(n); };
  StoreEnv env({{"a.yaml", file_with(kCluster, kUser, "- name: a\n  context: {cluster: c, user: u}\n")}});
  const std::string id = env.id("a.yaml", "a");
  auto session = make_session(id, TunnelLease(nullptr, 7, give_back), TunnelLease(nullptr, 9, give_back));
  env.state->sessions.insert(id, session);

  // A subscription pump still holds the session: the disconnect gives the leases back anyway,
  // the Prometheus lease first, so that the bastion session does not outlive the context's.
  disconnect_session(*env.state, id);
  // The local `session` still holds a reference here, so these releases come from the disconnect
  // itself and not from the destructor.
  EXPECT_EQ(released, (std::vector<std::uint64_t>{9, 7}));
  EXPECT_FALSE(session->cluster_tunnel()->held());
  EXPECT_EQ(env.status(id), ConnectionStatus::Disconnected);
  // The holder's end gives nothing back twice.
  session.reset();
  EXPECT_EQ(released, (std::vector<std::uint64_t>{9, 7}));
}

TEST(SessionConnect, RegisteredContextIsServedWhileAnotherConnectHoldsTheLock) {
  StoreEnv env({{"a.yaml", file_with(kCluster, kUser, "- name: a\n  context: {cluster: c, user: u}\n")}});
  // This id stands in no kubeconfig. A successful answer below therefore shows that the registry
  // is asked before the context store.
  auto registered = make_session("registered");
  env.state->sessions.insert("registered", registered);

  // Plays the part of another connect in progress by keeping the lock until the explicit unlock
  // below.
  auto held = rt::block_on(rt::executor(), env.state->sessions.connect_lock().lock());
  ASSERT_TRUE(held);
  // Already connected: answered without waiting and without a status.
  auto fast = rt::block_on(rt::executor(), rt::timeout(5s, session_for_context(env.state, "registered")));
  // The three layers are block_on's result, the timeout's and the session's. If the call queued
  // for the held lock, the 5 second timeout would end it and the check would fail.
  ASSERT_TRUE(fast && *fast && **fast);
  EXPECT_EQ(***fast, registered);
  EXPECT_TRUE(env.state->store.statuses.empty());

  // Not connected: queues behind the held connect.
  auto waiting = rt::spawn(session_for_context(env.state, env.id("a.yaml", "nope")));
  // Gives the spawned connect time to reach the lock. Its context does not exist, so it would have
  // finished with UnknownContext by now if the lookup came before the lock.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(waiting.is_finished());
  // Must come before the join: the task cannot finish while the lock is held, and the 10 second
  // timeout would end the wait.
  held->unlock();
  auto r = rt::block_on(rt::executor(), rt::timeout(10s, waiting.join()));
  // Here the spawned task adds a layer: block_on, timeout, join and finally the connect's own
  // result, which is the one expected to be an error.
  ASSERT_TRUE(r && *r && **r);
  ASSERT_FALSE(***r);
  EXPECT_TRUE((***r).error().is<CoreError::UnknownContext>());
}

}  // namespace
}  // namespace k8s_core
