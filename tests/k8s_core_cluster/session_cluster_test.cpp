// Session connects against the local test cluster (a real kube-apiserver)
// and a real SOCKS5 proxy (microsocks) on loopback. ORVU_TEST_CLUSTER names
// the directory that tests/cluster/up wrote; without it the tests are
// skipped, except in CI (CI=true), where they fail.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "k8s_core/session.hpp"
#include "k8s_core/session_connect.hpp"
#include "orvu_transport/catalog.hpp"
#include "platform/kube/kubeconfig.hpp"
#include "platform/runtime.hpp"
#include "support/config_env.hpp"
#include "support/microsocks.hpp"
#include "support/test_cluster.hpp"

namespace k8s_core {
namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_test::EnvVar;
using orvu_test::spit;
using orvu_test::spit_executable;

// What the cluster's exec-plugin prints: the token that is its last argument,
// in double quotes. Empty when there is none.
std::string plugin_token() {
  // Works back from the end of the script: the last double quote closes the token and the one
  // before it opens it. In `x "tok"` they stand at 6 and 2, so substr(3, 3) gives tok.
  std::string plugin = orvu_test::slurp(orvu_test::cluster()->dir / "exec-plugin");
  auto end = plugin.rfind('"');
  // A quote at index 0 has nothing before it. There end - 1 would wrap round to npos and rfind
  // would search the whole text again, so this case counts as no token, just like a text without
  // quotes.
  auto begin = end == std::string::npos || end == 0 ? std::string::npos : plugin.rfind('"', end - 1);
  return begin == std::string::npos ? std::string() : plugin.substr(begin + 1, end - begin - 1);
}

// The test cluster, when it has the limited user's token and the exec plugin.
const orvu_test::TestCluster* cluster() {
  // Worked out once, on the first call, and kept for the whole run. The null test has to come
  // first because the other two conditions read through the pointer.
  static const bool usable = orvu_test::cluster() && !orvu_test::cluster()->user_token("limited").empty() &&
                             !plugin_token().empty();
  // Null stands for "not usable", also when a cluster is there but lacks the token or the plugin.
  return usable ? orvu_test::cluster() : nullptr;
}

using orvu_test::Microsocks;

// Builds the shell line with which a plugin answers: an ExecCredential in JSON on stdout. The
// token goes in unescaped, inside single quotes for the shell and double quotes for JSON, so it
// must contain neither kind of quote and no backslash. A percent sign does no harm, since the
// token is an argument of printf and not its format.
std::string credential(const std::string& token) {
  return "printf '%s\\n' '{\"apiVersion\":\"client.authentication.k8s.io/v1\",\"kind\":\"ExecCredential\","
         "\"status\":{\"token\":\"" +
         token + "\"}}'\n";
}

// One private home with a kubeconfig of many users and contexts on the test
// cluster, the plugins those users run, and the application state loaded
// from it.
struct Fixture {
  // Declared first and so destroyed last: the plugins, the kubeconfig and the context store's file
  // all lie below its directories.
  orvu_test::TempConfig config;
  // The three variables get no value, so that the kubeconfig and proxy settings of the machine
  // running the tests do not decide what a connect reads or which way it goes.
  EnvVar kubeconfig_var{"KUBECONFIG", std::nullopt};
  EnvVar https_upper{"HTTPS_PROXY", std::nullopt};
  EnvVar https_lower{"https_proxy", std::nullopt};
  // Path of the kubeconfig. It is also one half of each context id, see id().
  fs::path file;
  std::shared_ptr<AppState> state;

