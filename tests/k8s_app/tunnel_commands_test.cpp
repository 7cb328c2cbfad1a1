// The tunnel commands in process for an application state whose contexts.json gives one context
// an SSH tunnel to a real sshd of the fixture (tests/ssh "basic"), with a known_hosts file of
// the test's own that does not know the server yet.
#include "k8s_app/tunnel_commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "k8s_core/context_store.hpp"
#include "k8s_core/session_tunnel.hpp"
#include "orvu_transport/catalog.hpp"
#include "orvu_transport/tunnel_manager.hpp"
#include "support/config_env.hpp"
#include "support/ssh_fixture.hpp"
#include "support/test_cluster.hpp"

namespace k8s_app {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace rt = platform::runtime;
using namespace std::chrono_literals;
using orvu_test::run_command;
using orvu_test::spit;
using orvu_test::TempConfig;
using orvu_transport::Language;

// Takes one application state through stages that build on each other: no transport, a transport
// without a tunnel, a tunnel that stops at the unknown host key, and the time after its user has
// left. The fingerprint read from the waiting status is what the trust call must hand back, and
// the known_hosts file on disk shows whether a key was stored. State, waiting key and file carry
// over, so the stages can't be reordered. This helper drops blank lines and gives an empty list
// for a file that can't be opened.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// `previous` is initialized before the constructor body switches the language, so it holds the old
// one, which comes back even when an ASSERT leaves the test early.
struct English {
  orvu_transport::Language previous = orvu_transport::CatalogLanguage::get();
  English() { orvu_transport::CatalogLanguage::set(Language::English); }
  ~English() { orvu_transport::CatalogLanguage::set(previous); }
};

TEST(TunnelCommands, StatusAndTrustOfAContextWhoseBastionKeyIsUnknown) {
  REQUIRE_SSH_FIXTURE(fx, "basic");
  English english;
  TempConfig cfg;
  // Keeps a KUBECONFIG of the surrounding environment out, so the contexts come from the file
  // listed under "sources".
  orvu_test::EnvVar kubeconfig_var("KUBECONFIG", std::nullopt);
  const fs::path kubeconfig = cfg.root / "clusters.yaml";
  // Both contexts use the same cluster and user, so the tunnel entry in contexts.json is what sets
  // them apart.
  spit(kubeconfig,
       "apiVersion: v1\nkind: Config\nclusters:\n- name: c\n  cluster:\n    server: https://127.0.0.1:1\n"
       "users:\n- name: u\n  user: {}\n"
       "contexts:\n- name: tunnelled\n  context:\n    cluster: c\n    user: u\n"
       "- name: plain\n  context:\n    cluster: c\n    user: u\n");
  // Ids follow from the file path and the context name, so they can be computed before anything is
  // loaded and used as keys in contexts.json.
  const std::string tunnelled = k8s_core::context_id(kubeconfig, "tunnelled");
  const std::string plain = k8s_core::context_id(kubeconfig, "plain");
  bj::object tunnel{{"host", fx->get("SSH_MAIN_HOST")},
                    {"port", fx->port("SSH_MAIN_PORT")},
                    {"user", fx->get("SSH_USER")},
                    {"identityFile", fx->get("SSH_KEY_ED25519")},
                    {"keepaliveSeconds", 15}};
  bj::object contexts;
  contexts[tunnelled] = bj::object{{"tunnel", tunnel}};
  const fs::path metadata = cfg.root / "contexts.json";
  spit(metadata, bj::serialize(bj::object{{"version", 3}, {"sources", bj::array{kubeconfig.string()}}, {"contexts", contexts}}));
  auto document = k8s_core::load_contexts_document(metadata);
  ASSERT_TRUE(document);
  auto store = k8s_core::make_context_store(metadata, std::move(*document));
  // Brings in the contexts of the source files; it works on the local store and so has to run
  // before the store is moved into the state.
  k8s_core::load_kubeconfigs(store);
  auto state = std::make_shared<k8s_core::AppState>(std::move(store));

  const fs::path known_hosts = cfg.root / "known_hosts";
  // Starts out empty, so a line found later was written during the test.
  spit(known_hosts, "");
  auto hosts = orvu_transport::KnownHosts::load(known_hosts);
  ASSERT_TRUE(hosts);
  rt::Runtime runtime(2);

  // Without SSH transport.
  EXPECT_EQ(tunnel_status(state, tunnelled).value(), bj::value(nullptr));
  // The two commands differ here: without transport the status is a plain null, but trusting is an
  // error.
  auto unsupported = trust_host_key(state, tunnelled, std::nullopt);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().detail, "no tunnel support");

