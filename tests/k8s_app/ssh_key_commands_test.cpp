// ssh_key_needs_passphrase and store_ssh_passphrase from the outside: the real
// program in --serve mode with its own private keyring (tests/keyring), keys
// made by ssh-keygen, entries read back with secret-tool; without a session
// bus the store's reason comes back inside the key's error text; the
// passphrase reaches no log line (trace) and no file.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/keyring_fixture.hpp"
#include "support/serve_home.hpp"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using orvu_test::KeyringFixture;

const std::string kCurrent = "dev.zelto.orvu.k8s.ssh";
const std::string kPassphrase = "pp-5e2a-secret";

// A key made by ssh-keygen in `dir`, encrypted when `passphrase` is not empty.
fs::path make_key(const fs::path& dir, const std::string& name, const std::string& passphrase) {
  auto path = dir / name;
  auto r = orvu_test::run_command("ssh-keygen -q -t ed25519 -N '" + passphrase + "' -f '" + path.string() + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return path;
}

bool any_file_contains(const fs::path& dir, const std::string& text) {
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file() && orvu_test::slurp(f.path()).find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(SshKeyCommandsServe, NeedsPassphraseAndStoreThroughTheBridge) {
  std::string error;
  auto k = KeyringFixture::start(error);
  ASSERT_TRUE(k) << error;
  orvu_test::ServeHome home;
  auto keys = home.dir.path() / "keys";
  fs::create_directories(keys);
  auto encrypted = make_key(keys, "encrypted", kPassphrase);
  auto plain = make_key(keys, "plain", "");
  auto env = k->env();
  env.emplace_back("ORVU_LOG", "trace");
  auto c = home.start(env);
  ASSERT_TRUE(c);

  struct Case {
    fs::path path;
    bool needs;
  } cases[] = {{encrypted, true}, {plain, false}, {keys / "missing", false}, {keys, false}};
  for (const auto& n : cases)
    EXPECT_EQ(orvu_test::invoke_ok(*c, "ssh_key_needs_passphrase", {{"path", n.path.string()}}), bj::value(n.needs))
        << n.path;

  EXPECT_EQ(orvu_test::invoke_ok(*c, "store_ssh_passphrase", {{"path", encrypted.string()}, {"passphrase", kPassphrase}}),
            bj::value(nullptr));
  EXPECT_EQ(k->lookup(kCurrent, encrypted.string()), kPassphrase);
  // Nothing is checked against the file: any path is stored as given, and a second store replaces.
  EXPECT_EQ(orvu_test::invoke_ok(*c, "store_ssh_passphrase", {{"path", "/no/such/key"}, {"passphrase", kPassphrase}}),
            bj::value(nullptr));
  EXPECT_EQ(orvu_test::invoke_ok(*c, "store_ssh_passphrase", {{"path", "/no/such/key"}, {"passphrase", "second"}}),
            bj::value(nullptr));
  EXPECT_EQ(k->lookup(kCurrent, "/no/such/key"), "second");
  EXPECT_EQ(k->count(kCurrent, "/no/such/key"), 1);
  // An empty path can name no entry.
  for (const char* lang : {"de", "en"}) {
    orvu_test::invoke_ok(*c, "set_language", {{"language", lang}});
    auto r = c->invoke("store_ssh_passphrase", {{"path", ""}, {"passphrase", kPassphrase}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), std::string(lang) == "de" ? "Schlüssel  nicht lesbar: Schluesselbund nicht verfuegbar"
                                                   : "Key  cannot be read: Schluesselbund nicht verfuegbar");
  }

  for (const auto& l : c->stdout_lines()) EXPECT_EQ(l.find(kPassphrase), std::string::npos) << l;
  for (const auto& l : c->stderr_lines()) EXPECT_EQ(l.find(kPassphrase), std::string::npos) << l;
  EXPECT_FALSE(any_file_contains(home.dir.path(), kPassphrase));
}

TEST(SshKeyCommandsServe, UnavailableStoreAnswersTheKeyTextWithTheStoresReason) {
  std::string error;
  auto k = KeyringFixture::start(error);
  ASSERT_TRUE(k) << error;
  k->stop_keyring();
  orvu_test::ServeHome home;
  struct Case {
    std::string name;
    orvu_test::EnvList env;
    std::string reason;
  } cases[] = {
      {"stopped keyring", k->env(), "The name org.freedesktop.secrets was not provided by any .service files"},
      {"no session bus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvu-test-bus"}, {"DISPLAY", ""}},
       "Could not connect: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto client = home.start(c.env);
    ASSERT_TRUE(client) << c.name;
    for (const char* lang : {"de", "en"}) {
      orvu_test::invoke_ok(*client, "set_language", {{"language", lang}});
      auto r = client->invoke("store_ssh_passphrase", {{"path", "/keys/id"}, {"passphrase", kPassphrase}});
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), (std::string(lang) == "de" ? "Schlüssel /keys/id nicht lesbar: " : "Key /keys/id cannot be read: ") +
                               c.reason)
          << c.name << " " << lang;
    }
    // The key's own question never needs the store.
    EXPECT_EQ(orvu_test::invoke_ok(*client, "ssh_key_needs_passphrase", {{"path", "/keys/id"}}), bj::value(false));
  }
}