  // The extras are raw YAML, spliced in at the end of the clusters, users and contexts lists. Each
  // must consist of whole "- name: ..." entries without leading indentation and end in a newline,
  // or the section that follows is glued to it.
  explicit Fixture(const std::string& extra_clusters = {}, const std::string& extra_users = {},
                   const std::string& extra_contexts = {}) {
    // Dereferenced without a check, so a test must have passed REQUIRE_CLUSTER before it makes a
    // Fixture.
    const auto& c = *cluster();
    fs::path bin = config.root / "bin";
    // Checks that the plugin was given the cluster's address, its CA and the
    // cluster's exec extension before it answers.
    spit_executable(bin / "info-plugin",
               "#!/bin/sh\n"
               "case \"$KUBERNETES_EXEC_INFO\" in\n"
               "  *'\"server\":\"" + c.vars.at("CLUSTER_SERVER") + "\"'*) ;;\n"
               "  *) echo \"no server in $KUBERNETES_EXEC_INFO\" >&2; exit 1 ;;\n"
               "esac\n"
               "case \"$KUBERNETES_EXEC_INFO\" in\n"
               "  *'\"certificate-authority-data\":\"'*) ;;\n"
               "  *) echo 'no CA' >&2; exit 1 ;;\n"
               "esac\n"
               "case \"$KUBERNETES_EXEC_INFO\" in\n"
               "  *'\"config\":{\"marker\":\"orvu-info-check\"}'*) ;;\n"
               "  *) echo 'no extension' >&2; exit 1 ;;\n"
               "esac\n" +
                   credential(plugin_token()));
    // The file name decides the login hint; the folder does not.
    spit_executable(bin / "usr/local/bin/aws", "#!/bin/sh\n" + credential("expired-sso-token"));
    // Plugins that give no credential: one says why, one says the login expired.
    spit_executable(bin / "failing-plugin", "#!/bin/sh\necho 'no cached credential for this cluster' >&2\nexit 1\n");
    // Unlike the aws plugin above, which hands out a token that the API server then refuses, this
    // one fails by itself, before any credential exists.
    spit_executable(bin / "usr/bin/kubelogin", "#!/bin/sh\necho 'error: the token has expired' >&2\nexit 1\n");
    // Waits for the test to let it answer (a login that takes a while).
    spit_executable(bin / "slow-plugin", "#!/bin/sh\ntouch '" + (config.root / "slow-started").string() +
                                        "'\nfor i in $(seq 1 600); do [ -e '" + (config.root / "slow-go").string() +
                                        "' ] && break; sleep 0.05; done\n" + credential(plugin_token()));
    // Builds a user entry whose credential comes from a plugin. `info` becomes provideClusterInfo,
    // which decides whether the plugin gets the cluster's data in KUBERNETES_EXEC_INFO;
    // info-plugin exits with 1 without them, so its user needs true.
    auto exec_user = [&](const std::string& name, const fs::path& command, bool info) {
      return "- name: " + name + "\n  user:\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: " +
             command.string() + "\n      interactiveMode: Never\n      provideClusterInfo: " + (info ? "true" : "false") +
             "\n";
    };
    // A file path, not the certificate itself. The info-plugin looks for
    // certificate-authority-data, so the client has to read this file and pass on its content.
    std::string ca = c.vars.at("CLUSTER_CA");
    std::string server = c.vars.at("CLUSTER_SERVER");
    // Both clusters are the same server with the same CA; orvu-info adds just the exec extension
    // that info-plugin checks. Indentation and newlines in these literals are YAML structure, so a
    // changed space can move a key to another level.
    std::string text = "apiVersion: v1\nkind: Config\nclusters:\n"
                       "- name: orvu-test\n  cluster:\n    server: " + server + "\n    certificate-authority: " + ca + "\n"
                       "- name: orvu-info\n  cluster:\n    server: " + server + "\n    certificate-authority: " + ca +
                       "\n    extensions:\n    - name: client.authentication.k8s.io/exec\n      extension:\n"
                       "        marker: orvu-info-check\n" +
                       extra_clusters +
                       "users:\n"
                       "- name: admin\n  user:\n    client-certificate: " + (c.dir / "pki/admin.crt").string() +
                       "\n    client-key: " + (c.dir / "pki/admin.key").string() + "\n"
                       "- name: limited\n  user:\n    token: " + c.user_token("limited") + "\n"
                       "- name: bad-token\n  user:\n    token: not-a-token-of-this-cluster\n"
                       "- name: anonymous\n  user: {}\n" +
                       exec_user("exec-info", bin / "info-plugin", true) +
                       exec_user("exec-aws", bin / "usr/local/bin/aws", false) +
                       exec_user("exec-missing", bin / "no-such-plugin", false) +
                       exec_user("exec-failing", bin / "failing-plugin", false) +
                       exec_user("exec-expired", bin / "usr/bin/kubelogin", false) +
                       exec_user("exec-slow", bin / "slow-plugin", false) + extra_users +
                       "contexts:\n"
                       "- name: admin\n  context: {cluster: orvu-test, user: admin, namespace: kube-system}\n"
                       "- name: admin-no-namespace\n  context: {cluster: orvu-test, user: admin}\n"
                       "- name: limited\n  context: {cluster: orvu-test, user: limited, namespace: team-a}\n"
                       "- name: bad-token\n  context: {cluster: orvu-test, user: bad-token}\n"
                       "- name: anonymous\n  context: {cluster: orvu-test, user: anonymous}\n"
                       "- name: exec-info\n  context: {cluster: orvu-info, user: exec-info}\n"
                       "- name: exec-aws\n  context: {cluster: orvu-test, user: exec-aws}\n"
                       "- name: exec-missing\n  context: {cluster: orvu-test, user: exec-missing}\n"
                       "- name: exec-failing\n  context: {cluster: orvu-test, user: exec-failing}\n"
                       "- name: exec-expired\n  context: {cluster: orvu-test, user: exec-expired}\n"
                       "- name: exec-slow\n  context: {cluster: orvu-test, user: exec-slow}\n" +
                       extra_contexts;
    // The file has to be on disk before load_kubeconfigs runs below, because the document names it
    // as its source.
    file = config.root / "kubeconfig.yaml";
    spit(file, text);
    Document doc;
    doc.sources = {file};
    state = std::make_shared<AppState>(make_context_store(config.base / "orvu/k8s/contexts.json", doc));
    // The metrics pollers fetch right after a connect and not again during a test.
    state->metrics_timing.interval = std::chrono::hours(1);
    // Held to the end of the constructor, so the load happens under the same mutex that status()
    // takes for its lookups.
    std::lock_guard lock(state->store_mutex);
    load_kubeconfigs(state->store);
  }