  // Put into the existing state, so the same calls now reach a tunnel manager. Its work runs on
  // the runtime's executor while this thread polls.
  state->transport = orvu_transport::tunnel_manager_new(std::make_shared<orvu_transport::SshConnector>(*hosts),
                                                        runtime.executor());
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> error;  // none: null
  };
  const std::string unknown = "0123456789abcdef0123456789abcdef";
  std::string unknown_text;
  {
    std::lock_guard lock(state->store_mutex);
    // The expected text is taken from resolve_context itself, so the commands must pass its error
    // on unchanged.
    unknown_text = k8s_core::to_text(k8s_core::resolve_context(state->store, unknown).error());
  }
  // An empty expectation would also match an error without any detail.
  ASSERT_FALSE(unknown_text.empty());
  for (const auto& c : std::vector<Case>{{"unknown id", unknown, unknown_text},
                                         {"context without tunnel", plain, std::nullopt},
                                         {"tunnel never started", tunnelled, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto r = tunnel_status(state, c.id);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().detail, *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().detail;
      EXPECT_EQ(*r, bj::value(nullptr));
    }
  }
  // The same three ids, but now each is an error: a missing or unstarted tunnel is a normal
  // status, yet leaves no key to trust.
  for (const auto& c : std::vector<Case>{{"unknown id", unknown, unknown_text},
                                         {"context without tunnel", plain, "this context does not use a bastion"},
                                         {"nothing waits", tunnelled,
                                          "SOCKS5-Proxy konnte nicht starten: no tunnel to this bastion"}}) {
    SCOPED_TRACE(c.name);
    auto r = trust_host_key(state, c.id, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail, *c.error);
  }

  // A user of the context's bastion (as a cluster session will be) meets the unknown key.
  k8s_core::TunnelConfig config;
  {
    std::lock_guard lock(state->store_mutex);
    // Copied out under the lock, so the mutex is free again while the loop below asks for the
    // status.
    config = *k8s_core::resolve_context(state->store, tunnelled)->meta.tunnel;
  }
  auto lease = state->transport->acquire_tunnel(k8s_core::tunnel_spec_from_config(config));
  bj::value waiting;
  // 6000 rounds of 10 ms make the 60 s. Null and "connecting" keep it waiting; another state ends
  // it at once, so a failed connection is reported without using up the time.
  for (int i = 0; i < 6000; ++i) {
    waiting = tunnel_status(state, tunnelled).value();
    if (waiting.is_object() && waiting.at("state") != "connecting") break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting.is_object() && waiting.at("state") == "awaitingHostKey")
      << "no awaitingHostKey within 60 s: " << bj::serialize(waiting);
  EXPECT_EQ(waiting.at("host").as_string(), fx->get("SSH_MAIN_HOST"));
  const std::string fingerprint(waiting.at("fingerprint").as_string());
  // ssh-keygen prints the fingerprints of the fixture's own known_hosts, an independent source for
  // the key. With 2>&1 its errors show up in the failure message too.
  auto listed = run_command("ssh-keygen -lf " + fx->get("SSH_MAIN_KNOWN_HOSTS") + " 2>&1");
  EXPECT_NE(listed.out.find(fingerprint), std::string::npos) << fingerprint << " not in\n" << listed.out;

  // The last user leaves; the key can still be trusted.
  state->transport->release_tunnel(lease.id);
  // Compares the whole object, so state, host and fingerprint all have to outlive the release;
  // both trust calls below need them.
  EXPECT_EQ(tunnel_status(state, tunnelled).value(), waiting);
  // Well formed but wrong: a SHA-256 has 32 bytes, which is 43 base64 characters without padding.
  // The refusal must write nothing and keep the key waiting, or the next call could not succeed.
  auto changed = trust_host_key(state, tunnelled, "SHA256:" + std::string(43, 'A'));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().detail, "The host key of " + fx->get("SSH_MAIN_HOST") + " changed since it was shown.");
  EXPECT_TRUE(lines_of(known_hosts).empty());
  auto trusted = trust_host_key(state, tunnelled, fingerprint);
  ASSERT_TRUE(trusted) << trusted.error().detail;
  EXPECT_EQ(*trusted, bj::value(nullptr));
  const auto lines = lines_of(known_hosts);
  ASSERT_EQ(lines.size(), 1u);
  // Searched rather than compared, since an entry also holds the key and may write the host as
  // [host]:port.
  EXPECT_NE(lines[0].find(fx->get("SSH_MAIN_HOST")), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace k8s_app