  // Depends on `file`, so it gives the right id only once the constructor has set the path.
  std::string id(const std::string& context) const { return context_id(file, context); }
  // Returns a copy made under the store's mutex. No value means that the store has no status for
  // the context at all, which the tests tell apart from Disconnected: a context whose connect has
  // not begun has none.
  std::optional<ConnectionStatus> status(const std::string& context) const {
    std::lock_guard lock(state->store_mutex);
    auto it = state->store.statuses.find(id(context));
    if (it == state->store.statuses.end()) return std::nullopt;
    return it->second;
  }
  SessionResult connect(const std::string& context) {
    // The result is wrapped twice: the outer layer comes from block_on, the inner one from the 60
    // s time-out. Only below both lies the connect's own SessionResult, which may itself be an
    // error.
    auto r = rt::block_on(rt::executor(), rt::timeout(60s, session_for_context(state, id(context))));
    EXPECT_TRUE(r && *r) << "connect did not end";
    // Gives the caller something to return on after the failure recorded above. It is a Command
    // error, so tests that ask for CoreError::Connect do not mistake a hanging connect for a
    // refused one.
    if (!r || !*r) return std::unexpected(CoreError{CoreError::Command{"connect did not end"}});
    return std::move(**r);
  }
};

// The outcome of a spawned connect, once it ended.
SessionResult joined(rt::JoinHandle<SessionResult>& task) {
  // One layer more than in Fixture::connect, since join() wraps the task's result as well:
  // block_on, time-out, join, and then the SessionResult.
  auto r = rt::block_on(rt::executor(), rt::timeout(60s, task.join()));
  if (!r || !*r || !**r) {
    // The ASSERT macros can only be used in functions returning void, so the failure is recorded
    // here and an error goes back to the caller.
    ADD_FAILURE() << "the connect task did not end";
    return std::unexpected(CoreError{CoreError::Command{"connect task did not end"}});
  }
  return std::move(***r);
}

// Counts the places where `part` begins. The search goes on one character after each hit, so
// overlapping hits count too: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Switches the catalog's language for one scope and puts the previous one back in the destructor,
// so an ASSERT that leaves the test early does not carry the language into the next test.
struct LanguageScope {
  explicit LanguageScope(orvu_transport::Language l) : old(orvu_transport::CatalogLanguage::get()) {
    orvu_transport::CatalogLanguage::set(l);
  }
  ~LanguageScope() { orvu_transport::CatalogLanguage::set(old); }
  orvu_transport::Language old;
};

// All rows share one fixture, so sessions of earlier rows stay registered while later contexts
// connect; the lookups by id must still find the right one.
TEST(SessionCluster, ConnectsWithEachKindOfCredential) {
  REQUIRE_CLUSTER();
  Fixture f;
  struct Case {
    const char* context;
    const char* ns;
    // Whether the review of the user's permissions gave an answer. If not, the connect still
    // succeeds, but with empty resource rules and a warning in the log.
    bool complete;
  };
  const Case cases[] = {
      {"admin", "kube-system", true},          // client certificate
      {"admin-no-namespace", "default", true}, // no namespace in the entry
      {"limited", "team-a", true},             // bearer token
      {"exec-info", "default", true},          // exec plugin given the cluster's information
      {"anonymous", "default", false},         // no credentials: the review answers 403, which is absorbed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    // A new capture for each row, taken right after the connect, so the log checks below see the
    // lines of this row and not those of an earlier one.
    orvu_test::LogCapture log;
    auto s = f.connect(c.context);
    std::string lines = log.take();
    ASSERT_TRUE(s) << to_text(s.error());
    EXPECT_EQ((*s)->default_namespace(), c.ns);
    EXPECT_EQ(connection_info(**s), (ConnectionInfo{c.ns, c.complete}));
    EXPECT_EQ((*s)->context_id(), f.id(c.context));
    EXPECT_EQ((*s)->connect_rules().namespace_, c.ns);
    EXPECT_EQ((*s)->proxy_address(), std::nullopt);
    EXPECT_EQ(f.status(c.context), ConnectionStatus::Connected);
    // Compares the session handles themselves: the registry must hold the very session that the
    // caller got, not an equal one.
    EXPECT_EQ(find_session(f.state->sessions, f.id(c.context)), *s);
    // For the exec-info row the line reads "verbunden context=exec-info namespace=default
    // permissions_complete=true". Other tests here count or exclude the word "verbunden" to tell
    // whether a connect succeeded.
    EXPECT_NE(lines.find(std::string("INFO k8s_core::session: verbunden context=") + c.context + " namespace=" + c.ns +
                         " permissions_complete=" + (c.complete ? "true" : "false")),
              std::string::npos)
        << lines;
    if (c.complete) {
      EXPECT_FALSE((*s)->connect_rules().resource_rules.empty());
      EXPECT_EQ(lines.find("SelfSubjectRulesReview not possible"), std::string::npos) << lines;
    } else {
      EXPECT_TRUE((*s)->connect_rules().resource_rules.empty());
      EXPECT_NE(lines.find("WARN k8s_core::permissions: SelfSubjectRulesReview not possible"), std::string::npos);
      EXPECT_NE(lines.find("is forbidden"), std::string::npos) << lines;
      EXPECT_NE(lines.find("system:anonymous"), std::string::npos) << lines;
    }
  }
  // The limited user's rules are those of team-a, not of the whole cluster.
  auto limited = f.connect("limited");
  ASSERT_TRUE(limited);
  bool pods = false;
  for (const auto& r : (*limited)->connect_rules().resource_rules)
    if (r.resources && std::find(r.resources->begin(), r.resources->end(), "pods") != r.resources->end()) pods = true;
  EXPECT_TRUE(pods);
}

// Both contexts send a token that the API server answers with 401. They differ in the hint:
// exec-aws runs a plugin whose file is called aws and gets "aws sso login", while bad-token has no
// plugin to name and gets the general wording.
TEST(SessionCluster, RefusedCredentialsFailWithTheLoginHint) {
  REQUIRE_CLUSTER();
  Fixture f;
  struct Case {
    const char* context;
    const char* login;
  };
  struct Language {
    orvu_transport::Language language;
    const char* frame;  // the connect's error around {context}
    const char* refused;
  };
  const Language languages[] = {
      {orvu_transport::Language::German, "Verbindung zu Context {} fehlgeschlagen: ",
       "nicht authentifiziert (401) — Credentials abgelaufen?"},
      {orvu_transport::Language::English, "Connection to context {} failed: ",
       "not authenticated (401) — credentials expired?"},
  };
  for (const auto& lang : languages) {
    // Lives for the whole inner loop, so that the connect and the later to_text both run under
    // this language.
    LanguageScope scope(lang.language);
    for (const Case c : {Case{"exec-aws", "aws sso login"}, Case{"bad-token", "dem Anmeldewerkzeug"}}) {
      SCOPED_TRACE(std::string(c.context) + " " + lang.frame);
      orvu_test::LogCapture log;
      auto s = f.connect(c.context);
      std::string lines = log.take();
      ASSERT_FALSE(s);
      std::string frame = lang.frame;
      // Puts the context's name in place of the two characters {}: "Connection to context {}
      // failed: " becomes "Connection to context exec-aws failed: ".
      frame.replace(frame.find("{}"), 2, c.context);
      // The hints are German in either language; the context is named once.
      EXPECT_EQ(to_text(s.error()), frame + "Die Anmeldung ist abgelaufen. Melde dich mit `" + c.login +
                                        "` neu an und verbinde danach erneut.\n\n" + lang.refused);
      EXPECT_EQ(f.status(c.context), ConnectionStatus::Error);
      EXPECT_EQ(find_session(f.state->sessions, f.id(c.context)), nullptr);
      // A failed connect must give the lock back, or the next context's first connect would wait
      // for it without end.
      EXPECT_FALSE(f.state->sessions.connect_lock().is_locked());
      EXPECT_EQ(lines.find("verbunden"), std::string::npos);
    }
  }
  // The next call starts anew (and fails anew: the credentials are still bad).
  auto again = f.connect("bad-token");
  ASSERT_FALSE(again);
  // Distinguishes a real second refusal from Fixture::connect's own time-out, which is a Command
  // error.
  EXPECT_TRUE(again.error().is<CoreError::Connect>());
}

// A review that gets no answer from the API server fails the connect: the
// client's own text (after the hint of the failure-text rule, when one
// matches) in the connect's frame, status "error", nothing registered. Once
// the cause is gone, the next connect goes through.
TEST(SessionCluster, NoAnswerFromTheApiServerFailsTheConnect) {
  REQUIRE_CLUSTER();
  const auto& k = *cluster();
  const std::string server = k.vars.at("CLUSTER_SERVER"), ca = k.vars.at("CLUSTER_CA");
  const std::string bad_ca = (k.dir / "pki/bad-ca.crt").string();
  const std::string api = "127.0.0.1:" + k.vars.at("CLUSTER_API_PORT");
  // Nothing is started on this port, so a connect to it is refused. The proxy's port is drawn
  // again until it differs, because a proxy listening on `closed` would spoil the closed-port
  // case.
  const int closed = orvu_test::free_port();
  int socks_port = orvu_test::free_port();
  while (socks_port == closed) socks_port = orvu_test::free_port();
  const std::string socks = "socks5://127.0.0.1:" + std::to_string(socks_port);
  const std::string closed_server = "https://127.0.0.1:" + std::to_string(closed);
  // `more` is appended inside the cluster's mapping, so its lines need four spaces of indentation
  // and a final newline.
  auto cluster_entry = [&](const std::string& name, const std::string& at, const std::string& authority,
                           const std::string& more) {
    return "- name: " + name + "\n  cluster:\n    server: " + at + "\n    certificate-authority: " + authority +
           "\n" + more;
  };
  // The four added contexts use the admin user, whose client certificate is accepted elsewhere in
  // this test program. What fails is therefore the way to the server and not the login.
  Fixture f(cluster_entry("bad-ca", server, bad_ca, "") + cluster_entry("closed-port", closed_server, ca, "") +
                cluster_entry("unresolvable", "https://orvu-test.invalid:" + k.vars.at("CLUSTER_API_PORT"), ca, "") +
                cluster_entry("dead-socks", server, ca, "    proxy-url: " + socks + "\n"),
            "",
            "- name: bad-ca\n  context: {cluster: bad-ca, user: admin}\n"
            "- name: closed-port\n  context: {cluster: closed-port, user: admin}\n"
            "- name: unresolvable\n  context: {cluster: unresolvable, user: admin}\n"
            "- name: dead-socks\n  context: {cluster: dead-socks, user: admin}\n");
  const fs::path bin = f.config.root / "bin";
  const fs::path missing = bin / "no-such-plugin", failing = bin / "failing-plugin";
  const fs::path kubelogin = bin / "usr/bin/kubelogin";
  // Replaces the first occurrence in the kubeconfig on disk, so `from` must be text that only the
  // intended entry contains. The application state is not reloaded; the next connect has to pick
  // up the change. The ASSERT leaves just this lambda, not the test.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = orvu_test::slurp(f.file);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    spit(f.file, text);
  };
  // The SOCKS5 proxy works, then stops.
  const fs::path socks_log = f.config.root / "microsocks.log";
  // Optional, so that the proxy can be ended and later started again on the same port and log
  // file. Starting it once before the reset shows that the port was usable, and the refusal comes
  // from the proxy being gone.
  std::optional<Microsocks> proxy;
  proxy.emplace(socks_log, socks_port);
  proxy.reset();

  auto plugin_error = [](const std::string& user, const fs::path& command, const std::string& why) {
    return "exec credential plugin `" + command.string() + "` of user \"" + user + "\" failed: " + why;
  };
  // Follows the command's name in backticks. Like the login hints it is German in both languages;
  // the plugin's own error comes after the blank line.
  const std::string tool_missing =
      " wurde nicht gefunden. Die Kubeconfig holt die Zugangsdaten über dieses Kommando; es muss installiert und im "
      "PATH sein. Ist es im Terminal vorhanden, aber hier nicht, hilft ein Neustart der Anwendung -- sie liest den "
      "PATH der Login-Shell beim Start.\n\n";
  struct Case {
    std::string context;
    std::string text;  // what follows the connect's frame, in both languages
    bool whole;        // false: the text begins with it (the resolver's words vary by machine)
    // Removes the cause of the failure. It runs once, after the context has failed in both
    // languages. The functions capture the test's locals by reference, so they must not outlive
    // it.
    std::function<void()> fix;
  };
  // Each repair touches only what its own row depends on, so the rows after it still fail as
  // expected. The plugin repairs write a working script to the same path and leave the kubeconfig
  // as it is.
  const Case cases[] = {
      {"bad-ca",
       "TLS hand-shake with " + api +
           " failed: certificate verify failed (SSL routines) (unable to get local issuer certificate)",
       true, [&] { edit("certificate-authority: " + bad_ca, "certificate-authority: " + ca); }},
      {"closed-port", "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused", true,
       [&] { edit(closed_server, server); }},
      {"unresolvable", "cannot resolve orvu-test.invalid: Host not found", false,
       [&] { edit("orvu-test.invalid", "127.0.0.1"); }},
      {"dead-socks", "cannot reach proxy " + socks + ": Connection refused", true,
       [&] { proxy.emplace(socks_log, socks_port); }},
      {"exec-failing", plugin_error("exec-failing", failing, "exit status 1: no cached credential for this cluster"),
       true, [&] { spit_executable(failing, "#!/bin/sh\n" + credential(plugin_token())); }},
      // The failure-text rule's hints apply to these failures as to a 401.
      {"exec-expired",
       "Die Anmeldung ist abgelaufen. Melde dich mit `kubelogin get-token` neu an und verbinde danach erneut.\n\n" +
           plugin_error("exec-expired", kubelogin, "exit status 1: error: the token has expired"),
       true, [&] { spit_executable(kubelogin, "#!/bin/sh\n" + credential(plugin_token())); }},
      {"exec-missing",
       "`" + missing.string() + "`" + tool_missing +
           plugin_error("exec-missing", missing,
                        "executable `" + missing.string() + "` not found in PATH (No such file or directory)"),
       true, [&] { spit_executable(missing, "#!/bin/sh\n" + credential(plugin_token())); }},
  };
  struct Language {
    orvu_transport::Language language;
    std::string frame;  // the connect's error before the context's name
    std::string after;  // and after it
  };
  const Language languages[] = {{orvu_transport::Language::German, "Verbindung zu Context ", " fehlgeschlagen: "},
                                {orvu_transport::Language::English, "Connection to context ", " failed: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    for (const auto& lang : languages) {
      // The second language is a second full connect, which shows that a failure is not remembered
      // in place of a new attempt.
      LanguageScope scope(lang.language);
      orvu_test::LogCapture log;
      auto s = f.connect(c.context);
      std::string lines = log.take();
      ASSERT_FALSE(s) << c.context << " connected";
      ASSERT_TRUE(s.error().is<CoreError::Connect>()) << to_text(s.error());
      std::string want = lang.frame + c.context + lang.after + c.text;
      // Where only the beginning is fixed, rfind with position 0 can match nowhere but at the
      // start, so a result of 0 means that the text begins with `want`.
      if (c.whole)
        EXPECT_EQ(to_text(s.error()), want);
      else
        EXPECT_EQ(to_text(s.error()).rfind(want, 0), 0u) << to_text(s.error());
      EXPECT_EQ(f.status(c.context), ConnectionStatus::Error);
      EXPECT_EQ(find_session(f.state->sessions, f.id(c.context)), nullptr);
      EXPECT_FALSE(f.state->sessions.connect_lock().is_locked());
      EXPECT_EQ(lines.find("verbunden"), std::string::npos) << lines;
    }
    c.fix();
    auto s = f.connect(c.context);
    ASSERT_TRUE(s) << to_text(s.error());
    EXPECT_TRUE(connection_info(**s).permissions_complete);
    EXPECT_EQ(f.status(c.context), ConnectionStatus::Connected);
    EXPECT_EQ(find_session(f.state->sessions, f.id(c.context)), *s);
  }
  // The dead-socks repair started the proxy again, so the optional has a value here. Its log shows
  // that the repaired connect went through the proxy and not directly to the server.
  EXPECT_NE(proxy->log().find("connected to " + api), std::string::npos) << proxy->log();
}

TEST(SessionCluster, Socks5ProxyFromTheFileOrTheEnvironmentCarriesTheConnect) {
  REQUIRE_CLUSTER();
  // Made before the fixture because its URL goes into the kubeconfig. The process id in the log's
  // name keeps test processes running at the same time apart.
  Microsocks proxy(fs::temp_directory_path() / ("orvu-socks-" + std::to_string(::getpid()) + ".log"));
  const auto& c = *cluster();
  Fixture f("- name: via-socks\n  cluster:\n    server: " + c.vars.at("CLUSTER_SERVER") +
                "\n    certificate-authority: " + c.vars.at("CLUSTER_CA") + "\n    proxy-url: " + proxy.url() + "\n",
            "", "- name: via-socks\n  context: {cluster: via-socks, user: admin}\n");
  std::string target = "connected to 127.0.0.1:" + c.vars.at("CLUSTER_API_PORT");

  // The fixture has left both proxy variables without a value, so here the address can come only
  // from the entry's proxy-url.
  auto s = f.connect("via-socks");
  ASSERT_TRUE(s) << to_text(s.error());
  EXPECT_EQ((*s)->proxy_address(), proxy.url());
  EXPECT_TRUE(connection_info(**s).permissions_complete);  // the review went through the proxy
  // The log keeps growing through the test: one connection to the API server now, two after the
  // connect through the environment.
  EXPECT_EQ(count(proxy.log(), target), 1u) << proxy.log();

  // An empty HTTPS_PROXY gives way to https_proxy.
  EnvVar upper("HTTPS_PROXY", "");
  // Declared after the fixture and so destroyed before it, which undoes the settings in reverse
  // order. The admin context's cluster has no proxy-url, so the address checked below must come
  // from this variable.
  EnvVar lower("https_proxy", proxy.url());
  auto e = f.connect("admin");
  ASSERT_TRUE(e) << to_text(e.error());
  EXPECT_EQ((*e)->proxy_address(), proxy.url());
  EXPECT_TRUE(connection_info(**e).permissions_complete);
  EXPECT_EQ(count(proxy.log(), target), 2u) << proxy.log();
}

TEST(SessionCluster, KubeconfigEditedAfterTheLoadIsReadFresh) {
  REQUIRE_CLUSTER();
  Fixture f;
  std::string text = orvu_test::slurp(f.file);
  // Only the admin context has this text; admin-no-namespace ends after the user. The state was
  // loaded in the fixture's constructor and is not loaded again, so "edited-ns" can reach the
  // session only if the connect reads the file.
  auto at = text.find("user: admin, namespace: kube-system");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, std::string("user: admin, namespace: kube-system").size(), "user: admin, namespace: edited-ns");
  spit(f.file, text);
  auto s = f.connect("admin");
  ASSERT_TRUE(s) << to_text(s.error());
  EXPECT_EQ((*s)->default_namespace(), "edited-ns");
}

TEST(SessionCluster, ConcurrentFirstCallsShareOneConnect) {
  REQUIRE_CLUSTER();
  Fixture f;
  orvu_test::LogCapture log;
  // Both tasks are started before either is joined, so neither can count on a finished session.
  // Whichever comes second must get the first one's session: equal handles and a single
  // "verbunden" line.
  auto a = rt::spawn(session_for_context(f.state, f.id("limited")));
  auto b = rt::spawn(session_for_context(f.state, f.id("limited")));
  auto ra = joined(a);
  auto rb = joined(b);
  std::string lines = log.take();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(*ra, *rb);
  EXPECT_EQ(count(lines, "verbunden"), 1u) << lines;
  EXPECT_EQ(connection_info(**ra), connection_info(**rb));
}

TEST(SessionCluster, ASlowConnectHoldsOtherFirstConnectsButNotConnectedContexts) {
  REQUIRE_CLUSTER();
  Fixture f;
  auto connected = f.connect("limited");
  ASSERT_TRUE(connected);

  auto slow = rt::spawn(session_for_context(f.state, f.id("exec-slow")));
  // Waits up to 400 times 25 ms, which is 10 s, for the file that the plugin creates when it
  // starts. Only then is the slow connect known to be under way, and the admin connect started
  // next really has to queue behind it.
  for (int i = 0; i < 400 && !fs::exists(f.config.root / "slow-started"); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(f.config.root / "slow-started"));
  auto other = rt::spawn(session_for_context(f.state, f.id("admin")));

  // The connected context is served at once.
  auto quick = rt::block_on(rt::executor(), rt::timeout(2s, session_for_context(f.state, f.id("limited"))));
  ASSERT_TRUE(quick && *quick && **quick);
  EXPECT_EQ(***quick, *connected);

  // Gives the admin connect time to go ahead if nothing held it. The plugin stops waiting by
  // itself after 600 rounds of 0.05 s, about 30 s, so the checks up to slow-go must stay well
  // below that.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(other.is_finished());
  EXPECT_EQ(f.status("admin"), std::nullopt);  // not even started
  EXPECT_EQ(f.status("exec-slow"), ConnectionStatus::Connecting);

  // The plugin tests only whether the file exists, so its content does not matter.
  spit(f.config.root / "slow-go", "");
  auto rs = joined(slow);
  auto ro = joined(other);
  ASSERT_TRUE(rs) << to_text(rs.error());
  ASSERT_TRUE(ro) << to_text(ro.error());
  EXPECT_EQ(f.status("exec-slow"), ConnectionStatus::Connected);
  EXPECT_EQ(f.status("admin"), ConnectionStatus::Connected);
}

TEST(SessionCluster, DisconnectWhileACommandHoldsTheSession) {
  REQUIRE_CLUSTER();
  Fixture f;
  // Keeps a handle to the session for the whole test, in the role of a command still running when
  // the disconnect comes.
  auto held = f.connect("admin");
  ASSERT_TRUE(held);
  orvu_test::LogCapture log;
  disconnect_session(*f.state, f.id("admin"));
  EXPECT_EQ(f.status("admin"), ConnectionStatus::Disconnected);
  EXPECT_EQ(find_session(f.state->sessions, f.id("admin")), nullptr);

  // The holder goes on with the old session.
  platform::kube::ResourceRef ns{"", "v1", "namespaces", ""};
  auto got = rt::block_on(rt::executor(), (*held)->client().get(ns, "kube-system"));
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().describe() : "");

  // The next command connects a new session.
  auto again = f.connect("admin");
  std::string lines = log.take();
  ASSERT_TRUE(again);
  // The old session is still held, so its address cannot have been used again; different handles
  // do mean a new session.
  EXPECT_NE(*again, *held);
  EXPECT_EQ(f.status("admin"), ConnectionStatus::Connected);
  EXPECT_NE(lines.find("INFO k8s_core::session: disconnected id=" + f.id("admin")), std::string::npos) << lines;
  // The capture began after the first connect, so the one line belongs to the reconnect.
  EXPECT_EQ(count(lines, "verbunden"), 1u) << lines;

  // A context without session: nothing changes, nothing is logged. The
  // metrics pollers are through with what they log at the start first (the
  // disconnected session's has ended).
  auto poller_quiet = [](const ClusterSession& s, bool ended) {
    // Polls for at most 6000 times 10 ms, which is 60 s. With `ended` only a finished poller
    // counts. Without it the first completed fetch is enough, since the interval of one hour puts
    // the next one beyond the test.
    for (int i = 0; i < 6000; ++i) {
      const bool done = s.metrics()->poller_state() == MetricsStore::PollerState::Ended;
      if (done || (!ended && s.metrics()->fetches() > 0)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(poller_quiet(**held, true)) << "the disconnected session's metrics poller still runs";
  ASSERT_TRUE(poller_quiet(**again, false));
  // Started only after both pollers are quiet, or a late line of theirs would break the comparison
  // with an empty log.
  orvu_test::LogCapture quiet;
  disconnect_session(*f.state, f.id("limited"));
  // The limited context was never connected in this fixture, so it has no status, and the
  // disconnect must not create a Disconnected one.
  EXPECT_EQ(f.status("limited"), std::nullopt);
  EXPECT_EQ(quiet.take(), "");
}

}  // namespace
}  // namespace k8s_core
